# Sourced, not run: what a script holds and acts on. A folder it is given is acted on only once
# it is known to be one that may be removed, and its stop takes the script's EXIT path. As root a
# script runs in namespaces of its own (scripts/isolate.sh), whose end ends all it started; as
# another user it has none, and its stop ends its jobs by hand, here. PIDs are reused within
# seconds while suites run side by side, so there a process that was looked up, not started,
# is taken for the same one only while its start time is unchanged; the tests that watch what
# a run started look at it the same way.
#
#   process_identity PID          prints PID:START, or fails when PID is no running process's
#   same_process IDENTITY         whether IDENTITY's PID is still that process
#   signal_process SIGNAL IDENTITY
#                                 sends SIGNAL to IDENTITY's PID while it is still that process
#   own_tag                       the script's identity as a part of a name, SPACE-PID-START
#                                 (SPACE: its PID namespace): a name made with it is no other
#                                 process's, whatever PID it has, nor another namespace's
#   folder_argument [--read] WHO NAME VALUE
#                                 sets NAME to VALUE made absolute (from the caller's working
#                                 directory), or says in one line why it is no folder to work
#                                 in and exits 2: empty, /, one that holds the working
#                                 directory or this tree, or one that is there but neither an
#                                 empty folder nor one the suite made (its mark, .qalbot-folder,
#                                 inside; a link is none) (with --read, a folder only read:
#                                 empty or /)
#   folder_renew [--keep] FOLDER  makes FOLDER anew and marks it as the suite's: removes it
#                                 first (with --keep, keeps what it holds), or says in one line
#                                 why it may not and exits 2, as folder_argument does
#   stop_cleanly CLEANUP          on INT, TERM and HUP the script exits (130, 143, 129), and
#                                 however it ends, what `owned` started is ended, then CLEANUP
#                                 runs (with $? the script's status; it must not exit; where the
#                                 script is PID 1 of its namespaces, their end, after CLEANUP,
#                                 ends what it started),
#                                 deaf to further stops, and then the checks of exit_checks; a
#                                 write of the script's own shell to a pipe that no one reads
#                                 fails, and does not end it
#   owned COMMAND...              runs COMMAND as a job of its own process group and waits for
#                                 it; the script's stop ends that group (in a script that has
#                                 not called stop_cleanly, the first one calls it, with the
#                                 script's EXIT trap as CLEANUP; its own INT, TERM and HUP
#                                 traps are replaced, and an EXIT trap set later replaces the
#                                 stop)
#   owned_start COMMAND...        the same, in the background: owned_pid is its PID, and
#                                 owned_job its job (%N), which bash signals only while it has
#                                 not reaped it, never a process that took its PID since
#   lock_wait WHO -s|-x LOCK SECONDS WHAT
#                                 takes the lock of the descriptor LOCK, shared or exclusive,
#                                 at once, or says in a line that it waits for WHAT and for how
#                                 long, and waits; after SECONDS it says in a line that it gave
#                                 up, and fails
#   tree_lock WHO                 holds this tree's build folders (build*) for the script and
#                                 all it starts, or says in a line that another run holds them,
#                                 and exits 2
#   unlocked COMMAND...           execs COMMAND without the lock descriptors of held_locks, in
#                                 the background (unlocked COMMAND &) or a subshell: what
#                                 outlives this script must not hold its locks
#   capture [--all] NAME COMMAND...
#                                 sets NAME to what COMMAND prints (with --all, on standard
#                                 error too) and returns its status; COMMAND runs in this shell,
#                                 not in a subshell as with NAME=$(COMMAND), so that where its
#                                 long part is an owned job (inside, in_chroot), a stop of the
#                                 script reaches it at once
#   descendants PID               every process below PID, as IDENTITY COMMAND, a line each
#   still_running                 of lines IDENTITY REST on its input, those whose process runs
#
[ -z "${processes_loaded:-}" ] || return 0
processes_loaded=yes

