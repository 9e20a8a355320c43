#!/usr/bin/env bash
# interruption_test.sh KIND FOLDER [ARGUMENT...]: a long check of the suite, or the test command
# itself, stopped part-way as a person stops it and as a supervisor does, or killed outright,
# one case a row. What it ran is recorded while it runs: each process by PID and start time,
# with its control groups. Once it has ended, nothing of it may be left: no process, no mount
# of it here, and no control group of it that holds a process. Stopped, it is given 60 s;
# killed, 5 s (what runs in a PID namespace dies with its first process, whatever ends that),
# and the time it took is said.
#   build    FOLDER          release.sh build of Debian 12 and 13 in FOLDER, while the chroot
#                            builds the package; another of Debian 12's killed while its chroot
#                            installs the Build-Depends
#   testbed  FOLDER UPLOAD12 UPLOAD13 UPLOADSID
#                            autopkgtest.sh on the upload of each release's build (a folder of
#                            release.sh build), while its testbed is booted; unstable's killed
#   host     FOLDER          fresh_host.sh: Debian 12's while the demo's daemon runs in the
#                            fresh host (held there), Debian 13's while the fresh host's own test
#                            command builds; another of Debian 12's killed once its newcomer has
#                            cloned the tree
#   command  FOLDER          ./scripts/test native in a clone of this repository's committed tree
#                            (FOLDER/tree), with the C++ tests, a Debian build, a testbed and a
#                            fresh host: stopped and killed while the C++ tests run, inside the
#                            Debian build, with the testbed booted, and inside the fresh host,
#                            once its installs are done; then its C++ tests must pass again, and
#                            dpkg must find nothing half done
# The stops:
#   INT      Ctrl-C: SIGINT to the check's process group: the check runs as a job of its own
#            (job control is on here), so SIGINT reaches it unignored, as from a terminal
#   TERM     SIGTERM to the check's top process alone, as from timeout or a CI limit
#   HUP      SIGHUP to the check's process group, as when its terminal closes
#   KILL     SIGKILL to the check's top process alone, as from an OOM killer or a CI limit
# Exit status 77 is a skip: not root, or a missing tool, outside CI.
set -euo pipefail
arguments=("$@")
. "$(dirname "$0")/../../scripts/processes.sh"
kind=${1:-}
case $kind in build | testbed | host | command) ;; *) echo "interruption_test.sh: no kind '$kind'" >&2; exit 2 ;; esac
folder_argument interruption_test.sh FOLDER "${2-}"
folder=$FOLDER
shift 2
cases_given=("$@")
for index in "${!cases_given[@]}"; do folder_argument --read interruption_test.sh ARGUMENT "${cases_given[$index]}"; cases_given[index]=$ARGUMENT; done
# In namespaces of its own, which end with it, once its arguments are known to be sound.
. "$(dirname "$0")/../../scripts/isolate.sh"
isolate "${arguments[@]}"
cd "$(dirname "$0")/../.."
. tests/verdict.sh
[ "$(id -u)" -eq 0 ] || skip "needs root for chroots and testbeds"
for tool in mmdebstrap unshare systemd-nspawn autopkgtest ip git; do need "$tool"; done
. tests/debian/testbed.sh

