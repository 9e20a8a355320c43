#!/usr/bin/env bash
# folder_arguments_test.sh SOURCE: each script of the tree that removes or fills a folder it is
# given, given one it must not work in, one case a row: empty, /, . (the working directory)
# and the folder that holds the tree. Each must refuse with one line that names it, exit 2, and
# change nothing. And a relative folder is taken from the caller's working directory, not the
# tree's.
# Each runs in a chroot of an overlay of this machine's root, with the tree read-only, offline,
# in namespaces of its own: what a script that did not refuse would remove or make lands in the
# overlay's upper layer, which must stay empty. Exit status 77 is a skip: not root, outside CI.
set -euo pipefail
source=$1
. "$source/tests/verdict.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root for the namespaces that keep the machine safe"
need unshare
. "$source/scripts/processes.sh"
work=$(mktemp -d)
stop_cleanly 'rm -rf "$work"'

# sandbox COMMAND...: COMMAND, from /tmp/caller in that chroot; what it changed is listed on
# the descriptor 3, a line each.
mkdir "$work/layers"
sandbox() {
  unshare --mount --pid --net --fork --kill-child bash -c '
    set -e
    source=$1 layers=$2
    shift 2
    mount -t tmpfs layers "$layers"
    mkdir "$layers/changes" "$layers/work" "$layers/root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/changes,workdir=$layers/work" "$layers/root"
    mount -t proc proc "$layers/root/proc"
    mount --rbind /dev "$layers/root/dev"
    mount -t tmpfs tmp "$layers/root/tmp"
    mkdir -p "$layers/root/tmp/caller"
    [ -d "$layers/root$source" ] || { echo "the tree is not on the machine'"'"'s root file system" >&3; exit 1; }
    mount --bind -o ro "$source" "$layers/root$source"
    status=0
    chroot "$layers/root" sh -c "cd /tmp/caller && exec \"\$@\"" run "$@" || status=$?
    umount --recursive "$layers/root/tmp" "$layers/root$source"
    (cd "$layers/changes" && find . -mindepth 1 | sed "s/^\./changed: /") >&3
    exit "$status"' sandbox "$source" "$work/layers" "$@"
}

failures=0
while IFS='|' read -r name script arguments; do
  for value in '' / . "$(dirname "$source")"; do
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
    status=0
    sandbox "${command[@]}" >/dev/null 2>"$work/said" 3>"$work/changes" || status=$?
    said=$(cat "$work/said") changes=$(cat "$work/changes")
    verdict=ok
    if [ "$status" -ne 2 ]; then
      verdict="it exited with $status, not 2: $said"
    elif [ "$(wc -l <<<"$said")" -ne 1 ] || [[ $said != "$name: "* ]]; then
      verdict="it did not say one line that names it: $said"
    elif [ -n "$changes" ]; then
      verdict="it changed the machine: $(tr '\n' ' ' <<<"$changes")"
    fi
    echo "$name '$value': ${verdict/#ok/ok: $said}"
    [ "${verdict%%:*}" = ok ] || failures=$((failures + 1))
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
EOF

# A relative folder is the caller's: the tarball lands below the working directory.
status=0
made=$(sandbox sh -c "$source/scripts/release relative && test -f relative/qalbot-*.tar.gz" 3>/dev/null 2>/dev/null) || status=$?
[ "$status" -eq 0 ] && [[ $made == /tmp/caller/relative/qalbot-*.tar.gz ]] \
  || { echo "relative: scripts/release relative made '$made' (status $status), not /tmp/caller/relative/qalbot-VERSION.tar.gz"; failures=$((failures + 1)); }
[ "$status" -ne 0 ] || echo "relative: ok: $made"
[ "$failures" -eq 0 ] || fail "$failures of the folders given were not refused as they should be"
