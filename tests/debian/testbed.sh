# Sourced, not run: a real systemd booted in a container, for the live-systemd test, for
# autopkgtest's testbed and for the upgraded host.
#
# The container's root is an overlay: this machine's / or an image of a Debian release
# read-only below, a tmpfs above, so nothing done in it reaches the machine or the image. It
# runs in a network namespace made for it, which the caller gives its links; this is checked
# before anything runs in it. What was made for a container lies under /run/qalbot-testbed/NAME,
# in the /run of the check's own namespaces (scripts/isolate.sh), whose end takes all of it
# with it, its container included, however the check ends: testbed_undo is for a check that
# goes on without it.
#
# Once booted, the container's namespaces are held there, as bind mounts of its init's (ns/):
# what runs in it enters by those (the enter script), never by a PID, which passes to another
# process once the container's init has ended, and its halt reaches its init by them too. What
# enters from this side runs in a control group of the testbed's own, and the container in
# another: each is ended through its group, whatever its PIDs have become.
#
#   testbed_prepare NAME HOSTNAME [LOWER]
#                                         the overlay of LOWER (/ by default: this machine's
#                                         root; or an image of a release, or several layers
#                                         joined by ':') and the namespace; the caller fills them
#   testbed_boot [INIT ARGUMENT...]       boots the container and waits for its systemd; with
#                                         testbed_network_admin=yes, the container may
#                                         configure its own network, as a host does at boot
#   inside COMMAND...                     runs COMMAND in the container, as its root; fails,
#                                         saying so, once the container's init has ended
#   testbed_listen LISTENER [LINK]        joins the container by a veth pair, its end LINK
#                                         (host0 by default), to a namespace of its own where
#                                         LISTENER (who-listen) hears its datagrams; its
#                                         default route goes there
#   testbed_heard                         how many datagrams LISTENER has heard from qalbot in
#                                         the container, each of 60 bytes and in its host's name
#   testbed_exposure                      systemd-analyze's exposure score of qalbot.service
#   testbed_unit_complaints               what systemd could not take of the unit this boot;
#                                         fails when the journal cannot be read
#   testbed_halt STATE                    stops the container of STATE, for another boot
#   testbed_undo STATE                    takes down the container of STATE, its root and its
#                                         namespaces (what it started besides, such as a
#                                         listener, ends with the check)
# After testbed_prepare, testbed_state, testbed_root and testbed_netns name its parts; after
# testbed_boot, testbed_init is the container's PID 1, and testbed_enter the command that
# enters it.

. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/processes.sh"
# cgroup_roots and own_group: the hierarchies, and this process's group in each.
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/isolate.sh"
[ -z "${testbed_loaded:-}" ] || return 0
testbed_loaded=yes

testbeds=/run/qalbot-testbed
testbed_state= testbed_root= testbed_netns= testbed_init= testbed_port= testbed_enter= testbed_personality=
# The namespaces that nsenter --all would enter; the user and time ones are this side's.
testbed_namespaces="mnt uts ipc net pid cgroup"

# Waits up to SECONDS for COMMAND to succeed.
within() {
  local seconds=$1 tries
  shift
  for ((tries = 0; tries < seconds * 10; tries++)); do "$@" && return 0; sleep 0.1; done
  return 1
}