# The cases of KIND, a line each: the stop; the case's name; where it works; what shows that
# it has come where it is stopped: a program among the check's processes (a regular expression
# of their names; a testbed's is its container's systemd) or file:PATH, a file it has made; the
# seconds it is given after that to be well under way; and the command.
cases() {
  local tree=$folder/tree
  case $kind in
  build)
    echo "INT bookworm $folder/bookworm dpkg-buildpacka 5 tests/debian/release.sh build bookworm $folder/bookworm"
    echo "TERM trixie $folder/trixie dpkg-buildpacka 5 tests/debian/release.sh build trixie $folder/trixie"
    # Killed while apt installs the Build-Depends in its chroot.
    echo "KILL bookworm-killed $folder/bookworm-killed file:$folder/bookworm-killed/depends.log 3 tests/debian/release.sh build bookworm $folder/bookworm-killed"
    ;;
  testbed)
    echo "INT bookworm $1 systemd 8 tests/debian/autopkgtest.sh $1 bookworm"
    echo "TERM trixie $2 systemd 8 tests/debian/autopkgtest.sh $2 trixie"
    echo "KILL sid $3 systemd 8 tests/debian/autopkgtest.sh $3 sid"
    ;;
  host)
    # Two moments of a fresh host, not one twice: the later one costs the builds before it.
    echo "INT bookworm $folder/bookworm file:$folder/bookworm/logs/demo-held 1 tests/debian/fresh_host.sh bookworm $folder/bookworm hold-demo"
    # The host's changes are in its upper layer: there its test command's build begins.
    echo "TERM trixie $folder/trixie file:$folder/trixie/host/changes/root/qalbot/build/CMakeCache.txt 20 tests/debian/fresh_host.sh trixie $folder/trixie"
    # Killed once its newcomer has cloned the tree.
    echo "KILL bookworm-killed $folder/bookworm-killed file:$folder/bookworm-killed/logs/commands 2 tests/debian/fresh_host.sh bookworm $folder/bookworm-killed"
    ;;
  command)
    # Each moment is stopped by one of INT, TERM, HUP, and killed; the machine's own installs,
    # where a kill must not land, are done by then (the build folder comes after them).
    echo "INT cxx $tree/build/* (wire|failure|rhythm|boot_time|handover)_test 2 $tree/scripts/test native"
    echo "KILL cxx $tree/build/* (wire|failure|rhythm|boot_time|handover)_test 2 $tree/scripts/test native"
    echo "TERM build $tree/build/* file:$tree/build/debian-bookworm/depends.log 3 $tree/scripts/test native"
    echo "KILL build $tree/build/* file:$tree/build/debian-bookworm/depends.log 3 $tree/scripts/test native"
    echo "HUP testbed $tree/build/* systemd 3 $tree/scripts/test native"
    echo "KILL testbed $tree/build/* systemd 3 $tree/scripts/test native"
    echo "INT host $tree/build/* file:$tree/build/fresh-bookworm/logs/commands 3 $tree/scripts/test native"
    echo "KILL host $tree/build/* file:$tree/build/fresh-bookworm/logs/commands 3 $tree/scripts/test native"
    ;;
  esac
}

# Whether LOG's check has come where MARK says: each of its marks, joined by +.
arrived() {
  local log=$1 mark
  for mark in ${2//+/ }; do
    case $mark in
    file:*) compgen -G "${mark#file:}" >/dev/null ;;
    *) grep -Eq " ($mark)\$" "$log.processes" ;;
    esac || return 1
  done
}

# What of the kinds of check ran under LOG's check when it was stopped, for its verdict line:
# by their command lines, since a script's process is named after its interpreter.
running_kinds() {
  local log=$1 kinds=
  grep -Eq '/(wire|failure|rhythm|boot_time|handover|privilege|host_timer|uptime_clock)_test( |$)' "$log.at-stop" && kinds+="the C++ tests, "
  grep -q '/release\.sh build ' "$log.at-stop" && kinds+="a Debian build, "
  grep -q '^[0-9:]* systemd ' "$log.at-stop" && kinds+="a testbed, "
  grep -q '/fresh_host\.sh ' "$log.at-stop" && kinds+="a fresh host, "
  echo "${kinds%, }"
}

