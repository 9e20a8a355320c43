# Sourced, not run: a process known by more than its PID. PIDs are reused within seconds while
# suites run side by side, so a process that was looked up, not started, is taken for the same
# one only while its start time is unchanged.
#
#   process_identity PID          prints PID:START, or fails when there is no such process
#   same_process IDENTITY         whether IDENTITY's PID is still that process
#   signal_process SIGNAL IDENTITY
#                                 sends SIGNAL to IDENTITY's PID while it is still that process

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
