#!/usr/bin/env bash
# live_systemd_test.sh FOLDER BUILD LISTENER: boots a real systemd in a container and uses
# qalbot there as a user would. The package that scripts/package built into FOLDER for this
# machine is installed with apt, runs, fails while the network is down and is restarted, then
# is removed and purged; last, the unit of a source install (cmake --install of BUILD, prefix
# /usr/local) is started. LISTENER (who-listen) hears the datagrams in a namespace of its own.
#
# The container's root is an overlay: this machine's / read-only below, a tmpfs above, so
# nothing it does reaches the machine. It runs in a network namespace made here, whose only
# link is a veth pair to the listener's namespace; this is checked before the daemon starts.
# Every run records what it made, and a later run undoes what one stopped part-way left.
# Exit status 77 is a skip: not root, or a missing tool, outside CI.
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

states=/run/qalbot-live-test

# The cgroup hierarchies that nspawn makes groups in: the unified one, and systemd's own on
# a hybrid layout.
cgroup_roots() {
  if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then
    echo /sys/fs/cgroup
  else
    for root in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do [ -d "$root" ] && echo "$root"; done
  fi
}

# Undoes what the run recorded in STATE: its processes, by their recorded PIDs, the mounts,
# the namespaces, the cgroups and what nspawn keeps under /run.
undo_run() {
  local state=$1 pid name waited
  for name in nspawn listener; do
    [ -f "$state/$name.pid" ] || continue
    pid=$(cat "$state/$name.pid")
    kill -0 "$pid" 2>/dev/null || continue
    # nspawn shuts the container down on SIGTERM.
    kill -TERM "$pid" 2>/dev/null || true
    for ((waited = 0; waited < 200; waited++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      [ -f "$state/init.pid" ] && kill -KILL "$(cat "$state/init.pid")" 2>/dev/null || true
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  for mount in "$state/fs/root" "$state/fs"; do
    mountpoint -q "$mount" && { umount "$mount" || umount --lazy "$mount"; }
  done
  [ -f "$state/netns" ] && while read -r name; do ip netns delete "$name" 2>/dev/null || true; done <"$state/netns"
  if [ -f "$state/cgroups" ]; then
    while read -r group; do
      [ -d "$group" ] && find "$group" -depth -type d -exec rmdir {} + 2>/dev/null || true
    done <"$state/cgroups"
  fi
  if [ -f "$state/machine" ]; then
    rm -rf "/run/systemd/nspawn/propagate/$(cat "$state/machine")"
    [ -f "$state/lock" ] && rm -f "/run/systemd/nspawn/locks/$(cat "$state/lock")"
    rmdir /run/systemd/nspawn/propagate /run/systemd/nspawn/locks /run/systemd/nspawn 2>/dev/null || true
  fi
  rm -rf "$state"
  rmdir "$states" 2>/dev/null || true
}

mkdir -p "$states"
for stale in "$states"/*; do
  [ -d "$stale" ] && ! kill -0 "${stale##*/}" 2>/dev/null && undo_run "$stale"
done

id=$$
state=$states/$id
container=qalbot-live-$id
listening=qalbot-live-listen-$id
mkdir -p "$state/fs"
trap 'undo_run "$state"' EXIT
trap 'exit 130' INT TERM

# The container's root: the machine's / read-only, every change in a tmpfs.
mount -t tmpfs qalbot-live "$state/fs"
mkdir "$state/fs/upper" "$state/fs/work" "$state/fs/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$state/fs/upper,workdir=$state/fs/work" "$state/fs/root"
root=$state/fs/root
echo "$container" >"$state/machine"
echo "inode-$(stat -c %d "$root"):$(stat -c %i "$root")" >"$state/lock"
# Container images forbid maintainer scripts to start services; a real host does not.
rm -f "$root/usr/sbin/policy-rc.d"
echo live-host.example.org >"$root/etc/hostname"
cp "$folder"/qalbot_*_"$(dpkg --print-architecture)".deb "$root/root/qalbot.deb"

printf '%s\n' "$container" "$listening" >"$state/netns"
ip netns add "$container"
ip netns add "$listening"
ip -n "$container" link add host0 type veth peer name listen0 netns "$listening"
ip -n "$container" addr add 192.0.2.1/24 dev host0
ip -n "$listening" addr add 192.0.2.2/24 dev listen0
ip -n "$container" link set lo up
ip -n "$container" link set host0 up
ip -n "$listening" link set listen0 up
ip -n "$container" route add default dev host0

port=$(getent services who/udp | awk '{ split($2, p, "/"); print p[1] }')
[ -n "$port" ] || fail "this machine's services database has no who/udp entry"
heard=$state/heard
ip netns exec "$listening" "$listener" "$port" >"$heard" 2>&1 &
echo $! >"$state/listener.pid"

# nspawn makes its groups below its own: a group of this run's keeps them apart and
# easy to remove.
own_group() {
  local hierarchy
  if [ "$1" = /sys/fs/cgroup/systemd ]; then hierarchy='name=systemd'; else hierarchy=''; fi
  awk -F: -v h="$hierarchy" '$2 == h { print $3 }' /proc/self/cgroup
}
groups=()
for cgroup_root in $(cgroup_roots); do
  group=$cgroup_root$(own_group "$cgroup_root")
  group=${group%/}/$container
  mkdir "$group"
  echo "$group" >>"$state/cgroups"
  groups+=("$group")
done

# Keeps apt's timers off the network and a database of this image from slowing the boot.
masked=(apt-daily.timer apt-daily-upgrade.timer postgresql.service)
sh -c 'while [ "$1" != -- ]; do echo $$ >"$1/cgroup.procs"; shift; done; shift; exec "$@"' sh "${groups[@]}" -- \
  systemd-nspawn --quiet --boot --register=no --keep-unit --console=read-only \
  --directory="$root" --machine="$container" --hostname=live-host.example.org \
  --network-namespace-path="/run/netns/$container" \
  "${masked[@]/#/systemd.mask=}" </dev/null >"$state/console" 2>&1 &
nspawn=$!
echo "$nspawn" >"$state/nspawn.pid"

# Waits up to SECONDS for COMMAND to succeed.
within() {
  local seconds=$1 tries
  shift
  for ((tries = 0; tries < seconds * 10; tries++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
init_started() {
  init=$(cat "/proc/$nspawn/task/$nspawn/children" 2>/dev/null | awk '{ print $1 }')
  [ -n "$init" ] && [ "$(cat "/proc/$init/comm" 2>/dev/null)" = systemd ]
}
within 30 init_started || { cat "$state/console" >&2; fail "the container's systemd did not start"; }
echo "$init" >"$state/init.pid"

# The network check comes before anything is installed in the container.
[ "$(readlink "/proc/$init/ns/net")" = "net:[$(stat -L -c %i "/run/netns/$container")]" ] \
  || fail "the container's PID 1 is not in the namespace made for it"
[ "$(readlink "/proc/$init/ns/net")" != "$(readlink /proc/self/ns/net)" ] \
  || fail "the container shares this machine's network namespace"

inside() {
  nsenter --target "$init" --all -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive SYSTEMD_PAGER= "$@"
}
bus_ready() { inside test -S /run/systemd/private 2>/dev/null; }
within 30 bus_ready || { cat "$state/console" >&2; fail "the container's systemd opened no bus"; }
booted=$(inside timeout 60 systemctl is-system-running --wait || true)
case $booted in
running | degraded) ;;
*) cat "$state/console" >&2; fail "the container did not boot: '$booted'" ;;
esac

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
ip -n "$container" route del default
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
ip -n "$container" route add default dev host0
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
DESTDIR=$root cmake --install "$build" >/dev/null
[ -f "$root/usr/local/lib/systemd/system/qalbot.service" ] || fail "$build does not install its unit under /usr/local"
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