# As another user no namespace ends what a level below started, so a level's stop gives its
# jobs less time than the level above gives it: its own KILL of theirs lands before its
# caller's, which reaches only the level's first processes. 8 s less, or half where that is
# less still; never none. As root the namespaces end it all at once, and this goes unused.
if [ -z "${stop_deadline:-}" ]; then
  stop_deadline=${QALBOT_STOP_DEADLINE:-60}
  QALBOT_STOP_DEADLINE=$((stop_deadline - 8 < stop_deadline / 2 ? stop_deadline / 2 : stop_deadline - 8))
  [ "$QALBOT_STOP_DEADLINE" -ge 1 ] || QALBOT_STOP_DEADLINE=1
  export QALBOT_STOP_DEADLINE
fi

process_identity() {
  local stat
  case $1 in '' | *[!0-9]*) return 1 ;; esac
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # The fields after the command's name, whatever that holds: the state first, the start time
  # the 20th. One that has ended and waits to be reaped is none: its owner is gone.
  read -r -a stat <<<"${stat##*) }"
  case ${stat[0]} in Z | X) return 1 ;; esac
  echo "$1:${stat[19]}"
}

same_process() { [ -n "$1" ] && [ "$(process_identity "${1%%:*}" 2>/dev/null)" = "$1" ]; }

signal_process() {
  same_process "$2" && kill "-$1" "${2%%:*}" 2>/dev/null
}

own_tag() {
  local identity
  identity=$(process_identity $$)
  echo "$(stat -L -c %i /proc/self/ns/pid)-${identity/:/-}"
}

folder_argument() {
  local read= who name value absolute resolved here tree held why
  [ "$1" != --read ] || { read=yes; shift; }
  who=$1 name=$2 value=$3
  case $value in
  '') echo "$who: $name is empty; give a folder of its own" >&2; exit 2 ;;
  /*) absolute=$value ;;
  *) absolute=$PWD/$value ;;
  esac
  # As written, and as the links in it lead: removing it removes a link it ends in, not where
  # that leads, but what it holds is judged both ways.
  resolved=$(realpath -m -- "$absolute")
  absolute=$(realpath -ms -- "$absolute")
  here=$(pwd -P)
  tree=$(realpath -m -- "$(dirname "${BASH_SOURCE[0]}")/..")
  if [ "$absolute" = / ] || [ "$resolved" = / ]; then
    echo "$who: $name is '$value', which is /; give a folder of its own" >&2
    exit 2
  fi
  if [ -z "$read" ]; then
    for held in "$PWD" "$here"; do
      case $held/ in "$absolute"/* | "$resolved"/*) echo "$who: $name '$value' holds the working directory; give a folder of its own" >&2; exit 2 ;; esac
    done
    case $tree/ in "$absolute"/* | "$resolved"/*) echo "$who: $name '$value' holds the source tree; give a folder of its own" >&2; exit 2 ;; esac
    why=$(folder_foreign "$absolute")
    [ -z "$why" ] || { echo "$who: $name '$value' $why; give a new or empty folder" >&2; exit 2; }
  fi
  printf -v "$name" '%s' "$absolute"
}

# The suite's mark in a folder it made, which it may remove or fill again.
folder_mark=.qalbot-folder

# Why FOLDER is no folder to remove or fill, said after its name; nothing when it is not there,
# or is an empty folder or one the suite made. A link is none: removing it would remove the
# caller's link, and filling it would fill where it leads.
folder_foreign() {
  [ -e "$1" ] || [ -L "$1" ] || return 0
  if [ -L "$1" ]; then
    echo "is a link"
  elif [ ! -d "$1" ]; then
    echo "is no folder"
  elif [ ! -f "$1/$folder_mark" ] || [ -L "$1/$folder_mark" ]; then
    # One that cannot be read is taken for full.
    [ -z "$(find "$1" -mindepth 1 -maxdepth 1 -print -quit 2>/dev/null || echo unread)" ] \
      || echo "is not empty and no folder the suite made (it holds no $folder_mark)"
  fi
}

folder_renew() {
  local keep= why
  [ "$1" != --keep ] || { keep=yes; shift; }
  why=$(folder_foreign "$1")
  [ -z "$why" ] || { echo "${0##*/}: '$1' $why; it is left as it is: move it away, or give another folder" >&2; exit 2; }
  [ -n "$keep" ] || rm -rf -- "$1"
  mkdir -p -- "$1"
  [ -f "$1/$folder_mark" ] || echo "made by ${0##*/} of qalbot's suite, which may remove it whole or fill it again" >"$1/$folder_mark"
}