# run_case SIGNAL NAME WHERE MARK SETTLE COMMAND...: stops the check with SIGNAL once it has
# come where MARK says, watching what it runs until it has ended; what it ran, when it was
# stopped, and what was left go to FOLDER/SIGNAL-NAME.*; FOLDER/SIGNAL-NAME.done once it has
# judged.
run_case() {
  local signal=$1 name=$1-$2 where=$3 mark=$4 settle=$5 top identity waited stopped= began status
  shift 5
  # It looks at processes that come and go: a look that finds one gone is no error.
  set +e
  local log=$folder/$name
  : >"$log.processes"
  : >"$log.verdict"
  echo "$where" >"$log.where"
  # A mark of an earlier run must not stand for this one's.
  local one
  for one in ${mark//+/ }; do
    case $one in file:*) rm -f "${one#file:}" ;; esac
  done
  began=$(date +%s)
  set -m
  "$@" </dev/null >"$log.log" 2>&1 &
  top=$!
  set +m
  identity=$(process_identity "$top") || { echo "$name: the check ended at once" >"$log.verdict"; : >"$log.done"; return; }
  echo "$identity" >"$log.top"
  echo "$identity ${1##*/}" >>"$log.processes"
  # A job that ignored SIGINT would make Ctrl-C prove nothing.
  if (($(printf '%d' "0x$(awk '$1 == "SigIgn:" { print $2 }' "/proc/$top/status")") & 2)); then
    echo "$name: the check ignores SIGINT" >"$log.verdict"
    same_process "$identity" && kill -TERM -- "-$top"
    wait "$top" || true
    : >"$log.done"
    return
  fi
  for ((waited = 0; waited < 9000; waited++)); do
    same_process "$identity" || break
    look "$top" "$log"
    if [ -z "$stopped" ] && arrived "$log" "$mark"; then
      sleep "$settle"
      look "$top" "$log"
      same_process "$identity" || break
      { echo "$identity ${1##*/}"; descendants "$top"; } | while read -r entry program; do
        echo "$entry $program $({ tr '\0' ' ' <"/proc/${entry%%:*}/cmdline"; } 2>/dev/null)"
      done >"$log.at-stop"
      case $signal in
      INT | HUP) kill "-$signal" -- "-$top" ;;
      TERM | KILL) kill "-$signal" "$top" ;;
      esac
      stopped=$(date +%s.%N)
      echo "$name: stopped with SIG$signal $(($(date +%s) - began)) s in" >"$log.stopped"
    fi
    # A look reads the whole process table: once a second, while its checks load the machine.
    [ -n "$stopped" ] || sleep 1
  done
  status=0
  # (A check killed is no news here.)
  wait "$top" 2>/dev/null || status=$?
  if [ -z "$stopped" ]; then
    echo "$name: ended with status $status before it came where it is stopped" >"$log.verdict"
    : >"$log.done"
    return
  fi
  case $signal:$status in INT:130 | TERM:143 | HUP:129 | KILL:137) ;; *) echo "it ended with status $status, not as a stopped check" >>"$log.verdict" ;; esac
  # Killed, what it ran must end by itself, at once; stopped, once the check has ended.
  local limit=60 gone late= left
  [ "$signal" != KILL ] || limit=5
  sort -u "$log.processes" -o "$log.processes"
  while left=$(running_of "$log.processes") && [ -n "$left" ]; do
    gone=$(awk -v stopped="$stopped" -v now="$(date +%s.%N)" 'BEGIN { printf "%.1f", now - stopped }')
    if [ -z "$late" ] && awk -v gone="$gone" -v limit="$limit" 'BEGIN { exit !(gone > limit) }'; then
      late=yes
      echo "$(wc -l <<<"$left") of its processes still ran more than $limit s after the SIG$signal: $(awk '{ print $2 }' <<<"$left" | sort | uniq -c | tr -s ' \n' ' ')" >>"$log.verdict"
    fi
    awk -v gone="$gone" 'BEGIN { exit !(gone > 120) }' && break
    sleep 0.1
  done
  gone=$(awk -v stopped="$stopped" -v now="$(date +%s.%N)" 'BEGIN { printf "%.1f", now - stopped }')
  echo "$name: ended with status $status; its last process had ended $gone s after the SIG$signal, while it ran $(running_kinds "$log")" >>"$log.stopped"
  left_of "$name" >>"$log.verdict"
  : >"$log.done"
}

# The lines of FILE (IDENTITY NAME) whose process still runs, from one read of the process
# table: a look at each in turn would take seconds of a kill's 5.
running_of() {
  process_table | awk 'NR == FNR { if ($5 != "Z" && $5 != "X") running[$1 ":" $2] = 1; next } $1 in running' - "$1"
}

