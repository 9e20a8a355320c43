#!/usr/bin/env bash
# The Debian package, built as scripts/package builds it:
#   package_test.sh build         FOLDER ARCH   build it into FOLDER, cross-built for another ARCH;
#                                               for this machine's, by the README's commands as
#                                               written (its block build), in the tree itself,
#                                               whose build-deb/ then is FOLDER's too
#   package_test.sh contents      FOLDER ARCH   its files, fields, maintainer scripts and lintian
#   package_test.sh reproducible  FOLDER        rebuilt twice under reprotest's variations
# Exit status 77 is a skip: a missing tool, outside CI.
set -euo pipefail
. "$(dirname "$0")/../scripts/processes.sh"
command=$1 arch=${3:-}
folder_argument package_test.sh FOLDER "${2-}"
folder=$FOLDER
# In namespaces of its own, which end with it, once its arguments are known to be sound.
. "$(dirname "$0")/../scripts/isolate.sh"
isolate "$@"
cd "$(dirname "$0")/.."

. tests/verdict.sh

deb() { ls "$folder"/qalbot_*_"$arch".deb; }

case $command in
build)
  need dpkg-buildpackage
  need dh
  if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    scripts/package "$arch" "$folder"
  else
    . tests/doc_commands.sh
    commands=$(doc_commands README.md build) || fail "the README gives no build of the package"
    folder_renew "$folder"
    # In this check's own TMPDIR: nothing is written beside FOLDER, and build-deb/ is copied
    # into it whole.
    log=$(mktemp)
    while IFS= read -r command; do
      # Root installs the build's needs as the README says; another user can only check them.
      if [[ $command == "apt-get build-dep "* ]] && [ "$(id -u)" -ne 0 ]; then
        dpkg-checkbuilddeps || fail "this host lacks the build's needs; the README installs them as root"
        continue
      fi
      bash -ec "$command" >>"$log" 2>&1 || { cat "$log" >&2; fail "the README's '$command' failed"; }
    done <<<"$commands"
    rm -f "$log"
    cp -a build-deb/. "$folder"
  fi
  ;;
contents)
  need lintian
  need pkg-config
  package=$(deb)
  # The unit goes where this release's systemd looks for the units of packages.
  unit_dir=$(pkg-config --variable=systemdsystemunitdir systemd)
  files=$(dpkg-deb --contents "$package" | awk '$1 !~ /^d/ { print $6 }' | sort)
  expected=$(printf '%s\n' ".$unit_dir/qalbot.service" ./usr/sbin/qalbot \
    ./usr/share/doc/qalbot/README.Debian ./usr/share/doc/qalbot/changelog.Debian.gz \
    ./usr/share/doc/qalbot/copyright ./usr/share/lintian/overrides/qalbot \
    ./usr/share/man/man8/qalbot.8.gz | sort)
  [ "$files" = "$expected" ] || fail "the package holds, besides its directories:
