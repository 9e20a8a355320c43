#!/usr/bin/env bash
# interruption_test.sh KIND FOLDER [UPLOAD...]: a long check of the suite stopped part-way, as a
# person stops it and as a supervisor does, one case a row, the two side by side; 60 s after
# each stop, nothing of it may be left: no process that ran under it (each known by PID and
# start time, collected while it ran), no mount, network namespace, control group or testbed
# record of it. The same check, run again afterwards, must pass: the suite runs it next.
#   KIND     what is stopped, and when
#   build    release.sh build, while the chroot builds the package
#   testbed  autopkgtest.sh on the upload of each release's build (UPLOAD, a folder of
#            release.sh build for bookworm, then trixie), while its testbed is booted
#   host     fresh_host.sh: on Debian 12 while the demo's daemon runs in the fresh host, on
#            Debian 13 while the fresh host's own suite has a container booted
# The stops:
#   Ctrl-C   SIGINT to the check's process group: the check runs as a job of its own (job
#            control is on here), so SIGINT reaches it unignored, as from a terminal
#   SIGTERM  to the check's top process alone, as from timeout or a CI limit
# Exit status 77 is a skip: not root, or a missing tool, outside CI.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/verdict.sh
kind=$1 folder=$2
shift 2
[ "$(id -u)" -eq 0 ] || skip "needs root for chroots and testbeds"
for tool in mmdebstrap unshare systemd-nspawn autopkgtest ip; do need "$tool"; done
. scripts/processes.sh
. tests/debian/testbed.sh

# The cases of KIND: the stop, the release, the program whose presence among the check's
# processes shows it has come where it is stopped (container-init: the systemd of a testbed of
# its own has started), the seconds it is given after that to be well under way, and the
# command.
cases() {
  case $kind in
  build)
    echo "INT bookworm dpkg-buildpacka 5 tests/debian/release.sh build bookworm $folder/bookworm"
    echo "TERM trixie dpkg-buildpacka 5 tests/debian/release.sh build trixie $folder/trixie"
    ;;
  testbed)
    echo "INT bookworm container-init 8 tests/debian/autopkgtest.sh $1 bookworm"
    echo "TERM trixie container-init 8 tests/debian/autopkgtest.sh $2 trixie"
    ;;
  host)
    # Two moments of a fresh host, not one twice: the later one costs the builds before it.
    echo "INT bookworm qalbot 5 tests/debian/fresh_host.sh bookworm $folder/bookworm"
    echo "TERM trixie systemd-nspawn 5 tests/debian/fresh_host.sh trixie $folder/trixie"
    ;;
  *) fail "no kind '$kind'" ;;
  esac
}

