#!/usr/bin/env bash
# caller_group_test.sh RELEASE: a run of scripts/isolate.sh started on a booted RELEASE (its
# testbed root, roots.sh), where systemd is PID 1, in a scope with a task limit, as a CI job's
# service or a user's session starts one, one case a row: every process of the run is in a
# control group below that scope's, so that the scope's limits hold them all; and a scope that
# does not delegate its group is said, in the run's one line, which a delegated one is not.
#   delegated      systemd-run --scope -p TasksMax=64 -p Delegate=yes
#   not-delegated  systemd-run --scope -p TasksMax=64
# Where the booted system's unified hierarchy has the pids controller, the scope's pids.current
# counts the run's processes too (this machine's hybrid layout keeps it in its own hierarchy,
# and the verdict says which). Exit status 77 is a skip: not root, or a missing tool, outside CI.
set -euo pipefail
release=${1:-}
# In namespaces of its own, which end with it, the testbed included.
isolate_offline=yes
. "$(dirname "$0")/../../scripts/isolate.sh"
isolate "$@"
cd "$(dirname "$0")/../.."
. tests/verdict.sh
case $release in bookworm | trixie) ;; *) fail "no release '$release': bookworm or trixie" ;; esac
[ "$(id -u)" -eq 0 ] || skip "needs root to boot a testbed"
for tool in mmdebstrap systemd-nspawn nsenter unshare ip; do need "$tool"; done
. tests/debian/roots.sh
debian_root "$release" testbed || fail "no testbed root of $release"
. tests/debian/testbed.sh
fail() { testbed_fail "$@"; }

testbed_prepare "qalbot-group-$(own_tag)" group-host.example.org "$debian_root_dir"
# The harness's own isolate.sh, and a run of it that holds a few processes and says, once they
# run, which PID namespace is theirs.
mkdir -p "$testbed_root/root/qalbot/scripts"
cp scripts/isolate.sh scripts/processes.sh "$testbed_root/root/qalbot/scripts/"
cat >"$testbed_root/root/held.sh" <<'EOF'
#!/bin/bash
set -euo pipefail
isolate_offline=yes
. /root/qalbot/scripts/isolate.sh
isolate "$@"
for _ in 1 2 3 4; do sleep 600 & done
readlink /proc/self/ns/pid >"$1/space.new"
mv "$1/space.new" "$1/space"
wait
EOF
chmod 755 "$testbed_root/root/held.sh"
# A run's own network namespace takes the power to bring its lo up, over what is this testbed's
# alone.
testbed_network_admin=yes
testbed_boot || fail "the $release host does not boot"

failures=0
while read -r name properties; do
  scope=qalbot-$name.scope folder=/root/$name
  mkdir "$testbed_root$folder"
  # The scope's caller is a service's shell: systemd moves a process into a scope only from a
  # group it sees, which what enters from this side is not.
  inside systemd-run --quiet --unit="qalbot-caller-$name" -- /bin/sh -c \
    "systemd-run --scope --quiet --unit=$scope $properties -- /root/held.sh $folder 2>$folder/said"
  ready() { [ -s "$testbed_root$folder/space" ]; }
  within 30 ready || fail "$name: the run in $scope did not start: $(cat "$testbed_root$folder/said" 2>/dev/null)"
  # Each process of the run's PID namespace, with its group, as the booted system sees it.
  # shellcheck disable=SC2016
  capture groups inside sh -c 'for process in /proc/[0-9]*; do
      [ "$(readlink "$process/ns/pid" 2>/dev/null)" = "$1" ] || continue
      echo "${process#/proc/} $(sed -n "s/^0:://p" "$process/cgroup" 2>/dev/null)"
    done' sh "$(cat "$testbed_root$folder/space")" || fail "$name: the run's processes cannot be read"
  count=$(grep -c . <<<"$groups") || true
  outside=$(awk -v scope="/system.slice/$scope/" 'index($2, scope) != 1' <<<"$groups")
  capture said cat "$testbed_root$folder/said"
  tasks=
  capture tasks inside cat "/sys/fs/cgroup/system.slice/$scope/pids.current" 2>/dev/null || tasks=
  verdict=ok
  if [ "$count" -lt 5 ]; then
    verdict="the run has $count processes, not its first and its 4 sleeps: $groups"
  elif [ -n "$outside" ]; then
    verdict="processes of the run are not below $scope: $(tr '\n' ';' <<<"$outside")"
  elif [ -n "$tasks" ] && [ "$tasks" -lt "$count" ]; then
    verdict="the scope counts $tasks tasks, fewer than the run's $count processes"
  elif [ "$name" = not-delegated ] && ! grep -qx "held.sh: the control group /system.slice/$scope is systemd's $scope, which does not delegate it; this run makes its own below it all the same, so that its limits hold all that the run starts" <<<"$said"; then
    verdict="it did not say that $scope does not delegate its group: $said"
  elif [ "$(grep -c . <<<"$said")" != "$([ "$name" = delegated ] && echo 0 || echo 1)" ]; then
    verdict="it said more than its one line: $said"
  fi
  inside systemctl stop "$scope" "qalbot-caller-$name.service" || true
  echo "$name: $verdict (the run's $count processes; $([ -n "$tasks" ] && echo "the scope counts $tasks tasks" || echo "no pids controller in this hierarchy"))"
  [ "$verdict" = ok ] || failures=$((failures + 1))
done <<'EOF'
delegated --property=TasksMax=64 --property=Delegate=yes
not-delegated --property=TasksMax=64
EOF
[ "$failures" -eq 0 ] || fail "$failures of the runs started in a scope left it"
