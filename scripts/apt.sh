# Sourced by the demo and the test command: what this host lacks, from Debian's packages, with
# apt-get. WHO, the script's name, begins each line it says; each failure is one line on what
# is missing, then apt's own words, and a non-zero status.
#
#   lacking PACKAGE...            prints those of PACKAGE not installed (NAME:ARCH for another
#                                 architecture's)
#   apt_release_known WHO         whether this host runs a release these scripts install on;
#                                 else says why and fails
#   apt_ready WHO                 on such a release, with package lists read afresh from the
#                                 mirror; else says why and fails
#   apt_install WHO PACKAGE...    installs PACKAGE, without Recommends, after apt_ready
#   apt_build_dep WHO TREE        installs build-essential and the Build-Depends of TREE's
#                                 debian/control, as apt resolves them for this release

apt_releases="bookworm trixie"
# How long another apt's lock is waited for: ten minutes, longer than another run's installs
# take (all that the test command installs took under a minute on 2 cores here; the figures
# are in tests/debian/README.md).
apt_lock_wait=600

lacking() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || echo "$package"
  done
}

apt_release_known() {
  local who=$1 release name
  release=$(. /etc/os-release 2>/dev/null && [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}") || release=
  name=$(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-}") || name=
  case " $apt_releases " in
  *" ${release:-none} "*) ;;
  *) echo "$who: this host runs ${name:-no release that /etc/os-release names}; it installs with apt only on Debian 12 (bookworm) or 13 (trixie)" >&2
    return 1 ;;
  esac
}

# LOG of the caller: a file of this shell's own, unlinked at once, which a kill leaves nothing
# of; read and written by its path in /proc, as the descriptor that the shell's children
# inherit. apt_log_end closes it.
apt_log() {
  local file
  file=$(mktemp)
  exec {apt_log_fd}<>"$file"
  rm -f "$file"
  log=/proc/self/fd/$apt_log_fd
}
apt_log_end() { exec {apt_log_fd}>&-; }

apt_ready() {
  local who=$1 log
  [ -z "${apt_lists_read:-}" ] || return 0
  apt_release_known "$who" || return
  apt_log
  # A mirror that cannot be reached leaves apt-get update content with old lists, or none.
  apt_waited=0
  until apt-get update -q --error-on=any >"$log" 2>&1; do
    apt_locked "$who" "$log" && continue
    if grep -q '^E: Could not get lock' "$log"; then
      echo "$who: gave up after $((apt_lock_wait / 60)) minutes of waiting for another apt, which held its lock: $(grep -m1 '^E:' "$log")" >&2
    else
      echo "$who: apt cannot read its package lists from the mirror: $(grep -m1 '^E:' "$log" || grep -m1 '^W:' "$log" || tail -1 "$log")" >&2
    fi
    apt_log_end
    return 1
  done
  apt_log_end
  apt_lists_read=yes
}

# apt_locked WHO LOG: whether apt failed, as LOG says, on another apt's lock, which is then
# waited for a moment, while apt_lock_wait allows since apt_waited was 0; the first time, it
# says so.
apt_locked() {
  grep -q '^E: Could not get lock' "$2" && [ "$apt_waited" -lt "$apt_lock_wait" ] || return 1
  [ "$apt_waited" -gt 0 ] || echo "$1: waiting, at most $((apt_lock_wait / 60)) minutes, for another apt, which holds its lock" >&2
  sleep 5
  apt_waited=$((apt_waited + 5))
}

# apt_run WHO WHAT COMMAND...: COMMAND, one of apt-get's, whose failure says WHAT it could not do
# and what apt said.
apt_run() {
  local who=$1 what=$2 log status
  shift 2
  apt_log
  # Beside another apt, it waits for the lock rather than fail, and says so; apt takes it
  # before it changes anything.
  apt_waited=0
  while status=0; DEBIAN_FRONTEND=noninteractive "$@" >"$log" 2>&1 || status=$?; [ "$status" -ne 0 ]; do
    apt_locked "$who" "$log" || break
  done
  if [ "$status" -ne 0 ] && grep -q '^E: Could not get lock' "$log"; then
    echo "$who: gave up after $((apt_lock_wait / 60)) minutes of waiting for another apt, which held its lock: $(grep -m1 '^E:' "$log")" >&2
  elif [ "$status" -ne 0 ]; then
    echo "$who: apt-get could not install $what (status $status); apt said:" >&2
    grep -e '^E:' -e '^W:' -e 'dpkg: error' -e 'Depends:' -e 'Errors were encountered' "$log" >&2 || tail -20 "$log" >&2
  fi
  apt_log_end
  return "$status"
}

apt_install() {
  local who=$1
  shift
  apt_ready "$who" || return
  echo "$who: installing $*"
  apt_run "$who" "$*" apt-get install -y -q --no-install-recommends "$@"
}

apt_build_dep() {
  local who=$1 tree=$2
  apt_ready "$who" || return
  echo "$who: installing build-essential and the Build-Depends of ${tree%/}/debian/control"
  # apt adds build-essential to what build-dep installs, as Debian's build machines have it.
  apt_run "$who" "build-essential and the Build-Depends" apt-get build-dep -y -q --no-install-recommends "$tree"
}
