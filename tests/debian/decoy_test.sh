#!/usr/bin/env bash
# decoy_test.sh: a testbed's teardown and entry, within a check, once its container's init has
# ended and its PID belongs to another process, one case a row: they go by the namespaces and
# groups that were made for it, never by a PID. Each runs in mount and PID namespaces of this
# test's own, within the test's own, with its /run, so that a teardown or an entry that goes
# wrong reaches only the processes and files of this test.
#   teardown  the init's PID now belongs to a process of this side, and the testbed's groups
#             name, beside its own, one that is none of the harness's, a bystander in it: the
#             halt signals neither, and removes the testbed's own group
#   entry     the init's PID now belongs to a process of this test in namespaces of its own:
#             inside runs nothing, there or anywhere, and says so (while the init ran, the same
#             command ran in the container)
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

# The control groups of the teardown case: the container's and a bystander's apart, as a
# container's and the machine's other processes are, below this script's own.
unified=/sys/fs/cgroup
[ "$(stat -fc %T "$unified")" = cgroup2fs ] || unified=/sys/fs/cgroup/unified
[ -d "$unified" ] || fail "this machine mounts no unified control group hierarchy"
groups=$unified$(awk -F: '$1 == 0 { print $3 }' /proc/self/cgroup)
groups=${groups%/}/qalbot-decoy-$(own_tag)
work=$(mktemp -d)
mkdir -p "$groups/qalbot-tb-decoy" "$groups/other"

# The inside of a case: its namespaces, then the case.
decoy_case() {
  local case=$1 work=$2 groups=$3
  set -e
  . tests/debian/testbed.sh
  "case_$case"
}

# The container: an init in PID, mount and other namespaces of its own, in the network namespace
# made for it and in the group GROUP, held as testbed_boot holds them (with ran, a command of
# inside runs in it meanwhile); then its init ends, and its PID is given to decoy, a process of
# this side's.
container_gone() {
  local group=$1 ran=${2:-} host init
  testbed_state=$testbeds/qalbot-tb-decoy testbed_netns=qalbot-tb-decoy
  mkdir -p "$testbed_state"
  echo qalbot-tb-decoy >"$testbed_state/machine"
  : >"$testbed_state/entered"
  ip netns add "$testbed_netns"
  mkdir -p "$group"
  ip netns exec "$testbed_netns" unshare --pid --mount --uts --ipc --fork --kill-child --mount-proc sleep 600 2>/dev/null &
  host=$!
  echo "$host" >"$group/cgroup.procs"
  init_up() {
    init=$(cat "/proc/$host/task/$host/children" 2>/dev/null) && init=${init%% *} && [ -n "$init" ] \
      && [ "$(cat "/proc/$init/comm" 2>/dev/null)" = sleep ]
  }
  within 10 init_up || { echo "no container" >>"$work/wrong"; return 1; }
  testbed_hold "$init" || { echo "its namespaces could not be held" >>"$work/wrong"; return 1; }
  if [ -n "$ran" ]; then
    inside sh -c "readlink /proc/self/ns/pid >$work/ran-while-up" || echo "nothing ran while the init ran" >>"$work/wrong"
    [ "$(cat "$work/ran-while-up" 2>/dev/null)" = "$(readlink "/proc/$init/ns/pid")" ] \
      || echo "what ran while the init ran was not in its PID namespace" >>"$work/wrong"
  fi
  kill -KILL "$init"
  wait "$host" || true
  echo $((init - 1)) >/proc/sys/kernel/ns_last_pid
  sleep 600 &
  decoy=$!
  [ "$decoy" = "$init" ] || { echo "the init's PID $init was not given again (got $decoy)" >>"$work/wrong"; return 1; }
}

# Whether PID runs: not ended, nor ended and waiting to be reaped.
runs() { [ -e "/proc/$1" ] && [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

case_teardown() {
  local decoy bystander pid
  container_gone "$groups/qalbot-tb-decoy" || return 0
  sleep 600 &
  bystander=$!
  echo "$bystander" >"$groups/other/cgroup.procs"
  # The testbed's groups: its own, and one that is none of the harness's.
  printf '%s\n' "$groups/qalbot-tb-decoy" "$groups/other" >"$testbed_state/cgroups"
  testbed_halt "$testbed_state" 2>"$work/said" || echo "the halt failed: $(cat "$work/said")" >>"$work/wrong"
  for pid in $decoy $bystander; do runs "$pid" || echo "signalled: $pid" >>"$work/wrong"; done
  [ ! -d "$groups/qalbot-tb-decoy" ] || echo "the testbed's group is left" >>"$work/wrong"
  [ -d "$groups/other" ] || echo "the bystander's group is gone" >>"$work/wrong"
  kill "$decoy" "$bystander"
  wait
  ip netns delete "$testbed_netns"
}

case_entry() {
  local decoy status=0
  container_gone "$groups/qalbot-tb-decoy" ran || return 0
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
  unshare --mount --pid --fork --kill-child --mount-proc bash -c "$(declare -f decoy_case container_gone runs case_teardown case_entry); decoy_case \"\$@\"" \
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
