#!/usr/bin/env bash
# apt_refusals_test.sh FOLDER: what the demo and the test command say when they cannot install
# what a fresh host lacks, one case a row, each in a chroot over a fresh Debian 13 root (the
# host root of roots.sh) with a clone of this repository: the command must end non-zero with
# one line on standard error that says what is missing, and apt's words where apt failed; and
# it must leave dpkg's architectures as they were, those it added taken back.
#   offline          no network: apt cannot read its lists
#   offline-cross    the same for the test command asked for a cross target, whose
#                    architecture it would add
#   unknown-release  the host says it runs a release these scripts do not know; the test
#                    command is asked for a cross target, whose architecture it would add
#   install-fails    apt's archive folder is broken, so the install fails after the lists
#   cross-fails      the host has the build's needs, and a mirror of its own architecture
#                    alone: the test command asked for a cross target adds arm64, whose
#                    packages apt then cannot find, and takes it back
#   not-root         the test command as another user, on a host without the build's needs
# Exit status 77 is a skip: not root, or a missing tool, outside CI.
set -euo pipefail
. "$(dirname "$0")/../../scripts/processes.sh"
folder_argument apt_refusals_test.sh FOLDER "${1-}"
folder=$FOLDER
# In namespaces of its own, which end with it, once its arguments are known to be sound.
. "$(dirname "$0")/../../scripts/isolate.sh"
isolate "$@"
cd "$(dirname "$0")/../.."
. tests/verdict.sh
[ "$(id -u)" -eq 0 ] || skip "needs root for chroots"
for tool in mmdebstrap unshare git; do need "$tool"; done
origin=$(git rev-parse --show-toplevel 2>/dev/null) || fail "$PWD is no git clone"
. tests/debian/roots.sh
debian_root trixie host || fail "no fresh root of trixie"

folder_renew "$folder"
# Each case's changes, by the folders made for them.
made=("$folder/clone")
stop_cleanly 'rm -rf "${made[@]}"'
git clone --quiet "$origin" "$folder/clone"

failures=0
while IFS='|' read -r name network user breakage command said lines added; do
  case $breakage in
  -) breakage=true ;;
  forky) breakage="printf 'PRETTY_NAME=\"Debian GNU/Linux 14 (forky)\"\\nID=debian\\nVERSION_CODENAME=forky\\n' >/etc/os-release" ;;
  archives) breakage='rm -rf /var/cache/apt/archives && touch /var/cache/apt/archives' ;;
  native-mirror) breakage='{ apt-get update -q && apt-get build-dep --yes -q --no-install-recommends /srv/qalbot \
    && sed -i "s/^deb /deb [arch=$(dpkg --print-architecture)] /" /etc/apt/sources.list; } >/root/breakage.log 2>&1' ;;
  esac
  options=(--bind "$folder/clone:/srv/qalbot")
  [ "$network" = offline ] || options+=(--online)
  [ "$user" = root ] || options+=(--user)
  status=0
  made+=("$folder/$name")
  in_chroot "${options[@]}" "$debian_root_dir" "$folder/$name" \
    sh -c "$breakage && cd /srv/qalbot && $command" >"$folder/$name.out" 2>"$folder/$name.err" || status=$?
  verdict=ok arch_file=$folder/$name/changes/var/lib/dpkg/arch
  if [ "$status" -eq 0 ]; then
    verdict="it exited 0"
  elif ! grep -q "$said" "$folder/$name.err"; then
    verdict="it did not say '$said': $(cat "$folder/$name.err")"
  elif [ "$lines" = one ] && [ "$(wc -l <"$folder/$name.err")" -ne 1 ]; then
    verdict="it said more than one line: $(cat "$folder/$name.err")"
  elif [ "$lines" = more ] && ! grep -q '^E: ' "$folder/$name.err"; then
    verdict="it did not pass on apt's own words: $(cat "$folder/$name.err")"
  elif [ -e "$arch_file" ] && [ "$(cat "$arch_file")" != "$(cat "$debian_root_dir/var/lib/dpkg/arch" 2>/dev/null)" ]; then
    # The chroot's changes are in its upper layer; one taken back leaves the file as it was.
    verdict="it changed dpkg's architectures to: $(tr '\n' ' ' <"$arch_file")"
  elif [ "$added" != - ] && [ ! -e "$arch_file" ]; then
    verdict="it never added $added, which it should have added and taken back"
  elif [ -e "$folder/$name/changes/var/cache/qalbot-tests/added-architectures" ]; then
    verdict="it left its record of the architectures it added: $(cat "$folder/$name/changes/var/cache/qalbot-tests/added-architectures")"
  fi
  echo "$name: $verdict"
  [ "$verdict" = ok ] && sed 's/^/  /' "$folder/$name.err" | head -5
  [ "$verdict" = ok ] || failures=$((failures + 1))
done <<'EOF'
offline|offline|root|-|./scripts/demo|^demo: apt cannot read its package lists from the mirror: |one|-
offline-cross|offline|root|-|./scripts/test aarch64-linux-gnu|^test: apt cannot read its package lists from the mirror: |one|-
unknown-release|offline|root|forky|./scripts/test aarch64-linux-gnu|^test: this host runs Debian GNU/Linux 14 (forky); it installs with apt only on Debian 12 (bookworm) or 13 (trixie)$|one|-
install-fails|online|root|archives|./scripts/demo|^demo: apt-get could not install cmake g++ make (status 100); apt said:$|more|-
cross-fails|online|root|native-mirror|./scripts/test aarch64-linux-gnu|^test: apt-get could not install .* libc6-dev:arm64 pkgconf:arm64 (status 100); apt said:$|more|arm64
not-root|offline|user|-|./scripts/test|^test: this host lacks the build's needs; install them with: sudo apt-get build-dep ./ (then run ./scripts/test again)$|one|-
EOF
[ "$failures" -eq 0 ] || fail "$failures of the refusals"
