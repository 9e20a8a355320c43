#!/usr/bin/env bash
# decoy_test.sh: a testbed's teardown given a recorded init whose PID now belongs to a process
# of the caller's own PID namespace, as when the container's init ended and its PID passed on
# between the record and the look. The teardown ends what entered a container from outside,
# every process of the container's PID namespace outside its group; read off such a decoy,
# that namespace is the caller's. It must refuse, and signal nothing.
# It runs in a PID namespace of its own, so that a teardown that does not refuse ends only the
# processes of this test. Exit status 77 is a skip: not root, outside CI.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/verdict.sh
[ "$(id -u)" -eq 0 ] || skip "needs root for namespaces"
need unshare

# The decoy and a bystander in control groups apart, as a container's init and the machine's
# other processes are: the teardown spares only the init's group.
unified=/sys/fs/cgroup
[ "$(stat -fc %T "$unified")" = cgroup2fs ] || unified=/sys/fs/cgroup/unified
[ -d "$unified" ] || fail "this machine mounts no unified control group hierarchy"
groups=$unified$(awk -F: '$1 == 0 { print $3 }' /proc/self/cgroup)
groups=${groups%/}/qalbot-decoy-$$
work=$(mktemp -d)
trap 'rmdir "$groups/init" "$groups/other" "$groups" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$groups/init" "$groups/other"
status=0
unshare --mount --pid --fork --kill-child --mount-proc bash -c '
  . tests/debian/testbed.sh
  sleep 60 & decoy=$!
  sleep 60 & bystander=$!
  echo "$decoy" >"$2/init/cgroup.procs"
  echo "$bystander" >"$2/other/cgroup.procs"
  mkdir "$1/state"
  process_identity "$decoy" >"$1/state/init.pid"
  testbed_end_entered "$1/state" 2>"$1/said"
  for pid in $decoy $bystander; do
    kill -0 "$pid" 2>/dev/null || echo "signalled: $(cat /proc/$pid/cmdline 2>/dev/null | tr "\0" " ")$pid" >>"$1/ended"
  done
  kill "$decoy" "$bystander"
  wait
  echo done >"$1/finished"' decoy "$work" "$groups" || status=$?
[ -e "$work/finished" ] || fail "the teardown ended the test itself (status $status): $(cat "$work/said" 2>/dev/null)"
[ ! -e "$work/ended" ] || fail "the teardown signalled processes of this side: $(cat "$work/ended")"
grep -q 'is no container' "$work/said" || fail "the teardown did not say why it refused: $(cat "$work/said")"
echo "refused: $(cat "$work/said")"
