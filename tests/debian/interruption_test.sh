#!/usr/bin/env bash
# interruption_test.sh KIND FOLDER [ARGUMENT...]: a long check of the suite, or the test command
# itself, stopped part-way as a person stops it and as a supervisor does, one case a row; 60 s
# after each stop, nothing of it may be left: no process that ran under it (each known by PID
# and start time, collected while it ran), and nothing named after one of them (the tag of
# own_tag: a network namespace, a control group, a testbed record, a mount), nor its scratch
# folders. A check killed outright (SIGKILL, which no trap sees) may leave things; the suite's
# next run of the same check must end them, and pass.
#   build    FOLDER KILLED   release.sh build of Debian 12 and 13 in FOLDER, while the chroot
#                            builds the package; Debian 12's killed in KILLED, the folder of the
#                            suite's own build of it, which runs next, while its chroot installs
#                            the Build-Depends
#   testbed  FOLDER UPLOAD12 UPLOAD13 UPLOADSID
#                            autopkgtest.sh on the upload of each release's build (a folder of
#                            release.sh build), while its testbed is booted; unstable's killed
#   host     FOLDER KILLED   fresh_host.sh: Debian 12's while the demo's daemon runs in the
#                            fresh host (held there), Debian 13's while the fresh host's own test
#                            command builds; Debian 12's killed in KILLED, the folder of
#                            the suite's own fresh host, which runs next, once its newcomer has
#                            cloned the tree
#   command  FOLDER          ./scripts/test native in a clone of this repository's committed tree
#                            (FOLDER/tree), with the C++ tests, a Debian build and a fresh host:
#                            while the C++ tests run, while the Debian build runs, and inside the
#                            fresh host; then its C++ tests must pass again (the testbeds are
#                            stopped by the kind testbed)
#   swept    FOLDER          the killed case of an earlier run into FOLDER, once the suite's next
#                            run of its check has run: nothing it left is left
# The stops:
#   INT      Ctrl-C: SIGINT to the check's process group: the check runs as a job of its own
#            (job control is on here), so SIGINT reaches it unignored, as from a terminal
#   TERM     SIGTERM to the check's top process alone, as from timeout or a CI limit
#   HUP      SIGHUP to the check's process group, as when its terminal closes
#   KILL     SIGKILL to the check's top process alone, as from an OOM killer or a CI limit
# Exit status 77 is a skip: not root, or a missing tool, outside CI.
set -euo pipefail
. "$(dirname "$0")/../../scripts/processes.sh"
kind=${1:-}
case $kind in build | testbed | host | command | swept) ;; *) echo "interruption_test.sh: no kind '$kind'" >&2; exit 2 ;; esac
folder_argument interruption_test.sh FOLDER "${2-}"
folder=$FOLDER
shift 2
cases_given=("$@")
for index in "${!cases_given[@]}"; do folder_argument --read interruption_test.sh ARGUMENT "${cases_given[$index]}"; cases_given[index]=$ARGUMENT; done
cd "$(dirname "$0")/../.."
. tests/verdict.sh
[ "$(id -u)" -eq 0 ] || skip "needs root for chroots and testbeds"
for tool in mmdebstrap unshare systemd-nspawn autopkgtest ip git; do need "$tool"; done
. tests/debian/testbed.sh