$files"
  [ "$(dpkg-deb --field "$package" Architecture)" = "$arch" ] || fail "not a package for $arch"
  depends=$(dpkg-deb --field "$package" Depends)
  # netbase, then the computed library dependencies (libgcc-s1 too on armhf), in the order
  # of debian/control, which wrap-and-sort keeps sorted.
  [[ $depends =~ ^netbase,\ libc6\ \(\>=\ [0-9.]+\)(,\ [a-z0-9.+-]+\ \(\>=\ [0-9.]+\))*$ ]] \
    || fail "Depends is '$depends'"
  version=$(dpkg-parsechangelog --show-field Version)
  [ "$(dpkg-deb --field "$package" Version)" = "$version" ] || fail "the version is not the changelog's $version"

  # The source package: the release tarball, untouched, as its upstream part, and debian/
  # on top with no patch to it.
  dsc=$(ls "$folder"/qalbot_*.dsc)
  grep -qx 'Format: 3.0 (quilt)' "$dsc" || fail "${dsc##*/} is not of the format 3.0 (quilt)"
  orig=$(ls "$folder"/qalbot_*.orig.tar.gz)
  upstream=${orig##*_}
  cmp "$orig" "$folder/qalbot-${upstream%.orig.tar.gz}.tar.gz" || fail "${orig##*/} is not the release tarball"
  grep -qF " ${orig##*/}" "$dsc" || fail "${dsc##*/} does not list ${orig##*/}"
  patches=$(tar -tJf "$folder"/qalbot_*.debian.tar.xz | grep '^debian/patches/' || true)
  [ -z "$patches" ] || fail "the Debian part patches the upstream sources: $patches"

  unpacked=$(mktemp -d)
  trap 'rm -rf "$unpacked"' EXIT
  dpkg-deb --raw-extract "$package" "$unpacked"
  machine=$(readelf --file-header "$unpacked/usr/sbin/qalbot" | sed -n 's/^ *Machine: *//p')
  case $arch in
  amd64) expected_machine='Advanced Micro Devices X86-64' ;;
  arm64) expected_machine=AArch64 ;;
  armhf) expected_machine=ARM ;;
  *) expected_machine=$machine ;;
  esac
  [ "$machine" = "$expected_machine" ] || fail "the $arch package holds a program for $machine"
  unit=$unpacked$unit_dir/qalbot.service
  grep -qx 'ExecStart=/usr/bin/stdbuf -oL /usr/sbin/qalbot' "$unit" || fail "the unit runs $(grep ExecStart= "$unit")"
  grep -qx 'SyslogIdentifier=qalbot' "$unit" || fail "the unit does not tag its lines qalbot"
  # What the debhelper-written scripts do for the unit: enable and start it on install, stop
  # it on removal, forget it on purge.
  for script in "postinst:deb-systemd-helper enable 'qalbot.service'" \
      "postinst:deb-systemd-invoke \$_dh_action 'qalbot.service'" \
      "prerm:deb-systemd-invoke stop 'qalbot.service'" \
      "postrm:deb-systemd-helper purge 'qalbot.service'"; do
    grep -qF "${script#*:}" "$unpacked/DEBIAN/${script%%:*}" 2>/dev/null \
      || fail "${script%%:*} lacks: ${script#*:}"
  done

  # The whole upload, source and binaries, by this machine's lintian: only the overridden tags,
  # and those that say that it predates the package.
  . tests/debian/lintian_verdict.sh
  changes=$(ls "$folder"/qalbot_*_"$arch".changes)
  lintian_overrides_commented debian/qalbot.lintian-overrides debian/source/lintian-overrides || fail "an override says not why"
  lintian_verdict "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" "$changes" >"$folder/lintian.log" || {
    cat "$folder/lintian.log"
    fail "lintian found tags"
  }
  echo "packaged and clean: ${changes##*/}, as lintian says:"
  cat "$folder/lintian.log"
  ;;
reproducible)
  need reprotest
  need faketime
  # Two more builds of the same sources in other folders, one of them at another time and
  # with another umask, time zone, locale, environment and host name, compared byte for
  # byte; and the first of them compared with the build in FOLDER. They run no tests, which
  # the build in FOLDER ran (man-db's sandbox, which verifying the unit calls, does not
  # survive faketime), so that comparison also shows the tests change nothing packaged.
  store=$(mktemp -d)
  trap 'rm -rf "$store"' EXIT
  rmdir "$store"
  reprotest --verbosity=1 --vary=-user_group,-fileordering --store-dir="$store" \
    -c 'DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage --build=binary --no-sign' "$(ls -d "$folder"/qalbot-*/)" '../*.deb' >"$folder/reprotest.log" 2>&1 \
    || {
      # reprotest ends with its traceback and the script it ran: what the build said comes
      # before them.
      awk '/^Traceback/ { exit } { print }' "$folder/reprotest.log" | tail -30 >&2
      tail -15 "$folder/reprotest.log" >&2
      fail "two builds of the same sources differ, or one of them failed"
    }
  grep -E '^INFO:reprotest:build "experiment-1": ' "$folder/reprotest.log" | head -1 || true
  for control in "$store"/control/qalbot_*.deb; do
    cmp "$control" "$folder/${control##*/}" || fail "${control##*/} differs from the one built in $folder"
  done
  sed -n '/^Reproduction successful/,$p' "$folder/reprotest.log" | grep -F '.deb'
  ;;
*)
  fail "unknown check $command"
  ;;
esac
