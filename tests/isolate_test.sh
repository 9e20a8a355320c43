#!/usr/bin/env bash
# isolate_test.sh SOURCE: a script that runs in namespaces of its own (scripts/isolate.sh), which
# starts a sleep, mounts a tmpfs, adds a network namespace and writes to its /run and /dev/shm,
# then ends in each way it can, one case a row: its exit status, and what is left of it.
# Whatever way it ends, none of its processes may run 5 s later, nothing of it is mounted here,
# its /run, /dev/shm and network namespaces are not seen here, and its control group holds no
# process; stopped or ended, its group is gone, and killed, the next run beside it removes the
# empty group. Whatever way it ends, what it runs before the namespaces (isolate_before) ran
# once, in its first process, and its lines before isolate ran there and once more, as the
# namespaces' PID 1, not again for each step that set them up.
#   exits    it exits 3 by itself
#   ctrl-c   SIGINT to its process group
#   sigterm  SIGTERM to its first process alone
#   sighup   SIGHUP to its process group
#   killed   SIGKILL to its first process alone, which no trap sees
# And inside: its network namespace holds only lo, and a run beside a live one, whose first
# process is in a PID namespace this side cannot see into, leaves that one's group and
# processes be. Exit status 77 is a skip: not root, outside CI.
set -euo pipefail
isolate_offline=yes
. "$(dirname "$0")/../scripts/isolate.sh"
isolate "$@"
source=$1
. "$source/tests/verdict.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root for namespaces"
for tool in unshare ip; do need "$tool"; done
. "$source/scripts/processes.sh"
work=$(mktemp -d)

# The script: what it holds, told in FOLDER/ready, then its end as its argument says.
cat >"$work/held.sh" <<EOF
#!/usr/bin/env bash
set -euo pipefail
echo "\$\$" >>"\$1/top"
isolate_offline=yes
. "$source/scripts/isolate.sh"
isolate_before='echo "\$\$" >>"\$1/before"'
isolate "\$@"
mkdir -p "\$1/mounted"
mount -t tmpfs held "\$1/mounted"
ip netns add held
echo mine >/run/held
echo mine >/dev/shm/held
sleep 600 &
{
  echo "links \$(ip -o link | awk -F': ' '{ print \$2 }' | tr '\n' ' ')"
  echo "pid \$(readlink /proc/\$!/ns/pid)"
  echo "net \$(readlink /proc/\$!/ns/net)"
  awk -F: '\$1 == 0 { print "group " \$3 }' /proc/\$!/cgroup
} >"\$1/ready.new"
mv "\$1/ready.new" "\$1/ready"
[ "\$2" != exits ] || exit 3
wait
EOF
chmod 755 "$work/held.sh"

unified=/sys/fs/cgroup
[ "$(stat -fc %T "$unified")" = cgroup2fs ] || unified=/sys/fs/cgroup/unified

# Whether a process in the PID namespace SPACE still runs.
space_runs() {
  local link
  for link in /proc/[0-9]*/ns/pid; do [ "$(readlink "$link" 2>/dev/null)" = "$1" ] && return 0; done
  return 1
}

# The lines of FILE, on one line; none where there is no FILE.
lines_of() { { tr '\n' ' ' <"$1"; } 2>/dev/null | sed 's/ $//' || true; }

