#!/usr/bin/env bash
# decoy_test.sh: a testbed's record read, within a check, when what it names is gone, one case
# a row. Each runs in mount and PID namespaces of this test's own, within the test's own, with
# its /run, so that a teardown or an entry that goes wrong reaches only the processes and files
# of this test.
#   teardown  the recorded supervisor's PID now belongs to a process of this side (another
#             start time), as does the init's, and the record names groups that are none of the
#             harness's, a bystander in one of them: the teardown signals neither
#   entry     the container's init has ended, and its PID now belongs to a process of this
#             test in namespaces of its own: inside runs nothing, there or anywhere, and says so
#             (while the init ran, the same command ran in the container)
# Exit status 77 is a skip: not root, outside CI.
set -euo pipefail
# In namespaces of its own, which end with it.
. "$(dirname "$0")/../../scripts/isolate.sh"
isolate "$@"
cd "$(dirname "$0")/../.."
. tests/verdict.sh
[ "$(id -u)" -eq 0 ] || skip "needs root for namespaces"
for tool in unshare nsenter ip; do need "$tool"; done
. tests/debian/testbed.sh

# The control groups of the teardown case: the decoy and a bystander apart, as a container's
# init and the machine's other processes are, below this script's own.
unified=/sys/fs/cgroup
[ "$(stat -fc %T "$unified")" = cgroup2fs ] || unified=/sys/fs/cgroup/unified
[ -d "$unified" ] || fail "this machine mounts no unified control group hierarchy"
groups=$unified$(awk -F: '$1 == 0 { print $3 }' /proc/self/cgroup)
groups=${groups%/}/qalbot-decoy-$(own_tag)
work=$(mktemp -d)
stop_cleanly 'cgroup_remove --kill "$groups"; rm -rf "$work"'
mkdir -p "$groups/init" "$groups/other"

# The inside of a case: its namespaces, then the case.
decoy_case() {
  local case=$1 work=$2 groups=$3
  set -e
  . tests/debian/testbed.sh
  "case_$case"
}

case_teardown() {
  local decoy bystander pid state=$testbeds/qalbot-tb-decoy
  sleep 60 & decoy=$!
  sleep 60 & bystander=$!
  echo "$decoy" >"$groups/init/cgroup.procs"
  echo "$bystander" >"$groups/other/cgroup.procs"
  mkdir -p "$state"
  # The supervisor and the init it recorded: the decoy's PID, one with another start time,
  # one with its own; and groups to end that are none of the harness's (the decoy's, the
  # bystander's).
  echo "$decoy:1" >"$state/nspawn.pid"
  process_identity "$decoy" >"$state/init.pid"
  echo "$groups/other" >"$state/cgroups"
  echo "$groups/init" >"$state/entered"
  echo qalbot-tb-decoy >"$state/machine"
  testbed_halt "$state" 2>"$work/said"
  for pid in $decoy $bystander; do
    kill -0 "$pid" 2>/dev/null || echo "signalled: $pid" >>"$work/wrong"
  done
  kill "$decoy" "$bystander"
  wait
}

case_entry() {
  local host init decoy
  testbed_state=$testbeds/qalbot-tb-decoy testbed_netns=qalbot-tb-decoy
  mkdir -p "$testbed_state"
  echo qalbot-tb-decoy >"$testbed_state/machine"
  : >"$testbed_state/entered"
  ip netns add "$testbed_netns"
  # The container: an init in PID, mount and other namespaces of its own.
  ip netns exec "$testbed_netns" unshare --pid --mount --uts --ipc --fork --kill-child --mount-proc sleep 600 2>/dev/null &
  host=$!
  init_up() {
    init=$(cat "/proc/$host/task/$host/children" 2>/dev/null) && init=${init%% *} && [ -n "$init" ] \
      && [ "$(cat "/proc/$init/comm" 2>/dev/null)" = sleep ]
  }
  within 10 init_up || { echo "no container" >>"$work/wrong"; return; }
  testbed_hold "$(process_identity "$init")" || { echo "its namespaces could not be held" >>"$work/wrong"; return; }
  inside sh -c "readlink /proc/self/ns/pid >$work/ran-while-up" || echo "nothing ran while the init ran" >>"$work/wrong"
  [ "$(cat "$work/ran-while-up" 2>/dev/null)" = "$(readlink "/proc/$init/ns/pid")" ] \
    || echo "what ran while the init ran was not in its PID namespace" >>"$work/wrong"
  kill -KILL "$init"
  wait "$host" || true
  # Its PID, given to a process of this test's own.
  echo $((init - 1)) >/proc/sys/kernel/ns_last_pid
  sleep 600 &
  decoy=$!
  [ "$decoy" = "$init" ] || { echo "the init's PID $init was not given again (got $decoy)" >>"$work/wrong"; kill "$decoy"; return; }
  local status=0
  inside sh -c "echo ran >$work/ran" 2>"$work/said" || status=$?
  [ "$status" -ne 0 ] || echo "inside succeeded" >>"$work/wrong"
  [ ! -e "$work/ran" ] || echo "it ran, in the namespaces of PID $decoy" >>"$work/wrong"
  kill "$decoy"
  wait "$decoy" 2>/dev/null || true
  testbed_let_go "$testbed_state"
}

failures=0
for case in teardown entry; do
  rm -f "$work/wrong" "$work/said"
  status=0
  unshare --mount --pid --fork --kill-child --mount-proc bash -c "$(declare -f decoy_case case_teardown case_entry); decoy_case \"\$@\"" \
    decoy "$case" "$work" "$groups" || status=$?
  [ "$status" -eq 0 ] || echo "the case itself ended with status $status" >>"$work/wrong"
  if [ "$case" = entry ] && ! grep -q "the container's init has ended; nothing runs in it" "$work/said" 2>/dev/null; then
    echo "inside did not say why nothing ran: $(cat "$work/said" 2>/dev/null)" >>"$work/wrong"
  fi
  if [ -s "$work/wrong" ]; then
    echo "$case: $(tr '\n' ';' <"$work/wrong")"
    failures=$((failures + 1))
  else
    echo "$case: ok$([ "$case" != entry ] || echo ": $(cat "$work/said")")"
  fi
done
[ "$failures" -eq 0 ] || fail "$failures of the decoy cases"
