# Sourced, not run: root file systems of Debian releases, for the clean builds, lintian,
# piuparts, the upgrade and the testbeds, and the chroots that work in them.
#
# Each root is made by mmdebstrap from the Debian mirror that this machine's apt uses, kept
# under /var/cache/qalbot-tests between runs, and brought up to date with apt once it is a day
# old. A chroot is an overlay of a root, so that the root itself stays as made; it runs in
# mount and PID namespaces of its own, which end with it, mounts and processes alike; it
# forbids every service start with a policy-rc.d, and runs no init. Its network namespace is
# the check's (scripts/isolate.sh), which holds only lo: apt reaches the mirror through the
# check's relay, and nothing else reaches any network.
#
#   debian_root RELEASE KIND [ARCH]
#                                 sets debian_root_dir to the root of KIND for RELEASE, of
#                                 architecture ARCH (this machine's by default), made or
#                                 refreshed first; the calling shell holds it until it ends
#   debian_root_trusted RELEASE KIND [ARCH]
#                                 fails, saying why in one line, where that root would be made,
#                                 or is cached, without apt's check of the Release files' expiry
#   in_chroot [OPTION...] LOWER UPPER COMMAND...
#                                 runs COMMAND in a chroot of the overlay of LOWER (a root, or
#                                 layers joined by ':') whose changes go to the folder UPPER
#                                 (- for none: it works on LOWER itself); offline, as root,
#                                 unless an option says otherwise:
#       --online                  with the check's relay to the mirror, for apt alone, and the
#                                 machine's CA bundle that it names, read-only
#       --user                    as the user builder (uid 2000), as Debian's build machines build
#       --bind FOLDER:PATH        FOLDER of this machine at PATH
#       --pooled                  COMMAND is apt's: its packages are fetched into a pool that
#                                 every chroot shares, so that a package is downloaded once
# KIND is buildd (build-essential, where Debian's build machines start), minbase (what
# piuparts starts from), testbed (a system that boots: systemd, dbus, the ssh server and
# what autopkgtest and the package's tests need, installed ahead, since a testbed is offline)
# or host (a fresh standard install, with Recommends, git, ca-certificates and a machine ID,
# as an installer leaves it).
#
# The suite's own roots read a suite whose Release file has expired on the mirror (a mirror
# frozen at a date) without apt's check of its expiry, and say so. With roots_strict set (the
# repository's builds, which hosts install), debian_sources fails instead, and debian_root
# refuses a cached root that reads one so.

. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/processes.sh"
[ -z "${roots_loaded:-}" ] || return 0
roots_loaded=yes

debian_cache=/var/cache/qalbot-tests

# The suites of RELEASE that a user of it has, as apt source lines on the Debian mirror and its
# security mirror that this machine's apt is set up with. A suite whose Release file has
# expired on the mirror (a mirror frozen at a date) is read without apt's validity check, for
# that suite alone, and says so; with roots_strict set (the repository's builds, which hosts
# install), it fails instead, saying so in one line.
debian_sources() {
  local release=$1 archive security suite uri line until fetched said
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
    if ! said=$(/usr/lib/apt/apt-helper download-file "${uri}dists/$suite/InRelease" "$fetched/$suite" 2>&1); then
      # Without the release itself there is nothing to make a root of.
      [ "$suite" != "$release" ] || {
        echo "debian_sources: apt here cannot read $release from its Debian mirror: $(grep -m1 '^E: ' <<<"$said" || tail -1 <<<"$said")" >&2
        rm -rf "$fetched"
        return 1
      }
      echo "debian_sources: the mirror has no $suite; left out" >&2
      continue
    fi
    until=$(sed -n 's/^Valid-Until: //p' "$fetched/$suite")
    if [ -n "$until" ] && [ "$(date -d "$until" +%s)" -lt "$(date +%s)" ]; then
      if [ -n "${roots_strict:-}" ]; then
        echo "debian_sources: $suite's Release file on the Debian mirror expired on $until, and apt's check of it is not relaxed for these builds: wait for the mirror to be brought up to date" >&2
        rm -rf "$fetched"
        return 1
      fi
      echo "debian_sources: $suite's Release file expired on $until; apt reads $suite without its validity check" >&2
      echo "deb [check-valid-until=no] $uri $suite main"
    else
      echo "deb $uri $suite main"
    fi
  done
  rm -rf "$fetched"
}

