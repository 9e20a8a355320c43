# Sourced, not run: root file systems of Debian releases, for the clean builds, lintian,
# piuparts, the upgrade and the testbeds, and the chroots that work in them.
#
# Each root is made by mmdebstrap from the Debian mirror that this machine's apt uses, kept
# under /var/cache/qalbot-tests between runs, and brought up to date with apt once it is a day
# old. A chroot is an overlay of a root, so that the root itself stays as made; it runs in
# mount and PID namespaces of its own, which end with it, mounts and processes alike; it
# forbids every service start with a policy-rc.d, and runs no init.
#
#   debian_root RELEASE KIND [ARCH]
#                                 sets debian_root_dir to the root of KIND for RELEASE, of
#                                 architecture ARCH (this machine's by default), made or
#                                 refreshed first; the calling shell holds it until it ends
#   watched COMMAND...            runs COMMAND on this side, watched as a chroot is (below)
#   in_chroot [OPTION...] LOWER UPPER COMMAND...
#                                 runs COMMAND in a chroot of the overlay of LOWER (a root, or
#                                 layers joined by ':') whose changes go to the folder UPPER
#                                 (- for none: it works on LOWER itself); offline, as root,
#                                 unless an option says otherwise:
#       --online                  with this machine's network, for apt and the mirror alone
#       --user                    as the user builder (uid 2000), as Debian's build machines build
#       --bind FOLDER:PATH        FOLDER of this machine at PATH
#       --pooled                  COMMAND is apt's: its packages are fetched into a pool that
#                                 every chroot shares, so that a package is downloaded once
# KIND is buildd (build-essential, where Debian's build machines start), minbase (what
# piuparts starts from), testbed (a system that boots: systemd, dbus, the ssh server and
# what autopkgtest and the package's tests need, installed ahead, since a testbed is offline)
# or host (a fresh standard install, with Recommends, git, ca-certificates and a machine ID,
# as an installer leaves it).

. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/processes.sh"
[ -z "${roots_loaded:-}" ] || return 0
roots_loaded=yes

debian_cache=/var/cache/qalbot-tests

# What the watch finds (watched, below), in a file held open and already removed: a finding of
# a step run in a subshell (a command substitution, a pipeline, a call whose status is not
# looked at) still reaches the script's end, which fails on it, and no kill leaves the file.
watch_findings_file=$(mktemp)
exec {watch_findings}>>"$watch_findings_file"
rm -f "$watch_findings_file"
watch_verdict() {
  [ -s "/proc/self/fd/$watch_findings" ] || return 0
  echo "FAIL: watched: a qalbot process ran in this machine's own network namespace, or the watch failed:" >&2
  cat "/proc/self/fd/$watch_findings" >&2
  return 1
}
exit_checks+=(watch_verdict)
# What the watch says goes to the script's own standard error, not to that of the step, which a
# caller may read as the step's output.
exec {watch_says}>&2
# The script's end runs the check even where no stop of its own was set up.
[ "${stop_shell:-}" = "$BASHPID" ] || stop_cleanly :

# The suites of RELEASE that a user of it has, as apt source lines on the Debian mirror and its
# security mirror that this machine's apt is set up with. A suite whose Release file has
# expired on the mirror (a mirror frozen at a date) is read without apt's validity check, for
# that suite alone.
debian_sources() {
  local release=$1 archive security suite uri line until fetched
  archive=$(apt-get indextargets --format '$(LABEL) $(REPO_URI)' | awk '$1 == "Debian" { print $2; exit }')
  security=$(apt-get indextargets --format '$(LABEL) $(REPO_URI)' | awk '$1 == "Debian-Security" { print $2; exit }')
  [ -n "$archive" ] || { echo "debian_sources: apt here reads from no Debian mirror" >&2; return 1; }
  fetched=$(mktemp -d)
  chmod 755 "$fetched"
  for line in "$archive $release" "$archive $release-updates" "$security $release-security"; do
    read -r uri suite <<<"$line"
    # unstable has no updates or security suites.
    case $release:$suite in sid:sid-* | unstable:unstable-*) continue ;; esac
    [ -n "$uri" ] || continue
    if ! /usr/lib/apt/apt-helper download-file "${uri}dists/$suite/InRelease" "$fetched/$suite" >/dev/null 2>&1; then
      # Without the release itself there is nothing to make a root of.
      [ "$suite" != "$release" ] \
        || { echo "debian_sources: the Debian mirror that apt here reads has no $release" >&2; rm -rf "$fetched"; return 1; }
      echo "debian_sources: the mirror has no $suite; left out" >&2
      continue
    fi
    until=$(sed -n 's/^Valid-Until: //p' "$fetched/$suite")
    if [ -n "$until" ] && [ "$(date -d "$until" +%s)" -lt "$(date +%s)" ]; then
      echo "debian_sources: $suite's Release file expired on $until; apt reads $suite without its validity check" >&2
      echo "deb [check-valid-until=no] $uri $suite main"
    else
      echo "deb $uri $suite main"
    fi
  done
  rm -rf "$fetched"
}

