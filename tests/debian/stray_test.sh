#!/usr/bin/env bash
# stray_test.sh QALBOT: a qalbot that a step which reaches the mirror starts by mistake, as a
# maintainer script might in a chroot, can send nothing to any network. The step is an online
# chroot of Debian 12's testbed root (roots.sh), which first reads its package lists from the
# mirror through the check's relay; the chroot's network namespace must hold only lo, and
# QALBOT, started there, must fail its first send with "sendto: Network is unreachable". Exit
# status 77 is a skip: not root, or a missing tool, outside CI.
set -euo pipefail
# In namespaces of its own, which end with it.
. "$(dirname "$0")/../../scripts/isolate.sh"
isolate "$@"
qalbot=$(realpath -- "$1")
cd "$(dirname "$0")/../.."
. tests/verdict.sh
[ "$(id -u)" -eq 0 ] || skip "needs root for chroots"
for tool in mmdebstrap unshare; do need "$tool"; done
[ -x "$qalbot" ] || fail "no qalbot at $1"
. tests/debian/roots.sh
debian_root bookworm testbed || fail "no testbed root of bookworm"
upper=$(mktemp -d)

# The step: the mirror first, then what its namespace holds, then the stray.
status=0
capture --all said in_chroot --online --bind "$(dirname "$qalbot"):/stray" "$debian_root_dir" "$upper" sh -c '
  apt-get update -q >/dev/null 2>&1 && echo "mirror: read" || echo "mirror: not read"
  echo "links: $(ls /sys/class/net | tr "\n" " ")"
  exec /stray/qalbot' || status=$?
echo "$said"
grep -qx 'mirror: read' <<<"$said" || fail "the step did not reach the mirror through the relay"
grep -qx 'links: lo ' <<<"$said" || fail "the step's network namespace holds more than lo"
[ "$status" -eq 1 ] || fail "the stray ended with status $status, not 1"
grep -qx 'sendto: Network is unreachable' <<<"$said" || fail "the stray did not fail to send: $said"
echo "the stray qalbot could not send: sendto: Network is unreachable"
