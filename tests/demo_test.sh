#!/usr/bin/env bash
# demo_test.sh SOURCE FOLDER: the README's demo (the first command of its block quick-start), run
# as written from a copy of SOURCE in FOLDER,
# stopped once it shows the demo host's announcement, one case a row: its exit status, its last
# word, and what is left of it: nothing of it may run afterwards, and so no namespace of it,
# which only its processes and its own mounts held, may stay.
#   ctrl-c       SIGINT to its process group, as from the terminal: status 130
#   sigterm      SIGTERM to it alone: status 143
#   sighup       SIGHUP, the terminal closed: status 129
#   daemon-dies  its daemon is killed: it ends with the daemon's status, saying so
#   ctrl-c-twice SIGINT to its group, and again while it ends: it still ends,
#                and says so
#   killed       SIGKILL to it alone, which no trap sees: everything of it dies with it
# The daemon runs only in the demo's own namespaces. Exit status 77 is a skip: not root, outside CI.
set -euo pipefail
. "$(dirname "$0")/../scripts/processes.sh"
folder_argument --read demo_test.sh SOURCE "${1-}"
folder_argument demo_test.sh FOLDER "${2-}"
source=$SOURCE folder=$FOLDER
# In namespaces of its own, which end with it, once its arguments are known to be sound.
. "$(dirname "$0")/../scripts/isolate.sh"
isolate "$@"
. "$source/tests/verdict.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
for tool in ip unshare cmake; do need "$tool"; done
. "$source/scripts/processes.sh"

# The demo as the README gives it, the first of its Quick start's two commands.
. "$source/tests/doc_commands.sh"
demo_command=$(doc_commands "$source/README.md" quick-start | sed -n 1p)
[ -n "$demo_command" ] || fail "the README's Quick start gives no demo"

folder_renew "$folder"
mkdir "$folder/tree"
# A copy of its own: the demo builds in its tree, and the suites run side by side. Without the
# builds and git's files, which those suites make and change meanwhile (the package's build
# at the top of the tree, its release's git status in .git): a copy fails on a file that goes
# as it reads it, and tar on the top folder changed.
find "$source/" -mindepth 1 -maxdepth 1 ! -name 'build*' ! -name .git -exec cp -a -t "$folder/tree" {} +
# Should this test end first, the demo it runs ends with it (scripts/isolate.sh).
demo= identity=

failures=0
while IFS='|' read -r name stop path status said said_stop; do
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
    # The second while the first is handled: signals of one kind that wait together are one.
    INT2) kill -INT -- "-$demo"; sleep 0.01; kill -INT -- "-$demo" 2>/dev/null || true ;;
    KILL) kill -KILL "$demo" ;;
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
    if [ "$ended" != "$status" ]; then
      verdict="it ended with status $ended, not $status: $(cat "$log.err")"
    elif [ -n "$left" ]; then
      verdict="still running: $left"
    elif ! grep -qx "$said" "$log.out" "$log.err"; then
      verdict="it did not say '$said': $(cat "$log.out" "$log.err")"
    elif [ "$said_stop" = no ] && grep -q 'namespaces removed' "$log.out"; then
      verdict="it said it was stopped: $(cat "$log.out" "$log.err")"
    elif ip netns list | grep -q '^qalbot-demo-'; then
      # Where its own /run were this test's, its namespaces would be seen here.
      verdict="its network namespaces are this side's: $(ip netns list | tr '\n' ' ')"
    fi
  fi
  echo "$name: $verdict"
  [ "$verdict" = ok ] || failures=$((failures + 1))
done <<EOF
ctrl-c|INT|-|130|demo: stopped; namespaces removed|yes
sigterm|TERM|-|143|demo: stopped; namespaces removed|yes
sighup|HUP|-|129|demo: stopped; namespaces removed|yes
daemon-dies|daemon|-|137|demo: qalbot ended by itself, with status 137|no
ctrl-c-twice|INT2|-|130|demo: stopped; namespaces removed|yes
killed|KILL|-|137|demo: qalbot broadcasts every 180 seconds; Ctrl-C stops it|no
EOF
[ "$failures" -eq 0 ] || fail "$failures of the demo's stops"