# Whether GROUP is a path this harness may act on: a group named qalbot-... below a hierarchy's
# root.
harness_group() {
  local root
  case ${1##*/} in qalbot-?*) ;; *) return 1 ;; esac
  case $1 in *..*) return 1 ;; esac
  for root in $(cgroup_roots); do
    case $1 in "$root"/*) return 0 ;; esac
  done
  return 1
}

# Ends every process of GROUP and of the groups below it, all at once, by the kernel's
# cgroup.kill, in the unified hierarchy; systemd's own, where it is mounted too, holds the same
# processes.
cgroup_kill() {
  harness_group "$1" && [ -e "$1/cgroup.kill" ] || return 0
  echo 1 >"$1/cgroup.kill" 2>/dev/null || true
}

# Removes GROUP, a control group of this harness's, and the groups below it, once no process is
# left in them (those that were killed take a moment to go): 30 s at most.
cgroup_remove() {
  harness_group "$1" && [ -d "$1" ] || return 0
  within 30 isolate_group_idle "$1" || true
  isolate_group_remove "$1"
}

# own_groups PREFIX: the control groups PREFIX-TAG of this script (TAG, of own_tag), below its
# own, one in each hierarchy: a path a line.
own_groups() {
  local root group
  for root in $(cgroup_roots); do
    group=$root$(own_group "$root")
    echo "${group%/}/$1-$(own_tag)"
  done
}

# sh -c "$cgroup_enter" sh GROUP... -- COMMAND...: COMMAND, in the control groups GROUP; what it
# starts is in them too.
# shellcheck disable=SC2016
cgroup_enter='while [ "$1" != -- ]; do echo $$ >"$1/cgroup.procs" || exit 125; shift; done; shift; exec "$@"'

# What entered the container from this side (ssh's server behind its proxy command,
# autopkgtest's sessions, a command of inside) runs in the testbed's group of entered
# processes: its systemd would not stop them, and its shutdown would wait for them. They are
# ended through that group before the container is stopped.
testbed_end_entered() {
  local state=$1 group
  [ -f "$state/entered" ] || return 0
  while read -r group; do cgroup_kill "$group"; done <"$state/entered"
}

# The namespaces held in STATE's record are let go: the container they were is gone.
testbed_let_go() {
  local state=$1
  [ -d "$state/ns" ] || return 0
  umount --recursive "$state/ns" 2>/dev/null || umount --recursive --lazy "$state/ns" 2>/dev/null || true
  rm -rf "$state/ns"
}

# Stops the container of STATE; its root and network namespace stay for another boot. Its
# systemd halts as on its supervisor's SIGTERM, by SIGRTMIN+3 to the first process of the PID
# namespace held in STATE, which is its init, or no process once that has ended; what is left of
# it after 20 s is killed through its groups, which go. A group that will not go is said, and
# fails it.
testbed_halt() {
  local state=$1 list group machine lock left=
  testbed_end_entered "$state"
  if [ -f "$state/cgroups" ] && nsenter --pid="$state/ns/pid" -- bash -c 'kill -s RTMIN+3 1' 2>/dev/null; then
    while read -r group; do within 20 isolate_group_idle "$group" || break; done <"$state/cgroups"
  fi
  testbed_let_go "$state"
  for list in entered cgroups; do
    [ -f "$state/$list" ] || continue
    while read -r group; do cgroup_kill "$group"; done <"$state/$list"
    while read -r group; do
      cgroup_remove "$group"
      ! harness_group "$group" || [ ! -d "$group" ] || left+=" $group"
    done <"$state/$list"
    rm "$state/$list"
  done
  # nspawn's own files for the machine, by the name and lock it was given here.
  machine=$(cat "$state/machine" 2>/dev/null) || machine=
  case $machine in qalbot-?*/* | *..*) machine= ;; qalbot-?*) ;; *) machine= ;; esac
  if [ -n "$machine" ]; then
    rm -rf "/run/systemd/nspawn/propagate/$machine"
    lock=$(cat "$state/lock" 2>/dev/null) || lock=
    case $lock in inode-[0-9]*:[0-9]*) rm -f "/run/systemd/nspawn/locks/$lock" ;; esac
    rmdir /run/systemd/nspawn/propagate /run/systemd/nspawn/locks /run/systemd/nspawn 2>/dev/null || true
  fi
  [ -z "$left" ] || { echo "testbed: the control groups$left of $state still hold a process" >&2; return 1; }
}

testbed_undo() {
  local state=$1 mount name status=0
  case $state in "$testbeds"/?*) ;; *) echo "testbed: $state is no testbed record" >&2; return 1 ;; esac
  [ -d "$state" ] || return 0
  testbed_halt "$state" || status=1
  for mount in "$state/fs/root" "$state/fs"; do
    mountpoint -q "$mount" && { umount "$mount" || umount --lazy "$mount"; }
  done
  if [ -f "$state/netns" ]; then
    while read -r name; do
      case $name in qalbot-?* ) ip netns delete "$name" 2>/dev/null || true ;; esac
    done <"$state/netns"
  fi
  rm -rf "$state"
  rmdir "$testbeds" 2>/dev/null || true
  return "$status"
}

