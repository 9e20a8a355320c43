# Sourced, not run: a real systemd booted in a container, for the live-systemd test, for
# autopkgtest's testbed and for the upgraded host.
#
# The container's root is an overlay: this machine's / or an image of a Debian release
# read-only below, a tmpfs above, so nothing done in it reaches the machine or the image. It
# runs in a network namespace made for it, which the caller gives its links; this is checked
# before anything runs in it. Each container records what was made for it under
# /run/qalbot-testbed/NAME, with the process that owns it, and testbed_sweep undoes what an
# owner that is gone left behind.
#
#   testbed_prepare NAME HOSTNAME OWNER [LOWER]
#                                         the overlay of LOWER (/ by default: this machine's
#                                         root; or an image of a release, or several layers
#                                         joined by ':') and the namespace; the caller fills them
#   testbed_boot [INIT ARGUMENT...]       boots the container and waits for its systemd
#   inside COMMAND...                     runs COMMAND in the container, as its root
#   testbed_listen LISTENER               joins the container by a veth pair to a namespace of
#                                         its own where LISTENER (who-listen) hears its
#                                         datagrams; its default route goes there
#   testbed_heard                         how many datagrams LISTENER has heard from qalbot in
#                                         the container, each of 60 bytes and in its host's name
#   testbed_exposure                      systemd-analyze's exposure score of qalbot.service
#   testbed_unit_complaints               what systemd could not take of the unit this boot
#   testbed_halt STATE                    stops the container of STATE, for another boot
#   testbed_undo STATE                    takes down the container of STATE and all it had
#   testbed_sweep                         the same for every container whose owner is gone
# After testbed_prepare, testbed_state, testbed_root and testbed_netns name its parts; after
# testbed_boot, testbed_init is the container's PID 1.

. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/processes.sh"

testbeds=/run/qalbot-testbed
testbed_state= testbed_root= testbed_netns= testbed_init= testbed_port=

# Waits up to SECONDS for COMMAND to succeed.
within() {
  local seconds=$1 tries
  shift
  for ((tries = 0; tries < seconds * 10; tries++)); do "$@" && return 0; sleep 0.1; done
  return 1
}

# The cgroup hierarchies that nspawn makes groups in: the unified one, and systemd's own on
# a hybrid layout.
cgroup_roots() {
  if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then
    echo /sys/fs/cgroup
  else
    for root in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do [ -d "$root" ] && echo "$root"; done
  fi
}

# What entered the container from outside with nsenter (ssh's server behind its proxy
# command, autopkgtest's sessions, a command of inside) is in this side's control group, not
# the container's: its systemd would not stop it, and its shutdown would wait for it. Each is
# ended by its PID, with the nsenter that started it, before the container is stopped; each is
# looked up, not started here, so it is signalled only while its start time is unchanged.
testbed_end_entered() {
  local state=$1 init pidns own pid identity group parent
  init=$(cat "$state/init.pid" 2>/dev/null) || return 0
  same_process "$init" || return 0
  pidns=$(readlink "/proc/${init%%:*}/ns/pid" 2>/dev/null) || return 0
  own=$(awk -F: '$1 == 0 { print $3 }' "/proc/${init%%:*}/cgroup" 2>/dev/null) || return 0
  # Read from the init only while it is still the container's: its PID may have passed to a
  # process of this side, whose namespace is the machine's.
  same_process "$init" || return 0
  if [ "$pidns" = "$(readlink /proc/self/ns/pid)" ] || [ -z "$own" ] || [ "$own" = / ]; then
    echo "testbed: the recorded init ${init%%:*} is no container's (its PID namespace is this side's); nothing signalled" >&2
    return 0
  fi
  # The container's own group: the one nspawn made it in.
  own=${own%%/payload*}
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    identity=$(process_identity "$pid") || continue
    [ "$(readlink "/proc/$pid/ns/pid" 2>/dev/null)" = "$pidns" ] || continue
    group=$(awk -F: '$1 == 0 { print $3 }' "/proc/$pid/cgroup" 2>/dev/null) || continue
    case $group in "$own" | "$own"/*) continue ;; esac
    parent=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    # After the command's name, whatever that holds: the state, then the parent.
    read -r -a parent <<<"${parent##*) }"
    parent=$(process_identity "${parent[1]}") || parent=
    signal_process KILL "$identity" || true
    # A parent outside the container is the nsenter that entered it.
    [ -n "$parent" ] && [ "$(readlink "/proc/${parent%%:*}/ns/pid" 2>/dev/null)" != "$pidns" ] \
      && [ "$(cat "/proc/${parent%%:*}/comm" 2>/dev/null)" = nsenter ] && signal_process KILL "$parent" || true
  done
}

# Stops the container of STATE; its root and namespaces stay for another boot. Its processes
# are known by identity: a sweep may undo the record of a run long gone, whose PIDs are reused.
testbed_halt() {
  local state=$1 nspawn waited group
  testbed_end_entered "$state"
  if [ -f "$state/nspawn.pid" ]; then
    # The container's supervisor shuts it down on SIGTERM; its PID 1 is ended only when that
    # does not work.
    nspawn=$(cat "$state/nspawn.pid")
    if signal_process TERM "$nspawn"; then
      for ((waited = 0; waited < 200; waited++)); do same_process "$nspawn" || break; sleep 0.1; done
      if same_process "$nspawn"; then
        [ -f "$state/init.pid" ] && signal_process KILL "$(cat "$state/init.pid")" || true
        signal_process KILL "$nspawn" || true
      fi
      # Reaped here when this shell started it.
      wait "${nspawn%%:*}" 2>/dev/null || true
    fi
    rm -f "$state/nspawn.pid" "$state/init.pid"
  fi
  if [ -f "$state/cgroups" ]; then
    while read -r group; do cgroup_remove "$group"; done <"$state/cgroups"
    rm "$state/cgroups"
  fi
  if [ -f "$state/machine" ]; then
    rm -rf "/run/systemd/nspawn/propagate/$(cat "$state/machine")"
    [ -f "$state/lock" ] && rm -f "/run/systemd/nspawn/locks/$(cat "$state/lock")"
    rmdir /run/systemd/nspawn/propagate /run/systemd/nspawn/locks /run/systemd/nspawn 2>/dev/null || true
  fi
}

testbed_undo() {
  local state=$1 file identity mount
  testbed_halt "$state"
  # The other processes it started, such as a listener.
  for file in "$state"/*.pid; do
    [ -f "$file" ] || continue
    identity=$(cat "$file")
    signal_process TERM "$identity" && wait "${identity%%:*}" 2>/dev/null || true
  done
  for mount in "$state/fs/root" "$state/fs"; do
    mountpoint -q "$mount" && { umount "$mount" || umount --lazy "$mount"; }
  done
  [ -f "$state/netns" ] && while read -r name; do ip netns delete "$name" 2>/dev/null || true; done <"$state/netns"
  rm -rf "$state"
  rmdir "$testbeds" 2>/dev/null || true
}

testbed_sweep() {
  local state owner
  for state in "$testbeds"/* "$testbeds"/.[!.]*; do
    [ -d "$state" ] || continue
    owner=$(cat "$state/owner" 2>/dev/null || true)
    [ -n "$owner" ] && same_process "$owner" && continue
    # One still being named may have no owner yet.
    case ${state##*/} in .*) [ -n "$owner" ] || continue ;; esac
    testbed_undo "$state"
  done
}