# The testbeds that a process of LOG's check owns, and their containers' processes: nspawn runs
# in a session of its own, and outlives the setup script that started it.
testbeds_of() {
  local state nspawn
  for state in /run/qalbot-testbed/*; do
    grep -q "^$(cat "$state/owner" 2>/dev/null) " "$1.processes" 2>/dev/null || continue
    nspawn=$(cat "$state/nspawn.pid" 2>/dev/null) || continue
    echo "$nspawn systemd-nspawn"
    descendants "${nspawn%%:*}"
    [ -f "$state/init.pid" ] && echo "$(cat "$state/init.pid") container-init"
  done
}

# run_case SIGNAL RELEASE MARK SETTLE COMMAND...: stops the check with SIGNAL once it has come
# where it is stopped, watching what it runs until it has ended; what it ran, when it was
# stopped, and what was left go to FOLDER/SIGNAL-RELEASE.*.
run_case() {
  local signal=$1 release=$2 mark=$3 settle=$4 name=$1-$2 top identity waited stopped= began
  shift 4
  # It looks at processes that come and go: a look that finds one gone is no error.
  set +e
  local log=$folder/$name
  : >"$log.processes"
  : >"$log.verdict"
  qalbot_groups >"$log.groups"
  began=$(date +%s)
  set -m
  "$@" </dev/null >"$log.log" 2>&1 &
  top=$!
  set +m
  identity=$(process_identity "$top") || { echo "$name: the check ended at once" >"$log.verdict"; return; }
  echo "$identity" >"$log.top"
  echo "$identity $*" >>"$log.processes"
  # A job that ignored SIGINT would make Ctrl-C prove nothing.
  if (($(printf '%d' "0x$(awk '$1 == "SigIgn:" { print $2 }' "/proc/$top/status")") & 2)); then
    echo "$name: the check ignores SIGINT" >"$log.verdict"
    same_process "$identity" && kill -TERM -- "-$top"
    wait "$top" || true
    return
  fi
  for ((waited = 0; waited < 9000; waited++)); do
    same_process "$identity" || break
    descendants "$top" >>"$log.processes"
    testbeds_of "$log" >>"$log.processes"
    if [ -z "$stopped" ] && grep -q " $mark\$" "$log.processes"; then
      sleep "$settle"
      descendants "$top" >>"$log.processes"
      testbeds_of "$log" >>"$log.processes"
      same_process "$identity" || break
      case $signal in
      INT) kill -INT -- "-$top" ;;
      TERM) kill -TERM "$top" ;;
      esac
      stopped=$(date +%s)
      echo "$name: stopped with SIG$signal $((stopped - began)) s in" >"$log.stopped"
    fi
    # A look reads the whole process table: once a second, while its checks load the machine.
    sleep 1
  done
  status=0
  wait "$top" || status=$?
  [ -n "$stopped" ] || { echo "$name: ended with status $status before it came where it is stopped" >"$log.verdict"; return; }
  echo "$name: ended with status $status $(($(date +%s) - stopped)) s after the stop" >>"$log.stopped"
  case $signal:$status in INT:130 | TERM:143) ;; *) echo "it ended with status $status, not as a stopped check" >>"$log.verdict" ;; esac
  # Once it has ended, all it ran has too: a moment for the kernel to end a PID namespace.
  sleep 5
  sort -u "$log.processes" | still_running | sed 's/^\([0-9]*\):[0-9]* \(.*\)/process \1 (\2) still ran when the check had ended/' >>"$log.verdict"
  sleep "$((60 - ($(date +%s) - stopped) > 0 ? 60 - ($(date +%s) - stopped) : 0))"
  left_of "$name" >>"$log.verdict"
}

# The control groups of the harness, a path each.
qalbot_groups() {
  local root
  for root in $(cgroup_roots); do find "$root" -maxdepth 8 -type d -name 'qalbot-*' 2>/dev/null; done | sort
}

# What is left of NAME's check: processes by identity; testbed records whose owner ran under
# it; network namespaces, control groups and mounts named after one of its processes, or under
# its folder.
left_of() {
  local name=$1 log=$folder/$1 pids state owner group line
  sort -u "$log.processes" -o "$log.processes"
  still_running <"$log.processes" | sed 's/^\([0-9]*\):[0-9]* \(.*\)/process \1 (\2) is still running/'
  # Records, namespaces and groups are named after the script that made them. A PID that runs
  # again is another process's by now (the check's own still running are named above), and so
  # are the names it gives.
  pids=$(awk '$2 ~ /^(bash|sh|[a-z_]+\.sh|autopkgtest_tes|live_systemd_te)$/ { split($1, id, ":"); print id[1] }' "$log.processes" \
    | sort -u | while read -r pid; do [ -e "/proc/$pid" ] || echo "$pid"; done | paste -sd'|')
  pids=${pids:-none}
  for state in /run/qalbot-testbed/*; do
    [ -d "$state" ] || continue
    owner=$(cat "$state/owner" 2>/dev/null) || continue
    grep -q "^$owner " "$log.processes" && echo "testbed record $state is left"
  done
  ip netns list | awk '{ print $1 }' | grep -E -- "-($pids)(-l)?\$" | sed 's/^/network namespace /; s/$/ is left/'
  # A group made since the check began is left when no run owns it: neither a testbed's record
  # nor a fresh host still running. Those that a fresh host's testbeds make have their records
  # inside it, and are named after its own PIDs.
  qalbot_groups | comm -13 "$log.groups" - | while read -r group; do
    [[ ${group##*/} =~ -($pids)(-[0-9]+)?$ ]] && { echo "control group $group is left"; continue; }
    owned_group=
    for part in ${group//\// }; do
      case $part in
      qalbot-host-*) owner=${part#qalbot-host-}; same_process "${owner/-/:}" && owned_group=yes ;;
      qalbot-*) [ -d "/run/qalbot-testbed/$part" ] && owned_group=yes ;;
      esac
    done
    [ -n "$owned_group" ] || echo "control group $group is left, and no run owns it"
  done
  awk '{ print $5 }' /proc/self/mountinfo | while read -r line; do
    case $line in
    "$folder/${name#*-}"*) echo "mount $line is left" ;;
    /run/qalbot-testbed/* | /run/netns/*) [[ $line =~ -($pids)(-l)?(/|$) ]] && echo "mount $line is left" ;;
    esac
  done
  compgen -G "$folder/${name#*-}.chroot.*" | sed 's/^/the folder /; s/$/ is left/'
  true
}

rm -rf "$folder"
mkdir -p "$folder"
# Should this test itself be stopped, its checks are stopped with it.
stop_checks() {
  local top
  for top in "$folder"/*.top; do
    [ -f "$top" ] || continue
    top=$(cat "$top")
    same_process "$top" && kill -TERM -- "-${top%%:*}" 2>/dev/null
  done
  wait
}
stop_cleanly stop_checks
while read -r signal release mark settle command; do
  # shellcheck disable=SC2086
  run_case "$signal" "$release" "$mark" "$settle" $command &
done < <(cases "$@")
wait

failures=0
while read -r signal release mark settle command; do
  name=$signal-$release
  cat "$folder/$name.stopped" 2>/dev/null || true
  if [ -s "$folder/$name.verdict" ]; then
    echo "$name: ${command%% *}: $(tr '\n' ';' <"$folder/$name.verdict")" >&2
    tail -20 "$folder/$name.log" >&2
    failures=$((failures + 1))
  else
    echo "$name: 60 s after the stop nothing is left of its $(sort -u "$folder/$name.processes" | wc -l) processes"
  fi
done < <(cases "$@")
[ "$failures" -eq 0 ] || fail "$failures of the stopped ${kind}s left something behind"
