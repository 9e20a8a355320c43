# Sourced, not run: what holds what a script starts.
#
#   isolate "$@"   as root, runs the script again, with its arguments, as PID 1 of PID, mount
#                  and network namespaces of its own, in a control group of its own below the
#                  caller's, and waits for it; the caller exits with its status. Not root, it
#                  returns at once.
#
# What must run once, in the caller's own namespaces, goes in isolate_before, which isolate runs
# there first, root or not: the machine's installs, which a stop must let finish, and which
# namespaces that a Ctrl-C ends must never hold. The lines before isolate run again in the
# namespaces, so they only define and check; the namespaces are set up by this file's own code,
# and the script runs in them once, from its top, to go on past isolate.
#   isolate_tmp PATH...
#                  then, inside: a /tmp of the script's own, which ends with its namespaces
#                  however it ends, where each PATH that lies in the caller's /tmp is still seen
#
# Whatever the namespaces' PID 1 started ends with it, however it ends: the kernel ends every
# process of a PID namespace when its first one ends, containers and nested runs included. The
# mounts it makes are never the machine's, and its network namespaces end with their last
# holder. So nothing of it needs a record, a claim or a sweep; what outlives it is the cache
# (tests/debian/roots.sh) and what it writes into the folders it is given.
#
# Inside, /run is a tmpfs of its own (ip netns, nspawn and the testbeds keep their state there)
# and so are TMPDIR, below it, and /dev/shm, where names made of a PID (faketime's) would meet
# those of other PID namespaces; /tmp stays the caller's, so that a tree or a folder given there
# is still seen. The network namespace holds only lo. apt reaches the Debian mirror there
# through 127.0.0.1: a relay passes the bytes over a Unix socket to a proxy in the network
# namespace of the outermost run, which connects to the mirror's hosts alone (or to apt's own
# proxy, where apt here has one). For an https host that proxy (connect_relay) answers apt's
# CONNECT for the host alone and passes the TLS stream through unread, so that apt checks the
# mirror's own certificate, against a copy of the machine's CA bundle that is read-only in the
# run and handed to the roots (tests/debian/roots.sh). APT_CONFIG names those settings, and
# waits for apt's lock rather than failing beside another apt; a script that reaches no mirror
# sets isolate_offline and gets no relay. A qalbot started by mistake there has no route:
# sendto fails with "Network is unreachable". A TMPDIR of the caller's that the new /run would
# hide stays seen.
#
# Stopped (INT, TERM, HUP), the caller ends the namespaces at once and exits 130, 143 or 129;
# killed outright, its death ends them (a parent-death signal). Then isolate_ended, if the
# script set it, runs in the caller: a word or a removal that must come once nothing runs.
#
# The control group is qalbot-run-... below the caller's own, in each hierarchy, so that the
# caller's limits (a CI job's, a user's session's) hold all that the run starts; the caller
# removes it once it is empty. One that a killed run left, the next run beside it removes, under
# a lock, and only once nothing runs in it (the kernel refuses to remove a group that holds a
# process). Where systemd is PID 1 it owns the caller's group, and groups below it are the
# caller's only where its unit delegates them (Delegate=yes); where it does not, the run says so
# in a line and makes its group there all the same: a scope of its own would put it in another
# slice, beyond the caller's limits, and the testbeds need a group of their own below it.

[ -z "${isolate_loaded:-}" ] || return 0
isolate_loaded=yes
. "$(dirname "${BASH_SOURCE[0]}")/processes.sh"
# The script that runs again: sourced before the script changes its directory, or named.
isolate_script=${isolate_script:-$(realpath -- "$0")}
# This file, whose code sets the namespaces up before the script runs in them.
isolate_source=$(realpath -- "${BASH_SOURCE[0]}")

# Ports of the relays on each run's own loopback; a port for each mirror host, from this one.
isolate_relay_port=3142
# What answers CONNECT for an https mirror host.
isolate_connect_relay=$(realpath -- "$(dirname "${BASH_SOURCE[0]}")/connect_relay")

