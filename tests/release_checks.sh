#!/usr/bin/env bash
# The release, as its users get it:
#   release_checks.sh version  VERSION          debian/changelog carries the upstream VERSION
#   release_checks.sh tarball  VERSION FOLDER   scripts/release makes the same tarball twice,
#                                               and it builds, tests and installs on its own
# VERSION is the one CMake states. Exit status 77 is a skip: a missing tool, outside CI.
set -euo pipefail
. "$(dirname "$0")/../scripts/processes.sh"
[ "${1:-}" != tarball ] || folder_argument release_checks.sh FOLDER "${3-}"
cd "$(dirname "$0")/.."

. tests/verdict.sh

command=$1 version=$2
case $command in
version)
  need dpkg-parsechangelog
  packaged=$(dpkg-parsechangelog --show-field Version)
  # dpkg's own parser drops the epoch and the Debian revision; a repack (+ds) or a
  # pre-release (~rc1) of this version still carries it.
  upstream=$(perl -MDpkg::Version -e 'print Dpkg::Version->new($ARGV[0])->version()' "$packaged")
  [ "${upstream%%[+~]*}" = "$version" ] \
    || fail "debian/changelog's $packaged is not a package of the upstream version $version"
  echo "debian/changelog's $packaged packages upstream $version"
  ;;
tarball)
  folder=$FOLDER
  name=qalbot-$version
  folder_renew "$folder"
  made=$(scripts/release "$folder/first")
  [ "$made" = "$folder/first/$name.tar.gz" ] || fail "scripts/release made '$made', not $name.tar.gz"
  # Made again under another umask, time zone and locale.
  (umask 077 && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 scripts/release "$folder/again" >/dev/null)
  cmp "$made" "$folder/again/$name.tar.gz" || fail "two runs of scripts/release differ"
  listing=$(tar -tzf "$made")
  grep -v "^$name/" <<<"$listing" && fail "files outside $name/"
  grep -E "^$name/(debian|\.git)(/|$)" <<<"$listing" && fail "the tarball holds debian/ or .git"
  echo "reproducible: $(sha256sum "$made")"

  # Unpacked on its own, outside any git tree; configured, built, tested and installed with
  # the README's commands, by a user other than root where this runs as root. All its tests
  # run, as a packager runs them: those that need root skip, even in CI.
  unpacked=$(mktemp -d)
  trap 'rm -rf "$unpacked"' EXIT
  tar -xzf "$made" -C "$unpacked"
  as_user=(env -u CI)
  if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$unpacked"
    chown -R 65534:65534 "$unpacked"
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups env -u CI HOME="$unpacked")
  fi
  (cd "$unpacked/$name" && "${as_user[@]}" sh -ec '
    cmake -S . -B build -DQALBOT_WERROR=ON >build.log 2>&1 || { cat build.log; exit 1; }
    cmake --build build -j"$(nproc)" >>build.log 2>&1 || { cat build.log; exit 1; }
    ctest --test-dir build -j"$(nproc)" --no-tests=error >test.log 2>&1 || { cat test.log; exit 1; }
    DESTDIR=$PWD/stage cmake --install build >>build.log 2>&1 || { cat build.log; exit 1; }
  ') || fail "the unpacked tarball does not build, pass its tests and install"
  grep -E 'tests passed' "$unpacked/$name/test.log"
  grep -q 'docs\.commands .*Skipped' "$unpacked/$name/test.log" || fail "the docs' test did not run to its skip as a user: $(grep 'docs\.commands' "$unpacked/$name/test.log")"
  for installed in usr/local/sbin/qalbot usr/local/share/man/man8/qalbot.8 usr/local/lib/systemd/system/qalbot.service; do
    [ -f "$unpacked/$name/stage/$installed" ] || fail "the unpacked tarball installs no /$installed"
  done
  echo "the tarball alone configures, builds, passes all its tests as a user (those that need root skip) and installs"
  ;;
*)
  fail "unknown check $command"
  ;;
esac
