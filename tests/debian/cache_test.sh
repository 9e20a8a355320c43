#!/usr/bin/env bash
# cache_test.sh FOLDER: runs at once on the cache of roots (roots.sh), one case a row, on a
# cache of the test's own: an empty folder of FOLDER in place of /var/cache/qalbot-tests, in
# the test's mount namespace, so that the machine's cache is never touched.
#   two-makes       two runs want Debian 12's host root at once (the fresh hosts' rows need it
#                   anyway), and each uses it for 30 s once it has it: one makes it, the other
#                   says that it waits for that run, and for how long, and has it once it is
#                   made, not once the maker is done with it
#   pruned          once a root is made, a root whose lock no run opened in a fortnight is gone,
#                   and one as old that a run holds is kept
#   pool-held       a build whose first install finds the shared package pool held exclusive
#                   (as while it is pruned) for longer than its wait of a minute: it says what
#                   it waits for, and for how long, then in a line that it gave up, and fails
#                   by itself, long before its timeout
#   archives-held   a fresh host whose release's package archives another run holds exclusive
#                   (as while it adds to them) for longer than its wait of two minutes: the same
#   archives-pruned the copy of a package that a run killed while it added it to the archives
#                   left there is gone once a fresh host has ended, here one whose README gives
#                   it nothing to run
# Exit status 77 is a skip: not root, or a missing tool, outside CI.
set -euo pipefail
. "$(dirname "$0")/../../scripts/processes.sh"
folder_argument cache_test.sh FOLDER "${1-}"
folder=$FOLDER
# In namespaces of its own, which end with it, once its arguments are known to be sound.
. "$(dirname "$0")/../../scripts/isolate.sh"
isolate "$@"
cd "$(dirname "$0")/../.."
. tests/verdict.sh
[ "$(id -u)" -eq 0 ] || skip "needs root for chroots and a cache of its own"
for tool in mmdebstrap unshare git flock; do need "$tool"; done
origin=$(git rev-parse --show-toplevel 2>/dev/null) || fail "$PWD is no git clone"

folder_renew "$folder"
cache=$folder/cache
mkdir -p "$cache/roots" "$cache/pool" "$cache/host-archives/bookworm" /var/cache/qalbot-tests
mount --bind "$cache" /var/cache/qalbot-tests
# The roots are big: they go, whatever the verdict; the logs stay.
stop_cleanly 'rm -rf "$cache"'
. tests/debian/roots.sh
failures=0
verdict() {
  echo "$1: $2"
  [ "${2%%:*}" = ok ] || failures=$((failures + 1))
}