# The hierarchies that control groups are made in: the unified one, and systemd's own on a
# hybrid layout.
cgroup_roots() {
  if [ "$(stat -fc %T /sys/fs/cgroup 2>/dev/null)" = cgroup2fs ]; then
    echo /sys/fs/cgroup
  else
    for root in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified; do [ -d "$root" ] && echo "$root"; done
  fi
  return 0
}

# The group of this process in the hierarchy ROOT, as a path below ROOT.
own_group() {
  local hierarchy=
  [ "$1" != /sys/fs/cgroup/systemd ] || hierarchy=name=systemd
  awk -F: -v h="$hierarchy" '$2 == h { print $3 }' /proc/self/cgroup
}

# Whether a group GROUP and all below it hold no process.
isolate_group_idle() {
  [ -z "$(find "$1" -name cgroup.procs -exec cat {} + 2>/dev/null)" ]
}

# Removes GROUP and the groups below it, deepest first, once nothing runs in them.
isolate_group_remove() {
  [ -d "$1" ] && isolate_group_idle "$1" || return 0
  find "$1" -depth -type d -exec rmdir {} + 2>/dev/null || true
}

# SCHEME HOST PORT of an http:// or https:// URL, PORT 80 or 443 where it names none.
isolate_host_port() {
  sed -n 's|^\(https\{0,1\}\)://\([^/@]*@\)\{0,1\}\([^/:]*\)\(:\([0-9]*\)\)\{0,1\}.*|\1 \3 \5|p' \
    | awk '{ print $1, $2, ($3 != "" ? $3 : $1 == "https" ? 443 : 80) }'
}

# The hosts of the Debian mirror that apt here reads (the sources labelled Debian or
# Debian-Security, which debian_sources takes), each as SCHEME HOST PORT, then the HOST PORT of
# apt's own http proxy for that scheme where it has one, a line each; https takes http's proxy
# where it names none of its own, as apt does. (A relay stands in for a host by apt's setting
# for that host, which wins over a proxy for all that the machine's own settings may name.)
isolate_mirror_hosts() {
  local http= https= scheme proxy via_http= via_https=
  eval "$(apt-config shell http Acquire::http::Proxy https Acquire::https::Proxy 2>/dev/null)" || http= https=
  for scheme in http https; do
    proxy=${!scheme:-$http}
    case $proxy in http://*) printf -v "via_$scheme" %s "$(isolate_host_port <<<"$proxy" | cut -d' ' -f2-)" ;; esac
  done
  apt-get indextargets --format '$(LABEL) $(REPO_URI)' 2>/dev/null \
    | awk '$1 == "Debian" || $1 == "Debian-Security" { print $2 }' | isolate_host_port \
    | awk -v http="$via_http" -v https="$via_https" '!seen[$1 " " $2]++ {
      via = $1 == "https" ? https : http; print $0 (via == "" ? "" : " " via) }'
}

# Where systemd is PID 1: whether the unit that holds this process's group delegates it (its
# groups below the unit's are then the unit's to make); else says so, and what the run does.
isolate_delegated() {
  local group unit
  [ "$(cat /proc/1/comm 2>/dev/null)" = systemd ] && [ -d /run/systemd/system ] || return 0
  group=$(own_group "$(cgroup_roots | head -n 1)")
  # Below a run of ours, whose group is its own: that run said so.
  case /$group/ in */qalbot-run-*/*) return 0 ;; esac
  unit=$(tr / '\n' <<<"$group" | grep -E '\.(service|scope|slice)$' | tail -n 1) || unit=
  [ -z "$unit" ] || [ "$(systemctl show --property=Delegate --value -- "$unit" 2>/dev/null)" != yes ] || return 0
  echo "${0##*/}: the control group ${group:-/} is systemd's ${unit:--.slice}, which does not delegate it; this run makes its own below it all the same, so that its limits hold all that the run starts" >&2
}

