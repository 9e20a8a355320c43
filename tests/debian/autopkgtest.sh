#!/usr/bin/env bash
# autopkgtest.sh FOLDER [RELEASE [ARCH [REFERENCE]]]: runs the package's as-installed tests
# (debian/tests) with Debian's own runner, autopkgtest, on the upload built into FOLDER (by
# scripts/package, or by release.sh for RELEASE and ARCH): its source and its binaries, in the
# offline testbed of autopkgtest_testbed, booted from an image of RELEASE (this machine's, by
# default) and of ARCH (this machine's, by default, or one its processor runs natively: i386)
# that the tests make. With REFERENCE, the folder of another run of this (of this machine's
# architecture), the datagram heard here must be the one heard there, byte for byte, once
# the two clocks' words are this one's. Exit status 77 is a skip: not root, or a missing tool,
# outside CI.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/processes.sh"
folder_argument autopkgtest.sh FOLDER "${1-}"
folder=$FOLDER
release=${2:-$(. /etc/os-release && echo "$VERSION_CODENAME")}
arch=${3:-$(dpkg --print-architecture)}
reference=
[ -z "${4:-}" ] || { folder_argument --read autopkgtest.sh REFERENCE "$4"; reference=$REFERENCE; }
# In namespaces of its own, which end with it, once its arguments are known to be sound.
. "$(dirname "$0")/../../scripts/isolate.sh"
isolate "$@"
. "$here/../verdict.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root to boot a testbed"
for tool in autopkgtest ssh ssh-keygen systemd-nspawn nsenter mmdebstrap; do need "$tool"; done

. "$here/roots.sh"
debian_root "$release" testbed "$arch" || fail "no image of $release for $arch"
. "$here/testbed.sh"
out=$folder/autopkgtest
folder_renew "$out"
# The runner and all it starts run in control groups of their own, one in each hierarchy, below
# this script's, and so does the testbed it sets up, below them.
mapfile -t runner_groups < <(own_groups qalbot-apt)
# The runner's own files: a short path, since its ssh keeps a socket there and a socket's path
# has room for 107 bytes, in this script's own /run (scripts/isolate.sh), gone with it: its
# TMPDIR is deeper, the more runs it is nested in.
work=/run/qalbot/apt
mkdir -p "$work"
mkdir "${runner_groups[@]}"
changes=$(ls "$folder"/qalbot_*_"$arch".changes)
status=0
started=$(date +%s.%N)
TMPDIR=$work owned sh -c "$cgroup_enter" sh "${runner_groups[@]}" -- autopkgtest --output-dir="$out/results" "$changes" \
  -- ssh --setup-script="$here/autopkgtest_testbed" -- --root="$debian_root_dir" >"$out/log" 2>&1 || status=$?
summary=$(cat "$out/results/summary" 2>/dev/null || true)
echo "$summary"
awk -v started="$started" -v now="$(date +%s.%N)" -v release="$release" \
  -v arch="$arch" 'BEGIN { printf "autopkgtest on %s'"'"'s systemd, %s, took %.1f s\n", release, arch, now - started }'

# 0: every test passed; 2: some were skipped; anything else failed.
if [ "$status" -ne 0 ] || [ "$(grep -c ' PASS' <<<"$summary")" -ne 3 ]; then
  tail -60 "$out/log" >&2
  fail "autopkgtest exited with $status"
fi

# The same name and clock give the same bytes on every architecture: the reference's datagram
# with this one's send and boot times (bytes 4 to 7 and 56 to 59) must be this one.
if [ -n "$reference" ]; then
  here=$(cat "$out/results/artifacts/datagram") || fail "this run kept no datagram"
  there=$(cat "$reference/autopkgtest/results/artifacts/datagram") || fail "$reference kept no datagram"
  [ ${#here} -eq 120 ] && [ ${#there} -eq 120 ] || fail "datagrams of other than 60 bytes: $here, $there"
  clocked=${there:0:8}${here:8:8}${there:16:96}${here:112:8}
  [ "$clocked" = "$here" ] || fail "the datagram of $arch ($here) is not the reference's with its clock ($clocked)"
  echo "the datagram of $arch is the reference's ($there) byte for byte, with its own clock: $here"
fi
