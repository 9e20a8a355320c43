#!/usr/bin/env bash
# watcher_test.sh: the watch that every chroot step runs under (watched, in roots.sh), one
# case a row: what `pgrep -x qalbot` answers, and whether the step must pass. A PID it lists
# may have passed to another process by the time it is looked at; that is no stray, and it is
# never signalled.
#   kernel-thread  pgrep answers 2, kthreadd: passes
#   unrelated      pgrep answers the PID of a sleep this test started: passes, the sleep lives on
#   cannot-list    pgrep fails: the step fails, saying so
#   stray          a copy of sleep named qalbot runs in the watched namespace: fails, naming it
# The stray runs in network and PID namespaces of this test's own, where
# the watch takes PID 1's namespace for the machine's: the other steps' watches, side by side
# with this one, must not see it in theirs. It sends nothing. Exit status 77 is a skip: not
# root, outside CI.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/verdict.sh
[ "$(id -u)" -eq 0 ] || skip "needs root for namespaces"
for tool in pgrep unshare; do need "$tool"; done

work=$(mktemp -d)
unrelated=
trap '[ -z "$unrelated" ] || kill "$unrelated" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/stub"
stub_pgrep() { printf '#!/bin/sh\n%s\n' "$1" >"$work/stub/pgrep"; chmod 755 "$work/stub/pgrep"; }

# watch_case STUB: the status of a watched step of a second, with pgrep answering as STUB says
# (- for the real one), and what the watch said.
watch_case() {
  local path=$PATH
  [ "$1" = - ] || { stub_pgrep "$1"; path=$work/stub:$PATH; }
  PATH=$path bash -c '. tests/debian/roots.sh; watched sleep 1' >"$work/said" 2>&1
}

sleep 60 &
unrelated=$!
cp "$(command -v sleep)" "$work/qalbot"

failures=0
while IFS='|' read -r name answer expected; do
  status=0
  case $name in
  stray)
    unshare --net --pid --fork --kill-child --mount-proc bash -c '
      "$1" 60 & stray=$!
      bash -c ". tests/debian/roots.sh; watched sleep 1"; status=$?
      echo "stray $stray"
      exit $status' stray "$work/qalbot" >"$work/said" 2>&1 || status=$?
    ;;
  *) watch_case "${answer/UNRELATED/$unrelated}" || status=$? ;;
  esac
  said=$(cat "$work/said")
  verdict=ok
  case $expected in
  pass) [ "$status" -eq 0 ] || verdict="failed the step: $said" ;;
  fail) [ "$status" -ne 0 ] && grep -q "$([ "$name" = stray ] && echo 'qalbot 60' || echo 'could not list')" <<<"$said" \
    || verdict="status $status, and it said: $said" ;;
  esac
  if [ "$name" = stray ] && [ "$verdict" = ok ]; then
    # It names the stray by its PID in the namespace it was watched in.
    grep -q "^$(sed -n 's/^stray //p' <<<"$said") .*/qalbot 60" <<<"$said" || verdict="it did not name the stray: $said"
  fi
  if [ "$name" = unrelated ] && [ "$verdict" = ok ]; then
    kill -0 "$unrelated" 2>/dev/null || verdict="the unrelated sleep was ended"
  fi
  echo "$name: $verdict"
  [ "$verdict" = ok ] || failures=$((failures + 1))
done <<'EOF_CASES'
kernel-thread|echo 2|pass
unrelated|echo UNRELATED|pass
cannot-list|exit 3|fail
stray|-|fail
EOF_CASES
[ "$failures" -eq 0 ] || fail "$failures of the watch's cases"