isolate() {
  # In the namespaces, past the code of this file that set them up: the script goes on. Only
  # their first process is: a variable that a caller's environment passes on is no namespace.
  if [ "$$" = 1 ] && [ "${QALBOT_ISOLATE:-}" = run ]; then
    unset QALBOT_ISOLATE
    return 0
  fi
  unset QALBOT_ISOLATE
  eval "${isolate_before:-}"
  [ "$(id -u)" -eq 0 ] || return 0
  local groups=() root parent name status=0 held wait_for tool group
  for tool in unshare setpriv flock; do
    command -v "$tool" >/dev/null || { echo "${0##*/}: needs $tool to run in namespaces of its own" >&2; exit 1; }
  done
  # A script that reaches no mirror (isolate_offline set) needs no relay.
  if [ -z "${isolate_offline:-}" ] && ! command -v socat >/dev/null; then
    echo "${0##*/}: needs socat, so that apt reaches the mirror from namespaces of its own" >&2
    exit 1
  fi
  # A TMPDIR in this side's /run, which the new /run would hide: a folder there for the run's
  # own, which stays seen by the run, and goes once the run has ended.
  isolate_tmp=
  case ${TMPDIR:-} in /run/?*) [ ! -d "$TMPDIR" ] || isolate_tmp=$(mktemp -d "$TMPDIR/XXXXXX") ;; esac
  # The namespaces' end: every process in them holds this lock's file open, so it can be
  # taken only once the last has ended. (Not in TMPDIR, which a caller's namespaces may hide.)
  mkdir -p /run/lock
  held=$(mktemp -p /run/lock qalbot-run.XXXXXXXXXX)
  exec {isolate_holds}>"$held" {wait_for}<"$held"
  rm -f "$held"
  flock -x "$isolate_holds"
  exec {isolate_lock}>/run/lock/qalbot-cgroups.lock
  isolate_delegated
  # Made, entered and left under the lock, so that no sweep beside it finds it empty: the
  # child is born in it, from this shell while it is there.
  flock "$isolate_lock"
  name=$(mktemp -u qalbot-run-XXXXXXXXXX)
  for root in $(cgroup_roots); do
    parent=$root$(own_group "$root")
    parent=${parent%/}
    # What a run that was killed left beside this one: only its empty groups.
    for group in "$parent"/qalbot-run-*; do isolate_group_remove "$group"; done
    mkdir "$parent/$name" || { echo "${0##*/}: cannot make the control group $parent/$name" >&2; exit 1; }
    groups+=("$parent/$name")
  done
  for group in "${groups[@]}"; do echo $$ >"$group/cgroup.procs"; done
  isolate_spawn "$@"
  for group in "${groups[@]}"; do echo $$ >"${group%/*}/cgroup.procs"; done
  exec {isolate_holds}>&- {isolate_lock}>&-
  trap 'isolate_stop 130' INT
  trap 'isolate_stop 143' TERM
  trap 'isolate_stop 129' HUP
  wait "$isolate_pid" || status=$?
  isolate_finish "$status" "$wait_for" "${groups[@]}"
}

# This file's code, then the script with its arguments, PID 1 of its namespaces, whose parent
# dies with this shell. A background job of a shell without job control ignores SIGINT and
# SIGQUIT, and so would all it starts, which no trap of theirs could undo: a demo or a check run
# there must still hear a Ctrl-C.
isolate_spawn() {
  # The signal is set once the child runs; a shell that died before that is no longer its
  # parent, and the child goes no further.
  local parent=$BASHPID
  # shellcheck disable=SC2016
  setpriv --pdeathsig KILL -- sh -c '[ "$PPID" = "$1" ] || exit 125; shift; exec "$@"' sh "$parent" \
    unshare --pid --mount --fork --kill-child=SIGKILL --mount-proc --propagation private \
    env --default-signal=INT,QUIT QALBOT_MIRROR="${QALBOT_MIRROR:-}" \
    QALBOT_OFFLINE="${isolate_offline:-}" QALBOT_TMP="$isolate_tmp" \
    bash -c 'set -euo pipefail; . "$1"; shift; isolate_mount "$@"' "$isolate_script" "$isolate_source" "$@" \
    {wait_for}<&- {isolate_lock}>&- &
  isolate_pid=$!
}

isolate_stop() {
  trap '' INT TERM HUP
  # The child is the namespaces' parent: its end is theirs. It is this shell's last job, which
  # bash signals only while it has not reaped it: never a process that took its PID since.
  kill -KILL %% 2>/dev/null || true
  wait "$isolate_pid" 2>/dev/null || true
  isolate_stopped=$1
}