testbed_prepare() {
  local name=$1 hostname=$2 owner=$3 lower=${4:-/}
  testbed_state=$testbeds/$name
  # Named only once its owner is written, so that a sweep beside it never takes it for a
  # record that a run gone left.
  mkdir -p "$testbeds/.$name/fs"
  process_identity "$owner" >"$testbeds/.$name/owner"
  mv "$testbeds/.$name" "$testbed_state"
  # The root: LOWER read-only, every change in a tmpfs.
  mount -t tmpfs qalbot-testbed "$testbed_state/fs"
  mkdir "$testbed_state/fs/upper" "$testbed_state/fs/work" "$testbed_state/fs/root"
  mount -t overlay overlay -o "lowerdir=$lower,upperdir=$testbed_state/fs/upper,workdir=$testbed_state/fs/work" \
    "$testbed_state/fs/root"
  testbed_root=$testbed_state/fs/root
  echo "$name" >"$testbed_state/machine"
  echo "inode-$(stat -c %d "$testbed_root"):$(stat -c %i "$testbed_root")" >"$testbed_state/lock"
  # Container images forbid maintainer scripts to start services; a real host does not.
  rm -f "$testbed_root/usr/sbin/policy-rc.d"
  echo "$hostname" >"$testbed_root/etc/hostname"
  testbed_netns=$name
  echo "$testbed_netns" >>"$testbed_state/netns"
  ip netns add "$testbed_netns"
  ip -n "$testbed_netns" link set lo up
}

# Removes GROUP, a control group of this harness's, and the groups below it, once no process is
# left in them: those of a PID namespace that was ended take a moment to go.
cgroup_remove() {
  local group=$1 waited
  [ -d "$group" ] || return 0
  for ((waited = 0; waited < 300; waited++)); do
    [ -z "$(find "$group" -name cgroup.procs -exec cat {} + 2>/dev/null)" ] && break
    sleep 0.1
  done
  find "$group" -depth -type d -exec rmdir {} + 2>/dev/null || true
}

# sh -c "$cgroup_enter" sh GROUP... -- COMMAND...: COMMAND, in the control groups GROUP; what it
# starts is in them too.
# shellcheck disable=SC2016
cgroup_enter='while [ "$1" != -- ]; do echo $$ >"$1/cgroup.procs"; shift; done; shift; exec "$@"'

# nspawn makes its groups below its own: a group of the container's own keeps them apart
# and easy to remove.
own_group() {
  local hierarchy
  if [ "$1" = /sys/fs/cgroup/systemd ]; then hierarchy='name=systemd'; else hierarchy=''; fi
  awk -F: -v h="$hierarchy" '$2 == h { print $3 }' /proc/self/cgroup
}