# What a root of KIND holds beyond its variant. A testbed is offline, so what autopkgtest
# installs there, what the package depends on by name (debian/control) and what its tests
# depend on (debian/tests/control) are installed ahead.
debian_root_packages() {
  local debian
  debian=$(dirname "${BASH_SOURCE[0]}")/../../debian
  case $1 in
  host) echo git ca-certificates ;;
  testbed)
    echo systemd-sysv dbus openssh-server apt-utils dpkg-dev
    # Each Depends field, continuation lines and all.
    awk '/^Depends:/ { on = 1; sub(/^Depends:/, ""); print; next } on && /^[ \t]/ { print; next } { on = 0 }' \
      "$debian/control" "$debian/tests/control" \
      | tr ',' '\n' | awk 'NF { print $1 }' | grep -v -e '^@' -e '^\${' | sort -u
    ;;
  esac
}

# What ROOT of KIND lacks: - when there is none, stale when it is a day old, else the names of
# the packages it should have and has not; nothing when it is ready.
debian_root_lacks() {
  local root=$1 kind=$2 package
  [ -d "$root" ] || { echo -; return; }
  [ "$(($(date +%s) - $(stat -c %Y "$root.sources")))" -le 86400 ] || { echo stale; return; }
  for package in $(debian_root_packages "$kind"); do
    compgen -G "$root/var/lib/dpkg/info/$package.list" >/dev/null \
      || compgen -G "$root/var/lib/dpkg/info/$package:*.list" >/dev/null || echo "$package"
  done | tr '\n' ' '
}

debian_root() {
  local release=$1 kind=$2 arch=${3:-$(dpkg --print-architecture)} name root lock variant packages lacks sources
  name=$release-$kind
  local options=()
  if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    # mmdebstrap runs a foreign root's programs only where arch-test finds that they run.
    command -v arch-test >/dev/null \
      || { echo "debian_root: a root of $arch needs arch-test on this machine" >&2; return 1; }
    arch-test "$arch" >/dev/null \
      || { echo "debian_root: this machine cannot run programs of $arch (arch-test)" >&2; return 1; }
    name+=-$arch
    options+=(--architectures="$arch")
  fi
  root=$debian_cache/roots/$name
  case $kind in buildd) variant=buildd ;; minbase | testbed) variant=minbase ;;
  host) variant=standard
    options+=(--aptopt='Apt::Install-Recommends "true"'
      --customize-hook='tr -d - </proc/sys/kernel/random/uuid >"$1/etc/machine-id"') ;;
  *) echo "debian_root: no kind '$kind'" >&2; return 1 ;; esac
  mkdir -p "$debian_cache/roots" "$debian_cache/pool"
  # Held shared while the root is in use, and exclusive while it is made or refreshed: a root
  # must not change under an overlay. The descriptor stays open in the caller's shell, and
  # only there (held_locks). The waits for it, and the copies and removals of a root, run as
  # owned jobs, so that a stop reaches them at once.
  exec {lock}>"$root.lock"
  held_locks+=("$lock")
  owned flock -s "$lock" || return 1
  lacks=$(debian_root_lacks "$root" "$kind")
  if [ -n "${lacks// /}" ]; then
    flock -u "$lock"
    owned flock -x "$lock" || return 1
    lacks=$(debian_root_lacks "$root" "$kind")
  fi
  if [ "$lacks" = - ]; then
    echo "debian_root: making $name with mmdebstrap" >&2
    packages=$(debian_root_packages "$kind" | tr '\n' ,)
    owned rm -rf "$root.new" || return 1
    debian_sources "$release" >"$root.sources" || return 1
    mapfile -t sources <"$root.sources"
    # The package lists stay, so that a chroot installs without reading them again.
    owned unshare --mount --pid --fork --kill-child --mount-proc \
      mmdebstrap --mode=root --variant="$variant" --skip=cleanup/apt/lists "${options[@]}" \
      ${packages:+--include="${packages%,}"} "$release" "$root.new" "${sources[@]}" >"$root.log" 2>&1 \
      || { tail -20 "$root.log" >&2; echo "debian_root: mmdebstrap could not make $name" >&2; return 1; }
    mv "$root.new" "$root" || return 1
  elif [ -n "${lacks// /}" ]; then
    # Refreshed in a copy, which takes the root's place only once apt has succeeded.
    [ "$lacks" = stale ] && lacks=$(debian_root_packages "$kind" | tr '\n' ' ')
    echo "debian_root: refreshing $name with apt" >&2
    owned rm -rf "$root.new" "$root.old" || return 1
    owned cp -a "$root" "$root.new" || { echo "debian_root: could not copy $name to refresh it" >&2; return 1; }
    debian_sources "$release" >"$root.new/etc/apt/sources.list" || return 1
    in_chroot --online "$root.new" - sh -ec "apt-get update -q
      apt-get upgrade --yes -q
      ${lacks:+apt-get install --yes -q --no-install-recommends $lacks}
      apt-get clean" >"$root.log" 2>&1 \
      || { tail -20 "$root.log" >&2; echo "debian_root: apt could not refresh $name" >&2; return 1; }
    cp "$root.new/etc/apt/sources.list" "$root.sources" || return 1
    mv "$root" "$root.old" && mv "$root.new" "$root" && owned rm -rf "$root.old" || return 1
    # What no chroot has fetched in a fortnight leaves the pool.
    find "$debian_cache/pool" -maxdepth 1 -name '*.deb' -mtime +14 -delete
  fi
  owned flock -s "$lock" || return 1
  debian_root_dir=$root
}