# The cases of KIND, a line each: the stop; the case's name; where it works (its scratch lies
# beside it); what shows that it has come where it is stopped: a program among the check's
# processes (a regular expression of their names; container-init: the systemd of a testbed of
# its own has started) or file:PATH, a file it has made; the seconds it is given after that to
# be well under way; and the command.
cases() {
  local tree=$folder/tree
  case $kind in
  build)
    echo "INT bookworm $folder/bookworm dpkg-buildpacka 5 tests/debian/release.sh build bookworm $folder/bookworm"
    echo "TERM trixie $folder/trixie dpkg-buildpacka 5 tests/debian/release.sh build trixie $folder/trixie"
    # Killed while apt installs the Build-Depends in its chroot: that chroot dies with it.
    echo "KILL bookworm-killed $1 file:$1/depends.log 3 tests/debian/release.sh build bookworm $1"
    ;;
  testbed)
    echo "INT bookworm $1 container-init 8 tests/debian/autopkgtest.sh $1 bookworm"
    echo "TERM trixie $2 container-init 8 tests/debian/autopkgtest.sh $2 trixie"
    echo "KILL sid-killed $3 container-init 8 tests/debian/autopkgtest.sh $3 sid"
    ;;
  host)
    # Two moments of a fresh host, not one twice: the later one costs the builds before it.
    echo "INT bookworm $folder/bookworm file:$folder/bookworm/logs/demo-held 1 tests/debian/fresh_host.sh bookworm $folder/bookworm hold-demo"
    # The host's changes are in its upper layer: there its test command's build begins.
    echo "TERM trixie $folder/trixie file:$folder/trixie/host/changes/root/qalbot/build/CMakeCache.txt 20 tests/debian/fresh_host.sh trixie $folder/trixie"
    # Killed once its newcomer has cloned the tree: the host dies with it.
    echo "KILL bookworm-killed $1 file:$1/logs/commands 2 tests/debian/fresh_host.sh bookworm $1"
    ;;
  command)
    echo "INT cxx $tree/build/* (wire|failure|rhythm|boot_time|handover)_test 2 $tree/scripts/test native"
    echo "TERM build $tree/build/* file:$tree/build/debian-bookworm/depends.log 3 $tree/scripts/test native"
    echo "HUP host $tree/build/* file:$tree/build/fresh-bookworm/logs/commands 3 $tree/scripts/test native"
    ;;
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
  grep -q '^[0-9:]* container-init ' "$log.at-stop" && kinds+="a testbed, "
  grep -q '/fresh_host\.sh ' "$log.at-stop" && kinds+="a fresh host, "
  echo "${kinds%, }"
}

# run_case SIGNAL NAME WHERE MARK SETTLE COMMAND...: stops the check with SIGNAL once it has
# come where MARK says, watching what it runs until it has ended; what it ran, when it was
# stopped, and what was left go to FOLDER/SIGNAL-NAME.*.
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
  identity=$(process_identity "$top") || { echo "$name: the check ended at once" >"$log.verdict"; return; }
  echo "$identity" >"$log.top"
  echo "$identity ${1##*/}" >>"$log.processes"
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
    if [ -z "$stopped" ] && arrived "$log" "$mark"; then
      sleep "$settle"
      descendants "$top" >>"$log.processes"
      testbeds_of "$log" >>"$log.processes"
      same_process "$identity" || break
      { echo "$identity ${1##*/}"; descendants "$top"; testbeds_of "$log"; } | while read -r entry program; do
        echo "$entry $program $({ tr '\0' ' ' <"/proc/${entry%%:*}/cmdline"; } 2>/dev/null)"
      done >"$log.at-stop"
      case $signal in
      INT | HUP) kill "-$signal" -- "-$top" ;;
      TERM | KILL) kill "-$signal" "$top" ;;
      esac
      stopped=$(date +%s)
      echo "$name: stopped with SIG$signal $((stopped - began)) s in" >"$log.stopped"
    fi
    # A look reads the whole process table: once a second, while its checks load the machine.
    [ "$signal" = KILL ] && [ -n "$stopped" ] || sleep 1
  done
  status=0
  # (A check killed is no news here.)
  wait "$top" 2>/dev/null || status=$?
  [ -n "$stopped" ] || { echo "$name: ended with status $status before it came where it is stopped" >"$log.verdict"; return; }
  echo "$name: ended with status $status $(($(date +%s) - stopped)) s after the stop, while it ran $(running_kinds "$log")" >>"$log.stopped"
  case $signal:$status in INT:130 | TERM:143 | HUP:129 | KILL:137) ;; *) echo "it ended with status $status, not as a stopped check" >>"$log.verdict" ;; esac
  # What a killed check leaves, its processes too, the next run of it ends; they are named
  # here, once the minute is up, for that run's check (swept).
  if [ "$signal" = KILL ]; then
    sleep "$((60 - ($(date +%s) - stopped) > 0 ? 60 - ($(date +%s) - stopped) : 0))"
    left_of "$name" >"$log.left"
    return
  fi
  # Once it has ended, all it ran has too: a moment for the kernel to end a PID namespace.
  sleep 5
  sort -u "$log.processes" | still_running | sed 's/^\([0-9]*\):[0-9]* \(.*\)/process \1 (\2) still ran when the check had ended/' >>"$log.verdict"
  sleep "$((60 - ($(date +%s) - stopped) > 0 ? 60 - ($(date +%s) - stopped) : 0))"
  left_of "$name" >>"$log.verdict"
}

