# Sourced, after scripts/processes.sh: lintian's verdict on an upload of qalbot, by the lintian
# of a Debian release.
#
#   lintian_verdict RELEASE CHANGES [RUNNER...]
#                         runs lintian on CHANGES, down to its pedantic tags (under RUNNER, such
#                         as a chroot of RELEASE), and fails unless it finds only the overridden
#                         tags and the ones listed below for RELEASE, each of those
#
# debian/ targets unstable. An older release's lintian also finds what only says that it
# predates the package: a Standards-Version or a debhelper default newer than it knows. Those
# are listed here, per release, with the reason; a tag that is gone from a release's list is a
# failure too, so that the list stays true.
lintian_predates() {
  case $1 in
  bookworm) cat <<'EOF'
W: qalbot source: newer-standards-version      Policy 4.7.4; Debian 12's lintian knows up to 4.6.2
W: qalbot source: recommended-field            Policy 4.7.3 made the source's Priority optional
W: qalbot: recommended-field                   the same; Debian 12's dpkg, older than that, leaves the .deb without one
I: qalbot: package-supports-alternative-init-but-no-init.d-script
                                               Policy 4.7.0 asks no init.d script of a package with a systemd unit
I: qalbot source: unused-override              compat 13 is the newest stable in Debian 12's debhelper, so its lintian does not find it old
P: qalbot source: silent-on-rules-requiring-root
                                               dpkg 1.22.13 made "no" the default of Rules-Requires-Root
EOF
    ;;
  trixie) cat <<'EOF'
W: qalbot source: newer-standards-version      Policy 4.7.4; Debian 13's lintian knows up to 4.7.2
W: qalbot source: recommended-field            Policy 4.7.3 made the source's Priority optional
I: qalbot source: unused-override              compat 13 is the newest stable in Debian 13's debhelper, so its lintian does not find it old
EOF
    ;;
  esac
}

lintian_verdict() {
  local release=$1 changes=$2 log expected found verdict=0 scratch=
  shift 2
  # Captured where a stop reaches it, as an owned job unless a runner of its own is given:
  # lintian takes a minute. It leaves a file of its own in TMPDIR each time: on this machine,
  # in a folder of the check's TMPDIR, which ends with it (scripts/isolate.sh).
  if [ $# -eq 0 ]; then
    scratch=$(mktemp -d)
    set -- owned env TMPDIR="$scratch"
  fi
  capture --all log "$@" lintian --pedantic --display-info --show-overrides --fail-on error,warning,info,pedantic "$changes" \
    || verdict=$?
  [ -z "$scratch" ] || rm -rf "$scratch"
  grep -v '^running with root privileges' <<<"$log" || true
  # A tag as "X: PACKAGE[ source]: TAG", without what it points at.
  found=$(grep -E '^[EWIPX]: ' <<<"$log" | sed -E 's/^([A-Z]: [^:]+: [^ ]+).*/\1/' | sort -u)
  expected=$(lintian_predates "$release" | grep -E '^[EWIPX]: ' | sed -E 's/^([A-Z]: [^:]+: [^ ]+).*/\1/' | sort -u)
  [ "$found" = "$expected" ] || {
    echo "FAIL: lintian of $release finds what it should not, or no longer finds what it should:" >&2
    diff <(echo "$expected") <(echo "$found") | sed -n 's/^> /  found, not expected: /p; s/^< /  expected, not found: /p' >&2
    return 1
  }
  # Where nothing is left but overrides, lintian passes.
  [ -n "$expected" ] || [ "$verdict" -eq 0 ] || { echo "FAIL: lintian exited with $verdict" >&2; return 1; }
  [ -z "$expected" ] || { echo "what only says that this lintian predates the package:"; lintian_predates "$release"; }
}

# Each override says why, in a comment above it or above the group it is in.
lintian_overrides_commented() {
  local file
  for file in "$@"; do
    awk -v file="$file" '
      /^#/ { commented = 1; next }
      /^[[:space:]]*$/ { commented = 0; next }
      !commented { print file ":" NR ": an override without a comment: " $0; bad = 1 }
      END { exit bad }' "$file" >&2 || return 1
  done
}
