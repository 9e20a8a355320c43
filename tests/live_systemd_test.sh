#!/usr/bin/env bash
# live_systemd_test.sh SCENARIO SOURCE FOLDER LISTENER
# Boots a real systemd in a container (the one of tests/debian/testbed.sh) over this machine's
# own root, and uses qalbot there as an administrator would. LISTENER (who-listen) hears the
# datagrams in a namespace of its own, joined to the container by a veth pair, whose link there
# is eth0, as on another host of the network.
#   lifecycle     the README's commands as written, a block at a time, each read from a clone
#                 of SOURCE's committed tree by its marker and run in the container, as root,
#                 in that clone, where build-deb/ holds the package that the README's build
#                 made in FOLDER (package_test.sh): it is installed (install), checked (check, and
#                 watch with tcpdump on the listener's side while a restart sends), changed by
#                 a drop-in (drop-in), stopped, started, disabled, removed and purged (stop);
#                 then installed from the release tarball and enabled (source), and taken away
#                 again (uninstall). Between the blocks: its user, its sandbox, its journal and
#                 its datagram, and that nothing is left of what is gone
#   network-away  the package that scripts/package built into FOLDER, installed before an
#                 ordinary boot, which announces at once; the route goes away and the shipped
#                 unit tries once an interval; the route comes back and a datagram follows
#                 within the interval (a wait of three minutes). What one failed try writes to
#                 the journal is counted, and must be what SOURCE's README and manual page say
#                 of this systemd, where they name it
# Exit status 77 is a skip: not root, or a missing tool, outside CI.
set -euo pipefail
. "$(dirname "$0")/../scripts/processes.sh"
scenario=${1:-}
case $scenario in lifecycle | network-away) ;; *) echo "live_systemd_test.sh: no scenario '$scenario'" >&2; exit 2 ;; esac
folder_argument --read live_systemd_test.sh SOURCE "${2-}"
folder_argument --read live_systemd_test.sh FOLDER "${3-}"
listener=${4:-}
source=$SOURCE
# In namespaces of its own, which end with it, once its arguments are known to be sound.
. "$(dirname "$0")/../scripts/isolate.sh"
isolate "$@"
. "$(dirname "$0")/verdict.sh"
. "$(dirname "$0")/doc_commands.sh"
init=
fail() {
  echo "FAIL: $*" >&2
  # What the container's journal says of the unit, where there is a container.
  [ -n "$init" ] && inside journalctl --no-pager --lines=30 --unit=qalbot >&2 2>&1 || true
  exit 1
}
[ "$(id -u)" -eq 0 ] || skip "needs root to boot a container"
for tool in systemd-nspawn ip nsenter cmake git; do need "$tool"; done
[ "$scenario" != lifecycle ] || need tcpdump