# look TOP LOG: what runs below TOP, each process by identity with its name, and the control
# groups they are in, of the unified hierarchy and of systemd's own.
look() {
  local top=$1 log=$2 entry files=()
  while read -r entry _; do files+=("/proc/${entry%%:*}/cgroup"); done < <(descendants "$top" | tee -a "$log.processes")
  [ ${#files[@]} -gt 0 ] || return 0
  { cat "${files[@]}" 2>/dev/null || true; } | awk -F: -v unified="$unified_root" -v named="$named_root" '
    $1 == 0 && unified != "" { print unified $3 }
    $2 == "name=systemd" && named != "" { print named $3 }' | sort -u >>"$log.groups"
}

# What is left of NAME's check: its processes, by identity; mounts where it works, here, where
# none of it may appear; and control groups that its processes were in and that still hold a
# process, but for those that hold this test.
left_of() {
  local name=$1 log=$folder/$1 group where line
  sort -u "$log.processes" -o "$log.processes"
  running_of "$log.processes" | sed 's/^\([0-9]*\):[0-9]* \(.*\)/process \1 (\2) is still running/'
  sort -u "$log.groups" 2>/dev/null | grep -vxF -f "$folder/own-groups" | while read -r group; do
    [ -n "$(cat "$group/cgroup.procs" 2>/dev/null)" ] && echo "control group $group still holds a process"
  done
  where=$(cat "$log.where")
  awk '{ print $5 }' /proc/self/mountinfo | while read -r line; do
    case $line in $where | $where/*) echo "mount $line is left" ;; esac
  done
  true
}

# The verdict of each case, a line each, and a failure for each that left something or was
# not judged to its end.
verdicts() {
  local signal name where mark settle command failures=0
  while read -r signal name where mark settle command; do
    name=$signal-$name
    cat "$folder/$name.stopped" 2>/dev/null || true
    if [ ! -e "$folder/$name.done" ]; then
      echo "$name: ${command%% *}: it was not judged to its end" >&2
      failures=$((failures + 1))
    elif [ -s "$folder/$name.verdict" ]; then
      echo "$name: ${command%% *}: $(tr '\n' ';' <"$folder/$name.verdict")" >&2
      tail -20 "$folder/$name.log" >&2
      failures=$((failures + 1))
    else
      echo "$name: nothing is left of its $(sort -u "$folder/$name.processes" | wc -l) processes"
    fi
  done < <(cases "${cases_given[@]}")
  [ "$failures" -eq 0 ] || fail "$failures of the stopped ${kind}s left something behind, or were not judged"
}

folder_renew "$folder"
# The hierarchies whose groups are judged (cgroup_roots: systemd's own is named, the other is
# the unified one), and this test's own groups, which its checks start in.
unified_root= named_root=
for root in $(cgroup_roots); do
  case $root in /sys/fs/cgroup/systemd) named_root=$root ;; *) unified_root=$root ;; esac
  echo "$root"
  group=$root$(own_group "$root")
  echo "${group%/}"
done >"$folder/own-groups"
# Should this test itself be stopped, its checks end with it (scripts/isolate.sh).
stop_cleanly :

if [ "$kind" = command ]; then
  # A clone of its own, of what is committed, as a newcomer has it; the C++ tests, a Debian
  # build, a testbed and a fresh host, and the fixtures they need. The stops come one after the
  # other, in the one tree, each soon after its checks have begun.
  git clone --quiet "$(git rev-parse --show-toplevel)" "$folder/tree"
  export QALBOT_TEST_SUITE=plain
  export QALBOT_TEST_REGEX='^([A-Z].*|debian\.bookworm\.(build|fresh_host)|package\.(build|live_lifecycle))$'
  while read -r signal name where mark settle command; do
    # shellcheck disable=SC2086
    run_case "$signal" "$name" "$where" "$mark" "$settle" $command
  done < <(cases)
  verdicts
  # The next run passes, and no kill landed in the machine's dpkg.
  QALBOT_TEST_REGEX='^[A-Z]' owned "$folder/tree/scripts/test" native >"$folder/again.log" 2>&1 \
    || { tail -40 "$folder/again.log" >&2; fail "the C++ tests do not pass again after the stops"; }
  echo "afterwards: $(grep -m1 'tests passed' "$folder/again.log")"
  audit=$(dpkg --audit 2>&1) && [ -z "$audit" ] || fail "dpkg finds packages half done: $audit"
  echo "afterwards: dpkg --audit finds nothing half done"
  exit 0
fi

# Side by side, each case a job of its own.
while read -r signal name where mark settle command; do
  # shellcheck disable=SC2086
  run_case "$signal" "$name" "$where" "$mark" "$settle" $command &
done < <(cases "${cases_given[@]}")
wait
verdicts
