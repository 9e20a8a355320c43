#!/usr/bin/env bash
# live_systemd_test.sh SCENARIO FOLDER BUILD LISTENER: boots a real systemd in a container (the
# one of debian/testbed.sh) and uses qalbot there as a user would, with the package that
# scripts/package built into FOLDER for this machine. LISTENER (who-listen) hears the
# datagrams in a namespace of its own, joined to the container by a veth pair.
#   lifecycle     installed with apt: its user, its sandbox, its journal and its datagram;
#                 then removed and purged; last, the unit of a source install (cmake --install
#                 of BUILD, prefix /usr/local) is started
#   network-away  installed before an ordinary boot, which announces at once; the route goes
#                 away and the shipped unit tries once an interval; the route comes back and
#                 a datagram follows within the interval (a wait of three minutes)
# Exit status 77 is a skip: not root, or a missing tool, outside CI.
set -euo pipefail

. "$(dirname "$0")/../scripts/processes.sh"
scenario=$1 listener=$4
folder_argument --read live_systemd_test.sh FOLDER "${2-}"
folder_argument --read live_systemd_test.sh BUILD "${3-}"
folder=$FOLDER build=$BUILD
case $scenario in lifecycle | network-away) ;; *) echo "live_systemd_test.sh: no scenario '$scenario'" >&2; exit 2 ;; esac
. "$(dirname "$0")/verdict.sh"
init=
fail() {
  echo "FAIL: $*" >&2
  # What the container's journal says of the unit, where there is a container.
  [ -n "$init" ] && inside journalctl --no-pager --lines=30 --unit=qalbot >&2 2>&1 || true
  exit 1
}
[ "$(id -u)" -eq 0 ] || skip "needs root to boot a container"
for tool in systemd-nspawn ip nsenter cmake; do need "$tool"; done

. "$(dirname "$0")/debian/testbed.sh"
testbed_sweep
testbed_prepare "qalbot-live-$(own_tag)" live-host.example.org $$
stop_cleanly 'testbed_undo "$testbed_state"'
state=$testbed_state
cp "$folder"/qalbot_*_"$(dpkg --print-architecture)".deb "$testbed_root/root/qalbot.deb"

testbed_listen "$listener" || fail "no listener"
port=$testbed_port
heard=$state/heard

# Installed as the image of a host that has it, before the container boots: the maintainer
# scripts run in the container's root and network namespace, with no systemd to start it.
if [ "$scenario" = network-away ]; then
  ip netns exec "$testbed_netns" chroot "$testbed_root" dpkg --install /root/qalbot.deb >"$state/dpkg.log" 2>&1 \
    || { cat "$state/dpkg.log" >&2; fail "dpkg could not install it before the boot"; }
fi

testbed_boot || fail "no container"
init=$testbed_init

# How often the journal holds LINE tagged qalbot. Counts, not cursors: this journalctl finds
# nothing after a cursor once a match is added.
tagged() { inside journalctl --quiet --identifier=qalbot --output=cat | grep -cx "$1" || true; }
tagged_more_than() { [ "$(tagged "$2")" -gt "$1" ]; }
heard_more_than() { [ "$(testbed_heard)" -gt "$1" ]; }
# Waits for another announcement in the journal than the COUNT before.
expect_announcement() {
  within 15 tagged_more_than "$1" 'qalbot is running' || fail "the journal shows no new 'qalbot is running' tagged qalbot"
}

# Seconds since the kernel booted, as systemd's monotonic timestamps count them on a host that
# has not been suspended.
uptime_now() { awk '{ print $1 }' /proc/uptime; }