. "$(dirname "$0")/debian/testbed.sh"
testbed_prepare "qalbot-live-$(own_tag)" live-host.example.org
state=$testbed_state
clone=/root/${state##*/}

testbed_listen "$listener" || fail "no listener"
port=$testbed_port
heard=$state/heard

if [ "$scenario" = network-away ]; then
  cp "$FOLDER"/qalbot_*_"$(dpkg --print-architecture)".deb "$testbed_root/root/qalbot.deb"
  # Installed as the image of a host that has it, before the container boots: the maintainer
  # scripts run in the container's root and network namespace, with no systemd to start it.
  ip netns exec "$testbed_netns" chroot "$testbed_root" dpkg --install /root/qalbot.deb >"$state/dpkg.log" 2>&1 \
    || { cat "$state/dpkg.log" >&2; fail "dpkg could not install it before the boot"; }
else
  # A clone of what is committed, as an administrator has it, in a folder no other has: the
  # container's root is this machine's; and the package built in it, as the README builds it.
  git clone --quiet "$source" "$testbed_root$clone"
  mkdir "$testbed_root$clone/build-deb"
  cp "$FOLDER"/qalbot_*_"$(dpkg --print-architecture)".deb "$testbed_root$clone/build-deb/"
fi
readme=$testbed_root$clone/README.md
[ "$scenario" = lifecycle ] || readme=$source/README.md

testbed_boot || fail "no container"
init=$testbed_init

# How often the journal holds LINE tagged qalbot, into VAR. Counts, not cursors: this journalctl
# finds nothing after a cursor once a match is added. A journal that cannot be read fails here,
# in this shell, even in a wait: read as no line, it would pass every check for none.
tagged() {
  local tagged_journal tagged_count
  capture tagged_journal inside journalctl --quiet --identifier=qalbot --output=cat \
    || fail "the container's journal cannot be read"
  tagged_count=$(grep -cx -- "$2" <<<"$tagged_journal") || [ "$?" = 1 ] || fail "grep cannot count '$2'"
  printf -v "$1" '%s' "$tagged_count"
}
tagged_more_than() { local tagged_now; tagged tagged_now "$2"; [ "$tagged_now" -gt "$1" ]; }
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
  local running unreachable
  tagged running 'qalbot is running'
  tagged unreachable 'sendto: Network is unreachable'
  [ "$running" = 1 ] && [ "$unreachable" = 0 ] \
    || fail "the boot started it $running times, with $unreachable failures, not once without one"
  heard_at=$(uptime_now)
  capture complaints testbed_unit_complaints || fail "the container's journal cannot be read"
  [ -z "$complaints" ] || fail "systemd complained of the unit: $complaints"
  booted=$(inside systemctl show --property=UserspaceTimestampMonotonic --value)
  started=$(inside systemctl show --property=ExecMainStartTimestampMonotonic --value qalbot)
  awk -v booted="$booted" -v started="$started" -v heard="$heard_at" \
    'BEGIN { printf "started %.1f s after systemd; its datagram was heard by %.1f s\n", (started - booted) / 1e6, heard - booted / 1e6 }'

  echo "== the route goes away"
  ip -n "$testbed_netns" route del default
  # With no route it exits at its first send, which on a loaded machine can come before systemd
  # marks the start done (the unit is Type=exec): then the restart itself reports the failure.
  # Either way the journal and systemd's state, below, say whether it failed as it should.
  local restart restarted=0
  capture --all restart inside systemctl restart qalbot || restarted=$?
  if [ "$restarted" != 0 ]; then
    [[ $restart == "Job for qalbot.service failed because the control process exited with error code."* ]] \
      || fail "systemctl restart qalbot ended with status $restarted: $restart"
    echo "systemctl restart qalbot reported the failure itself, with status $restarted"
  fi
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
  capture lines inside journalctl --quiet --unit=qalbot --output=short-monotonic \
    || fail "the container's journal cannot be read"
  failed_pid=$(sed -n 's/.* qalbot\[\([0-9]*\)\]: sendto: Network is unreachable$/\1/p' <<<"$lines" | head -1)
  # With no process of its own, the count below would be systemd's lines alone.
  [ -n "$failed_pid" ] || fail "the unit's journal shows no process that wrote 'sendto: Network is unreachable'"
  # A restart that reported the failure adds systemd's line for its failed job: the restart's,
  # not one of a try that systemd starts by itself.
  cycle=$(awk -v own="qalbot[$failed_pid]:" -v job="$restarted" 'index($0, own) { n++ }
    /Main process exited, code=exited, status=1\/FAILURE/ { exited = 1 }
    job != 0 && /systemd\[1\]: Failed to start qalbot\.service/ { next }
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
  # What the README and the manual page say of this systemd, where they name it: so many
  # lines a try, and twenty tries an hour.
  local doc version figures said
  capture version inside systemctl --version || fail "the container's systemctl says no version"
  version=$(awk 'NR == 1 { print $2 }' <<<"$version")
  for doc in "$source/README.md" "$source/dist/qalbot.8.in"; do
    figures=$(doc_figures "$doc") || fail "${doc#"$source"/} cannot be read"
    said=$(awk -v v="$version" '$1 == v { print $2, $3 }' <<<"$figures")
    [ -z "$said" ] || [ "$said" = "$cycle $((cycle * 20))" ] \
      || fail "${doc#"$source"/} says $said (lines a try, and an hour) on systemd $version; measured: $cycle a try"
    [ -z "$said" ] || echo "${doc#"$source"/} says so of systemd $version"
  done
}

# The journal's figures a doc gives, VERSION LINES HOUR a line: "8 lines a try and 160 an hour
# on systemd 252, 7 and 140 on systemd 257", over the lines of its source. A doc that names no
# figure gives none; one that cannot be read fails.
doc_figures() {
  local text
  text=$(tr '\n' ' ' <"$1" | tr -s ' ') || return 1
  grep -oE '[0-9]+ (lines a try )?and [0-9]+ (an hour |in an hour offline )?on systemd [0-9]+' <<<"$text" \
    | sed -E 's/^([0-9]+) .*and ([0-9]+) .*systemd ([0-9]+)$/\3 \1 \2/' || [ "$?" = 1 ]
}

# Runs each command of the README's block KEY as written, one after another, in the clone in
# the container, as root: with no answer to give, or ANSWER at a prompt of apt's.
run_block() {
  local key=$1 answer=${2:-} command commands
  commands=$(doc_commands "$readme" "$key") || fail "the README has no block $key"
  while IFS= read -r command; do
    # Answered on standard input, not through a pipe, so that it runs in this shell, where a stop
    # reaches it.
    inside sh -ec "cd $clone && $command" <<<"$answer" >>"$state/$key.log" 2>&1 \
      || { tail -30 "$state/$key.log" >&2; fail "the README's $key: '$command' failed"; }
  done <<<"$commands"
}
# The same for the block KEY as one script: its commands share the folder they go to.
run_script() {
  local key=$1 from=$2 commands
  commands=$(doc_commands "$readme" "$key") || fail "the README has no block $key"
  inside sh -ec "cd $from
$commands" >"$state/$key.log" 2>&1 || { tail -30 "$state/$key.log" >&2; fail "the README's $key failed"; }
}
# The service is ACTIVE and ENABLED (none: no unit) at WHEN, and no process runs where none should.
state_is() {
  local active enabled found=0
  active=$(inside systemctl is-active qalbot || true)
  # Its output, errors included, is what is judged: a systemctl that cannot answer is no state.
  capture --all enabled inside systemctl is-enabled qalbot || true
  # systemd 252 says only this of a unit it does not know; later ones say not-found.
  [ "$enabled" != "Failed to get unit file state for qalbot.service: No such file or directory" ] || enabled=not-found
  [ "$active" = "$1" ] && [ "$enabled" = "$2" ] || fail "$3: the service is $active and $enabled, not $1 and $2"
  [ "$1" != active ] || return 0
  inside pgrep -x qalbot >/dev/null || found=$?
  [ "$found" != 0 ] || fail "$3: a qalbot process is left"
  [ "$found" = 1 ] || fail "$3: pgrep cannot look for a qalbot process (status $found)"
}
# Nothing of the package, nor of a source install, that the container's changes hold.
nothing_left() {
  local left
  left=$(cd "$state/fs/upper" && find . -name '*qalbot*' ! -path ".$clone*")
  [ -z "$left" ] || fail "$1 left: $left"
  [ "$(inside systemctl show --property=LoadState --value qalbot)" = not-found ] || fail "$1: systemd still knows the unit"
  [ "$(inside systemctl show --property=NeedDaemonReload --value qalbot)" = no ] || fail "$1: systemd asks for a daemon-reload"
}

lifecycle() {
  echo "== install the package built from the tree, as the README says"
  local announced
  tagged announced 'qalbot is running'
  run_block install
  state_is active enabled "installed"

  pid=$(inside systemctl show --property=MainPID --value qalbot)
  status=$(inside cat "/proc/$pid/status")
  uid=$(awk '$1 == "Uid:" { print $2 }' <<<"$status")
  [ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] || fail "it runs as uid $uid, not a dynamic user"
  for set in CapEff CapAmb CapBnd; do
    value=$(awk -v set="$set:" '$1 == set { print $2 }' <<<"$status")
    [ "$value" = 0000000000000400 ] || fail "$set is $value, not cap_net_bind_service alone"
  done
  expect_announcement "$announced"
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

  echo "== check it, as the README says"
  run_block check
  grep -q 'Active: active (running)' "$state/check.log" || fail "systemctl status does not say it runs"
  grep -qx 'qalbot is running' <(sed 's/^.* qalbot\[[0-9]*\]: //' "$state/check.log") || fail "the journal shows no announcement"
  exposure=$(sed -n 's/.*Overall exposure level for qalbot.service: \([0-9.]*\).*/\1/p' "$state/check.log")
  awk -v score="$exposure" 'BEGIN { exit !(score != "" && score <= 1.4) }' || fail "exposure is '$exposure', more than 1.4"
  echo "systemctl status: active (running); the journal shows the announcement; exposure $exposure"

  # On the listener's side, another host of the network: what tcpdump shows of a restart's
  # datagram, sent at once.
  local watch
  watch=$(doc_commands "$readme" watch) || fail "the README has no block watch"
  owned_start ip netns exec "$testbed_netns-l" sh -c "exec $watch" >"$state/watch.log" 2>&1
  local tcpdump=$owned_job
  within 10 grep -q 'listening on eth0' "$state/watch.log" || { cat "$state/watch.log" >&2; fail "tcpdump does not listen on eth0"; }
  local before=$(testbed_heard)
  run_block restart
  within 10 heard_more_than "$before" || fail "the restart sent nothing"
  # tcpdump takes what the kernel captured each second or so; written to a file, its lines show
  # once it ends, on Ctrl-C as an administrator ends it.
  sleep 2
  kill -INT "$tcpdump" 2>/dev/null && wait "$tcpdump" || true
  sed 's/^[0-9:.]* //' "$state/watch.log" | grep -qx 'IP 192\.0\.2\.1\.513 > 255\.255\.255\.255\.513: UDP, length 60' \
    || { cat "$state/watch.log" >&2; fail "tcpdump did not show the restart's datagram"; }
  echo "tcpdump on eth0 shows: $(grep -m1 ' UDP, length 60' "$state/watch.log")"

  echo "== change it with a drop-in, as the README says"
  # The admin's editor: it writes the settings where the file it is given says they go (systemd
  # takes what lies between its two marks, where it has them), or as the whole file.
  cat >"$testbed_root$clone-editor" <<'EDITOR'
#!/bin/sh
# The file is the last argument (systemd 257 gives the line to start at before it).
for file; do :; done
if grep -q '^### Anything between here' "$file"; then
  sed -i '/^### Anything between here/a [Service]\nEnvironment=QALBOT_ADMIN=edited' "$file"
else
  printf '[Service]\nEnvironment=QALBOT_ADMIN=edited\n' >"$file"
fi
EDITOR
  chmod 755 "$testbed_root$clone-editor"
  local command
  command=$(doc_commands "$readme" drop-in) || fail "the README has no block drop-in"
  [ "$(sed -n 1p <<<"$command")" = "systemctl edit qalbot" ] || fail "the drop-in block does not begin with systemctl edit"
  # systemctl edit wants a terminal, as an administrator has: script(1) gives it one.
  while IFS= read -r line; do
    inside env SYSTEMD_EDITOR="$clone-editor" script --quiet --return --command "cd $clone && $line" /dev/null \
      </dev/null >>"$state/drop-in.log" 2>&1 || { cat "$state/drop-in.log" >&2; fail "the README's drop-in: '$line' failed"; }
    case $line in
    "systemctl restart qalbot")
      inside systemctl show --property=Environment --value qalbot | grep -qx QALBOT_ADMIN=edited \
        || fail "after the edit and a restart the drop-in does not apply"
      ;;
    esac
  done <<<"$command"
  [ ! -e "$testbed_root/etc/systemd/system/qalbot.service.d/override.conf" ] || fail "systemctl revert left the drop-in"
  local environment
  capture environment inside systemctl show --property=Environment --value qalbot \
    || fail "after revert systemd cannot be asked for the unit's environment"
  [ -z "$environment" ] || fail "after revert the drop-in still applies: $environment"
  echo "the drop-in applied after a restart, and revert took it away"

  echo "== stop, start, disable, remove and purge it, as the README says"
  local step=0 known
  command=$(doc_commands "$readme" stop) || fail "the README has no block stop"
  while IFS= read -r line; do
    step=$((step + 1))
    inside sh -ec "$line" <<<y >>"$state/stop.log" 2>&1 || { cat "$state/stop.log" >&2; fail "the README's '$line' failed"; }
    case $line in
    "systemctl stop qalbot") state_is inactive enabled "stopped" ;;
    "systemctl start qalbot") state_is active enabled "started again" ;;
    "systemctl disable --now qalbot") state_is inactive disabled "disabled" ;;
    "apt remove qalbot")
      state_is inactive not-found "removed"
      [ "$(inside dpkg-query -W -f='${Status}' qalbot 2>/dev/null)" = "deinstall ok config-files" ] || fail "apt remove did not remove it"
      ;;
    "apt purge qalbot")
      state_is inactive not-found "purged"
      known=0
      inside dpkg-query -W qalbot >/dev/null 2>&1 || known=$?
      [ "$known" != 0 ] || fail "apt purge left it known to dpkg"
      [ "$known" = 1 ] || fail "dpkg-query cannot say whether dpkg knows it (status $known)"
      nothing_left "purge"
      ;;
    *) fail "the stop block has a command this test does not know: $line" ;;
    esac
  done <<<"$command"
  [ "$step" = 5 ] || fail "the stop block has $step commands, not 5"
  echo "stopped, started again, disabled, removed and purged: no process, file, link or unit left"

  echo "== install it from the release tarball, as the README says"
  tagged announced 'qalbot is running'
  before=$(testbed_heard)
  run_script source "$clone"
  [ -f "$testbed_root/usr/local/lib/systemd/system/qalbot.service" ] || fail "the source install put no unit under /usr/local"
  state_is active enabled "installed from the tarball"
  local main_pid
  capture main_pid inside systemctl show --property=ExecMainPID --value qalbot \
    || fail "systemd cannot be asked for its main process"
  [[ $main_pid =~ ^[1-9][0-9]*$ ]] || fail "no main process: ExecMainPID is '$main_pid'"
  expect_announcement "$announced"
  within 10 heard_more_than "$before" || fail "the source-installed service sent nothing"
  echo "the tarball's install starts at once, enabled, and sends"

  echo "== take it away again, as the README says"
  local unpacked
  unpacked=qalbot-$(sed -n 's/^project(qalbot VERSION \([0-9.]*\) .*/\1/p' "$testbed_root$clone/CMakeLists.txt")
  local manifest=$testbed_root$clone/$unpacked/build/install_manifest.txt
  [ -s "$manifest" ] || fail "the source install wrote no install_manifest.txt"
  local files
  files=$(cat "$manifest")
  run_script uninstall "$clone/$unpacked"
  state_is inactive not-found "uninstalled"
  for path in $files; do [ ! -e "$testbed_root$path" ] || fail "the uninstall left $path"; done
  nothing_left "the uninstall"
  echo "uninstalled: the $(wc -l <<<"$files") files it installed are gone, and systemd no longer knows it"
}

"${scenario//-/_}"