# watched COMMAND...: runs COMMAND while watching for a qalbot process in this machine's own
# network namespace, where none may run: each is reported, and the watch fails, both the step
# (its status) and the script (watch_verdict, at its end). One that ran there before COMMAND
# began is not the suite's but the machine's own (an installed package): it is named once, and
# does not fail the watch. Nothing is signalled but the watch itself: COMMAND runs as an owned
# job (processes.sh), in a PID namespace of its own with --kill-child, which ends whatever it
# started. A watch that cannot look fails too, and one whose script has ended ends.
watched() {
  local file held report watcher waited status=0 step=$BASHPID owner
  # The watch's report, held open and already removed, so that no kill leaves it: lines
  # "looked" (its first look is done), "seen IDENTITY", "own PID COMMAND" (there before the
  # step), "stray PID COMMAND" and "failed WHY".
  file=$(mktemp)
  exec {held}>>"$file"
  rm -f "$file"
  report=/proc/self/fd/$held
  owner=$(process_identity "$step")
  owned_start watch_own_namespace "$report" "$owner"
  watcher=$(process_identity "$owned_pid") || watcher=
  # Its first look, at what ran before the step, comes before the step.
  for ((waited = 0; waited < 100; waited++)); do
    grep -qx looked "$report" || { [ -n "$watcher" ] && ! same_process "$watcher"; } && break
    sleep 0.1
  done
  owned "$@" || status=$?
  # A watch that gave up has ended, and its PID may be another process's by now.
  if [ -n "$watcher" ] && signal_process TERM "$watcher"; then
    wait "${watcher%%:*}" 2>/dev/null || true
    # What the step leaves running, started since the watch last looked.
    (set +e; look_own_namespace "$report" "$(machine_namespace)" "") || true
  fi
  if grep -q '^own ' "$report"; then
    sed -n 's/^own /watched: not the suite'"'"'s, already running in this machine'"'"'s own network namespace before the step: /p' "$report" >&"$watch_says"
  fi
  if grep -qE '^(stray|failed) ' "$report"; then
    echo "watched: a qalbot process ran in this machine's own network namespace, or the watch failed:" >&"$watch_says"
    sed -nE 's/^(stray|failed) //p' "$report" | tee -a "/proc/self/fd/$watch_findings" >&"$watch_says"
    status=1
  fi
  exec {held}>&-
  return "$status"
}

