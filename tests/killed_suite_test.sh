#!/usr/bin/env bash
# killed_suite_test.sh SOURCE TESTS: a test, killed by SIGKILL while what it started runs, takes
# along all that it started, one case a row: nothing that was below it then still runs 2 s
# later, and nothing of /tmp that their command lines named is left. Without that, a daemon
# sleeps on for minutes in namespaces that nothing names, or a folder stays in /tmp for good.
#   plain      wire_test's daemon, started as it is, waiting out its 180 s
#   traced     boot_time_test's daemon, strace's own child, which strace holds in a delay of 4 s
#   folders    the folder arguments' test, while it runs its sandboxes, in a copy of the tree
#              that it makes under /tmp
# Within 2 s: a traced daemon left with its strace ends once the delay is over, by a send that
# fails, as its link went with the test.
# Exit status 77 is a skip: not root, outside CI.
set -euo pipefail
# In namespaces of its own, which end with it: what this test finds left is ended there.
isolate_offline=yes
. "$(dirname "$0")/../scripts/isolate.sh"
isolate "$@"
source=$1 tests=$2
. "$source/tests/verdict.sh"
. "$source/scripts/processes.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"

# The folders of /tmp, new since the row began, that the test and what it started name on
# their command lines; a template of mktemp names none.
tmp_named() {
  local pid
  for pid in "$suite" $(cut -d: -f1 <<<"$started"); do
    { tr '\0' '\n' <"/proc/$pid/cmdline"; } 2>/dev/null || true
  done | grep -o '^/tmp/[^/]*' | grep -v 'XXX$' | sort -u | grep -vxF -f <(sed 's|^|/tmp/|' <<<"$before") || true
}
# Those, and those seen named before: a command that named one may have ended since, as
# mktemp ends once it has made its folder.
tmp_seen() { { printf '%s\n' "$named"; tmp_named; } | grep . | sort -u || true; }
# Whether WAITED runs: a process of that name below the test, or (/tmp) one that names, or
# named, a new folder there.
running() {
  case $1 in /tmp) [ -n "$named" ] ;; *) grep -q " $1\$" <<<"$started" ;; esac
}

while IFS='|' read -r case waited command; do
  eval "command=($command)"
  program=${command[0]##*/}
  # What was in /tmp before: the tree may lie there.
  before=$(ls -A /tmp)
  # What it says, in the namespaces' own TMPDIR.
  "${command[@]}" >"$TMPDIR/$case.log" 2>&1 </dev/null &
  suite=$!
  # Until what it waits for runs (a process of that name, or one that names a new folder of
  # /tmp), or it has ended; the row's own 5 minutes guard against a hang.
  row_began=$SECONDS named=
  until started=$(descendants "$suite") && named=$(tmp_seen) && running "$waited"; do
    if ! process_identity "$suite" >/dev/null || [ $((SECONDS - row_began)) -ge 300 ]; then break; fi
    sleep 0.05
  done
  # Held still while what it started is read, so that it stops nothing meanwhile.
  kill -STOP "$suite" 2>/dev/null || true
  started=$(descendants "$suite") named=$(tmp_seen)
  kill -KILL "$suite" 2>/dev/null || true
  status=0
  wait "$suite" 2>/dev/null || status=$?
  # Killed, its status is 137; ended by itself before, its own.
  running "$waited" || fail "$case: $program started no $waited in $((SECONDS - row_began)) s, or it had ended (status $status): $(cat "$TMPDIR/$case.log")"
  [ "$status" = 137 ] || fail "$case: $program ended by itself (status $status) before it was killed: $(cat "$TMPDIR/$case.log")"
  for ((tries = 0; tries < 20; tries++)); do
    left=$(still_running <<<"$started")
    [ -n "$left" ] || break
    sleep 0.1
  done
  [ -z "$left" ] || fail "$case: still running 2 s after $program was killed: $(tr '\n' ' ' <<<"$left")"
  for path in $named; do
    [ ! -e "$path" ] || fail "$case: $path is left in /tmp after $program was killed"
  done
  echo "$case: $(wc -l <<<"$started") processes started by $program, none left${named:+, nor what they named of /tmp: $(tr '\n' ' ' <<<"$named")}"
done <<EOF
plain|qalbot|"$tests/wire_test" --gtest_filter=ServicePort.ComesFromTheServicesDatabase
traced|qalbot|"$tests/boot_time_test" --gtest_filter=ClockReadings.BootTimeComesFromTheReadingAfterTheHostNameQuery
folders|/tmp|"$source/tests/folder_arguments_test.sh" "$source"
EOF