testbed_boot() {
  local groups=() cgroup_root group nspawn booted personality=()
  # A 32-bit x86 system says so (uname: i686), as it does on its own machine; so does what
  # enters it from this side (inside, and autopkgtest's ssh), which has this side's otherwise.
  testbed_entry=(nsenter)
  if [ "$(chroot "$testbed_root" dpkg --print-architecture 2>/dev/null)" = i386 ]; then
    personality=(--personality=x86)
    testbed_entry=(setarch i686 nsenter)
  fi
  # Keeps apt's timers off the network and a database of this image from slowing the boot.
  local masked=(apt-daily.timer apt-daily-upgrade.timer postgresql.service)
  for cgroup_root in $(cgroup_roots); do
    group=$cgroup_root$(own_group "$cgroup_root")
    group=${group%/}/$(cat "$testbed_state/machine")
    mkdir "$group"
    echo "$group" >>"$testbed_state/cgroups"
    groups+=("$group")
  done
  # A session of its own, with no stream of the caller's, so that it outlives a caller that
  # only sets it up; on the unified control group hierarchy, which systemd 256 and later
  # require, even where this machine mounts the legacy one. Its journal is not linked to this
  # machine's, whose machine ID may be empty (a CI container, a fresh root).
  setsid sh -c "$cgroup_enter" sh "${groups[@]}" -- \
    env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --quiet --boot --register=no --keep-unit \
    --console=read-only --link-journal=no "${personality[@]}" \
    --directory="$testbed_root" --machine="$(cat "$testbed_state/machine")" \
    --hostname="$(cat "$testbed_root/etc/hostname")" --network-namespace-path="/run/netns/$testbed_netns" \
    "${masked[@]/#/systemd.mask=}" "$@" </dev/null >"$testbed_state/console" 2>&1 &
  nspawn=$!
  process_identity "$nspawn" >"$testbed_state/nspawn.pid"

  testbed_init=
  init_started() {
    testbed_init=$(cat "/proc/$nspawn/task/$nspawn/children" 2>/dev/null | awk '{ print $1 }')
    [ -n "$testbed_init" ] && [ "$(cat "/proc/$testbed_init/comm" 2>/dev/null)" = systemd ]
  }
  within 30 init_started || { cat "$testbed_state/console" >&2; echo "the container's systemd did not start" >&2; return 1; }
  process_identity "$testbed_init" >"$testbed_state/init.pid"
  # Before anything runs in it: the container has the namespace made for it, not this machine's.
  if [ "$(readlink "/proc/$testbed_init/ns/net")" != "net:[$(stat -L -c %i "/run/netns/$testbed_netns")]" ] \
      || [ "$(readlink "/proc/$testbed_init/ns/net")" = "$(readlink /proc/self/ns/net)" ]; then
    echo "the container's PID 1 is not in the network namespace made for it" >&2
    return 1
  fi
  bus_ready() { inside test -S /run/systemd/private 2>/dev/null; }
  within 30 bus_ready || { cat "$testbed_state/console" >&2; echo "the container's systemd opened no bus" >&2; return 1; }
  booted=$(inside timeout 60 systemctl is-system-running --wait || true)
  case $booted in
  running | degraded) ;;
  *) cat "$testbed_state/console" >&2; echo "the container did not boot: '$booted'" >&2; return 1 ;;
  esac
}

inside() {
  owned "${testbed_entry[@]:-nsenter}" --target "$testbed_init" --all -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive SYSTEMD_PAGER= "$@"
}

testbed_listen() {
  local listener=$1 listening=${testbed_netns}-l
  echo "$listening" >>"$testbed_state/netns"
  ip netns add "$listening"
  ip -n "$testbed_netns" link add host0 type veth peer name listen0 netns "$listening"
  ip -n "$testbed_netns" addr add 192.0.2.1/24 dev host0
  ip -n "$listening" addr add 192.0.2.2/24 dev listen0
  ip -n "$testbed_netns" link set host0 up
  ip -n "$listening" link set listen0 up
  ip -n "$testbed_netns" route add default dev host0
  testbed_port=$(getent services who/udp | awk '{ split($2, p, "/"); print p[1] }')
  [ -n "$testbed_port" ] || { echo "this machine's services database has no who/udp entry" >&2; return 1; }
  ip netns exec "$listening" "$listener" "$testbed_port" >"$testbed_state/heard" 2>&1 &
  process_identity $! >"$testbed_state/listener.pid"
}

testbed_heard() {
  local host
  host=$(cat "$testbed_root/etc/hostname")
  grep -c "^192\.0\.2\.1:$testbed_port  host \"${host%%.*}\"  .*(60 bytes, version 1, type 1)\$" "$testbed_state/heard" || true
}

testbed_exposure() {
  inside systemd-analyze security --no-pager qalbot.service \
    | sed -n 's/.*Overall exposure level for qalbot.service: \([0-9.]*\).*/\1/p'
}

# systemd reports what it could not take of a unit file as FILE:LINE: WHY.
testbed_unit_complaints() {
  inside journalctl --boot --quiet --output=cat | grep 'qalbot\.service:[0-9][0-9]*:' || true
}