network_away() {
  echo "== an ordinary boot, with the network up"
  # The listener started before the boot, so the boot's first datagram is the first it hears.
  within 10 heard_more_than 0 || { cat "$heard" >&2; fail "no datagram arrived after the boot"; }
  [ "$(tagged 'qalbot is running')" = 1 ] && [ "$(tagged 'sendto: Network is unreachable')" = 0 ] \
    || fail "the boot did not start it once, without a failure"
  heard_at=$(uptime_now)
  capture complaints testbed_unit_complaints || fail "the container's journal cannot be read"
  [ -z "$complaints" ] || fail "systemd complained of the unit: $complaints"
  booted=$(inside systemctl show --property=UserspaceTimestampMonotonic --value)
  started=$(inside systemctl show --property=ExecMainStartTimestampMonotonic --value qalbot)
  awk -v booted="$booted" -v started="$started" -v heard="$heard_at" \
    'BEGIN { printf "started %.1f s after systemd; its datagram was heard by %.1f s\n", (started - booted) / 1e6, heard - booted / 1e6 }'

  echo "== the route goes away"
  ip -n "$testbed_netns" route del default
  inside systemctl restart qalbot
  within 15 tagged_more_than 0 'sendto: Network is unreachable' || fail "the journal does not show 'sendto: Network is unreachable'"
  state_of() { inside systemctl show --property="$1" --value qalbot; }
  waiting_to_start() { [ "$(state_of SubState)" = auto-restart ]; }
  # It waits to be started again, one interval on; it has not failed for good.
  within 5 waiting_to_start || fail "the service is $(state_of ActiveState) ($(state_of SubState)), not waiting to start again"
  [ "$(state_of RestartUSec)" = 3min ] || fail "systemd starts it again after $(state_of RestartUSec), not 3min"
  echo "failed; systemd starts it again after $(state_of RestartUSec)"

  echo "== the route comes back"
  before=$(testbed_heard)
  ip -n "$testbed_netns" route add default dev host0
  back=$(date +%s.%N)
  within 200 heard_more_than "$before" || fail "no datagram arrived within 200 s of the route's return"
  returned=$(awk -v back="$back" -v now="$(date +%s.%N)" 'BEGIN { printf "%.1f", now - back }')
  awk -v waited="$returned" 'BEGIN { exit !(waited <= 190) }' || fail "the first datagram came $returned s after the route's return"
  # What one failed start writes: the lines of its process, and systemd's from its exit to the
  # next start. (The process's lines and systemd's reach the journal in either order.)
  lines=$(inside journalctl --quiet --unit=qalbot --output=short-monotonic)
  failed_pid=$(sed -n 's/.* qalbot\[\([0-9]*\)\]: sendto: Network is unreachable$/\1/p' <<<"$lines" | head -1)
  cycle=$(awk -v own="qalbot[$failed_pid]:" 'index($0, own) { n++ }
    /Main process exited, code=exited, status=1\/FAILURE/ { exited = 1 }
    exited && /systemd\[1\]: / { n++ } exited && /systemd\[1\]: Started qalbot\.service/ { print n; exit }' <<<"$lines")
  pause=$(awk '{ at = substr($0, 2, index($0, "]") - 2) + 0 }
    !exited && /Main process exited, code=exited, status=1\/FAILURE/ { exited = at; next }
    exited && /qalbot\[[0-9]+\]: qalbot is running/ { print at - exited; exit }' <<<"$lines")
  awk -v pause="$pause" 'BEGIN { exit !(pause != "" && pause >= 180 && pause <= 185) }' \
    || fail "the start after the failure came $pause s later, not one interval"
  echo "started again $pause s after the failure; a datagram $returned s after the route's return"
  # Measured on the systemd booted here, whose own lines differ from version to version.
  awk -v lines="$cycle" -v pause="$pause" -v systemd="$(inside systemctl --version | awk 'NR == 1 { print $2 }')" \
    'BEGIN { printf "offline on systemd %s: %d journal lines a failure, %.1f failures and %.0f lines an hour\n", systemd, lines, 3600 / pause, lines * 3600 / pause }'
  [ "$cycle" -le 8 ] || fail "a failure writes $cycle lines to the journal"
}

lifecycle() {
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

  # The sandbox, as the live systemd applies it to the running service: each setting the unit
  # must keep, with the value systemd reports for it. DynamicUser=yes alone implies some of
  # them (NoNewPrivileges=, ProtectSystem=strict, PrivateTmp=, RemoveIPC=, RestrictSUIDSGID=),
  # so the unit's own line for one of those can go without loosening anything; what is held
  # here is what runs.
  properties=$(inside systemctl show qalbot)
  for setting in DynamicUser=yes RemoveIPC=yes NoNewPrivileges=yes AmbientCapabilities=cap_net_bind_service \
      CapabilityBoundingSet=cap_net_bind_service RestrictAddressFamilies=AF_INET ProtectSystem=strict \
      ProtectHome=yes PrivateTmp=yes PrivateDevices=yes PrivateMounts=yes ProtectKernelTunables=yes \
      ProtectKernelModules=yes ProtectKernelLogs=yes ProtectControlGroups=yes ProtectClock=yes \
      ProtectProc=invisible ProcSubset=pid RestrictNamespaces=yes RestrictRealtime=yes RestrictSUIDSGID=yes \
      LockPersonality=yes MemoryDenyWriteExecute=yes SystemCallArchitectures=native UMask=0077; do
    grep -qx "$setting" <<<"$properties" || fail "the service runs without $setting: $(grep "^${setting%%=*}=" <<<"$properties")"
  done
  # An allow-list of system calls: those it makes, none of the privileged or resource ones.
  filter=" $(sed -n 's/^SystemCallFilter=//p' <<<"$properties") "
  [[ $filter != " ~"* ]] || fail "its system call filter is a deny-list"
  for call in socket bind sendto clock_nanosleep; do
    [[ $filter == *" $call "* ]] || fail "its system call filter refuses $call"
  done
  for call in chown setuid capset mount setrlimit sched_setscheduler; do
    [[ $filter != *" $call "* ]] || fail "its system call filter allows $call"
  done
  exposure=$(testbed_exposure)
  awk -v score="$exposure" 'BEGIN { exit !(score != "" && score <= 1.4) }' || fail "exposure is '$exposure', more than 1.4"
  echo "sandboxed as shipped; exposure $exposure"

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
  before=$(testbed_heard)
  inside systemctl daemon-reload
  inside systemctl start qalbot
  [ "$(inside systemctl is-active qalbot)" = active ] || fail "the source-installed service does not run"
  [ "$(inside systemctl show --property=ExecMainPID --value qalbot)" != 0 ] || fail "no main process"
  expect_announcement "$announced"
  within 10 heard_more_than "$before" || fail "the source-installed service sent nothing"
  inside systemctl stop qalbot
  echo "the source install starts and sends"
}

"${scenario//-/_}"
