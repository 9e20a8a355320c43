#!/usr/bin/env bash
# folder_arguments_test.sh SOURCE: each script of the tree that removes or fills a folder it is
# given, given one it must not work in, one case a row: empty, /, . (the working directory),
# the folder that holds the tree, a folder with a file in it that the suite did not make, and a
# link to an empty folder. Each must refuse with one line that names it, exit 2, and change
# nothing. A folder that the suite made (its mark inside) or an empty one is taken: scripts/release
# fills its own again, and scripts/package --source makes an empty one and its own anew; and a
# relative folder is taken from the caller's working directory, not the tree's. The network's
# repository has a mark of its own: scripts/repository takes no folder of the suite's, nor the
# suite's scripts one of the repository's.
# All of it runs on SOURCE where it lies, then on a copy of it under /tmp, which the chroot's
# own /tmp covers, as it covers a tree in a clone there.
# Each runs in a chroot of an overlay of this machine's root, with the tree bound in read-only
# wherever it lies, offline, in namespaces of its own: what a script that did not refuse would
# remove or make lands in the overlay's upper layer or in the caller's folder, which must stay
# as they were. And the scripts that log as they work write nothing beside the folder they are
# given. Exit status 77 is a skip: not root, outside CI.
set -euo pipefail
source=$1
. "$source/tests/verdict.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root for the namespaces that keep the machine safe"
need unshare
# In namespaces of its own, with a /tmp of its own: the copy of the tree, which must lie under
# /tmp, goes with them, however the test ends.
isolate_offline=yes
. "$source/scripts/isolate.sh"
isolate "$@"
isolate_tmp "$source"
. "$source/scripts/processes.sh"
work=$(mktemp -d /tmp/qalbot-folder-arguments.XXXXXX)
stop_cleanly 'rm -rf "$work"'
# The test's own standard error, where the sandbox says why it could not be made.
exec {errors}>&2

# sandbox SOURCE COMMAND...: COMMAND, from /tmp/caller in that chroot, with SOURCE bound in.
# Beside it lie theirs, a folder with a file in it, link, a link to the empty folder empty, and
# new.log, a link to the file in theirs.
# What it changed is listed on the descriptor 3, a line each: "now PATH..." for what is new or
# changed, "was PATH..." for what it was or what is gone. A sandbox that cannot be made says
# why on the test's standard error, and its status is 125.
mkdir "$work/layers"
sandbox() {
  unshare --mount --pid --net --fork --kill-child bash -c '
    set -u
    source=$1 layers=$2
    shift 2
    unmade() { echo "folder_arguments_test.sh: no sandbox: $*" >&2; exit 125; }
    mount -t tmpfs layers "$layers" && mkdir "$layers/changes" "$layers/work" "$layers/root" \
      && mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/changes,workdir=$layers/work" "$layers/root" \
      || unmade "no overlay of the root file system"
    root=$layers/root
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && mount -t tmpfs tmp "$root/tmp" \
      || unmade "no /proc, /dev or /tmp of its own"
    # The overlay holds the root file system alone, and its /tmp is covered: a tree on another
    # file system or under /tmp gets a mount point made here, in the tmpfs or in the upper
    # layer, which is no change of the script.
    mkdir -p "$root$source" && mount --bind -o ro "$source" "$root$source" \
      || unmade "the tree $source cannot be bound in"
    caller=$root/tmp/caller
    mkdir -p "$caller/theirs" "$caller/empty" && echo "a file of its own" >"$caller/theirs/kept" \
      && ln -s empty "$caller/link" && ln -s theirs/kept "$caller/new.log" || unmade "no folders of the caller"
    listing() {
      (cd "$layers/changes" && find . -mindepth 1 -printf "/%P\\n")
      (cd "$caller" && find . -mindepth 1 -printf "/tmp/caller/%P %y %s %T@ %l\\n")
    }
    listing | LC_ALL=C sort >"$layers/before"
    status=0
    chroot "$root" sh -c "cd /tmp/caller && exec \"\$@\"" run "$@" 2>&4 || status=$?
    listing | LC_ALL=C sort >"$layers/after"
    LC_ALL=C comm -3 "$layers/before" "$layers/after" | sed "s/^\t/now /; t; s/^/was /" >&3
    exit "$status"' sandbox "$1" "$work/layers" "${@:2}" 4>&2 2>&"$errors"
}

