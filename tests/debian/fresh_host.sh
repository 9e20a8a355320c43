#!/usr/bin/env bash
# fresh_host.sh RELEASE FOLDER [hold-demo]: the README's Quick start on a fresh standard install
# of RELEASE (bookworm or trixie), as a newcomer follows it: as root, in a fresh clone of this
# repository's committed tree, the README's two commands as written (its block quick-start):
# the demo first, until it shows the demo host's announcement, then the test command, which
# must pass with nothing skipped. With hold-demo, the
# newcomer keeps its demo running once it has announced, and FOLDER/logs/demo-held with it,
# until the host is stopped: a moment that a test of the stop can hold.
#
# The host is an overlay of roots.sh's host root of RELEASE, entered as a machine is booted
# into, not chrooted: it is the root (pivot_root) of mount, PID and UTS namespaces of its own,
# with its own /proc, tmpfs on /run, /tmp and /dev/shm, /sys and /dev from this machine, and a
# policy-rc.d that forbids starts. Its network is this script's own, which holds only lo: its
# apt reaches the mirror through the relay there (scripts/isolate.sh), and nothing else
# reaches any network. On Debian 13 only the unified control group hierarchy is mounted, in a
# control group namespace of the host's own, as on such a host. Its apt keeps the packages it
# fetches in a cache of RELEASE's under /var/cache/qalbot-tests, so later runs fetch only what
# changed.
#
# Inside, the tests labelled debian are left out: they make roots of their own, and this
# suite runs them outside. The newcomer, the host's PID 1, ends what it started when the host
# is stopped, and the host ends with this script, even by SIGKILL. The logs are kept in
# FOLDER. Exit status 77 is a skip: not root, or a missing tool, outside CI.
set -euo pipefail
. "$(dirname "$0")/../../scripts/processes.sh"
release=$1 hold=${3:-}
folder_argument fresh_host.sh FOLDER "${2-}"
folder=$FOLDER
# In namespaces of its own, which end with it; the host's writes, on disk, go once it has.
. "$(dirname "$0")/../../scripts/isolate.sh"
isolate_ended='rm -rf "$folder/host"'
isolate "$@"
cd "$(dirname "$0")/../.."
. tests/verdict.sh
case $release in bookworm | trixie) ;; *) fail "no fresh host of '$release': bookworm or trixie" ;; esac
case $hold in '' | hold-demo) ;; *) fail "no moment '$hold' to hold: hold-demo" ;; esac
[ "$(id -u)" -eq 0 ] || skip "needs root for namespaces"
for tool in mmdebstrap unshare pivot_root git flock; do need "$tool"; done
origin=$(git rev-parse --show-toplevel 2>/dev/null) || fail "$PWD is no git clone"
. tests/debian/roots.sh
debian_root "$release" host || fail "no fresh root of $release"

. tests/debian/testbed.sh

# The host runs in control groups of its own, one in each hierarchy, below this script's, and
# so do the control groups that its testbeds make below them: they go with this script's.
mapfile -t host_groups < <(own_groups qalbot-host)

folder_renew "$folder"
mkdir "$folder/logs" "$folder/host"
mkdir "${host_groups[@]}"
# The packages that hosts of RELEASE have fetched: read by each host, held shared, below an
# overlay whose upper layer takes what this one fetches; that is added once the host has
# ended, and what no host has fetched in a fortnight pruned, while no other host uses them.
# Only those few seconds hold the lock exclusive, so a host waits for them alone, two minutes
# at most.
archives=$debian_cache/host-archives/$release
mkdir -p "$archives"
exec {lock}>"$archives.lock"
held_locks+=("$lock")
lock_wait "$release" -s "$lock" 120 "another run that adds to the package archives of $release's hosts" \
  || fail "the fresh host of $release has no package archives to start from"
mkdir -p "$folder/host/archives/changes" "$folder/host/archives/work"

