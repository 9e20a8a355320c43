#!/usr/bin/env bash
# killed_suite_test.sh SOURCE TESTS: a test program of the folder TESTS, killed by SIGKILL while
# the daemon it started runs, takes along all that it started, one case a row: nothing that was
# below it then still runs 2 s later. Without that, a daemon sleeps on for minutes in
# namespaces that nothing names.
#   plain   wire_test's daemon, started as it is, waiting out its 180 s
#   traced  boot_time_test's daemon, strace's own child, which strace holds in a delay of 4 s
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

for row in plain:wire_test:ServicePort.ComesFromTheServicesDatabase \
  traced:boot_time_test:ClockReadings.BootTimeComesFromTheReadingAfterTheHostNameQuery; do
  IFS=: read -r case program filter <<<"$row"
  # What it says, in the namespaces' own TMPDIR.
  "$tests/$program" --gtest_filter="$filter" >"$TMPDIR/$case.log" 2>&1 &
  suite=$!
  # Until its daemon runs, or it has ended.
  until descendants "$suite" | grep ' qalbot$' >/dev/null; do
    if ! process_identity "$suite" >/dev/null || [ "$SECONDS" -ge 60 ]; then break; fi
    sleep 0.05
  done
  # Held still while what it started is read, so that it stops nothing meanwhile.
  kill -STOP "$suite"
  started=$(descendants "$suite")
  kill -KILL "$suite"
  wait "$suite" 2>/dev/null || true
  grep -q ' qalbot$' <<<"$started" \
    || fail "$case: $program started no daemon, or it had ended: $(cat "$TMPDIR/$case.log")"
  for ((tries = 0; tries < 20; tries++)); do
    left=$(still_running <<<"$started")
    [ -n "$left" ] || break
    sleep 0.1
  done
  [ -z "$left" ] || fail "$case: still running 2 s after $program was killed: $(tr '\n' ' ' <<<"$left")"
  echo "$case: $(wc -l <<<"$started") processes started by $program, none left"
done
