#!/usr/bin/env bash
# watcher_test.sh: the watch that every chroot step runs under (watched, in roots.sh), one
# case a row: what `pgrep -x qalbot` answers, and whether the step must pass. A PID it lists
# may have passed to another process by the time it is looked at; that is no stray, and it is
# never signalled.
#   kernel-thread  pgrep answers 2, kthreadd: passes
#   unrelated      pgrep answers the PID of a sleep this test started: passes, the sleep lives on
#   cannot-list    pgrep fails: the step fails, saying so; the watch has ended early, and its PID,
#                  free for another process, is not signalled when the step ends (strace sees
#                  every kill(2) of the step's shell)
#   stray          a copy of sleep named qalbot, started by the step, runs in the watched
#                  namespace: fails, naming it
#   machine-own    such a copy runs there before the step begins, as an installed package's
#                  daemon does: passes, naming it once as the machine's own
#   unheeded       the stray's step is called where its status is lost ($(...) || true): the
#                  script still fails at its end, naming it
# The copies run in network and PID namespaces of this test's own, where the watch takes PID
# 1's namespace for the machine's: the other steps' watches, side by side with this one, must
# not see them in theirs. They send nothing. Exit status 77 is a skip: not root, outside CI.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/verdict.sh
[ "$(id -u)" -eq 0 ] || skip "needs root for namespaces"
for tool in pgrep unshare strace; do need "$tool"; done

work=$(mktemp -d)
unrelated=
. scripts/processes.sh
stop_cleanly '[ -z "$unrelated" ] || signal_process TERM "$unrelated" || true; rm -rf "$work"'
mkdir "$work/stub"
stub_pgrep() { printf '#!/bin/sh\n%s\n' "$1" >"$work/stub/pgrep"; chmod 755 "$work/stub/pgrep"; }

# watch_case STUB: the status of a watched step of a second, with pgrep answering as STUB says
# (- for the real one), and what the watch said.
watch_case() {
  local path=$PATH
  [ "$1" = - ] || { stub_pgrep "$1"; path=$work/stub:$PATH; }
  PATH=$path strace -f -qq -e trace=kill -e signal=none -o "$work/kills" \
    bash -c '. tests/debian/roots.sh; watched sleep 1' >"$work/said" 2>&1
}

# watch_copy WHEN: the status of a script with a watched step, with the copy named qalbot
# started before the step or by it, in namespaces of this test's own; unheeded, by a step
# whose status the script drops.
watch_copy() {
  unshare --net --pid --fork --kill-child --mount-proc bash -c '
    . tests/debian/roots.sh
    if [ "$2" = before ]; then "$1" 60 & echo $! >"$3"; fi
    step() { watched bash -c "[ \"\$2\" = before ] || { \"\$1\" 60 & echo \$! >\"\$3\"; }; sleep 1" step "$@"; }
    if [ "$2" = unheeded ]; then said=$(step "$@" 2>&1) || true; else step "$@"; fi' \
    copy "$work/qalbot" "$1" "$work/copy.pid" >"$work/said" 2>&1
}

sleep 60 &
unrelated=$(process_identity $!)
cp "$(command -v sleep)" "$work/qalbot"

failures=0
while IFS='|' read -r name answer expected; do
  status=0
  case $name in
  stray) watch_copy during || status=$? ;;
  machine-own) watch_copy before || status=$? ;;
  unheeded) watch_copy unheeded || status=$? ;;
  *) watch_case "${answer/UNRELATED/${unrelated%%:*}}" || status=$? ;;
  esac
  said=$(cat "$work/said")
  verdict=ok
  case $expected in
  pass) [ "$status" -eq 0 ] || verdict="failed the step: $said" ;;
  fail) [ "$status" -ne 0 ] && grep -q "$([ "$name" = cannot-list ] && echo 'could not list' || echo 'qalbot 60')" <<<"$said" \
    || verdict="status $status, and it said: $said" ;;
  esac
  if [ "$name" != cannot-list ] && [ "$expected" = fail ] && [ "$verdict" = ok ]; then
    # It names the stray by its PID in the namespace it was watched in.
    grep -q "^$(cat "$work/copy.pid") .*/qalbot 60" <<<"$said" || verdict="it did not name the stray: $said"
  fi
  if [ "$name" = machine-own ] && [ "$verdict" = ok ]; then
    [ "$(grep -c "already running in this machine's own network namespace before the step: $(cat "$work/copy.pid") .*/qalbot 60" <<<"$said")" = 1 ] \
      || verdict="it did not name the machine's own qalbot once: $said"
  fi
  if [ "$name" = cannot-list ] && [ "$verdict" = ok ] && grep -q 'ESRCH' "$work/kills"; then
    verdict="it signalled a PID that was no longer its watch: $(grep ESRCH "$work/kills")"
  fi
  if [ "$name" = unrelated ] && [ "$verdict" = ok ]; then
    same_process "$unrelated" || verdict="the unrelated sleep was ended"
  fi
  echo "$name: $verdict"
  [ "$verdict" = ok ] || failures=$((failures + 1))
done <<'EOF_CASES'
kernel-thread|echo 2|pass
unrelated|echo UNRELATED|pass
cannot-list|exit 3|fail
stray|-|fail
machine-own|-|pass
unheeded|-|fail
EOF_CASES
[ "$failures" -eq 0 ] || fail "$failures of the watch's cases"