owned_jobs=()
held_locks=()
# Checks that the script's end runs after its cleanup, a command each: one that fails has said
# why, and fails the script.
exit_checks=()

# A job of its own group gets the stop whole: a child of a script without job control would
# ignore SIGINT, and SIGTERM to one process leaves what it started running.
owned_start() {
  local identity words
  # A subshell, such as a command substitution, has not the script's traps: its jobs are
  # ended by its own stop, and only those: the script's are the script's.
  if [ "${stop_shell:-}" != "$BASHPID" ]; then
    owned_jobs=()
    # The script's own EXIT trap, which this replaces, is kept as its cleanup. A subshell's
    # trap -p shows the traps of the shell it came from, which are not its own.
    words=()
    [ "$BASHPID" != $$ ] || eval "words=($(trap -p EXIT))"
    stop_cleanly "${words[2]:-:}"
  fi
  # A program dies with this shell, even by SIGKILL, which no trap sees; what it started, its
  # own stop or namespace ends.
  [ "$(type -t "$1")" != file ] || set -- setpriv --pdeathsig KILL -- "$@"
  # A stop that comes between the fork and the record still finds the job by $!.
  owned_before=${!:-none}
  set -m
  # A job's own group may not read the terminal.
  if [ -t 0 ]; then "$@" </dev/null & else "$@" & fi
  owned_pid=$!
  set +m
  # What end_owned ends, where the namespaces do not.
  [ "$BASHPID" = 1 ] || ! identity=$(process_identity "$owned_pid") || owned_jobs+=("$identity")
  owned_before=
  owned_job=%$(jobs -l | awk -v pid="$owned_pid" '$2 == pid { sub(/^\[/, "", $1); sub(/\].*/, "", $1); print $1 }')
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

# Each wait's limit is the caller's: longer than the work it waits for, and shorter than the
# check that waits, which fails with the wait's line rather than by its timeout.
lock_wait() {
  local who=$1 mode=$2 lock=$3 limit=$4 what=$5 words
  flock -n "$mode" "$lock" && return 0
  if [ $((limit % 60)) -ne 0 ]; then words="$limit seconds"
  elif [ "$limit" -eq 60 ]; then words="a minute"
  else words="$((limit / 60)) minutes"; fi
  echo "$who: waiting, at most $words, for $what" >&2
  flock -w "$limit" "$mode" "$lock" && return 0
  echo "$who: gave up after $words of waiting for $what" >&2
  return 1
}

# The lock is a file in build/, which git ignores, as it does every build folder. A run holds it
# from its start to its end, and what it starts inherits its descriptor: the test command run
# again for each target, or scripts/package run by a test, is part of the run that holds it,
# and takes it again through that descriptor, which is its own too.
tree_lock() {
  local who=$1 tree lock fd held
  tree=$(realpath -- "$(dirname "${BASH_SOURCE[0]}")/..")
  lock=$tree/build/.qalbot-tree.lock
  { mkdir -p "$tree/build" && : >>"$lock"; } 2>/dev/null || true
  # A tree that this user cannot write to holds no folder of the user's to guard.
  [ -e "$lock" ] || return 0
  held=$(stat -c %d:%i "$lock")
  for fd in /proc/"$BASHPID"/fd/*; do
    [ "$(stat -L -c %d:%i "$fd" 2>/dev/null)" = "$held" ] && flock -n "${fd##*/}" && return 0
  done
  exec {tree_lock_fd}<"$lock"
  held_locks+=("$tree_lock_fd")
  flock -n "$tree_lock_fd" \
    || { echo "$who: the tree $tree is in use by another run, which holds its build folders; wait for it to end, or run in a clone of its own" >&2; exit 2; }
}

unlocked() {
  local lock
  for lock in "${held_locks[@]}"; do eval "exec $lock>&-"; done
  exec "$@"
}

# Its own names are ones no caller gives: NAME is set in the caller's scope.
capture() {
  local capture_all= capture_into capture_file capture_output capture_status=0
  [ "$1" != --all ] || { capture_all=yes; shift; }
  capture_into=$1
  shift
  # Held open and already removed, so that a kill leaves no file of it.
  capture_file=$(mktemp)
  exec {capture_output}>"$capture_file"
  rm -f "$capture_file"
  if [ -n "$capture_all" ]; then
    "$@" >&"$capture_output" 2>&1 || capture_status=$?
  else
    "$@" >&"$capture_output" || capture_status=$?
  fi
  printf -v "$capture_into" '%s' "$(cat "/proc/self/fd/$capture_output")"
  exec {capture_output}>&-
  return "$capture_status"
}