failures=0
while IFS='|' read -r name stop status; do
  case_dir=$work/$name
  mkdir "$case_dir"
  set -m
  "$work/held.sh" "$case_dir" "$name" </dev/null >"$case_dir.out" 2>&1 &
  top=$!
  set +m
  for ((waited = 0; waited < 100; waited++)); do [ -f "$case_dir/ready" ] && break; sleep 0.1; done
  verdict=ok
  if [ ! -f "$case_dir/ready" ]; then
    verdict="it did not start: $(cat "$case_dir.out")"
    kill -KILL "$top" 2>/dev/null || true
  fi
  space=$(awk '$1 == "pid" { print $2 }' "$case_dir/ready" 2>/dev/null)
  net=$(awk '$1 == "net" { print $2 }' "$case_dir/ready" 2>/dev/null)
  group=$unified$(awk '$1 == "group" { print $2 }' "$case_dir/ready" 2>/dev/null)
  case $stop in
  INT | HUP) kill "-$stop" -- "-$top" ;;
  TERM | KILL) kill "-$stop" "$top" ;;
  esac
  ended=0
  wait "$top" || ended=$?
  for ((waited = 0; waited < 50; waited++)); do space_runs "$space" || break; sleep 0.1; done
  if [ "$verdict" != ok ]; then
    :
  elif [ "$ended" != "$status" ]; then
    verdict="it ended with status $ended, not $status: $(cat "$case_dir.out")"
  elif ! grep -qx 'links lo ' "$case_dir/ready"; then
    verdict="its network namespace held more than lo: $(grep '^links' "$case_dir/ready")"
  elif space_runs "$space"; then
    verdict="a process of its PID namespace still runs 5 s later"
  elif [ "$(readlink /proc/self/ns/net)" = "$net" ] || [ -e /run/held ] || [ -e /dev/shm/held ] || ip netns list | grep -q '^held'; then
    verdict="its network namespace, its /run or its /dev/shm is this side's"
  elif grep -q " $case_dir/mounted " /proc/self/mountinfo; then
    verdict="its tmpfs is mounted here"
  elif [ "$group" = "$unified" ] || [ -n "$(cat "$group/cgroup.procs" 2>/dev/null)" ]; then
    verdict="its control group $group is this side's, or still holds a process"
  elif [ "$stop" != KILL ] && [ -d "$group" ]; then
    verdict="its control group $group is left"
  elif [ "$(lines_of "$case_dir/before")" != "$top" ]; then
    verdict="what it runs before the namespaces ran in '$(lines_of "$case_dir/before")', not once, in its first process $top"
  elif [ "$(lines_of "$case_dir/top")" != "$top 1" ]; then
    verdict="its lines before isolate ran in '$(lines_of "$case_dir/top")', not in its first process $top and once as PID 1"
  fi
  # What a killed one left, the next run beside it removes.
  if [ "$verdict" = ok ] && [ "$stop" = KILL ]; then
    "$work/held.sh" "$case_dir" exits >/dev/null 2>&1 || true
    [ ! -d "$group" ] || verdict="the next run left its empty control group $group"
  fi
  echo "$name: $verdict"
  [ "$verdict" = ok ] || failures=$((failures + 1))
done <<'EOF'
exits|none|3
ctrl-c|INT|130
sigterm|TERM|143
sighup|HUP|129
killed|KILL|137
EOF

# A live run in another PID namespace, and a run beside it that ends: the live one's group and
# processes stay.
mkdir "$work/live"
unshare --pid --fork --kill-child --mount-proc "$work/held.sh" "$work/live" live >/dev/null 2>&1 &
live=$!
for ((waited = 0; waited < 100; waited++)); do [ -f "$work/live/ready" ] && break; sleep 0.1; done
live_group=$unified$(awk '$1 == "group" { print $2 }' "$work/live/ready" 2>/dev/null)
mkdir "$work/beside"
"$work/held.sh" "$work/beside" exits >/dev/null 2>&1 || true
verdict=ok
if [ ! -f "$work/live/ready" ]; then
  verdict="the live run did not start"
elif [ ! -d "$live_group" ] || [ -z "$(cat "$live_group/cgroup.procs" 2>/dev/null)" ]; then
  verdict="the run beside it removed or emptied its group $live_group"
elif ! space_runs "$(awk '$1 == "pid" { print $2 }' "$work/live/ready")"; then
  verdict="its processes ended"
fi
kill -KILL "$live"
wait "$live" || true
echo "beside a live run: $verdict"
[ "$verdict" = ok ] || failures=$((failures + 1))
rm -rf "$work"
[ "$failures" -eq 0 ] || fail "$failures of the ends left something of the script"
