# Sourced, not run: processes known by more than their PID, and a script's stop. PIDs are
# reused within seconds while suites run side by side, so a process that was looked up, not
# started, is taken for the same one only while its start time is unchanged.
#
#   process_identity PID          prints PID:START, or fails when there is no such process
#   same_process IDENTITY         whether IDENTITY's PID is still that process
#   signal_process SIGNAL IDENTITY
#                                 sends SIGNAL to IDENTITY's PID while it is still that process
#   stop_cleanly CLEANUP          on INT, TERM and HUP the script exits (130, 143, 129), and
#                                 however it ends, what `owned` started is ended, then CLEANUP runs
#   owned COMMAND...              runs COMMAND as a job of its own process group and waits for
#                                 it; the script's stop ends that group
#   owned_start COMMAND...        the same, in the background: owned_pid is its PID
#   descendants PID               every process below PID, as IDENTITY COMMAND, a line each
#   still_running                 of lines IDENTITY REST on its input, those whose process runs

process_identity() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # The fields after the command's name, whatever that holds; the start time is the 20th.
  read -r -a stat <<<"${stat##*) }"
  echo "$1:${stat[19]}"
}

same_process() { [ "$(process_identity "${1%%:*}" 2>/dev/null)" = "$1" ]; }

signal_process() {
  same_process "$2" && kill "-$1" "${2%%:*}" 2>/dev/null
}

owned_jobs=()

# A job of its own group gets the stop whole: a child of a script without job control would
# ignore SIGINT, and SIGTERM to one process leaves what it started running.
owned_start() {
  local identity
  # A subshell, such as a command substitution, has not the script's traps: its jobs are
  # ended by its own stop.
  [ "${stop_shell:-}" = "$BASHPID" ] || stop_cleanly :
  set -m
  # A job's own group may not read the terminal.
  if [ -t 0 ]; then "$@" </dev/null & else "$@" & fi
  owned_pid=$!
  set +m
  identity=$(process_identity "$owned_pid") && owned_jobs+=("$identity")
  return 0
}

owned() {
  local status=0 pid job kept=()
  owned_start "$@"
  pid=$owned_pid
  wait "$pid" || status=$?
  # Ended and reaped, it has nothing left to stop.
  for job in "${owned_jobs[@]}"; do [ "${job%%:*}" = "$pid" ] || kept+=("$job"); done
  owned_jobs=("${kept[@]}")
  return "$status"
}

# The members of process group GROUP, by identity.
group_members() { process_table | awk -v group="$1" '$4 == group && $5 != "Z" { print $1 ":" $2 }'; }

# Each owned job still running, with its group: SIGTERM, up to a minute and a half to end,
# then SIGKILL. Only a group whose leader is still the job is signalled as a group, and its
# members only while they are the processes that were in it.
end_owned() {
  local identity members member waited
  for identity in "${owned_jobs[@]}"; do
    same_process "$identity" || continue
    mapfile -t members < <(group_members "${identity%%:*}")
    same_process "$identity" || continue
    kill -TERM -- "-${identity%%:*}" 2>/dev/null || true
    for ((waited = 0; waited < 900; waited++)); do
      [ -n "$(printf '%s\n' "${members[@]}" | still_running)" ] || break
      sleep 0.1
    done
    for member in "${members[@]}"; do signal_process KILL "$member" || true; done
    wait "${identity%%:*}" 2>/dev/null || true
  done
  owned_jobs=()
}

stop_cleanly() {
  stop_shell=$BASHPID
  # shellcheck disable=SC2064
  trap "end_owned; $1" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

# Every process, a line each: PID START PARENT GROUP STATE COMMAND. They come and go while they
# are read: one gone is no error.
process_table() {
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk '{
    # The command is in parentheses, and may hold both blanks and parentheses.
    for (right = length($0); right > 0 && substr($0, right, 1) != ")"; right--) ;
    left = index($0, "(")
    split(substr($0, right + 2), field, " ")
    print $1, field[20], field[2], field[3], field[1], substr($0, left + 1, right - left - 1)
  }'
}

descendants() {
  process_table | awk -v top="$1" '{
    pid = $1 + 0; parent[pid] = $3 + 0; start[pid] = $2
    name = $0; for (i = 0; i < 5; i++) sub(/^[^ ]+ /, "", name); command[pid] = name
  } END {
    for (pid in parent) {
      for (up = pid; up > 1 && up != top; up = parent[up]) if (!(up in parent)) break
      if (up == top && pid != top) print pid ":" start[pid] " " command[pid]
    }
  }'
}

still_running() {
  local identity rest
  while read -r identity rest; do
    if same_process "$identity"; then echo "$identity${rest:+ $rest}"; fi
  done
}
