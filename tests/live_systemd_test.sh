#!/usr/bin/env bash
# live_systemd_test.sh FOLDER BUILD LISTENER: boots a real systemd in a container and uses
# qalbot there as a user would. The package that scripts/package built into FOLDER for this
# machine is installed with apt, runs, fails while the network is down and is restarted, then
# is removed and purged; last, the unit of a source install (cmake --install of BUILD, prefix
# /usr/local) is started. LISTENER (who-listen) hears the datagrams in a namespace of its own.
# Exit status 77 is a skip: not root, or a missing tool, outside CI. The container is the one
# of testbed.sh.
set -euo pipefail

folder=$1 build=$2 listener=$3
init=
fail() {
  echo "FAIL: $*" >&2
  # What the container's journal says of the unit, where there is a container.
  [ -n "$init" ] && inside journalctl --no-pager --lines=30 --unit=qalbot >&2 2>&1 || true
  exit 1
}
skip() {
  [ -n "${CI:-}" ] && fail "$* (a skip counts as a failure in CI)"
  echo "SKIP: $*"; exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root to boot a container"
for tool in systemd-nspawn ip nsenter cmake; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done

. "$(dirname "$0")/testbed.sh"
testbed_sweep
testbed_prepare "qalbot-live-$$" live-host.example.org $$
trap 'testbed_undo "$testbed_state"' EXIT
trap 'exit 130' INT TERM
state=$testbed_state
cp "$folder"/qalbot_*_"$(dpkg --print-architecture)".deb "$testbed_root/root/qalbot.deb"

# The container's only link: a veth pair to the listener's namespace.
listening=qalbot-live-listen-$$
echo "$listening" >>"$state/netns"
ip netns add "$listening"
ip -n "$testbed_netns" link add host0 type veth peer name listen0 netns "$listening"
ip -n "$testbed_netns" addr add 192.0.2.1/24 dev host0
ip -n "$listening" addr add 192.0.2.2/24 dev listen0
ip -n "$testbed_netns" link set host0 up
ip -n "$listening" link set listen0 up
ip -n "$testbed_netns" route add default dev host0

port=$(getent services who/udp | awk '{ split($2, p, "/"); print p[1] }')
[ -n "$port" ] || fail "this machine's services database has no who/udp entry"
heard=$state/heard
ip netns exec "$listening" "$listener" "$port" >"$heard" 2>&1 &
echo $! >"$state/listener.pid"

# Keeps apt's timers off the network and a database of this image from slowing the boot.
testbed_boot systemd.mask=apt-daily.timer systemd.mask=apt-daily-upgrade.timer systemd.mask=postgresql.service \
  || fail "no container"
init=$testbed_init

# How often the journal holds LINE tagged qalbot. Counts, not cursors: this journalctl finds
# nothing after a cursor once a match is added.
tagged() { inside journalctl --quiet --identifier=qalbot --output=cat | grep -cx "$1" || true; }
tagged_more_than() { [ "$(tagged "$2")" -gt "$1" ]; }
heard_from() { grep -c "^192\.0\.2\.1:$port  host \"live-host\"  .*(60 bytes, version 1, type 1)\$" "$heard" || true; }
heard_more_than() { [ "$(heard_from)" -gt "$1" ]; }
# Waits for another announcement in the journal than the COUNT before.
expect_announcement() {
  within 15 tagged_more_than "$1" 'qalbot is running' || fail "the journal shows no new 'qalbot is running' tagged qalbot"
}

echo "== install the package"
announced=$(tagged 'qalbot is running')
inside apt-get install --yes /root/qalbot.deb >"$state/apt.log" 2>&1 || { cat "$state/apt.log" >&2; fail "apt could not install it"; }
[ "$(inside systemctl is-enabled qalbot)" = enabled ] || fail "the service is not enabled after install"
[ "$(inside systemctl is-active qalbot)" = active ] || fail "the service is not running after install"

pid=$(inside systemctl show --property=MainPID --value qalbot)
status=$(inside cat "/proc/$pid/status")
uid=$(awk '$1 == "Uid:" { print $2 }' <<<"$status")
[ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] || fail "it runs as uid $uid, not a dynamic user"
for set in CapEff CapAmb CapBnd; do
  value=$(awk -v set="$set:" '$1 == set { print $2 }' <<<"$status")
  [ "$value" = 0000000000000400 ] || fail "$set is $value, not cap_net_bind_service alone"
done
expect_announcement "$announced"
inside journalctl --quiet --unit=qalbot --output=cat | grep -x 'qalbot is running' >/dev/null \
  || fail "journalctl -u qalbot does not show the announcement"
within 10 heard_more_than 0 || { cat "$heard" >&2; fail "no datagram of 60 bytes from port $port named live-host arrived"; }
echo "running as uid $uid with cap_net_bind_service alone; heard: $(grep -m1 ' host ' "$heard")"

exposure=$(inside systemd-analyze security --no-pager qalbot.service | sed -n 's/.*Overall exposure level for qalbot.service: \([0-9.]*\).*/\1/p')
awk -v score="$exposure" 'BEGIN { exit !(score != "" && score <= 1.5) }' || fail "exposure is '$exposure', more than 1.5"
echo "exposure $exposure"

echo "== the network goes down"
ip -n "$testbed_netns" route del default
inside systemctl restart qalbot
# Two failed starts show both the failure and the restart that follows it.
within 30 tagged_more_than 1 'sendto: Network is unreachable' \
  || fail "the journal does not show 'sendto: Network is unreachable' twice"
lines=$(inside journalctl --quiet --unit=qalbot --output=short-monotonic)
grep -q 'qalbot.service: Main process exited, code=exited, status=1/FAILURE' <<<"$lines" \
  || fail "systemd did not see exit status 1"
# From the first failed exit to the start after it, in seconds since the container's boot.
pause=$(awk '{ at = substr($0, 2, index($0, "]") - 2) + 0 }
  !exited && /Main process exited, code=exited, status=1\/FAILURE/ { exited = at; next }
  exited && /qalbot\[[0-9]+\]: qalbot is running/ { print at - exited; exit }' <<<"$lines")
awk -v pause="$pause" 'BEGIN { exit !(pause != "" && pause >= 9.9 && pause <= 20) }' \
  || fail "the restart came $pause s after the failure, not about 10 s"
echo "restarted ${pause} s after each failure"
before=$(heard_from)
ip -n "$testbed_netns" route add default dev host0
within 30 heard_more_than "$before" || fail "no datagram arrived once the route was back"

echo "== remove, then purge"
inside apt-get remove --yes qalbot >"$state/apt.log" 2>&1 || { cat "$state/apt.log" >&2; fail "apt could not remove it"; }
[ "$(inside systemctl is-active qalbot || true)" = inactive ] || fail "the service still runs after remove"
inside pgrep -x qalbot >/dev/null && fail "a qalbot process is left after remove"
inside apt-get purge --yes qalbot >"$state/apt.log" 2>&1 || { cat "$state/apt.log" >&2; fail "apt could not purge it"; }
inside pgrep -x qalbot >/dev/null && fail "a qalbot process is left after purge"
[ "$(inside systemctl show --property=LoadState --value qalbot)" = not-found ] || fail "systemd still knows the unit"
[ "$(inside systemctl show --property=NeedDaemonReload --value qalbot)" = no ] || fail "systemd asks for a daemon-reload"
inside systemctl list-units --all --no-legend 'qalbot*' | grep . >/dev/null && fail "a qalbot unit is still loaded"
# Everything the container changed is in the upper layer: nothing of the package may be left.
left=$(cd "$state/fs/upper" && find . -name '*qalbot*' ! -path ./root/qalbot.deb)
[ -z "$left" ] || fail "purge left: $left"
echo "removed and purged: no process, file, link or unit left"

echo "== a source install"
DESTDIR=$testbed_root cmake --install "$build" >/dev/null
[ -f "$testbed_root/usr/local/lib/systemd/system/qalbot.service" ] || fail "$build does not install its unit under /usr/local"
announced=$(tagged 'qalbot is running')
before=$(heard_from)
inside systemctl daemon-reload
inside systemctl start qalbot
[ "$(inside systemctl is-active qalbot)" = active ] || fail "the source-installed service does not run"
[ "$(inside systemctl show --property=ExecMainPID --value qalbot)" != 0 ] || fail "no main process"
expect_announcement "$announced"
within 10 heard_more_than "$before" || fail "the source-installed service sent nothing"
inside systemctl stop qalbot
echo "the source install starts and sends"