# held ROW LIMIT WAIT COMMAND...: COMMAND, run while the test holds a lock exclusive that it
# waits for at most LIMIT seconds, saying WAIT; its verdict goes to FOLDER/ROW.verdict. It must
# fail by itself within a minute and a half of LIMIT, having said WAIT once when it began to
# wait, and once that it gave up.
held() {
  local row=$1 limit=$2 wait=$3 status=0 started=$SECONDS took verdict=ok pid rest gave_up
  shift 3
  rest=${wait#*: waiting, at most }
  gave_up="${wait%%: waiting, at most *}: gave up after ${rest%%, for *} of waiting for ${rest#*, for }"
  owned_start "$@" >"$folder/$row.out" 2>"$folder/$row.err" </dev/null
  pid=$owned_pid
  while kill -0 "$pid" 2>/dev/null && [ $((SECONDS - started)) -lt $((limit + 90)) ]; do sleep 1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM -- "-$pid"
    verdict="it still waited after $((limit + 90)) s"
  fi
  wait "$pid" || status=$?
  took=$((SECONDS - started))
  if [ "$verdict" != ok ]; then
    :
  elif [ "$status" -ne 1 ]; then
    verdict="it ended with status $status, not 1"
  elif [ "$(grep -c -F -x "$wait" "$folder/$row.err")" -ne 1 ]; then
    verdict="it did not say once: $wait"
  elif [ "$(grep -c -F -x "$gave_up" "$folder/$row.err")" -ne 1 ]; then
    verdict="it did not say once: $gave_up"
  elif [ "$took" -lt "$limit" ]; then
    verdict="it gave up after $took s, before its wait of $limit s"
  fi
  if [ "$verdict" = ok ]; then
    verdict="ok: failed by itself after $took s: $gave_up"
  else
    verdict+=": $(tail -5 "$folder/$row.err" | tr '\n' ' ')"
  fi
  echo "$verdict" >"$folder/$row.verdict"
}

# Old roots: one that no run holds, and one that a run holds, while the rows make roots.
for root in oldstable-minbase oldstable-buildd; do
  mkdir "$cache/roots/$root"
  echo "a root no run used in a fortnight" >"$cache/roots/$root/marker"
  touch "$cache/roots/$root.sources" "$cache/roots/$root.lock"
  touch -d '20 days ago' "$cache/roots/$root.lock"
done
exec {held_root}<"$cache/roots/oldstable-buildd.lock"
flock -s "$held_root"

# pool-held, and beside it two-makes, then archives-pruned on the root that it made.
exec {pool}>"$cache/pool/.lock"
flock -x "$pool"
owned_start held pool-held 60 "chroot: waiting, at most a minute, for a pruning of the shared package pool" \
  tests/debian/release.sh build trixie "$folder/pool-held"
pool_row=$owned_pid
makes=()
for run in first second; do
  (debian_root bookworm host && echo "$debian_root_dir" && echo "$SECONDS" >"$folder/$run.had" && sleep 30) \
    >"$folder/$run.out" 2>"$folder/$run.err" &
  makes+=($!)
done

wait "${makes[@]}" || true
made=$(cat "$folder"/{first,second}.err | grep -c '^debian_root: making bookworm-host with mmdebstrap$' || true)
waited=$(cat "$folder"/{first,second}.err \
  | grep -c '^debian_root: waiting, at most 10 minutes, for another run that makes or refreshes bookworm-host$' || true)
if [ "$(cat "$folder/first.out")" != "$debian_cache/roots/bookworm-host" ] || [ "$(cat "$folder/second.out")" != "$debian_cache/roots/bookworm-host" ]; then
  verdict two-makes "both did not have the root: $(cat "$folder"/{first,second}.err | tr '\n' ' ')"
elif [ "$made" -ne 1 ] || [ "$waited" -ne 1 ]; then
  verdict two-makes "$made of them made it, and $waited said it waited for the other: $(cat "$folder"/{first,second}.err | tr '\n' ' ')"
elif apart=$(($(cat "$folder/first.had") - $(cat "$folder/second.had"))) && [ "${apart#-}" -ge 20 ]; then
  verdict two-makes "the one that waited had the root ${apart#-} s after the other, which used it meanwhile"
else
  verdict two-makes "ok: one made it, the other said: $(grep -h '^debian_root: waiting' "$folder"/{first,second}.err), and had it ${apart#-} s after"
fi

git -c advice.detachedHead=false clone --quiet "$origin" "$folder/nothing-to-run"
sed -i '/<!-- test: quick-start/d' "$folder/nothing-to-run/README.md"
git -C "$folder/nothing-to-run" -c user.name=qalbot -c user.email=qalbot@example.org commit --quiet -am "Nothing to run"
left=$cache/host-archives/bookworm/.qalbot_0.1_amd64.deb.new
echo "half a package" >"$left"
status=0
"$folder/nothing-to-run/tests/debian/fresh_host.sh" bookworm "$folder/archives-pruned" \
  >"$folder/archives-pruned.out" 2>"$folder/archives-pruned.err" </dev/null || status=$?
if ! grep -q 'the README gives no two commands' "$folder/archives-pruned.err"; then
  verdict archives-pruned "its host did not run to its end (status $status): $(tail -3 "$folder/archives-pruned.err" | tr '\n' ' ')"
elif [ -e "$left" ]; then
  verdict archives-pruned "the copy that a killed run left is still there"
else
  verdict archives-pruned "ok: the copy that a killed run left is gone"
fi

# archives-held, while pool-held ends.
exec {archives}>"$cache/host-archives/bookworm.lock"
flock -x "$archives"
held archives-held 120 "bookworm: waiting, at most 2 minutes, for another run that adds to the package archives of bookworm's hosts" \
  tests/debian/fresh_host.sh bookworm "$folder/archives-held"
verdict archives-held "$(cat "$folder/archives-held.verdict")"
exec {archives}>&-
wait "$pool_row" || true
verdict pool-held "$(cat "$folder/pool-held.verdict" 2>/dev/null || echo "it was not judged")"
exec {pool}>&-

if [ -e "$cache/roots/oldstable-minbase" ] || [ -e "$cache/roots/oldstable-minbase.sources" ]; then
  verdict pruned "the root that no run used in a fortnight is still there"
elif [ ! -f "$cache/roots/oldstable-buildd/marker" ]; then
  verdict pruned "the root that a run holds is gone"
else
  verdict pruned "ok: the root that no run used in a fortnight is gone, the one held is kept"
fi
exec {held_root}<&-

[ "$failures" -eq 0 ] || fail "$failures of the cases on a shared cache"