# The tag of own_tag at the end of a name (NAME-TAG, NAME-TAG-l, NAME-TAG-entered, .undo-TAG.N),
# where it has one.
tag_of() { sed -nE 's/^\.undo-([0-9]+-[0-9]+-[0-9]+)\..*/\1/p; t; s/.*-([0-9]+-[0-9]+-[0-9]+)(-l|-entered)?$/\1/p' <<<"$1"; }

# What is left of NAME's check: its processes, by identity; testbed records whose owner ran
# under it; network namespaces, control groups, records and mounts named after one of its
# processes, by their tag, which no other process's name has, in this PID namespace or another;
# and the scratch folders beside where it works.
left_of() {
  local name=$1 log=$folder/$1 tags state owner entry where line
  sort -u "$log.processes" -o "$log.processes"
  still_running <"$log.processes" | sed 's/^\([0-9]*\):[0-9]* \(.*\)/process \1 (\2) is still running/'
  tags=$log.tags
  awk -v space="$(stat -L -c %i /proc/self/ns/pid)" '{ split($1, id, ":"); print space "-" id[1] "-" id[2] }' \
    "$log.processes" | sort -u >"$tags"
  ours() { local tag; tag=$(tag_of "$1"); [ -n "$tag" ] && grep -qxF "$tag" "$tags"; }
  for state in /run/qalbot-testbed/* /run/qalbot-testbed/.[!.]*; do
    [ -d "$state" ] || continue
    owner=$(cat "$state/owner" 2>/dev/null) || owner=
    if { [ -n "$owner" ] && grep -q "^$owner " "$log.processes"; } || ours "${state##*/}"; then
      echo "testbed record $state is left"
    fi
  done
  ip netns list | awk '{ print $1 }' | while read -r entry; do
    ! ours "$entry" || echo "network namespace $entry is left"
  done
  # The outermost groups of the harness: what a fresh host's testbeds make is below its own.
  for entry in $(cgroup_roots); do
    find "$entry" -maxdepth 8 -type d -name 'qalbot-*' -prune 2>/dev/null
  done | while read -r entry; do
    ! ours "${entry##*/}" || echo "control group $entry is left"
  done
  where=$(cat "$log.where")
  awk '{ print $5 }' /proc/self/mountinfo | while read -r line; do
    case $line in
    $where | $where/*) echo "mount $line is left" ;;
    /run/qalbot-testbed/* | /run/netns/*)
      entry=${line#/run/*/}
      ! ours "${entry%%/*}" || echo "mount $line is left"
      ;;
    esac
  done
  # Scratch of its own, by the owner it names, whole or still being written: other checks may
  # work beside the same folder.
  for entry in $where.chroot.* /tmp/qalbot-apt.*; do
    [ -d "$entry" ] || continue
    owner=$(cat "$entry/owner" 2>/dev/null || cat "$entry/owner.new" 2>/dev/null) || continue
    ! grep -q "^$owner " "$log.processes" || echo "the folder $entry is left"
  done
  true
}

