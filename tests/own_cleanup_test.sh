#!/usr/bin/env bash
# own_cleanup_test.sh SOURCE: a script of the harness that has an EXIT trap of its own and then
# runs a job as `owned`, one case a row: however it ends, its own cleanup runs (the scratch
# folder that it removes is gone) and its job is ended.
#   ends     its job ends well, and so does it: status 0
#   fails    its job fails, under set -e: status 1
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
scratch=$2/scratch
mkdir "$scratch"
trap 'rm -rf "$scratch"' EXIT
case $3 in
ends) owned true ;;
fails) owned false ;;
stopped)
  owned_start sleep 600
  process_identity "$owned_pid" >"$2/job"
  wait "$owned_pid"
  ;;
esac
EOF

for row in ends:0 fails:1 stopped:143; do
  case=${row%%:*} expected=${row#*:}
  rm -rf "$work/case" && mkdir "$work/case"
  bash "$work/script" "$source" "$work/case" "$case" &
  script=$!
  if [ "$case" = stopped ]; then
    for ((tries = 0; tries < 100; tries++)); do [ -s "$work/case/job" ] && break; sleep 0.1; done
    [ -s "$work/case/job" ] || fail "$case: the job did not start"
    kill -TERM "$script"
  fi
  status=0
  wait "$script" || status=$?
  [ "$status" -eq "$expected" ] || fail "$case: the script exited with $status, not $expected"
  [ ! -e "$work/case/scratch" ] || fail "$case: the script's own cleanup did not run"
  if [ -s "$work/case/job" ] && same_process "$(cat "$work/case/job")"; then
    signal_process KILL "$(cat "$work/case/job")" || true
    fail "$case: the script's job runs on"
  fi
  echo "$case: status $status, cleaned up, nothing left"
done