# The inside of the host's namespaces: its mounts, then the newcomer as root.
host_session() {
  local lower=$1 upper=$2 origin=$3 logs=$4 archives=$5 release=$6 root
  set -e
  root=$upper/root
  mkdir -p "$upper/changes" "$upper/work" "$root"
  mount -t overlay overlay -o "lowerdir=$lower,upperdir=$upper/changes,workdir=$upper/work" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --make-rslave "$root/sys"
  if [ "$release" != bookworm ]; then
    umount -R "$root/sys/fs/cgroup"
    mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
  fi
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
  mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
  mount -t tmpfs -o mode=755,nosuid,nodev run "$root/run"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmp "$root/tmp"
  mkdir -p "$root/srv/origin" "$root/srv/logs"
  mount --bind -o ro "$origin" "$root/srv/origin"
  mount --bind "$logs" "$root/srv/logs"
  mount -t overlay overlay -o "lowerdir=$archives,upperdir=$upper/archives/changes,workdir=$upper/archives/work" \
    "$root/var/cache/apt/archives"
  # Its network is this script's, which holds only lo: its apt reaches the mirror by the relay,
  # and so does apt in the runs of the test command, through the proxy's socket.
  cp "$APT_CONFIG" "$root/etc/apt/apt.conf.d/00qalbot-mirror"
  mkdir -p "$root/run/qalbot/mirror"
  mount --bind /run/qalbot/mirror "$root/run/qalbot/mirror"
  # A bind takes no mount below it: the CA bundle is read-only here too.
  [ ! -d /run/qalbot/mirror/ca ] || mount --bind -o ro /run/qalbot/mirror/ca "$root/run/qalbot/mirror/ca"
  printf '#!/bin/sh\n# Nothing starts on this host but what its tests boot.\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  echo "fresh-$release" >"$root/etc/hostname"
  hostname "fresh-$release"
  mkdir "$root/.machine"
  cd "$root"
  pivot_root . .machine
  cd /
  umount -l /.machine
  rmdir /.machine
  exec /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 CI=true QALBOT_TEST_EXCLUDE_LABEL=debian QALBOT_MIRROR=/run/qalbot/mirror \
    QALBOT_HOLD="$hold" /bin/bash -c "$newcomer"
}

# What a newcomer types, and what this test reads of it. It is the host's PID 1, which gets
# no signal it has no handler for: its stop (of processes.sh) takes its EXIT path, and its end,
# that of the host's PID namespace, ends the demo and the test command with it.
# shellcheck disable=SC2016
newcomer='set -u
cd /root
git clone --quiet /srv/origin qalbot || { echo "cloning failed" >/srv/logs/verdict; exit 1; }
cd qalbot
. scripts/processes.sh
stop_cleanly :
# The two commands as the README gives them, demo first.
. tests/doc_commands.sh
commands=$(doc_commands README.md quick-start) && [ "$(wc -l <<<"$commands")" = 2 ] \
  || { echo "the README gives no two commands" >/srv/logs/verdict; exit 1; }
demo_command=$(sed -n 1p <<<"$commands") test_command=$(sed -n 2p <<<"$commands")
echo "$commands" >/srv/logs/commands
owned_start bash -c "exec $demo_command" >/srv/logs/demo.log 2>&1
demo=$owned_job demo_pid=$owned_pid
for ((waited = 0; waited < 1800; waited++)); do
  grep -q "host \"demo-host\"" /srv/logs/demo.log && break
  kill -0 "$demo" 2>/dev/null || break
  sleep 1
done
if [ "$QALBOT_HOLD" = hold-demo ] && kill -0 "$demo" 2>/dev/null; then
  : >/srv/logs/demo-held
  wait "$demo_pid"
fi
# As Ctrl-C would. Still running, its daemon has outlived its first announcement.
if kill -TERM "$demo" 2>/dev/null; then running=running; else running=ended; fi
wait "$demo_pid"
echo "demo $? $running" >/srv/logs/verdict
owned bash -c "exec $test_command" >/srv/logs/test.log 2>&1
echo "test $?" >>/srv/logs/verdict
# What the plain suite'"'"'s tests printed, passed or not.
cp build/Testing/Temporary/LastTest.log /srv/logs/plain-tests.log 2>/dev/null
for package in qalbot openssh-server; do
  dpkg-query -W -f="\${Status}" "$package" 2>/dev/null | grep -q "install ok installed" && echo "installed $package" >>/srv/logs/verdict