testbed_prepare() {
  local name=$1 hostname=$2 lower=${3:-/}
  testbed_state=$testbeds/$name
  # Where it is called with its status looked at, it runs without set -e: each step says.
  mkdir -p "$testbeds" || return 1
  mkdir "$testbed_state" "$testbed_state/fs" || return 1
  # The root: LOWER read-only, every change in a tmpfs.
  mount -t tmpfs qalbot-testbed "$testbed_state/fs" || return 1
  mkdir "$testbed_state/fs/upper" "$testbed_state/fs/work" "$testbed_state/fs/root" || return 1
  mount -t overlay overlay -o "lowerdir=$lower,upperdir=$testbed_state/fs/upper,workdir=$testbed_state/fs/work" \
    "$testbed_state/fs/root" || return 1
  testbed_root=$testbed_state/fs/root
  echo "$name" >"$testbed_state/machine"
  echo "inode-$(stat -c %d "$testbed_root"):$(stat -c %i "$testbed_root")" >"$testbed_state/lock"
  # Container images forbid maintainer scripts to start services; a real host does not.
  rm -f "$testbed_root/usr/sbin/policy-rc.d"
  echo "$hostname" >"$testbed_root/etc/hostname"
  testbed_netns=$name
  echo "$testbed_netns" >>"$testbed_state/netns"
  ip netns add "$testbed_netns" && ip -n "$testbed_netns" link set lo up
}

# testbed_hold INIT: the namespaces of INIT (a PID), the container's PID 1, held in the record,
# and the enter script that enters by them. Held only where they are the container's: those of
# one process, still INIT's once all are bound (a PID that passed to another process meanwhile
# has other namespaces), not this side's PID namespace, and the network namespace made for it.
testbed_hold() {
  local init=$1 ns
  mkdir "$testbed_state/ns"
  # A namespace bound where another mount namespace sees it could hold that one in a loop.
  mount --bind "$testbed_state/ns" "$testbed_state/ns" && mount --make-private "$testbed_state/ns" || return 1
  for ns in $testbed_namespaces; do
    touch "$testbed_state/ns/$ns"
    mount --bind "/proc/$init/ns/$ns" "$testbed_state/ns/$ns" 2>/dev/null || return 1
  done
  for ns in $testbed_namespaces; do
    [ "$(readlink "/proc/$init/ns/$ns" 2>/dev/null)" = "$ns:[$(stat -L -c %i "$testbed_state/ns/$ns")]" ] || return 1
  done
  [ "$(stat -L -c %i "$testbed_state/ns/pid")" != "$(stat -L -c %i /proc/self/ns/pid)" ] || return 1
  [ "$(stat -L -c %i "$testbed_state/ns/net")" = "$(stat -L -c %i "/run/netns/$testbed_netns")" ] || return 1
  [ "$(stat -L -c %i "$testbed_state/ns/net")" != "$(stat -L -c %i /proc/self/ns/net)" ] || return 1
  cat >"$testbed_state/enter" <<ENTER
#!/bin/sh
# Runs its arguments in the testbed $(cat "$testbed_state/machine"), by the namespaces its record
# holds, in its group of entered processes; nothing, and says so, once its init has ended.
state=$testbed_state
init=$init
[ "\$(readlink "/proc/\$init/ns/pid" 2>/dev/null)" = "pid:[\$(stat -L -c %i "\$state/ns/pid")]" ] \\
  || { echo "testbed: the container's init has ended; nothing runs in it" >&2; exit 125; }
while read -r group; do echo \$\$ >"\$group/cgroup.procs" || exit 125; done <"\$state/entered"
exec ${testbed_personality:+setarch i686 }nsenter --mount="\$state/ns/mnt" --uts="\$state/ns/uts" --ipc="\$state/ns/ipc" \\
  --net="\$state/ns/net" --pid="\$state/ns/pid" --cgroup="\$state/ns/cgroup" -- "\$@"
ENTER
  chmod 700 "$testbed_state/enter"
  testbed_enter=$testbed_state/enter
}

