#!/usr/bin/env bash
# package_test.sh BUILD: builds the Debian package into BUILD, checks its contents and lints it.
# Exit status 77 is a skip: a missing tool, outside CI.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in cpack dpkg-deb dpkg-shlibdeps lintian gzip; do
  command -v "$tool" >/dev/null && continue
  [ -n "${CI:-}" ] && fail "$tool is missing (a skip counts as a failure in CI)"
  echo "SKIP: needs $tool"; exit 77
done

package=$(scripts/package "$1")
contents=$(dpkg-deb --contents "$package" | awk '{ print $6 }')
for path in ./usr/sbin/qalbot ./usr/lib/systemd/system/qalbot.service ./usr/share/man/man8/qalbot.8.gz \
    ./usr/share/doc/qalbot/copyright ./usr/share/doc/qalbot/changelog.Debian.gz; do
  grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done
stray=$(grep -v '^\./usr/' <<<"$contents" | grep -vx '\./' || true)
[ -z "$stray" ] || fail "files outside /usr: $stray"
depends=$(dpkg-deb --field "$package" Depends)
grep -q 'libc6 (>=' <<<"$depends" || fail "library dependencies were not computed: '$depends'"
exec_start=$(dpkg-deb --fsys-tarfile "$package" | tar -xOf - ./usr/lib/systemd/system/qalbot.service | grep '^ExecStart=')
[ "$exec_start" = "ExecStart=/usr/bin/stdbuf -oL /usr/sbin/qalbot" ] || fail "the packaged unit runs '$exec_start'"

lintian --fail-on error "$package" || fail "lintian found errors"
echo "packaged and clean: $package"