isolate_finish() {
  local status=$1 wait_for=$2 group
  shift 2
  trap '' INT TERM HUP
  [ -z "${isolate_stopped:-}" ] || status=$isolate_stopped
  # A process that is ending in uninterruptible I/O may hold it a while longer.
  flock -w 60 -x "$wait_for" || echo "${0##*/}: a process of its namespaces still ends after 60 s" >&2
  for group in "$@"; do
    # A group empties a moment after its last process has ended.
    for _ in $(seq 50); do isolate_group_idle "$group" && break; sleep 0.1; done
    isolate_group_remove "$group"
  done
  [ -z "$isolate_tmp" ] || rmdir "$isolate_tmp" 2>/dev/null || true
  eval "${isolate_ended:-}" || true
  exit "$status"
}

# PID 1 in the caller's network namespace, before the script: /run and TMPDIR of its own, the
# proxy to the mirror where no outer run has one, then the network namespace.
isolate_mount() {
  local mirror=${QALBOT_MIRROR:-} held host port index=0 hosts=() ca ca_held=
  if [ -n "${QALBOT_OFFLINE:-}" ]; then
    mirror=
  elif [ -z "$mirror" ] || [ ! -d "$mirror" ]; then
    # Looked up now, while /run (where resolv.conf may lead) is still the caller's.
    mapfile -t hosts < <(isolate_mirror_hosts)
    mirror=
    # The CA bundle that apt here checks an https mirror's certificate with, which the roots
    # lack: apt's own setting, else GnuTLS's default on Debian.
    if printf '%s\n' "${hosts[@]}" | grep -q '^https '; then
      eval "$(apt-config shell ca Acquire::https::CaInfo 2>/dev/null)" || ca=
      ca=${ca:-/etc/ssl/certs/ca-certificates.crt}
      [ -r "$ca" ] && exec {ca_held}<"$ca" \
        || echo "${0##*/}: cannot read $ca, the CA bundle that apt here checks its https mirror with" >&2
    fi
  fi
  [ -z "$mirror" ] || exec {held}<"$mirror"
  # The caller's TMPDIR, where it is in the caller's /run, stays seen at its path, so that what
  # the caller made there and passes on is found; this run's own is a tmpfs on the folder that
  # the caller made for it there (QALBOT_TMP), or the new /run's.
  local tmp=/run/qalbot/tmp caller_tmp=
  if [ -n "${QALBOT_TMP:-}" ]; then
    caller_tmp=${QALBOT_TMP%/*}
    exec {caller_tmp_held}<"$caller_tmp"
    tmp=$QALBOT_TMP
  fi
  mount -t tmpfs -o mode=755,nosuid,nodev run /run
  mount -t tmpfs -o mode=1777,nosuid,nodev shm /dev/shm
  mkdir -p /run/lock /run/qalbot/mirror
  if [ -n "$caller_tmp" ]; then
    mkdir -p "$caller_tmp"
    mount --no-canonicalize --bind "/proc/self/fd/$caller_tmp_held" "$caller_tmp"
    exec {caller_tmp_held}<&-
    mount -t tmpfs -o mode=1777,nosuid,nodev tmp "$tmp"
  else
    mkdir -p "$tmp"
    chmod 1777 "$tmp"
  fi
  if [ -n "$mirror" ]; then
    # By the descriptor: its path now leads into the new /run.
    mount --no-canonicalize --bind "/proc/self/fd/$held" /run/qalbot/mirror
    exec {held}<&-
  else
    if [ -n "$ca_held" ]; then
      mkdir /run/qalbot/mirror/ca
      cat <&"$ca_held" >/run/qalbot/mirror/ca/certificates.crt
      exec {ca_held}<&-
    fi
    for line in "${hosts[@]}"; do
      local scheme target target_port proxy address
      read -r scheme host port target target_port <<<"$line"
      proxy=${target:+proxy}
      [ -n "$target" ] || target=$host target_port=$port
      address=$(getent ahostsv4 "$target" | awk 'NR == 1 { print $1 }') || address=
      [ -n "$address" ] || { echo "${0##*/}: cannot find the address of $target, which apt reads $host through" >&2; continue; }
      if [ "$scheme" = http ]; then
        socat "UNIX-LISTEN:/run/qalbot/mirror/$index.socket,fork,mode=600" "TCP4:$address:$target_port" \
          </dev/null >/dev/null 2>&1 &
      elif command -v python3 >/dev/null; then
        python3 "$isolate_connect_relay" "/run/qalbot/mirror/$index.socket" "$host" "$port" "$address" "$target_port" \
          $proxy </dev/null >/dev/null 2>&1 &
      else
        echo "${0##*/}: needs python3, so that apt reaches $host, an https mirror, from namespaces of its own" >&2
        continue
      fi
      echo "$scheme $host $((isolate_relay_port + index))" >>/run/qalbot/mirror/hosts
      index=$((index + 1))
    done
    # Listening before anything asks.
    for ((index--; index >= 0; index--)); do
      for _ in $(seq 50); do [ ! -S "/run/qalbot/mirror/$index.socket" ] || break; sleep 0.1; done
    done
  fi
  # Read-only in the run, and in the roots that it is handed to.
  [ ! -d /run/qalbot/mirror/ca ] || mount --bind -o ro /run/qalbot/mirror/ca /run/qalbot/mirror/ca
  unset QALBOT_OFFLINE QALBOT_TMP
  export QALBOT_MIRROR=/run/qalbot/mirror TMPDIR=$tmp
  # shellcheck disable=SC2016
  exec unshare --net -- bash -c 'set -euo pipefail; . "$1"; shift; isolate_net; export QALBOT_ISOLATE=run; exec "$0" "$@"' \
    "$isolate_script" "$isolate_source" "$@"
}

