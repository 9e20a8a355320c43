#!/usr/bin/env bash
# own_cleanup_test.sh SOURCE: a script of the harness that has an EXIT trap of its own and then
# runs a job as `owned`, one case a row: however it ends, its own cleanup runs, seeing the
# script's status (the scratch folder that it made is gone, and the status is written), and
# its job is ended. The job is a shell function, which only the script's stop can end.
#   ends     its job ends well, and so does it: status 0
#   fails    its job fails, under set -e: status 3
#   stopped  SIGTERM while its job runs: status 143
#   orphaned SIGTERM to it, to the command it runs in the foreground and to the reader of its
#            output, all at once, as a ctest's group gets it: the shell's word on that command
#            goes to a pipe that no one reads, and its cleanup still runs, with status 143
set -euo pipefail
source=$1
. "$source/tests/verdict.sh"
. "$source/scripts/processes.sh"
work=$(mktemp -d)
stop_cleanly 'rm -rf "$work"'

cat >"$work/script" <<'EOF'
set -euo pipefail
. "$1/scripts/processes.sh"
case=$2/case scratch=$2/case/scratch
mkdir "$scratch"
trap 'echo $? >"$case/seen"; rm -rf "$scratch"' EXIT
job() {
  case $1 in
  fails) return 3 ;;
  stopped) while :; do sleep 1; done ;;
  esac
}
owned_start job "$3"
# A job that has already ended has none.
process_identity "$owned_pid" >"$case/job" || echo none >"$case/job"
# Its mark once it runs.
if [ "$3" = orphaned ]; then bash -c ': >"$1"; exec sleep 600' sleeper "$case/sleeping"; fi
wait "$owned_pid"
EOF
# The orphaned case: the script and its reader, in one group of their own. The reader has
# ended by the time the shell has a word to say: the script writes nothing before that.
read_by_pipe() { bash "$work/script" "$@" 2>&1 | true; }

for row in ends:0 fails:3 stopped:143 orphaned:143; do
  case=${row%%:*} expected=${row#*:}
  rm -rf "$work/case" && mkdir "$work/case"
  # Owned too, so that this test's own stop ends it and the job it holds.
  if [ "$case" = orphaned ]; then
    owned_start read_by_pipe "$source" "$work" "$case"
  else
    owned_start bash "$work/script" "$source" "$work" "$case"
  fi
  script=$owned_pid
  for ((tries = 0; tries < 100; tries++)); do [ -s "$work/case/job" ] && break; sleep 0.1; done
  [ -s "$work/case/job" ] || fail "$case: the job did not start"
  case $case in
  stopped) kill -TERM "$script" ;;
  orphaned)
    for ((tries = 0; tries < 100; tries++)); do [ -e "$work/case/sleeping" ] && break; sleep 0.1; done
    [ -e "$work/case/sleeping" ] || fail "$case: the foreground command did not start"
    kill -TERM -- "-$script"
    ;;
  esac
  status=0
  wait "$script" || status=$?
  if [ "$case" = orphaned ]; then
    # What is waited for is the pipe's subshell, which the stop ended too: the script's
    # cleanup may still run.
    for ((tries = 0; tries < 100; tries++)); do [ -e "$work/case/scratch" ] || break; sleep 0.1; done
  else
    [ "$status" -eq "$expected" ] || fail "$case: the script exited with $status, not $expected"
  fi
  [ "$(cat "$work/case/seen" 2>/dev/null)" = "$expected" ] \
    || fail "$case: the script's own cleanup did not run, or saw the status '$(cat "$work/case/seen" 2>/dev/null)'"
  [ ! -e "$work/case/scratch" ] || fail "$case: the script's own cleanup left its scratch folder"
  if [ "$(cat "$work/case/job")" != none ] && same_process "$(cat "$work/case/job")"; then
    signal_process KILL "$(cat "$work/case/job")" || true
    fail "$case: the script's job runs on"
  fi
  echo "$case: status $(cat "$work/case/seen"), seen by its cleanup, nothing left"
done
