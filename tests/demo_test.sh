#!/usr/bin/env bash
# demo_test.sh SOURCE FOLDER: the README's demo (the first command of its block quick-start), run
# as written from a copy of SOURCE in FOLDER,
# stopped once it shows the demo host's announcement, one case a row: its exit status, its last
# word, and what is left of it. Nothing of it may run afterwards, and no namespace of it may
# stay but where it says so.
#   ctrl-c       SIGINT to its process group, as from the terminal: status 130
#   sigterm      SIGTERM to it alone: status 143
#   sighup       SIGHUP, the terminal closed: status 129
#   daemon-dies  its daemon is killed: it ends with the daemon's status, saying so
#   netns-stays  ip cannot delete a namespace (a stand-in for ip refuses `netns delete`): it
#                names the namespaces instead of saying they were removed; the test removes them
#   ctrl-c-twice SIGINT to its group, and again while its cleanup runs (a stand-in for ip
#                takes 3 s to delete a namespace): the cleanup still ends, and says so
#   killed       SIGKILL to it alone, which no trap sees: its daemon and listener die with it,
#                and its namespaces are left, which the next demo removes, saying so
#   next         stopped by Ctrl-C after it has removed those the killed one left
# The daemon runs only in the demo's own namespaces. Exit status 77 is a skip: not root, outside CI.
set -euo pipefail
. "$(dirname "$0")/../scripts/processes.sh"
folder_argument --read demo_test.sh SOURCE "${1-}"
folder_argument demo_test.sh FOLDER "${2-}"
source=$SOURCE folder=$FOLDER
. "$source/tests/verdict.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
for tool in ip unshare cmake; do need "$tool"; done
. "$source/scripts/processes.sh"

# The demo as the README gives it, the first of its Quick start's two commands.
. "$source/tests/doc_commands.sh"
demo_command=$(doc_commands "$source/README.md" quick-start | sed -n 1p)
[ -n "$demo_command" ] || fail "the README's Quick start gives no demo"

rm -rf "$folder"
mkdir -p "$folder/tree" "$folder/stub"
# A copy of its own: the demo builds in its tree, and the suites run side by side. Without the
# builds and git's files, which those suites make and change meanwhile (the package's build
# at the top of the tree, its release's git status in .git): a copy fails on a file that goes
# as it reads it, and tar on the top folder changed.
find "$source/" -mindepth 1 -maxdepth 1 ! -name 'build*' ! -name .git -exec cp -a -t "$folder/tree" {} +
real_ip=$(command -v ip)
cat >"$folder/stub/ip" <<EOF
#!/bin/sh
[ "\$1 \$2" = "netns delete" ] && { echo "Cannot remove namespace file \"/run/netns/\$3\": Device or resource busy" >&2; exit 1; }
exec $real_ip "\$@"
EOF
chmod 755 "$folder/stub/ip"
mkdir "$folder/slow"
cat >"$folder/slow/ip" <<EOF
#!/bin/sh
[ "\$1 \$2" != "netns delete" ] || sleep 3
exec $real_ip "\$@"
EOF
chmod 755 "$folder/slow/ip"

# The namespaces of the demo of IDENTITY, by the names it gives them: after its identity in
# this PID namespace, which no other demo has, nor a later one with its PID.
demo_namespaces() {
  local tag
  tag=$(stat -L -c %i /proc/self/ns/pid)-${1/:/-}
  echo "qalbot-demo-send-$tag qalbot-demo-recv-$tag"
}

# Should this test end first, the demo it runs ends with it, and so do its namespaces.
demo= identity=
end_demo() {
  [ -n "$identity" ] || return 0
  { signal_process TERM "$identity" && wait "$demo"; } || true
  for namespace in $(demo_namespaces "$identity"); do
    "$real_ip" netns delete "$namespace" 2>/dev/null || true
  done
}
stop_cleanly end_demo