# PID 1 in its own network namespace, before the script: lo, and a relay to the mirror for each
# of its hosts.
isolate_net() {
  local scheme host port index=0
  ip link set lo up
  # Beside another run's apt, or an administrator's, wait for the lock, as scripts/apt.sh
  # does: ten minutes at most, which the checks' timeouts hold.
  echo 'DPkg::Lock::Timeout "600";' >/run/qalbot/apt.conf
  if [ -f "$QALBOT_MIRROR/hosts" ]; then
    while read -r scheme host port; do
      # No job of the script's, which a bare wait of it would wait for: its parent is PID 1.
      (socat "TCP4-LISTEN:$port,bind=127.0.0.1,fork,reuseaddr" "UNIX-CONNECT:$QALBOT_MIRROR/$index.socket" \
        </dev/null >/dev/null 2>&1 &)
      echo "Acquire::$scheme::Proxy::$host \"http://127.0.0.1:$port\";" >>/run/qalbot/apt.conf
      index=$((index + 1))
      for _ in $(seq 50); do
        awk -v port="$(printf ':%04X' "$port")" '$4 == "0A" && index($2, port) { found = 1 } END { exit !found }' /proc/net/tcp && break
        sleep 0.1
      done
    done <"$QALBOT_MIRROR/hosts"
  fi
  # An https mirror's certificate is checked against the machine's bundle, which roots.sh hands
  # to the roots at this path.
  [ ! -f "$QALBOT_MIRROR/ca/certificates.crt" ] \
    || echo "Acquire::https::CaInfo \"$QALBOT_MIRROR/ca/certificates.crt\";" >>/run/qalbot/apt.conf
  export APT_CONFIG=/run/qalbot/apt.conf
}

isolate_tmp() {
  local path held=() fd index
  for path in "$@"; do
    path=$(realpath -- "$path")
    case $path/ in /tmp/?*) exec {fd}<"$path"; held+=("$fd" "$path") ;; esac
  done
  mount -t tmpfs -o mode=1777,nosuid,nodev tmp /tmp
  for ((index = 0; index < ${#held[@]}; index += 2)); do
    mkdir -p "${held[index + 1]}"
    mount --no-canonicalize --bind "/proc/self/fd/${held[index]}" "${held[index + 1]}"
    eval "exec ${held[index]}<&-"
  done
}
