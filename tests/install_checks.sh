#!/usr/bin/env bash
# The installed tree, checked from a staging folder:
#   install_checks.sh tree    BUILD STAGE BINARY MANUAL UNIT   install BUILD into STAGE and check it
#   install_checks.sh unit    STAGE UNIT MAN_DIR               systemd-analyze verify, silently
#   install_checks.sh manual  PAGE VERSION DATE                it names the release, renders without a warning
# BINARY, MANUAL, UNIT and MAN_DIR are installed paths, as they are on the target system.
# Exit status 77 is a skip: a missing tool, outside CI.
set -euo pipefail

. "$(dirname "$0")/verdict.sh"
. "$(dirname "$0")/../scripts/processes.sh"

case $1 in
tree)
  build=$2 binary=$4 manual=$5 unit=$6
  folder_argument install_checks.sh STAGE "${3-}"
  stage=$STAGE
  folder_renew "$stage"
  DESTDIR=$stage cmake --install "$build" >/dev/null
  [ -x "$stage$binary" ] || fail "no executable $binary"
  [ -f "$stage$manual" ] || fail "no manual page $manual"
  [ -f "$stage$unit" ] || fail "no unit $unit"
  exec_start=$(grep '^ExecStart=' "$stage$unit")
  [ "$exec_start" = "ExecStart=/usr/bin/stdbuf -oL $binary" ] || fail "the unit runs '$exec_start', not $binary"
  echo "installed: $binary, $manual, $unit"
  ;;
unit)
  stage=$2 unit=$3 man_dir=$4
  need systemd-analyze
  # verify reports what it ignores but still succeeds, so any word from it is a failure.
  report=$(MANPATH=$stage$man_dir systemd-analyze verify "$stage$unit" 2>&1) || {
    # systemd-analyze makes /run/systemd as it starts its manager. A build whose /run it may
    # not write in cannot have it: the suite's release chroots, which build as a user with a
    # /run of root's (sbuild's chroots let it, and there it verifies). The release builds
    # verify the installed unit as root there instead.
    case $report in "Failed to create directory '/run/systemd/': Permission denied"*)
      skip "systemd-analyze verify needs /run/systemd, which this build's root lacks" ;; esac
    fail "verify failed: $report"
  }
  [ -z "$report" ] || fail "verify complained: $report"
  echo "verified: $unit"
  ;;
manual)
  page=$2 version=$3 date=$4
  title=$(grep '^\.TH ' "$page")
  [ "$title" = ".TH QALBOT 8 $date \"qalbot $version\" \"System Manager's Manual\"" ] \
    || fail "the page's title names another release: $title"
  need groff
  warnings=$(groff -man -t -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "$warnings"
  echo "renders cleanly, for qalbot $version of $date: $page"
  ;;
*)
  fail "unknown check $1"
  ;;
esac