# The verdict of each case, a line each, and a failure for each that left something.
verdicts() {
  local signal name where mark settle command failures=0
  while read -r signal name where mark settle command; do
    name=$signal-$name
    cat "$folder/$name.stopped" 2>/dev/null || true
    if [ -s "$folder/$name.verdict" ]; then
      echo "$name: ${command%% *}: $(tr '\n' ';' <"$folder/$name.verdict")" >&2
      tail -20 "$folder/$name.log" >&2
      failures=$((failures + 1))
    elif [ "$signal" = KILL ]; then
      echo "$name: 60 s after the kill, of its $(sort -u "$folder/$name.processes" | wc -l) processes this is left, for the next run to end: $(tr '\n' ';' <"$folder/$name.left")"
    else
      echo "$name: 60 s after the stop nothing is left of its $(sort -u "$folder/$name.processes" | wc -l) processes"
    fi
  done < <(cases "${cases_given[@]}")
  [ "$failures" -eq 0 ] || fail "$failures of the stopped ${kind}s left something behind"
}

if [ "$kind" = swept ]; then
  # What the killed case left, looked at again now that the next run of its check has run.
  found=0
  for log in "$folder"/KILL-*.processes; do
    [ -f "$log" ] || fail "$folder holds no killed case"
    name=${log##*/}
    name=${name%.processes}
    left=$(left_of "$name")
    echo "$name: it had left: $(tr '\n' ';' <"$folder/$name.left")"
    [ -z "$left" ] || fail "$name: after the next run of its check, this is still left: $(tr '\n' ';' <<<"$left")"
    found=$((found + 1))
  done
  echo "after the next run, nothing of the $found killed check is left"
  exit 0
fi

rm -rf "$folder"
mkdir -p "$folder"
# Should this test itself be stopped, its checks are stopped with it, under its deadline: their
# groups get SIGTERM, then SIGKILL to each of their tops still running.
stop_checks() {
  local top tops=() ends_at
  for top in "$folder"/*.top; do
    [ -f "$top" ] || continue
    top=$(cat "$top")
    same_process "$top" && kill -TERM -- "-${top%%:*}" 2>/dev/null && tops+=("$top")
  done
  ends_at=$((SECONDS + $(stop_time_left "$stop_deadline")))
  while [ "$SECONDS" -lt "$ends_at" ] && [ -n "$(printf '%s\n' "${tops[@]}" | still_running)" ]; do sleep 0.2; done
  for top in "${tops[@]}"; do signal_process KILL "$top" || true; done
}
stop_cleanly stop_checks

if [ "$kind" = command ]; then
  # A clone of its own, of what is committed, as a newcomer has it; the C++ tests, a Debian build
  # and a fresh host, and the fixtures they need. The stops come one after the other, in the one
  # tree, each soon after its checks have begun.
  git clone --quiet "$(git rev-parse --show-toplevel)" "$folder/tree"
  export QALBOT_TEST_SUITE=plain
  export QALBOT_TEST_REGEX='^([A-Z].*|debian\.bookworm\.(build|fresh_host))$'
  while read -r signal name where mark settle command; do
    # shellcheck disable=SC2086
    run_case "$signal" "$name" "$where" "$mark" "$settle" $command
  done < <(cases)
  verdicts
  # The next run passes.
  QALBOT_TEST_REGEX='^[A-Z]' owned "$folder/tree/scripts/test" native >"$folder/again.log" 2>&1 \
    || { tail -40 "$folder/again.log" >&2; fail "the C++ tests do not pass again after the stops"; }
  echo "afterwards: $(grep -m1 'tests passed' "$folder/again.log")"
  exit 0
fi

# Side by side, each case a job of its own, which a stop of this test ends before its checks.
while read -r signal name where mark settle command; do
  # shellcheck disable=SC2086
  owned_start run_case "$signal" "$name" "$where" "$mark" "$settle" $command
done < <(cases "${cases_given[@]}")
wait
verdicts