# One look of the watch that writes REPORT, at the qalbot processes in the network namespace
# OWN: each not named yet, a line PID COMMAND, "own" at the FIRST look, the one before the
# step, and "stray" after it. A listed PID counts only if it is still the same process once it
# has been looked at (its start time is unchanged) and that process is a qalbot: between the
# listing and the look, the PID may have passed to another process, a kernel thread of this
# namespace among them.
look_own_namespace() {
  local report=$1 own=$2 first=$3 pids pid identity namespace program command listed kind=stray
  [ -z "$first" ] || kind=own
  pids=$(pgrep -x qalbot)
  listed=$?
  [ "$listed" -le 1 ] || { echo "failed watch: pgrep could not list the processes (status $listed)" >>"$report"; return 1; }
  for pid in $pids; do
    identity=$(process_identity "$pid") || continue
    namespace=$(readlink "/proc/$pid/ns/net" 2>/dev/null)
    program=$(cat "/proc/$pid/comm" 2>/dev/null)
    command=$({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)
    same_process "$identity" && [ "$program" = qalbot ] && [ "$namespace" = "$own" ] || continue
    grep -qx "seen $identity" "$report" && continue
    echo "seen $identity" >>"$report"
    echo "$kind $pid $command" >>"$report"
  done
}

# This machine's own network namespace: PID 1's, where that can be read (a sandbox may hide it);
# else the one the watch runs in.
machine_namespace() { readlink /proc/1/ns/net 2>/dev/null || readlink /proc/self/ns/net; }

watch_own_namespace() {
  local report=$1 owner=$2 own first=yes
  set +e
  own=$(machine_namespace) || { echo "failed watch: cannot read this machine's network namespace" >>"$report"; return; }
  while same_process "$owner" && look_own_namespace "$report" "$own" "$first"; do
    [ -z "$first" ] || { first=; echo looked >>"$report"; }
    # Each look reads every process on the machine, at a cost that grows with them and with
    # the watches side by side; the step's end takes one more.
    sleep 1
  done
}

in_chroot() {
  local online= user= pooled= binds=() network=(--net)
  while :; do
    case $1 in
    --online) online=yes network=(); shift ;;
    --user) user=yes; shift ;;
    --pooled) pooled=yes; shift ;;
    --bind) binds+=("$2"); shift 2 ;;
    *) break ;;
    esac
  done
  watched unshare --mount --pid --fork --kill-child --mount-proc "${network[@]}" \
    bash -c "$(declare -f chroot_session); chroot_session \"\$@\"" chroot_session \
    "$debian_cache/pool" "$online" "$user" "$pooled" "${#binds[@]}" "${binds[@]}" "$@"
}

# The inside of in_chroot, in its namespaces: the mounts, then COMMAND.
chroot_session() {
  local pool=$1 online=$2 user=$3 pooled=$4 count=$5 bind binds=() root lower upper as=() lock
  shift 5
  set -e
  for ((; count > 0; count--)); do binds+=("$1"); shift; done
  lower=$1 upper=$2
  shift 2
  if [ "$upper" = - ]; then
    root=$lower
  else
    mkdir -p "$upper/changes" "$upper/work" "$upper/root"
    root=$upper/root
    mount -t overlay overlay -o "lowerdir=$lower,upperdir=$upper/changes,workdir=$upper/work" "$root"
  fi
  mount -t proc proc "$root/proc"
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
  mount -t tmpfs -o mode=755,nosuid dev "$root/dev"
  for device in null zero full random urandom tty; do
    touch "$root/dev/$device"
    mount --bind "/dev/$device" "$root/dev/$device"
  done
  mkdir "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  ln -s /proc/self/fd "$root/dev/fd"
  mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
  mount -t tmpfs -o mode=755 run "$root/run"
  mkdir -p "$root/var/cache/qalbot-pool"
  mount --bind "$pool" "$root/var/cache/qalbot-pool"
  for bind in "${binds[@]}"; do
    mkdir -p "$root/${bind#*:}"
    mount --bind "${bind%%:*}" "$root/${bind#*:}"
  done
  printf '#!/bin/sh\n# Nothing starts in a chroot.\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  trap 'rm -f "$root/usr/sbin/policy-rc.d"' EXIT
  if [ -n "$online" ]; then cp /etc/resolv.conf "$root/etc/resolv.conf"; else ip link set lo up; fi
  if [ -n "$user" ]; then
    grep -q '^builder:' "$root/etc/passwd" || echo 'builder:x:2000:2000:builder:/build:/bin/sh' >>"$root/etc/passwd"
    grep -q '^builder:' "$root/etc/group" || echo 'builder:x:2000:' >>"$root/etc/group"
    as=(--userspec=2000:2000)
  fi
  set +e
  # A 32-bit x86 root runs as on a 32-bit machine, as Debian's build machines run it: uname
  # says i686.
  local machine=()
  [ "$(chroot "$root" dpkg --print-architecture 2>/dev/null)" != i386 ] || machine=(setarch i686)
  run() {
    "${machine[@]}" chroot "${as[@]}" "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/build \
      LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
  }
  [ -n "$pooled" ] || { run "$@"; return; }
  # Fetched one chroot at a time, since apt downloads into the pool's partial/; then used
  # without apt's lock on the pool, which each chroot only reads.
  exec {lock}>"$pool/.lock"
  flock "$lock"
  run "$@" --download-only -o Dir::Cache::Archives=/var/cache/qalbot-pool/ || return
  flock -u "$lock"
  run "$@" -o Dir::Cache::Archives=/var/cache/qalbot-pool/ -o Debug::NoLocking=true
}
