#!/usr/bin/env bash
# two_runs_test.sh FOLDER: two runs of the test command at once on this machine, from two clones
# of the committed tree, one in FOLDER and one under /tmp, each the native plain suite without
# the Debian harness (QALBOT_TEST_SUITE=plain, QALBOT_TEST_EXCLUDE_LABEL=debian, CI set, as a
# fresh host runs it): both must pass, nothing skipped. While they run, a third in the first
# one's tree must say in one line that the tree is in use, print nothing else, exit 2 at once,
# and so leave the first's folders alone: the first still passes.
#
# /tmp is the test's own, in its mount namespace, so that nothing of it stays there however it
# ends; the clone under /tmp lies on disk, in FOLDER, bound there. The whole pair, with the
# Debian harness and on an empty cache, is run by hand (tests/debian/README.md). Exit status 77
# is a skip: not root, or a missing tool, outside CI.
set -euo pipefail
. "$(dirname "$0")/../../scripts/processes.sh"
folder_argument two_runs_test.sh FOLDER "${1-}"
folder=$FOLDER
# In namespaces of its own, which end with it, once its arguments are known to be sound.
. "$(dirname "$0")/../../scripts/isolate.sh"
isolate "$@"
cd "$(dirname "$0")/../.."
. tests/verdict.sh
[ "$(id -u)" -eq 0 ] || skip "needs root: the test command runs in namespaces of its own"
need git
origin=$(git rev-parse --show-toplevel 2>/dev/null) || fail "$PWD is no git clone"

folder_renew "$folder"
isolate_tmp "$origin" "$folder"
mkdir "$folder/tmp"
elsewhere=$folder/clone
under_tmp=$(mktemp -d /tmp/qalbot-two-runs.XXXXXX)
mount --bind "$folder/tmp" "$under_tmp"
under_tmp+=/clone
git clone --quiet "$origin" "$elsewhere"
git clone --quiet "$origin" "$under_tmp"

# run NAME TREE: the test command in TREE, its output in FOLDER/NAME.log, its status in
# FOLDER/NAME.status, its seconds in FOLDER/NAME.time.
run() {
  local name=$1 tree=$2 status=0 started=$SECONDS
  (cd "$tree" && CI=true QALBOT_TEST_SUITE=plain QALBOT_TEST_EXCLUDE_LABEL=debian exec ./scripts/test native) \
    >"$folder/$name.log" 2>&1 </dev/null || status=$?
  echo "$status" >"$folder/$name.status"
  echo $((SECONDS - started)) >"$folder/$name.time"
}
stop_cleanly :
owned_start run elsewhere "$elsewhere"
first=$owned_pid
owned_start run under-tmp "$under_tmp"
second=$owned_pid

# Once the first holds its tree, as it does before it says anything: a third run there. (A
# look at the lock that took it, even for a moment, could make the first one refuse.)
until [ -s "$folder/elsewhere.log" ]; do
  [ ! -e "$folder/elsewhere.status" ] || fail "the first run ended at once: status $(cat "$folder/elsewhere.status")"
  sleep 0.2
done
status=0 started=$SECONDS
(cd "$elsewhere" && exec ./scripts/test native) >"$folder/third.out" 2>"$folder/third.err" </dev/null || status=$?
said=$(cat "$folder/third.err")
[ "$status" -eq 2 ] || fail "a second run in the first one's tree exited $status, not 2: $said"
[ "$(wc -l <<<"$said")" -eq 1 ] && [[ $said == "test: the tree $elsewhere is in use by another run"* ]] \
  || fail "a second run in the first one's tree did not say in one line that the tree is in use: $said"
[ ! -s "$folder/third.out" ] || fail "a second run in the first one's tree printed: $(head -5 "$folder/third.out")"
echo "a second run in the first one's tree: status 2 after $((SECONDS - started)) s: $said"

wait "$first" "$second" || true
failures=0
for name in elsewhere under-tmp; do
  log=$folder/$name.log
  if [ "$(cat "$folder/$name.status" 2>/dev/null)" = 0 ] && grep -q '^100% tests passed, 0 tests failed out of [0-9]*$' "$log" \
      && ! grep -E 'Not Run|\*\*\*Skipped|^SKIP:' "$log" >&2; then
    echo "$name: passed in $(cat "$folder/$name.time") s: $(grep -m1 '^100% tests passed' "$log")"
  else
    tail -40 "$log" >&2
    echo "$name: the test command ended with status $(cat "$folder/$name.status" 2>/dev/null || echo none), or did not pass whole" >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || fail "$failures of the two runs at once did not pass"