failures=0
while IFS='|' read -r name stop path status said kept; do
  log=$folder/$name
  search=$PATH
  [ "$path" = - ] || search=$path:$PATH
  set -m
  PATH=$search bash -c 'cd "$1" && exec '"$demo_command" demo "$folder/tree" </dev/null >"$log.out" 2>"$log.err" &
  demo=$!
  set +m
  identity=$(process_identity "$demo")
  : >"$log.processes"
  for ((waited = 0; waited < 1200; waited++)); do
    descendants "$demo" >>"$log.processes"
    grep -q 'host "demo-host"' "$log.out" && break
    same_process "$identity" || break
    sleep 0.1
  done
  descendants "$demo" >>"$log.processes"
  verdict=ok
  if ! same_process "$identity"; then
    verdict="it ended before its announcement: $(cat "$log.err")"
  else
    case $stop in
    INT) kill -INT -- "-$demo" ;;
    INT2) kill -INT -- "-$demo"; sleep 1; kill -INT -- "-$demo" ;;
    KILL) kill -KILL "$demo"; killed=$identity ;;
    TERM | HUP) kill "-$stop" "$demo" ;;
    daemon)
      daemon=$(awk '$2 == "qalbot" { print $1; exit }' "$log.processes")
      [ -n "$daemon" ] && signal_process KILL "$daemon" || verdict="no daemon ran under it"
      ;;
    esac
  fi
  ended=0
  wait "$demo" 2>/dev/null || ended=$?
  if [ "$verdict" = ok ]; then
    # What dies with a demo killed outright takes a moment to go.
    for ((waited = 0; waited < 50; waited++)); do
      [ -n "$(sort -u "$log.processes" | still_running)" ] || break
      sleep 0.1
    done
    left=$(sort -u "$log.processes" | still_running | cut -d' ' -f2-)
    names=$(ip netns list | awk '{ print $1 }' | grep -xF "$(demo_namespaces "$identity" | tr ' ' '\n')" || true)
    if [ "$ended" != "$status" ]; then
      verdict="it ended with status $ended, not $status: $(cat "$log.err")"
    elif [ -n "$left" ]; then
      verdict="still running: $left"
    elif ! grep -qx "$said" "$log.out" "$log.err"; then
      verdict="it did not say '$said': $(cat "$log.out" "$log.err")"
    elif [ "$kept" = removed ] && [ -n "$names" ]; then
      verdict="it left the namespaces $names"
    elif [ "$kept" != removed ] && { [ -z "$names" ] || grep -q 'namespaces removed' "$log.out"; }; then
      verdict="it said the namespaces were removed, or they are: $(cat "$log.out" "$log.err")"
    fi
    if [ "$name" = next ] && [ "$verdict" = ok ]; then
      for namespace in $(demo_namespaces "$killed"); do
        grep -qx "demo: removed the namespace $namespace of a demo that was killed" "$log.out" \
          || verdict="it did not say that it removed $namespace, of the killed demo: $(cat "$log.out")"
        ! ip netns list | awk '{ print $1 }' | grep -qx "$namespace" || verdict="$namespace, of the killed demo, is still there"
      done
    fi
    # Those the killed one left are the next one's to remove.
    [ "$kept" = next ] || for namespace in $names; do "$real_ip" netns delete "$namespace"; done
  fi
  echo "$name: $verdict"
  [ "$verdict" = ok ] || failures=$((failures + 1))
done <<EOF
ctrl-c|INT|-|130|demo: stopped; namespaces removed|removed
sigterm|TERM|-|143|demo: stopped; namespaces removed|removed
sighup|HUP|-|129|demo: stopped; namespaces removed|removed
daemon-dies|daemon|-|137|demo: qalbot ended by itself, with status 137|removed
netns-stays|TERM|$folder/stub|143|demo: stopped; could not remove the namespaces qalbot-demo-send-[0-9-]* qalbot-demo-recv-[0-9-]*: remove them with ip netns delete|kept
ctrl-c-twice|INT2|$folder/slow|130|demo: stopped; namespaces removed|removed
killed|KILL|-|137|demo: qalbot broadcasts every 180 seconds; Ctrl-C stops it|next
next|INT|-|130|demo: stopped; namespaces removed|removed
EOF
[ "$failures" -eq 0 ] || fail "$failures of the demo's stops"
