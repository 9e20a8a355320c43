#!/usr/bin/env bash
# autopkgtest.sh FOLDER [RELEASE]: runs the package's as-installed tests (debian/tests) with
# Debian's own runner, autopkgtest, on the upload built into FOLDER (by scripts/package, or by
# release.sh for RELEASE): its source and its binaries, in the offline testbed of
# autopkgtest_testbed, booted from an image of RELEASE (this machine's, by default) that the
# tests make. Exit status 77 is a skip: not root, or a missing tool, outside CI.
set -euo pipefail

folder=$1
release=${2:-$(. /etc/os-release && echo "$VERSION_CODENAME")}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../verdict.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root to boot a testbed"
for tool in autopkgtest ssh ssh-keygen systemd-nspawn nsenter mmdebstrap; do need "$tool"; done

. "$here/roots.sh"
debian_root "$release" testbed || fail "no image of $release"
. "$here/testbed.sh"
out=$folder/autopkgtest
rm -rf "$out"
mkdir -p "$out"
# The runner's own files: a short path, since its ssh keeps a socket there, and a folder of
# this run's, so that nothing of it is left. A testbed it leaves, stopped part-way, goes too,
# and so does the folder of a run that was itself stopped.
for stale in /tmp/qalbot-apt.*; do
  [ -d "$stale" ] || continue
  # One just made may have no owner yet.
  owner=$(cat "$stale/owner" 2>/dev/null) || continue
  same_process "$owner" || rm -rf "$stale"
done
work=$(mktemp -d /tmp/qalbot-apt.XXXXXX)
process_identity $$ >"$work/owner"
# Stopped, autopkgtest takes its testbed down itself; the sweep after it takes what it could not.
stop_cleanly 'testbed_sweep; rm -rf "$work"'
changes=$(ls "$folder"/qalbot_*_"$(dpkg --print-architecture)".changes)
status=0
started=$(date +%s.%N)
TMPDIR=$work owned autopkgtest --output-dir="$out/results" "$changes" \
  -- ssh --setup-script="$here/autopkgtest_testbed" -- --root="$debian_root_dir" >"$out/log" 2>&1 || status=$?
summary=$(cat "$out/results/summary" 2>/dev/null || true)
echo "$summary"
awk -v started="$started" -v now="$(date +%s.%N)" -v release="$release" \
  'BEGIN { printf "autopkgtest on %s'"'"'s systemd took %.1f s\n", release, now - started }'

# 0: every test passed; 2: some were skipped; anything else failed.
if [ "$status" -ne 0 ] || [ "$(grep -c ' PASS' <<<"$summary")" -ne 3 ]; then
  tail -60 "$out/log" >&2
  fail "autopkgtest exited with $status"
fi