done
dpkg-query -W -f="\${Package} \${Version}, " systemd systemd-container >/srv/logs/systemd 2>&1
true'

started=$(date +%s)
status=0
# Debian 13 sees the control groups of its own alone, as on a host of its own.
cgroup_namespace=()
[ "$release" = bookworm ] || cgroup_namespace=(--cgroup)
owned sh -c "$cgroup_enter" sh "${host_groups[@]}" -- \
  unshare --mount --pid --uts "${cgroup_namespace[@]}" --fork --kill-child \
  bash -c "$(declare -f host_session); newcomer=\$1 hold=\$2; shift 2; host_session \"\$@\"" host_session \
  "$newcomer" "$hold" "$debian_root_dir" "$folder/host" "$origin" "$folder/logs" "$archives" "$release" || status=$?
echo "$release: the fresh host ran the demo and the test command in $(($(date +%s) - started)) s"
# What it fetched joins the archives, each package whole, by a rename; at once, or not at all.
# The copies that a run killed meanwhile left go.
if flock -n -x "$lock"; then
  find "$archives" -maxdepth 1 -name '.*.new' -delete
  for deb in "$folder"/host/archives/changes/*.deb; do
    [ -f "$deb" ] && [ ! -e "$archives/${deb##*/}" ] || continue
    cp "$deb" "$archives/.${deb##*/}.new" && mv "$archives/.${deb##*/}.new" "$archives/${deb##*/}"
  done
  find "$archives" -maxdepth 1 -name '*.deb' -mtime +14 -delete
  flock -s "$lock"
else
  echo "$release: other runs' hosts use the package archives; what this one fetched is not added"
fi
logs=$folder/logs
[ "$status" -eq 0 ] || fail "the fresh host ended with status $status: $(cat "$logs/verdict" 2>/dev/null)"

grep -q '^demo ' "$logs/verdict" || fail "the demo did not run: $(cat "$logs/verdict")"
echo "$release: the README's two commands, run as written: $(tr '\n' ';' <"$logs/commands")"
# SIGTERM while it waits on its daemon: the status of a clean stop.
grep -qx 'demo 143 running' "$logs/verdict" \
  || { cat "$logs/demo.log" >&2; fail "the demo did not stop as a running demo does: $(grep '^demo ' "$logs/verdict")"; }
announcement=$(grep -m1 '^192\.0\.2\.1:[0-9]*  host "demo-host"  sent .*(60 bytes, version 1, type 1)$' "$logs/demo.log") \
  || { cat "$logs/demo.log" >&2; fail "the demo showed no announcement of demo-host"; }
grep -qx 'demo: stopped; namespaces removed' "$logs/demo.log" || { cat "$logs/demo.log" >&2; fail "the demo did not stop cleanly"; }
echo "$release: the demo: $announcement"

grep -qx 'test 0' "$logs/verdict" || { tail -80 "$logs/test.log" >&2; fail "the test command failed on $release: $(grep '^test ' "$logs/verdict")"; }
suites=$(grep -c '^100% tests passed, 0 tests failed out of [0-9]*$' "$logs/test.log" || true)
[ "$suites" -eq 2 ] || { tail -80 "$logs/test.log" >&2; fail "$suites of the plain and sanitized suites passed whole"; }
! grep -E 'Not Run|\*\*\*Skipped|^SKIP:|did not run' "$logs/test.log" >&2 || fail "the test command skipped tests on $release"
grep '^100% tests passed' "$logs/test.log" | sed "s/^/$release: /"
# The live test's measure of a failed start's journal lines, on this release's systemd.
grep -m1 'offline on systemd' "$logs/plain-tests.log" | sed "s/^/$release: /" || fail "the live test printed no journal figures"
if grep '^installed ' "$logs/verdict" >&2; then fail "the fresh host itself got a package that only its containers may have"; fi
echo "$release: the host has $(sed "s/, $//" "$logs/systemd")"