# debian_root_trusted RELEASE KIND [ARCH]: fails, saying why in one line, where the root of KIND
# for RELEASE would be made, or is cached, without apt's check of the Release files' validity.
debian_root_trusted() {
  local name=$1-$2
  [ -z "${3:-}" ] || [ "$3" = "$(dpkg --print-architecture)" ] || name+=-$3
  if grep -q 'check-valid-until=no' "$debian_cache/roots/$name.sources" 2>/dev/null; then
    echo "debian_root: the cached root $name reads $(grep -m1 'check-valid-until=no' "$debian_cache/roots/$name.sources" | awk '{ print $4 }') without apt's check of its Release file, which the suite's own checks allow for a mirror whose Release has expired, but these builds do not: remove $debian_cache/roots/$name to have it made again" >&2
    return 1
  fi
  debian_sources "$1" >/dev/null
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

# How long a run waits for another's making or refreshing of a root, and for the runs that use
# one it must refresh: ten minutes. A root took 13 to 40 s to make and 5 to 7 s to refresh, on
# 2 cores here (README.md), and a check's timeout holds such a wait.
root_wait=600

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
  # Held shared while the root is in use, and exclusive while it is refreshed: a root must not
  # change under an overlay. The descriptor stays open in the caller's shell, and only there
  # (held_locks). A root is made or refreshed by one run at a time, which holds NAME.make.lock
  # meanwhile: the others wait for that run alone, not for the runs that use the root.
  exec {lock}>"$root.lock"
  held_locks+=("$lock")
  local making=
  lock_wait debian_root -s "$lock" "$root_wait" "another run that refreshes $name" || return 1
  lacks=$(debian_root_lacks "$root" "$kind")
  if [ -n "${lacks// /}" ]; then
    flock -u "$lock"
    exec {making}>"$root.make.lock"
    lock_wait debian_root -x "$making" "$root_wait" "another run that makes or refreshes $name" || return 1
    lock_wait debian_root -s "$lock" "$root_wait" "another run that refreshes $name" || return 1
    lacks=$(debian_root_lacks "$root" "$kind")
    # A root that is only stale serves as it is while other runs use it: its refresh would wait
    # for them all. Won, the exclusive lock is kept for the refresh. (A lock that fails to
    # become exclusive may have let go of its shared hold.) No run uses a root that is not
    # there, so the shared hold is enough to make one.
    if [ "$lacks" = stale ] && ! flock -n -x "$lock"; then
      lock_wait debian_root -s "$lock" "$root_wait" "another run that refreshes $name" || return 1
      echo "debian_root: $name is a day old, but other runs use it: used as it is" >&2
      lacks=
    elif [ "$lacks" != stale ] && [ "$lacks" != - ] && [ -n "${lacks// /}" ]; then
      lock_wait debian_root -x "$lock" "$root_wait" "other runs that use $name, which lacks ${lacks% }" || return 1
    fi
  fi
  if [ "$lacks" = - ]; then
    echo "debian_root: making $name with mmdebstrap" >&2
    packages=$(debian_root_packages "$kind" | tr '\n' ,)
    # What a run killed while it made or refreshed this root left beside it.
    owned rm -rf "$root.new" "$root.old" || return 1
    debian_sources "$release" >"$root.sources" || return 1
    mapfile -t sources <"$root.sources"
    # apt's way to the mirror, for the making alone: the root keeps none of it.
    local setting relay=()
    while read -r setting; do
      case $setting in Acquire::http::Proxy* | Acquire::https::*) relay+=(--aptopt="$setting") ;; esac
    done <"${APT_CONFIG:-/dev/null}"
    [ ${#relay[@]} -eq 0 ] \
      || relay+=(--customize-hook='sed -i "/^Acquire::https\{0,1\}::/d" "$1/etc/apt/apt.conf.d/99mmdebstrap"')
    # The package lists stay, so that a chroot installs without reading them again.
    owned unshare --mount --pid --fork --kill-child --mount-proc \
      mmdebstrap --mode=root --variant="$variant" --skip=cleanup/apt/lists "${options[@]}" "${relay[@]}" \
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
    # What no chroot has fetched in a fortnight leaves the pool, if no chroot uses it now.
    exec {pool_lock}>"$debian_cache/pool/.lock"
    if flock -n "$pool_lock"; then
      find "$debian_cache/pool" -maxdepth 1 -name '*.deb' -mtime +14 -delete
    fi
    exec {pool_lock}>&-
  fi
  if [ -n "$making" ]; then
    # Back to shared, from exclusive where it was refreshed.
    lock_wait debian_root -s "$lock" "$root_wait" "another run that refreshes $name" || return 1
    exec {making}>&-
    debian_roots_prune
  fi
  # Judged under the hold that the caller keeps: a run of the suite may have refreshed the root
  # while this one waited.
  if [ -n "${roots_strict:-}" ] && grep -q 'check-valid-until=no' "$root.sources" 2>/dev/null; then
    debian_root_trusted "$release" "$kind" "$arch"
    return 1
  fi
  debian_root_dir=$root
}

# The roots that no run has opened in a fortnight (each use opens its lock, which dates it),
# with what a run killed while making one left beside it, go while no run uses or makes them:
# a run that wants one again makes it anew. Their locks stay, as a run may be about to take
# them.
debian_roots_prune() {
  local used root lock making
  for used in "$debian_cache"/roots/*.lock; do
    case $used in *.make.lock) continue ;; esac
    root=${used%.lock}
    [ -e "$root" ] || [ -e "$root.new" ] || [ -e "$root.old" ] || [ -e "$root.sources" ] || continue
    [ -n "$(find "$used" -maxdepth 0 -mtime +14)" ] || continue
    exec {making}>>"$root.make.lock" {lock}<"$used"
    if flock -n -x "$making" && flock -n -x "$lock"; then
      echo "debian_root: ${root##*/} was not used in a fortnight; removed" >&2
      rm -rf "$root" "$root.new" "$root.old" "$root.log" "$root.sources"
    fi
    exec {making}>&- {lock}<&-
  done
}