# The members of process group GROUP, by identity.
group_members() { process_table | awk -v group="$1" '$4 == group && $5 != "Z" { print $1 ":" $2 }'; }

# Every owned job still running, with its group, all at once: SIGTERM, then 20 s for them to
# end, then SIGKILL. A group is signalled whole only while its leader is still the job, and its
# members, gathered meanwhile, only while they are the processes that were in it. This is the
# hand of a script that has no namespaces of its own (not root): there nothing else ends them,
# and it starts no container or chroot, whose stop could take longer; each program among them
# dies with its script, even after a KILL (owned_start), so a level above need not wait for it.
end_owned() {
  local identity jobs=() members=() member looks=0 ends_at
  if [ -n "${owned_before:-}" ] && [ "${!:-none}" != "$owned_before" ]; then
    identity=$(process_identity "$!") && owned_jobs+=("$identity")
  fi
  for identity in "${owned_jobs[@]}"; do
    same_process "$identity" || continue
    mapfile -t -O "${#members[@]}" members < <(group_members "${identity%%:*}")
    same_process "$identity" && jobs+=("$identity")
  done
  for identity in "${jobs[@]}"; do kill -TERM -- "-${identity%%:*}" 2>/dev/null || true; done
  # The deadline but for 5 s of the cleanup's own: a level below takes no longer.
  ends_at=$((SECONDS + stop_deadline - 5))
  while [ ${#jobs[@]} -gt 0 ] && [ "$SECONDS" -lt "$ends_at" ]; do
    [ -n "$(printf '%s\n' "${members[@]}" | still_running)" ] || break
    # What a job starts while it stops is in its group too.
    if ((++looks % 10 == 0)); then
      for identity in "${jobs[@]}"; do
        same_process "$identity" && mapfile -t -O "${#members[@]}" members < <(group_members "${identity%%:*}")
      done
      mapfile -t members < <(printf '%s\n' "${members[@]}" | sort -u)
    fi
    sleep 0.1
  done
  for member in "${members[@]}"; do signal_process KILL "$member" || true; done
  for identity in "${jobs[@]}"; do wait "${identity%%:*}" 2>/dev/null || true; done
  owned_jobs=()
}

# The end of a script that stop_cleanly set up, from its EXIT trap: one stop is enough, and a
# second one (an impatient Ctrl-C) must not cut its cleanup short.
stop_now() {
  # Names no cleanup or check of a caller uses.
  local stop_status=$1 stop_check
  trap '' INT TERM HUP
  # A step of the cleanup that fails must not end it; nor may its jobs leave the script's group.
  set +e +m
  # Where the script is PID 1 of namespaces of its own, their end ends its jobs with it.
  [ "$BASHPID" = 1 ] || end_owned
  # As an EXIT trap would, the cleanup sees the script's status in $?.
  (exit "$stop_status")
  eval "$stop_cleanup"
  # Once, at the end of the script itself, not of each subshell that ran a job.
  if [ "$BASHPID" = $$ ]; then
    for stop_check in "${exit_checks[@]}"; do
      # A failed check is a failure, not a skip (77).
      eval "$stop_check" || { [ "$stop_status" -ne 0 ] && [ "$stop_status" -ne 77 ] || stop_status=1; }
    done
  fi
  exit "$stop_status"
}

stop_cleanly() {
  stop_shell=$BASHPID
  stop_cleanup=$1
  trap 'stop_now $?' EXIT
  # Deaf to another stop from the first one on, so that it reaches the cleanup whole.
  trap 'trap "" INT TERM HUP; exit 130' INT
  trap 'trap "" INT TERM HUP; exit 143' TERM
  trap 'trap "" INT TERM HUP; exit 129' HUP
  # A stop may end the reader of its output too (a ctest's group gets it whole): the shell's
  # word on its command that the stop ended would end it there by SIGPIPE, before its cleanup.
  # A write that fails is all it takes instead. (A trap, not an ignored signal: what the
  # script runs still dies of it, as it should.)
  trap : PIPE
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
