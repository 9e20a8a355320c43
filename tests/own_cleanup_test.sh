#!/usr/bin/env bash
# own_cleanup_test.sh SOURCE: a script of the harness that has an EXIT trap of its own and then
# runs a job as `owned`, one case a row: however it ends, its own cleanup runs, seeing the
# script's status (the scratch folder that it made is gone, and the status is written), and
# its job is ended. The job is a shell function, which only the script's stop can end.
#   ends     its job ends well, and so does it: status 0
#   fails    its job fails, under set -e: status 3
#   stopped  SIGTERM while its job runs: status 143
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
wait "$owned_pid"
EOF

for row in ends:0 fails:3 stopped:143; do
  case=${row%%:*} expected=${row#*:}
  rm -rf "$work/case" && mkdir "$work/case"
  # Owned too, so that this test's own stop ends it and the job it holds.
  owned_start bash "$work/script" "$source" "$work" "$case"
  script=$owned_pid
  for ((tries = 0; tries < 100; tries++)); do [ -s "$work/case/job" ] && break; sleep 0.1; done
  [ -s "$work/case/job" ] || fail "$case: the job did not start"
  [ "$case" != stopped ] || kill -TERM "$script"
  status=0
  wait "$script" || status=$?
  [ "$status" -eq "$expected" ] || fail "$case: the script exited with $status, not $expected"
  [ "$(cat "$work/case/seen" 2>/dev/null)" = "$expected" ] \
    || fail "$case: the script's own cleanup did not run, or saw the status '$(cat "$work/case/seen" 2>/dev/null)'"
  [ ! -e "$work/case/scratch" ] || fail "$case: the script's own cleanup left its scratch folder"
  if [ "$(cat "$work/case/job")" != none ] && same_process "$(cat "$work/case/job")"; then
    signal_process KILL "$(cat "$work/case/job")" || true
    fail "$case: the script's job runs on"
  fi
  echo "$case: status $status, seen by its cleanup, nothing left"
done