# The folder of the CA bundle that the apt settings FILE name for https (the run's, under /run),
# which a chroot of them is handed at its path; nothing where they name none.
apt_ca_folder() { sed -n 's|^Acquire::https::CaInfo "\(/run/.*\)/[^/]*";$|\1|p' "$1"; }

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
  owned unshare --mount --pid --fork --kill-child --mount-proc "${network[@]}" \
    bash -c "$(declare -f chroot_session lock_wait apt_ca_folder); chroot_session \"\$@\"" chroot_session \
    "$debian_cache/pool" "$online" "$user" "$pooled" "${#binds[@]}" "${binds[@]}" "$@" 3<"${APT_CONFIG:-/dev/null}"
}

# The inside of in_chroot, in its namespaces: the mounts, then COMMAND.
chroot_session() {
  local pool=$1 online=$2 user=$3 pooled=$4 count=$5 bind binds=() root lower upper as=() lock fetching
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
  # apt's way to the mirror, on descriptor 3, and the CA bundle that it names, read-only at its
  # path; offline, there is none.
  local apt_config=() ca
  if [ -n "$online" ]; then
    cat <&3 >"$root/run/qalbot-apt.conf"
    apt_config=(APT_CONFIG=/run/qalbot-apt.conf)
    ca=$(apt_ca_folder "$root/run/qalbot-apt.conf")
    if [ -n "$ca" ]; then
      mkdir -p "$root$ca"
      mount --bind -o ro "$ca" "$root$ca"
    fi
  else
    ip link set lo up
  fi
  exec 3<&-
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
      LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "${apt_config[@]}" "$@"
  }
  [ -n "$pooled" ] || { run "$@"; return; }
  # The pool is held shared while a chroot fetches into it and installs from it, so that no
  # pruning, which holds it exclusive for the moment that find takes, removes a package
  # meanwhile. Fetched one chroot at a time, since apt downloads into the pool's partial/
  # (seconds, or under a minute from nothing, here); then installed side by side, without
  # apt's lock on the pool, which each chroot only reads.
  exec {lock}>"$pool/.lock" {fetching}>"$pool/.fetch.lock"
  lock_wait chroot -s "$lock" 60 "a pruning of the shared package pool" || return 1
  lock_wait chroot -x "$fetching" 600 "other chroots' downloads into the shared package pool" || return 1
  run "$@" --download-only -o Dir::Cache::Archives=/var/cache/qalbot-pool/ || return
  exec {fetching}>&-
  run "$@" -o Dir::Cache::Archives=/var/cache/qalbot-pool/ -o Debug::NoLocking=true
}