# judge FILE NAME VALUE SOURCE COMMAND...: a row's line into FILE, and FILE.failed where it
# fails; FILE.unmade where the sandbox could not be made.
judge() {
  local file=$1 name=$2 value=$3 status=0 said changes verdict
  shift 3
  sandbox "$@" >/dev/null 2>"$file.said" 3>"$file.changes" || status=$?
  [ "$status" -ne 125 ] || { : >"$file.unmade"; return; }
  said=$(cat "$file.said") changes=$(cat "$file.changes")
  verdict=
  if [ "$status" -ne 2 ]; then
    verdict="it exited with $status, not 2"
  elif [ "$(wc -l <<<"$said")" -ne 1 ] || [[ $said != "$name: "* ]]; then
    verdict="it did not say one line that names it"
  fi
  [ -z "$changes" ] || verdict="${verdict:+$verdict, and }it changed the machine ($(wc -l <<<"$changes") lines): $(head -4 <<<"$changes" | paste -sd ';')"
  echo "$name '$value': ${verdict:-ok}: $said" >"$file"
  [ -z "$verdict" ] || : >"$file.failed"
}

# rows SOURCE: the table's rows on the tree SOURCE, side by side, a file each in $work/rows,
# numbered on from row.
mkdir "$work/rows"
row=0
rows() {
  local source=$1 name script arguments value words word command
  while IFS='|' read -r name script arguments; do
    for value in '' / . "$(dirname "$source")" /tmp/caller/theirs /tmp/caller/link; do
      # FOLDER in ARGUMENTS stands for the value; the other words are passed as they stand.
      read -r -a words <<<"$arguments"
      command=("$source/$script")
      for word in "${words[@]}"; do
        case $word in
        FOLDER) command+=("$value") ;;
        SOURCE) command+=("$source") ;;
        *) command+=("$word") ;;
        esac
      done
      while [ "$(jobs -pr | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
      row=$((row + 1))
      # Not on the table's input, which the loop reads on.
      owned_start judge "$work/rows/$row" "$name" "$value" "$source" "${command[@]}" </dev/null
    done
  done <<'EOF'
release.sh|tests/debian/release.sh|build trixie FOLDER
fresh_host.sh|tests/debian/fresh_host.sh|bookworm FOLDER
apt_refusals_test.sh|tests/debian/apt_refusals_test.sh|FOLDER
interruption_test.sh|tests/debian/interruption_test.sh|build FOLDER /nonexistent
autopkgtest.sh|tests/debian/autopkgtest.sh|FOLDER trixie
package|scripts/package|--source FOLDER
package|scripts/package|amd64 FOLDER
release|scripts/release|FOLDER
demo_test.sh|tests/demo_test.sh|SOURCE FOLDER
compiler_checks.sh|tests/compiler_checks.sh|clang SOURCE FOLDER
release_checks.sh|tests/release_checks.sh|tarball 1.0.0 FOLDER
install_checks.sh|tests/install_checks.sh|tree /nonexistent FOLDER /usr/sbin/qalbot /x /y
package_test.sh|tests/package_test.sh|build FOLDER amd64
docs_test.sh|tests/docs_test.sh|SOURCE FOLDER
repository|scripts/repository|FOLDER
EOF
}

# beside SOURCE: the scripts that log as they work, given the new folder new, beside which lies
# new.log, a link of the caller's: the link and the file it leads to stay as they were, whatever
# the script makes of its folder, one case a row. (Their source /nonexistent ends them early,
# once they have logged.)
beside() {
  local source=$1 name script arguments words word command status changes
  while IFS='|' read -r name script arguments; do
    read -r -a words <<<"$arguments"
    command=("$source/$script")
    for word in "${words[@]}"; do
      case $word in
      FOLDER) command+=(/tmp/caller/new) ;;
      NATIVE) command+=("$(dpkg --print-architecture)") ;;
      *) command+=("$word") ;;
      esac
    done
    status=0
    sandbox "$source" "${command[@]}" >/dev/null 2>"$work/said" 3>"$work/changes" </dev/null || status=$?
    [ "$status" -ne 125 ] || fail "no sandbox for $name; it said why above"
    changes=$(grep -e '^[a-z]* /tmp/caller/new\.log ' -e '^[a-z]* /tmp/caller/theirs/kept ' "$work/changes" || true)
    if [ -z "$changes" ]; then
      echo "$name $arguments, beside a link new.log: ok: the link and its file are as they were (status $status)"
    else
      echo "$name $arguments, beside a link new.log, changed them: $(paste -sd ';' <<<"$changes")"
      failures=$((failures + 1))
    fi
  done <<'EOF'