testbed_boot() {
  local groups=() cgroup_root group nspawn booted personality=() machine
  machine=$(cat "$testbed_state/machine")
  # A 32-bit x86 system says so (uname: i686), as it does on its own machine; so does what
  # enters it from this side (inside, and autopkgtest's ssh), which has this side's otherwise.
  testbed_personality=
  if [ "$(chroot "$testbed_root" dpkg --print-architecture 2>/dev/null)" = i386 ]; then
    personality=(--personality=x86)
    testbed_personality=x86
  fi
  # Keeps apt's timers off the network and a database of this image from slowing the boot.
  local masked=(apt-daily.timer apt-daily-upgrade.timer postgresql.service)
  # A host that configures its own network at boot (testbed_network_admin=yes) has the power
  # to, over the namespace that the caller made for it alone: what it does with it reaches no
  # other network, though its requests may load a kernel module, as on any host.
  local capabilities=()
  [ "${testbed_network_admin:-}" != yes ] || capabilities=(--capability=CAP_NET_ADMIN)
  : >"$testbed_state/entered"
  for cgroup_root in $(cgroup_roots); do
    group=$cgroup_root$(own_group "$cgroup_root")
    # Recorded before they are made, so that no group made goes unrecorded.
    echo "${group%/}/$machine" >>"$testbed_state/cgroups"
    echo "${group%/}/$machine-entered" >>"$testbed_state/entered"
    mkdir "${group%/}/$machine" "${group%/}/$machine-entered" || return 1
    groups+=("${group%/}/$machine")
  done
  # A session of its own, with no stream of the caller's nor its locks, so that it outlives a
  # caller that only sets it up; on the unified control group hierarchy, which systemd 256
  # and later require, even where this machine mounts the legacy one. Its journal is not
  # linked to this machine's, whose machine ID may be empty (a CI container, a fresh root).
  unlocked setsid sh -c "$cgroup_enter" sh "${groups[@]}" -- \
    env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --quiet --boot --register=no --keep-unit \
    --console=read-only --link-journal=no "${personality[@]}" "${capabilities[@]}" \
    --directory="$testbed_root" --machine="$machine" \
    --hostname="$(cat "$testbed_root/etc/hostname")" --network-namespace-path="/run/netns/$testbed_netns" \
    "${masked[@]/#/systemd.mask=}" "$@" </dev/null >"$testbed_state/console" 2>&1 &
  nspawn=$!

  # Its init's PID, a hint that testbed_hold takes only with the namespaces it binds.
  testbed_init=
  init_started() {
    testbed_init=$(cat "/proc/$nspawn/task/$nspawn/children" 2>/dev/null | awk '{ print $1 }')
    [ -n "$testbed_init" ] && [ "$(cat "/proc/$testbed_init/comm" 2>/dev/null)" = systemd ]
  }
  within 30 init_started || { cat "$testbed_state/console" >&2; echo "the container's systemd did not start" >&2; return 1; }
  # Before anything runs in it: the container has the namespace made for it, not this machine's;
  # from here on it is entered by what is held, whatever becomes of its init's PID.
  testbed_hold "$testbed_init" \
    || { echo "the container's PID 1 is not in the network namespace made for it, or has ended" >&2; return 1; }
  bus_ready() { inside test -S /run/systemd/private 2>/dev/null; }
  within 30 bus_ready || { cat "$testbed_state/console" >&2; echo "the container's systemd opened no bus" >&2; return 1; }
  capture booted inside timeout 60 systemctl is-system-running --wait || true
  case $booted in
  running | degraded) ;;
  *) cat "$testbed_state/console" >&2; echo "the container did not boot: '$booted'" >&2; return 1 ;;
  esac
}

# fail, after what the booted container's journal says of the unit: a check of a booted host
# sets fail() { testbed_fail "$@"; } once it has sourced this.
testbed_fail() {
  echo "FAIL: $*" >&2
  [ -n "${testbed_state:-}" ] && [ -d "$testbed_state/ns" ] \
    && inside journalctl --no-pager --lines=30 --unit=qalbot >&2 2>&1 || true
  exit 1
}

inside() {
  [ -n "$testbed_enter" ] || { echo "testbed: no container is booted" >&2; return 125; }
  owned "$testbed_enter" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive SYSTEMD_PAGER= "$@"
}

testbed_listen() {
  local listener=$1 link=${2:-host0} listening=${testbed_netns}-l
  echo "$listening" >>"$testbed_state/netns"
  ip netns add "$listening"
  # The listener's side is another host of the network, with its eth0.
  ip -n "$testbed_netns" link add "$link" type veth peer name eth0 netns "$listening"
  ip -n "$testbed_netns" addr add 192.0.2.1/24 dev "$link"
  ip -n "$listening" addr add 192.0.2.2/24 dev eth0
  ip -n "$testbed_netns" link set "$link" up
  ip -n "$listening" link set eth0 up
  ip -n "$testbed_netns" route add default dev "$link"
  testbed_port=$(getent services who/udp | awk '{ split($2, p, "/"); print p[1] }')
  [ -n "$testbed_port" ] || { echo "this machine's services database has no who/udp entry" >&2; return 1; }
  # Ended with the script's namespaces, however it ends.
  owned_start unlocked setpriv --pdeathsig KILL -- ip netns exec "$listening" "$listener" "$testbed_port" \
    >"$testbed_state/heard" 2>&1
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

# systemd reports what it could not take of a unit file as FILE:LINE: WHY. A journal that
# cannot be read says nothing either way, and fails.
testbed_unit_complaints() {
  local journal
  capture journal inside journalctl --boot --quiet --output=cat \
    || { echo "testbed: the container's journal cannot be read" >&2; return 1; }
  grep 'qalbot\.service:[0-9][0-9]*:' <<<"$journal" || true
}