compiler_checks.sh|tests/compiler_checks.sh|clang /nonexistent FOLDER
compiler_checks.sh|tests/compiler_checks.sh|standard /nonexistent FOLDER
package_test.sh|tests/package_test.sh|build FOLDER NATIVE
EOF
}

failures=0
# taken SOURCE LABEL: the folders that the scripts of the tree SOURCE must take.
taken() {
  local source=$1 label=$2 status made
  # A relative folder is the caller's: the tarball lands below the working directory, with the
  # suite's mark; made so, it is taken again.
  status=0
  made=$(sandbox "$source" sh -c "$source/scripts/release relative >/dev/null && $source/scripts/release relative \
    && test -f relative/$folder_mark && test -f relative/qalbot-*.tar.gz" 3>/dev/null 2>"$work/said") || status=$?
  [ "$status" -ne 125 ] || fail "${label}no sandbox; it said why above"
  if [ "$status" -eq 0 ] && [[ $made == /tmp/caller/relative/qalbot-*.tar.gz ]]; then
    echo "${label}relative, and made again: ok: $made"
  else
    echo "${label}relative, and made again: scripts/release relative made '$made' (status $status), not /tmp/caller/relative/qalbot-VERSION.tar.gz beside $folder_mark: $(cat "$work/said")"
    failures=$((failures + 1))
  fi
  # An empty folder is taken and marked; one of the suite's is made anew, without what it held.
  status=0
  made=$(sandbox "$source" sh -c "$source/scripts/package --source empty >/dev/null && touch empty/stale \
    && $source/scripts/package --source empty && test -f empty/$folder_mark && test ! -e empty/stale" 3>/dev/null 2>"$work/said") || status=$?
  [ "$status" -ne 125 ] || fail "${label}no sandbox; it said why above"
  if [ "$status" -eq 0 ] && [[ $made == /tmp/caller/empty/qalbot-* ]]; then
    echo "${label}empty, then the suite's: ok: $made"
  else
    echo "${label}empty, then the suite's: scripts/package --source empty made '$made' (status $status), not /tmp/caller/empty/qalbot-VERSION, marked and without the file left in it: $(cat "$work/said")"
    failures=$((failures + 1))
  fi
  # The repository's folder has a mark of its own: the suite's scripts take none of its, and
  # it takes none of theirs.
  local made_by taker said
  for made_by in "$source/scripts/release marked >/dev/null 2>&1" "mkdir marked && echo made >marked/.qalbot-repository"; do
    case $made_by in mkdir*) taker=scripts/release ;; *) taker=scripts/repository ;; esac
    status=0
    sandbox "$source" sh -c "cd /tmp/caller && $made_by && $source/$taker marked" >/dev/null 3>/dev/null 2>"$work/said" || status=$?
    [ "$status" -ne 125 ] || fail "${label}no sandbox; it said why above"
    said=$(cat "$work/said")
    if [ "$status" -eq 2 ] && [ "$(wc -l <<<"$said")" -eq 1 ] && [[ $said == "${taker#scripts/}: FOLDER 'marked' is not empty"* ]]; then
      echo "${label}${taker#scripts/}, given a folder of the other's: ok: $said"
    else
      echo "${label}${taker#scripts/}, given a folder of the other's, exited $status and said: $said"
      failures=$((failures + 1))
    fi
  done
}

# The tree's files without its builds and git's, which suites running beside change meanwhile.
mkdir "$work/tree"
find "$source/" -mindepth 1 -maxdepth 1 ! -name 'build*' ! -name .git -exec cp -a -t "$work/tree" {} +
rows "$source"
rows_here=$row
rows "$work/tree"
wait
for ((index = 1; index <= row; index++)); do
  [ ! -e "$work/rows/$index.unmade" ] || fail "no sandbox for a row; it said why above"
  label=
  [ "$index" -le "$rows_here" ] || label="a copy under /tmp: "
  [ -f "$work/rows/$index" ] || { echo "${label}row $index was not judged"; failures=$((failures + 1)); continue; }
  echo "$label$(cat "$work/rows/$index")"
  [ ! -e "$work/rows/$index.failed" ] || failures=$((failures + 1))
done
taken "$source" ""
taken "$work/tree" "a copy under /tmp: "
beside "$source"
[ "$failures" -eq 0 ] || fail "$failures of the folders given were not refused, or not taken, as they should be"
