#!/usr/bin/env bash
# repository_test.sh SECTION FOLDER LISTENER [MADE]: the README's network install, as written
# and as a paste runs it (fed to bash -s, without -e), from a repository that scripts/repository
# makes for Debian 12 and 13 on amd64, arm64 and armhf, served over HTTP from the test's own
# network namespace. The section made makes it, into FOLDER; each other section but legacy
# starts from a copy of that (MADE), so that CTest runs them side by side.
#   made       the README's build block: the indices of each release and architecture, signed,
#              with the Origin and Label that unattended-upgrades matches, copies by hash,
#              versions that sort plain < +deb12 < +deb13, the keyring package in each, which
#              installs its keyring alone, holding nothing of the private key; every file of the
#              pool recorded in the command's state, which root alone reads; readable by all
#              though made under umask 077; run again with nothing new, nothing of it changes
#   installs   shared as a folder, file: installs on 12 and 13 as apt's _apt user reads it; and
#              one table of releases and architectures: arm64's and armhf's packages installed
#              from it into roots with that architecture added, whose qalbot, run under qemu-user
#              with no binfmt handler, sends byte for byte the datagram that amd64's would
#   refused    from empty lists, apt refuses a copy with a byte of an index changed, a byte of
#              InRelease changed, signed by another key, or not signed; and the command refuses,
#              with one line and before any build, a kept build replaced, a build added by hand,
#              a changed source tarball, a changed keyring package, a mirror whose Release has
#              expired, a cached root that reads one without apt's check, a change of key in one
#              step (to a key of the admin's, or a new one), a key that needs a passphrase and one
#              that is not there: no file that hosts read, nor the command's state, changes; and
#              an admin's key taken on in two runs, and kept by a run without --key
#   hosts      a host of each release follows the README: installed (booted: enabled, active,
#              heard); given ifupdown and nftables, no default route and then a firewall that
#              drops all it sends, it fails to send at boot, and is heard after the README's
#              hook and rule; a publish stopped during its build and just before its switch
#              leaves what hosts read as it was, and a host reads the old state or the new one,
#              whole; the README's upgrade keeps each service as its admin left it; the 12 host,
#              upgraded to 13, gets 13's build; a host goes back a version; a version stopped
#              before its switch gives way to the last one that hosts had; the pool holds what
#              the indices name, and nothing more; the key brought near its expiry is extended,
#              and both hosts get its new expiry with apt upgrade
#   rollout    a host given a wrong SHA-256 installs nothing and names nothing; installed, with
#              unattended-upgrades allowed, the route's hook and the firewall's rule, then the
#              README's removal: /etc, /usr/share/keyrings and the firewall as before, and
#              neither package; a second host follows a renewal and both runs of a change of key
#              by apt upgrade alone, and installs a newer qalbot signed by the new key alone,
#              which the first host, that kept the first keyring, refuses; and the build host's
#              removal
#   legacy     a repository made by the command before its keyring package and record (the tree
#              of 02530bb), and a host set up by that README: a copy signed by another key, or
#              whose index is not the one its Release names, is not adopted; the repository is,
#              from its signed indices, and gets its keyring package, building nothing; the host
#              moves to it by the README's block, then takes a renewal with apt upgrade
# The repository's key and state (/var/lib/qalbot-repository) and /srv are this test's own, in
# its mount namespace; nothing of the machine's keyrings is read or written. Exit status 77
# is a skip: not root, or a missing tool, outside CI.
set -euo pipefail
. "$(dirname "$0")/../../scripts/processes.sh"
section=${1-} listener=${3-}
case $section in made | installs | refused | hosts | rollout | legacy) ;;
*) echo "repository_test.sh: no section '$section': made, installs, refused, hosts, rollout or legacy" >&2; exit 2 ;; esac
folder_argument repository_test.sh FOLDER "${2-}"
folder=$FOLDER
made=
if [ "$section" != made ] && [ "$section" != legacy ]; then
  folder_argument --read repository_test.sh MADE "${4-}"
  made=$MADE
fi
# In namespaces of its own, which end with it, once its arguments are known to be sound.
. "$(dirname "$0")/../../scripts/isolate.sh"
isolate "$@"
cd "$(dirname "$0")/../.."
. tests/verdict.sh
. tests/doc_commands.sh
[ "$(id -u)" -eq 0 ] || skip "needs root for chroots and testbeds"
# All that the command would install, and what the sections run, before any long work.
for tool in mmdebstrap systemd-nspawn nsenter unshare ip python3 gpg gpg-agent gpgv apt-ftparchive dpkg-source \
    arch-test xz socat git strace nft faketime qemu-aarch64 qemu-arm perl; do need "$tool"; done
[ -f /usr/share/keyrings/debian-archive-keyring.gpg ] || skip "needs debian-archive-keyring"
[ -x "$listener" ] || fail "no listener '$listener'"
. tests/debian/roots.sh
. tests/debian/testbed.sh
fail() { testbed_fail "$@"; }
folder_renew "$folder"
version=$(dpkg-parsechangelog --show-field Version)
# gpg's own files, for what this test reads and signs with it, are the test's.
export GNUPGHOME=$folder/gnupg-home
mkdir -m 700 "$GNUPGHOME"

# The repository's state and /srv, this test's own: an overlay on /var/lib whose changes go
# to a tmpfs (an overlay's upper folder may not lie on another, as it does on a fresh host),
# and a tmpfs on /srv, both in this mount namespace alone.
mkdir -p "$folder/lib"
mount -t tmpfs lib "$folder/lib"
mkdir "$folder/lib/changes" "$folder/lib/work"
mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$folder/lib/changes,workdir=$folder/lib/work" /var/lib
# Empty, whatever the machine's holds: the machine's own key is never read. Open to all, as a
# folder of /var/lib is, so that the command must close it.
state=/var/lib/qalbot-repository
mkdir -p "$state"
mount -t tmpfs -o mode=755 state "$state"
mount -t tmpfs -o mode=755 srv /srv
repository=/srv/qalbot
clone=$folder/clone
if [ -n "$made" ]; then
  [ -f "$made/made" ] || fail "$made holds no repository that the section made made"
  cp -a "$made/state/." "$state/"
  cp -a "$made/srv/qalbot" /srv/
  git clone --quiet "$made/clone" "$clone"
else
  # The tree as committed, as a user clones it.
  git clone --quiet . "$clone"
fi
declare -A suffix=([bookworm]=+deb12 [trixie]=+deb13) unit=([bookworm]=/lib/systemd/system/qalbot.service [trixie]=/usr/lib/systemd/system/qalbot.service)

# A README block as a paste runs it: each line in turn, going on after a failure.
pasted() { printf '%s\n' "$2" | "$1" bash -s; }
# The README's block KEY, with each VALUE put in place of the WORD before it.
block_of() {
  local key=$1 commands
  shift
  commands=$(doc_commands README.md "$key") || fail "the README has no block $key"
  while [ $# -ge 2 ]; do commands=${commands//"$1"/"$2"}; shift 2; done
  printf '%s\n' "$commands"
}
keyring_sum() { sha256sum <"$repository/qalbot-archive-keyring.deb" | cut -d' ' -f1; }
# The version of the keyring package that the run logged in LOG made; and the one published.
keyring_made() { sed -n 's/^repository: made qalbot-archive-keyring \([^ ,]*\), of the keys .*/\1/p' "$1"; }
keyring_published() {
  awk '/^Package: / { p = $2 } p == "qalbot-archive-keyring" && /^Version: / { print $2; exit }' "$repository/dists/trixie/main/binary-amd64/Packages" 2>/dev/null \
    || awk '/^Package: / { p = $2 } p == "qalbot-archive-keyring" && /^Version: / { print $2; exit }' "$repository/dists/bookworm/main/binary-amd64/Packages"
}
# Whether the run logged in LOG made a keyring package, later than VERSION.
keyring_later() { local made; made=$(keyring_made "$1"); [ -n "$made" ] && dpkg --compare-versions "$made" gt "$2"; }
# The keyring that the keyring package DEB installs, into FILE.
keyring_of() { dpkg-deb --fsys-tarfile "$1" | tar -xOf - ./usr/share/keyrings/qalbot-archive-keyring.gpg >"$2"; }
fingerprints() { gpg --batch --with-colons --show-keys "$1" 2>/dev/null | awk -F: '$1 == "fpr" && !seen[$10]++ { print $10 }'; }
expiry() { gpg --batch --with-colons --show-keys "$1" 2>/dev/null | awk -F: '$1 == "pub" { print $7; exit }'; }
own_key() { gpg --homedir "$state/gnupg" --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" { print $10 }' | sed -n "${1:-1}p"; }
# Runs the command from the clone, CLONE, with ARGUMENTS, logged to LOG; fails where it fails.
publish_from() {
  local tree=$1 log=$2
  shift 2
  (cd "$tree" && owned "$@") >"$log" 2>&1 || { tail -40 "$log" >&2; fail "'$*' failed"; }
}
listing() { (cd "$repository" && find . -printf '%p %y %s %T@ %l\n' | LC_ALL=C sort); }
# What a host reads, as it is: every file but the folders, and but the command's hidden ones
# (its lock, its mark, what it makes before it renames it), which no host is given.
files() { (cd "$repository" && find . ! -type d ! -name '.*' -printf '%p %y %s %T@ %l\n' | LC_ALL=C sort); }
# Whether the index INDEX (RELEASE/main/binary-ARCH, or RELEASE/main/source) holds VERSION.
holds() {
  local index=$repository/dists/$1/Packages
  [ "${1##*/}" != source ] || index=$repository/dists/$1/Sources
  awk -v v="$2" '/^Package: / { p = $2 } /^Version: / && $2 == v && (p == "qalbot") { found = 1 } END { exit !found }' "$index"
}
# The clone at its version, a new entry of its changelog, committed as a maintainer would.
new_version() {
  (cd "$clone" && { printf 'qalbot (%s) unstable; urgency=medium\n\n  * A later version, for the repository test.\n\n -- The qalbot tests <tests@qalbot.invalid>  %s\n\n' \
      "$1" "$(dpkg-parsechangelog --show-field Date)"; cat debian/changelog; } >debian/changelog.new \
    && mv debian/changelog.new debian/changelog \
    && git -c user.name=tests -c user.email=tests@qalbot.invalid commit --quiet --all --message "$1")
}
# Served over HTTP, as http://apt.example.org/qalbot/, from this test's network namespace,
# which the chroots share.
serve() {
  owned_start python3 -m http.server --bind 127.0.0.1 --directory /srv 80 >"$folder/http.log" 2>&1
  serving() { ss -Hltn 'sport = :80' | grep -q .; }
  within 30 serving || fail "the HTTP server did not listen: $(cat "$folder/http.log")"
}

# Each host keeps its testbed; the testbed functions work on the current one.
declare -A hosts
host_keep() { hosts[$1]=$(declare -p testbed_state testbed_root testbed_netns testbed_init testbed_port testbed_enter testbed_personality); }
host_use() { eval "${hosts[$1]//declare -- /}"; }
undo_hosts() { local host; for host in "${!hosts[@]}"; do host_use "$host"; testbed_undo "$testbed_state"; done; }
stop_cleanly undo_hosts
answers=$folder/answers
printf 'y\ny\ny\n' >"$answers"
host_apt() { in_chroot --online "$testbed_root" - "$@" <"$answers"; }
on_host() { in_chroot --online "$testbed_root" - "$@"; }
# A new host NAME of RELEASE, its testbed prepared and listened to on eth0, as the README names
# it, and apt.example.org served to it.
host_new() {
  local name=$1 release=$2
  debian_root "$release" testbed || fail "no image of $release"
  testbed_prepare "qalbot-repo-$name-$(own_tag)" "repo-$name.example.org" "$debian_root_dir"
  host_keep "$name"
  testbed_listen "$listener" eth0 || fail "no listener"
  echo "127.0.0.1 apt.example.org" >>"$testbed_root/etc/hosts"
  host_keep "$name"
}
boot_check() {
  local what=$1 expected=$2 before state
  before=$(testbed_heard)
  testbed_boot || fail "$what: the host does not boot"
  state=$(inside systemctl is-active qalbot || true)
  if [ "$expected" = enabled ]; then
    [ "$state" = active ] || fail "$what: the service is $state after the boot"
    heard_more() { [ "$(testbed_heard)" -gt "$before" ]; }
    within 10 heard_more || fail "$what: no datagram came from the booted host"
    echo "$what, booted: active, and heard"
  else
    [ "$state" = inactive ] && [ "$(inside systemctl is-enabled qalbot || true)" = "$expected" ] \
      || fail "$what: the service is $state and $(inside systemctl is-enabled qalbot || true) after the boot"
    echo "$what, booted: $expected and $state"
  fi
  testbed_halt "$testbed_state"
}
installed_version() { in_chroot "$testbed_root" - dpkg-query -W -f='${Version}' "${1:-qalbot}" 2>/dev/null || true; }
# The README's host block, pasted on the current host; fails where it fails.
host_block() {
  local log=$1
  pasted on_host "$(block_of host sum=SHA256 "sum=$(keyring_sum)")" >"$log" 2>&1 \
    || { tail -40 "$log" >&2; fail "the README's host block failed"; }
}
# The README's upgrade block, pasted on the current host.
upgrade_block() {
  pasted on_host "$(block_of upgrade)" >"$1" 2>&1 || { tail -40 "$1" >&2; fail "the README's upgrade failed"; }
}
# The expiry of the keyring that the current host has.
host_expiry() { expiry "$testbed_root/usr/share/keyrings/qalbot-archive-keyring.gpg"; }

section_made() {
  echo "== made: the README's command, as written"
  local command release dists field arch index built_12 built_13 keyring packets contents expires
  command=$(block_of repository)
  # Under an umask that lets no one else read: the repository is still readable by all, for
  # apt's _apt user and any web server.
  (cd "$clone" && umask 077 && pasted owned "$command") >"$folder/repository.log" 2>&1 \
    || { tail -40 "$folder/repository.log" >&2; fail "the README's '$command' failed"; }
  grep '^repository: ' "$folder/repository.log"
  local made_version
  made_version=$(keyring_made "$folder/repository.log")
  [[ $made_version =~ ^[0-9]{8}\.1$ ]] || fail "the first run made no keyring package of a day's first version: '$made_version'"
  grep -q "^repository: hosts install $repository/qalbot-archive-keyring.deb (qalbot-archive-keyring $made_version), of SHA-256 $(keyring_sum)$" "$folder/repository.log" \
    || fail "the command did not print the keyring package's SHA-256 $(keyring_sum)"
  keyring=$folder/keyring.gpg
  keyring_of "$repository/qalbot-archive-keyring.deb" "$keyring"
  expires=$(date -ud "@$(expiry "$keyring")" +%F)
  [ "$(( ($(expiry "$keyring") - $(date +%s)) / 86400 ))" -ge 729 ] || fail "the key expires on $expires, before two years are up"
  grep -q "^repository: signs with the key $(fingerprints "$keyring") (the repository's own), which expires on $expires$" "$folder/repository.log" \
    || fail "the command did not say when its key expires ($expires)"

  for release in bookworm trixie; do
    dists=$repository/dists/$release
    for file in InRelease Release Release.gpg; do [ -f "$dists/$file" ] || fail "$release has no $file"; done
    for field in 'Origin: qalbot' 'Label: qalbot' 'Acquire-By-Hash: yes' "Suite: $release"; do
      grep -qx "$field" "$dists/Release" || fail "$release's Release has no '$field'"
    done
    gpgv --keyring "$keyring" "$dists/InRelease" 2>/dev/null || fail "$release's InRelease is not signed by the keyring package's key"
    ! grep -q '^Valid-Until:' "$dists/Release" || fail "$release's Release has a Valid-Until"
    for arch in amd64 arm64 armhf; do
      index=$dists/main/binary-$arch/Packages
      holds "$release/main/binary-$arch" "$version${suffix[$release]}" || fail "$release's $arch index has no $version${suffix[$release]}"
      [ -n "$(find "$dists/main/binary-$arch/by-hash" -type f)" ] || fail "$release's $arch index has no copies by hash"
      # The keyring package, of all architectures, in each index.
      awk '/^Package: qalbot-archive-keyring$/ { on = 1 } on && /^$/ { exit } on' "$index" >"$folder/keyring-entry"
      for field in "Version: $made_version" 'Architecture: all' 'Multi-Arch: foreign' "Filename: pool/main/q/qalbot-archive-keyring/qalbot-archive-keyring_${made_version}_all.deb"; do
        grep -qx "$field" "$folder/keyring-entry" || fail "$release's $arch index gives the keyring package no '$field'"
      done
    done
  done
  # As the indices give them: above a host's own build, and higher for the later release.
  built_12=$(awk '$1 == "Version:" { print $2; exit }' "$repository/dists/bookworm/main/binary-amd64/Packages")
  built_13=$(awk '$1 == "Version:" { print $2; exit }' "$repository/dists/trixie/main/binary-amd64/Packages")
  dpkg --compare-versions "$version" lt "$built_12" && dpkg --compare-versions "$built_12" lt "$built_13" \
    || fail "$version, $built_12 and $built_13 do not sort in that order"
  # One file, for all to read, and nothing for apt to trust beyond the repository that names it.
  contents=$(dpkg-deb --contents "$repository/qalbot-archive-keyring.deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }')
  [ "$contents" = "-rw-r--r-- root/root ./usr/share/keyrings/qalbot-archive-keyring.gpg" ] \
    || fail "the keyring package installs more or other than its keyring: $contents"
  # A keybox says KBXf at its eighth byte; a keyring that apt reads as Signed-By is packets.
  [ "$(head -c 12 "$keyring" | tail -c 4)" != KBXf ] || fail "the keyring is a keybox"
  packets=$(gpg --batch --list-packets "$keyring" 2>/dev/null) || fail "gpg cannot list the keyring's packets"
  if [ -n "$(find "$repository" -name 'private-keys*')" ] || grep -rlE 'PRIVATE KEY|secret key' "$repository" \
      || grep -q 'secret' <<<"$packets"; then
    fail "the repository holds something of the private key"
  fi
  unreadable=$(find "$repository" ! -name '.*' \( -type f ! -perm -o+r -o -type d ! -perm -o+rx \))
  [ -z "$unreadable" ] || fail "made under umask 077, the repository has what others cannot read: $unreadable"
  # Every file of the pool, as the command recorded it, in a state that root alone reads.
  [ "$(stat -c %a "$state")" = 700 ] || fail "the command's state $state is not for root alone: $(stat -c %a "$state")"
  [ "$(cat "$state"/repositories/*/pool)" = "$(cd "$repository" && find pool -type f -exec sha256sum {} + | awk '{ print $1, $2 }' | LC_ALL=C sort -k2)" ] \
    || fail "the command's record is not the pool: $(cat "$state"/repositories/*/pool)"
  echo "made: Debian 12 and 13, amd64, arm64 and armhf, signed, with copies by hash and no Valid-Until; $version < $built_12 < $built_13; the keyring package in each index, installing its keyring alone, which holds the public key alone; the pool recorded; readable by all"

  local before
  before=$(listing)
  (cd "$clone" && pasted owned "$command") >"$folder/again.log" 2>&1 || { cat "$folder/again.log" >&2; fail "the second run failed"; }
  grep -q '^repository: nothing new' "$folder/again.log" || fail "the second run did not say that nothing was new: $(cat "$folder/again.log")"
  grep -q "^repository: signs with the key .*, which expires on $expires$" "$folder/again.log" || fail "the second run did not say when the key expires"
  [ "$(listing)" = "$before" ] || fail "the second run, with nothing new, changed the repository: $(diff <(echo "$before") <(listing) | head -5)"
  echo "run again with nothing new, the key far from its expiry: nothing of it changed"

  # For the other sections.
  cp -a "$state" "$folder/state"
  mkdir "$folder/srv"
  cp -a "$repository" "$folder/srv/"
  : >"$folder/made"
}

section_installs() {
  echo "== shared as a folder: file:/srv/qalbot, which apt reads as its _apt user"
  local release said
  for release in bookworm trixie; do
    debian_root "$release" testbed || fail "no image of $release"
    said=$(in_chroot --bind "$repository:/srv/qalbot" "$debian_root_dir" "$folder/file-$release" sh -c "
      dpkg --install /srv/qalbot/qalbot-archive-keyring.deb >/dev/null 2>&1
      printf 'Types: deb\nURIs: file:/srv/qalbot\nSuites: $release\nComponents: main\nSigned-By: /usr/share/keyrings/qalbot-archive-keyring.gpg\n' >/etc/apt/sources.list.d/qalbot.sources
      apt-get update -o Dir::Etc::SourceList=/etc/apt/sources.list.d/qalbot.sources -o Dir::Etc::SourceParts=- 2>&1
      apt-get install --yes qalbot 2>&1
      dpkg-query -W -f='installed \${Version}\n' qalbot 2>&1" 2>&1) || true
    grep -qx "installed $version${suffix[$release]}" <<<"$said" || { echo "$said" >&2; fail "$release did not install qalbot $version${suffix[$release]} from file:"; }
    # Where _apt cannot read it, apt reads it as root, and says so in a notice.
    ! grep -E '^[NWE]: |unsandboxed' <<<"$said" || fail "$release: apt did not read file:/srv/qalbot as _apt, or warned"
    echo "shared as a folder, on $release: installed $version${suffix[$release]}, read by _apt without a notice"
  done

  serve
  echo "== other architectures: each package installed from the repository into a root with its architecture added, run under qemu-user"
  local name arch emulator root port boot row=0 sent_after sent_before judged daemon
  port=$(getent services who/udp | awk '{ split($2, p, "/"); print p[1] }')
  boot=$(awk '$1 == "btime" { print $2 }' /proc/stat)
  while read -r release arch emulator; do
    row=$((row + 1))
    name=$release-$arch
    debian_root "$release" minbase || fail "no root of $release"
    root=$folder/$name
    in_chroot --online "$debian_root_dir" "$root" sh -ec "
      echo '127.0.0.1 apt.example.org' >>/etc/hosts
      dpkg --add-architecture $arch
      /usr/lib/apt/apt-helper download-file http://apt.example.org/qalbot/qalbot-archive-keyring.deb /tmp/keyring.deb SHA256:$(keyring_sum)
      dpkg --install /tmp/keyring.deb
      printf 'Types: deb\nURIs: http://apt.example.org/qalbot\nSuites: $release\nComponents: main\nSigned-By: /usr/share/keyrings/qalbot-archive-keyring.gpg\n' >/etc/apt/sources.list.d/qalbot.sources
      apt-get update -q
      apt-get install --yes -q --no-install-recommends qalbot:$arch
      dpkg-query -W -f='\${Package}:\${Architecture} \${Version}\n' qalbot
    " >"$folder/$name.log" 2>&1 || { tail -30 "$folder/$name.log" >&2; fail "qalbot:$arch did not install on $release from the repository"; }
    grep -qx "qalbot:$arch $version${suffix[$release]}" "$folder/$name.log" || fail "$release's root has no qalbot:$arch $version${suffix[$release]}: $(tail -3 "$folder/$name.log")"
    # The root as installed, for the emulator's -L; no binfmt handler is registered, which would
    # be the machine's.
    mkdir "$root/merged"
    mount -t overlay overlay -o "lowerdir=$debian_root_dir,upperdir=$root/changes,workdir=$root/work" "$root/merged"
    ip netns add "qalbot-send-$row"
    ip netns add "qalbot-hear-$row"
    ip -n "qalbot-send-$row" link add eth0 type veth peer name eth0 netns "qalbot-hear-$row"
    ip -n "qalbot-send-$row" addr add 192.0.2.1/24 dev eth0
    ip -n "qalbot-hear-$row" addr add 192.0.2.2/24 dev eth0
    ip -n "qalbot-send-$row" link set eth0 up
    ip -n "qalbot-hear-$row" link set eth0 up
    ip -n "qalbot-send-$row" route add default dev eth0
    owned_start ip netns exec "qalbot-hear-$row" socat -u "UDP4-RECV:$port" "OPEN:$root/datagram,creat,append"
    hearing() { ip netns exec "qalbot-hear-$row" ss -Hlun "sport = :$port" | grep -q .; }
    within 10 hearing || fail "nothing listened for the $name datagram"
    sent_after=$(date +%s)
    owned_start ip netns exec "qalbot-send-$row" unshare --uts sh -c \
      'hostname "$2-host.example.org" && exec "$3" -L "$1" "$1/usr/sbin/qalbot"' sh "$root/merged" "$arch" "$emulator"
    daemon=$owned_pid
    heard() { [ "$(stat -c %s "$root/datagram" 2>/dev/null || echo 0)" -ge 60 ]; }
    within 30 heard || fail "$name's qalbot sent nothing under $emulator"
    sent_before=$(date +%s)
    kill "$daemon"
    # Byte for byte what the amd64 build sends for the same name and clock: version 1, type 1,
    # the send time, the short name zero-filled, zeros, the boot time of this kernel.
    judged=$(perl -e '
      my ($file, $after, $before, $boot, $host) = @ARGV;
      open(my $f, "<:raw", $file) or die "cannot read $file\n";
      read($f, my $bytes, 60) == 60 or die "less than 60 bytes\n";
      my $sent = unpack("N", substr($bytes, 4, 4));
      my $booted = unpack("N", substr($bytes, 56, 4));
      $sent >= $after && $sent <= $before or die "send time $sent is not between $after and $before\n";
      abs($booted - $boot) <= 1 or die "boot time $booted is not the kernel'"'"'s $boot\n";
      my $expected = pack("C C n N N a32 N N N N", 1, 1, 0, $sent, 0, $host, 0, 0, 0, $booted);
      $bytes eq $expected or die "the bytes differ: " . unpack("H*", $bytes) . "\n";
      print "version 1, type 1, sent $sent, host $host, booted $booted\n";
    ' "$root/datagram" "$sent_after" "$sent_before" "$boot" "$arch-host" 2>&1) || fail "the $name datagram: $judged"
    echo "$release's qalbot:$arch $version${suffix[$release]}, from the repository, under $emulator: $judged"
  done <<'EOF'
bookworm arm64 qemu-aarch64
trixie arm64 qemu-aarch64
bookworm armhf qemu-arm
trixie armhf qemu-arm
EOF
}

section_refused() {
  serve
  echo "== refused by apt: tampered copies, each from empty lists"
  local gpg_other=$folder/other-gnupg name expected copy release dists root said
  mkdir -m 700 "$gpg_other"
  gpg --homedir "$gpg_other" --batch --quiet --passphrase '' --quick-generate-key "another key" ed25519 sign 1d
  # Flips the byte in the middle of FILE.
  flip() { perl -e 'open(my $f, "+<", $ARGV[0]) or die; my $at = int((-s $f) / 2); seek($f, $at, 0); read($f, my $b, 1); seek($f, $at, 0); print $f chr(ord($b) ^ 1)' "$1"; }
  while IFS='|' read -r name expected; do
    copy=/srv/$name
    cp -a "$repository" "$copy"
    for release in bookworm trixie; do
      dists=$copy/dists/$release
      case $name in
      index)
        # Every copy of the amd64 index, whichever apt fetches: compressed, plain, by hash.
        while IFS= read -r -d '' file; do flip "$file"; done < <(find -L "$dists/main/binary-amd64" -type f -print0) ;;
      inrelease) sed -i 's/^Origin: qalbot$/Origin: qalbou/' "$dists/InRelease" ;;
      other-key)
        gpg --homedir "$gpg_other" --batch --yes --quiet --clearsign --output "$dists/InRelease" "$dists/Release"
        gpg --homedir "$gpg_other" --batch --yes --quiet --detach-sign --armor --output "$dists/Release.gpg" "$dists/Release" ;;
      unsigned) rm "$dists/InRelease" "$dists/Release.gpg" ;;
      esac
    done
    for release in bookworm trixie; do
      debian_root "$release" testbed || fail "no image of $release"
      root=$folder/refused-$name-$release
      mkdir -p "$root"
      said=$(in_chroot --online "$debian_root_dir" "$root" sh -c "
        echo '127.0.0.1 apt.example.org' >>/etc/hosts
        rm -rf /var/lib/apt/lists/*
        /usr/lib/apt/apt-helper download-file http://apt.example.org/qalbot/qalbot-archive-keyring.deb /tmp/keyring.deb SHA256:$(keyring_sum) >/dev/null
        dpkg --install /tmp/keyring.deb >/dev/null
        printf 'Types: deb\nURIs: http://apt.example.org/$name\nSuites: $release\nComponents: main\nSigned-By: /usr/share/keyrings/qalbot-archive-keyring.gpg\n' >/etc/apt/sources.list.d/qalbot.sources
        apt-get update -o Dir::Etc::SourceList=/etc/apt/sources.list.d/qalbot.sources -o Dir::Etc::SourceParts=- 2>&1
        apt-get install --yes qalbot 2>&1 || true
        dpkg-query -W -f='installed \${Version}\n' qalbot 2>/dev/null || true
      " 2>&1) || true
      if grep -q '^installed [0-9]' <<<"$said"; then
        fail "$release installed qalbot from the repository with $name: $(grep '^installed' <<<"$said")"
      fi
      grep -Eq "$expected" <<<"$said" || { echo "$said" >&2; fail "$release: apt did not refuse the repository with $name as expected ($expected)"; }
      echo "refused on $release, $name: $(grep -Em1 "$expected" <<<"$said" | cut -c1-160)"
    done
  done <<'EOF'
index|Hash Sum mismatch|File has unexpected size
inrelease|BADSIG|Message has been manipulated
other-key|NO_PUBKEY|Missing key|not signed
unsigned|is not signed|not signed
EOF

  echo "== refused by the command: one line, before any build, and nothing that hosts read changes"
  local pool=$repository/pool/main/q/qalbot kept unpacked status before after arguments runner admin_key locked_key state_before pooled_keyring
  # The command's state, but gpg's sockets and what its agents write for themselves.
  state_files() { (cd "$state" && find . -type f ! -name 'S.*' ! -name '*~' ! -name '*.lock' -exec sha256sum {} + | LC_ALL=C sort -k2); }
  kept=$pool/qalbot_$version+deb12_amd64.deb
  cp -a "$repository" "$folder/pristine"
  gpg --batch --quiet --passphrase '' --quick-generate-key "an admin's key" ed25519 sign 2y
  admin_key=$(gpg --batch --with-colons --list-secret-keys "an admin's key" 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
  gpg --batch --quiet --pinentry-mode loopback --passphrase 'a passphrase' --quick-generate-key "a locked key" ed25519 sign 2y
  locked_key=$(gpg --batch --with-colons --list-secret-keys "a locked key" 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
  # Another build of FILE, of the same name and Version: its control fields changed by SED.
  repacked() {
    rm -rf "$folder/unpacked"
    dpkg-deb --raw-extract "$1" "$folder/unpacked"
    sed -i "$2" "$folder/unpacked/DEBIAN/control"
    dpkg-deb --root-owner-group --build "$folder/unpacked" "$3" >/dev/null
  }
  while IFS='|' read -r name arguments status_wanted expected; do
    runner=()
    case $name in
    replaced) repacked "$kept" 's/^Description: .*/&, rebuilt by hand/' "$folder/other.deb"; cp "$folder/other.deb" "$kept" ;;
    added) repacked "$kept" 's/^Architecture: amd64$/Architecture: i386/' "$pool/qalbot_$version+deb12_i386.deb" ;;
    source)
      rm -rf "$folder/unpacked" && mkdir "$folder/unpacked"
      tar -C "$folder/unpacked" -xzf "$pool/qalbot_${version%-*}.orig.tar.gz"
      echo "changed" >>"$folder/unpacked/qalbot-${version%-*}/README.md"
      tar -C "$folder/unpacked" -czf "$pool/qalbot_${version%-*}.orig.tar.gz" "qalbot-${version%-*}" ;;
    # A later version's own source, of which the pool holds a part that the command never put
    # there.
    new-source)
      new_version "${version%-*}-99"
      echo "put there by hand" >"$pool/qalbot_${version%-*}-99.debian.tar.xz" ;;
    keyring)
      gpg --homedir "$gpg_other" --batch --export >"$folder/other.gpg"
      rm -rf "$folder/unpacked"
      pooled_keyring=$(echo "$repository"/pool/main/q/qalbot-archive-keyring/qalbot-archive-keyring_*_all.deb)
      dpkg-deb --raw-extract "$pooled_keyring" "$folder/unpacked"
      cp "$folder/other.gpg" "$folder/unpacked/usr/share/keyrings/qalbot-archive-keyring.gpg"
      dpkg-deb --root-owner-group --build "$folder/unpacked" "$pooled_keyring" >/dev/null ;;
    # A month on, the security suite's Release file has expired on the mirror.
    expired) runner=(faketime -f +30d) ;;
    # The cached root of the builds, as the suite leaves it for a mirror whose Release has
    # expired: seen so by this run alone.
    relaxed)
      [ -f "$debian_cache/roots/bookworm-buildd.sources" ] || fail "no cached root bookworm-buildd to relax"
      sed 's/^deb /deb [check-valid-until=no] /' "$debian_cache/roots/bookworm-buildd.sources" >"$folder/relaxed.sources"
      # shellcheck disable=SC2016
      runner=(unshare --mount --propagation private sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$folder/relaxed.sources" "$debian_cache/roots/bookworm-buildd.sources") ;;
    esac
    arguments=${arguments//ADMIN/$admin_key} arguments=${arguments//LOCKED/$locked_key} arguments=${arguments//OWN/$(own_key)}
    before=$(files) state_before=$(state_files)
    status=0
    # shellcheck disable=SC2086
    (cd "$clone" && owned "${runner[@]}" ./scripts/repository $arguments "$repository") </dev/null >"$folder/$name.log" 2>&1 || status=$?
    [ "$status" = "$status_wanted" ] || { cat "$folder/$name.log" >&2; fail "$name: the command ended with status $status, not $status_wanted"; }
    expected=${expected//LOCKED/$locked_key}
    [ "$(grep -c . "$folder/$name.log")" = 1 ] && grep -Eq "$expected" "$folder/$name.log" \
      || { cat "$folder/$name.log" >&2; fail "$name: the command did not refuse with one line that says '$expected'"; }
    [ "$(files)" = "$before" ] || fail "$name: the refused run changed what hosts read: $(diff <(echo "$before") <(files) | head -5)"
    [ "$(state_files)" = "$state_before" ] || fail "$name: the refused run changed the command's state: $(diff <(echo "$state_before") <(state_files) | head -5)"
    echo "refused, $name: status $status: $(cut -c1-200 "$folder/$name.log")"
    # The repository and the clone as they were made, for the next row.
    rm -rf "$repository"
    cp -a "$folder/pristine" "$repository"
    [ "$name" != new-source ] || git -C "$clone" reset --quiet --hard HEAD~1
  done <<'EOF'
replaced|--release bookworm --arch i386|1|qalbot_[^ ]*\+deb12_amd64\.deb is not what this command put there
added|--release bookworm --arch i386|1|qalbot_[^ ]*\+deb12_i386\.deb was not put there by this command
source|--release bookworm --arch i386|1|qalbot_[^ ]*\.orig\.tar\.gz is not what this command put there
new-source|--release bookworm --arch amd64|1|qalbot_[^ ]*-99\.debian\.tar\.xz was not put there by this command
keyring|--release bookworm --arch i386|1|qalbot-archive-keyring_[0-9.]*_all\.deb is not what this command put there
expired|--release bookworm --arch i386|1|Release file on the Debian mirror expired on
relaxed|--release bookworm --arch i386|1|the cached root bookworm-buildd reads .* without apt's check
one-step|--key ADMIN|2|no key of this run is in the keyring that hosts have
new-key|--key new|2|no key of this run is in the keyring that hosts have
passphrase|--key OWN --key LOCKED|2|^repository: key LOCKED cannot sign here \(gpg: signing failed: No pinentry\)
unknown-key|--key 0123456789ABCDEF0123456789ABCDEF01234567|2|no secret key 0123456789ABCDEF0123456789ABCDEF01234567
EOF

  echo "== an admin's own key, taken on in two runs, as the README changes a key"
  local own
  own=$(own_key)
  publish_from "$clone" "$folder/admin-add.log" ./scripts/repository --key "$own" --key "$admin_key" "$repository"
  publish_from "$clone" "$folder/admin-alone.log" ./scripts/repository --key "$admin_key" "$repository"
  publish_from "$clone" "$folder/admin-again.log" ./scripts/repository "$repository"
  keyring_of "$repository/qalbot-archive-keyring.deb" "$folder/admin.gpg"
  ! grep -q '^repository: building' "$folder"/admin-*.log && keyring_later "$folder/admin-alone.log" "$(keyring_made "$folder/admin-add.log")" \
    && grep -q '^repository: nothing new' "$folder/admin-again.log" \
    && grep -q "^repository: signs with the key $admin_key (of $GNUPGHOME), which expires on" "$folder/admin-again.log" \
    && [ "$(fingerprints "$folder/admin.gpg")" = "$admin_key" ] && gpgv --keyring "$folder/admin.gpg" "$repository/dists/trixie/InRelease" 2>/dev/null \
    || fail "the admin's key was not taken on in two runs, nor kept by a run without --key: $(cat "$folder"/admin-*.log)"
  echo "an admin's key: signed by it beside the repository's, in qalbot-archive-keyring $(keyring_made "$folder/admin-add.log"), then alone, in $(keyring_made "$folder/admin-alone.log"); a run without --key keeps it"
}

section_hosts() {
  serve
  local release block expected
  for release in bookworm trixie; do
    echo "== installed on $release: the README's host block, pasted"
    host_new "$release" "$release"
    host_block "$folder/host-$release.log"
    # The README tells the admin to expect it.
    grep -q '^W: Download is performed unsandboxed as root' "$folder/host-$release.log" \
      || fail "$release: apt-helper did not say what the README says it says"
    [ "$(installed_version)" = "$version${suffix[$release]}" ] || fail "$release installed qalbot '$(installed_version)', not $version${suffix[$release]}"
    [ "$(installed_version qalbot-archive-keyring)" = "$(keyring_published)" ] || fail "$release installed qalbot-archive-keyring '$(installed_version qalbot-archive-keyring)', not $(keyring_published)"
    [ -f "$testbed_root${unit[$release]}" ] && [ ! -L "$testbed_root${unit[$release]}" ] || fail "$release: the unit is not at ${unit[$release]}"
    [ "$(in_chroot "$testbed_root" - systemctl is-enabled qalbot 2>/dev/null)" = enabled ] || fail "$release: the service is not enabled"
    echo "installed on $release: qalbot $(installed_version), qalbot-archive-keyring $(installed_version qalbot-archive-keyring), its unit at ${unit[$release]}, enabled"
    boot_check "installed on $release" enabled
    host_keep "$release"
  done

  echo "== across reboots: the README's route and firewall, pasted, on hosts that lack them"
  # A reboot ends what the host's kernel held, but the testbed's namespace outlives its boots:
  # its link's state, addresses and routes, and its rules, are taken down by hand between them.
  forget_network() {
    ip -n "$testbed_netns" link set eth0 down
    ip -n "$testbed_netns" addr flush dev eth0
    ip -n "$testbed_netns" route flush dev eth0
    ip netns exec "$testbed_netns" nft flush ruleset
  }
  # Boots the host, and checks that its sends fail with WHY; the host stays up.
  failing_boot() {
    local what=$1 why=$2 journal
    testbed_boot || fail "$what: the host does not boot"
    said_why() { capture journal inside journalctl --boot --quiet --output=cat --unit=qalbot && grep -q "sendto: $why" <<<"$journal"; }
    within 10 said_why || fail "$what: the service did not fail with 'sendto: $why'"
    echo "$what: sendto: $why"
  }
  # Pastes the README's block KEY, BLOCK, in the booted host, then halts it.
  block_inside() {
    pasted inside "$2" || fail "$release: the README's $1 block failed"
    testbed_halt "$testbed_state"
    forget_network
  }
  local route_block firewall_block
  route_block=$(block_of route-at-boot) firewall_block=$(block_of firewall-at-boot)
  testbed_network_admin=yes
  for release in bookworm trixie; do
    host_use "$release"
    host_apt apt-get install --yes ifupdown nftables >"$folder/network-$release.log" 2>&1 \
      || { tail -20 "$folder/network-$release.log" >&2; fail "$release: ifupdown and nftables do not install"; }
    # The host's own configuration: ifupdown gives eth0 its address, and no route but the
    # network's.
    printf 'auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n    address 192.0.2.1/24\n' \
      >"$testbed_root/etc/network/interfaces"
    forget_network
    failing_boot "$release without a default route" "Network is unreachable"
    block_inside route-at-boot "$route_block"
    boot_check "$release with the README's hook for the route" enabled
    forget_network
    # A file that nft refuses is never put in place: here the admin's table has another name.
    cp -p "$testbed_root/etc/nftables.conf" "$folder/nftables.conf"
    sed -i 's/^table inet filter /table inet firewall /' "$testbed_root/etc/nftables.conf"
    cp -p "$testbed_root/etc/nftables.conf" "$folder/nftables-other.conf"
    ! pasted on_host "$firewall_block" >"$folder/nft-refused-$release.log" 2>&1 \
      || fail "$release: the firewall block succeeded on a file without its table"
    grep -q 'Error: ' "$folder/nft-refused-$release.log" || fail "$release: nft did not refuse the rule in a file without its table"
    cmp -s "$testbed_root/etc/nftables.conf" "$folder/nftables-other.conf" || fail "$release: the firewall block changed nftables.conf though nft refused it"
    [ "$(in_chroot "$testbed_root" - systemctl is-enabled nftables 2>/dev/null || true)" = disabled ] \
      || fail "$release: the firewall block enabled nftables though nft refused its file"
    echo "$release: the firewall block fails on a file that nft refuses, and leaves it as it was, and nftables disabled"
    cp -p "$folder/nftables.conf" "$testbed_root/etc/nftables.conf"
    # The admin's firewall drops all that leaves, and loads at boot.
    sed -i 's/\(hook output priority [a-z0-9]*;\)/\1 policy drop;/' "$testbed_root/etc/nftables.conf"
    grep -q 'policy drop;' "$testbed_root/etc/nftables.conf" || fail "$release: no output chain in nftables.conf"
    in_chroot "$testbed_root" - systemctl enable nftables >/dev/null 2>&1 || fail "$release: nftables cannot be enabled"
    failing_boot "$release behind a firewall that drops" "Operation not permitted"
    block_inside firewall-at-boot "$firewall_block"
    boot_check "$release with the README's rule in nftables.conf" enabled
    forget_network
    # The later checks take the host as it was installed.
    host_apt apt-get purge --yes --autoremove ifupdown nftables >>"$folder/network-$release.log" 2>&1 \
      || { tail -20 "$folder/network-$release.log" >&2; fail "$release: ifupdown and nftables do not purge"; }
    rm "$testbed_root/etc/network/if-up.d/qalbot-route"
    ip -n "$testbed_netns" addr replace 192.0.2.1/24 dev eth0
    ip -n "$testbed_netns" link set eth0 up
    ip -n "$testbed_netns" route add default dev eth0
    host_keep "$release"
  done
  testbed_network_admin=

  echo "== stopped: Ctrl-C during a publish of a newer version"
  local newer top status before
  newer=${version%-*}-$(( ${version##*-} + 1 ))
  new_version "$newer"
  publish=(./scripts/repository --arch amd64 "$repository")
  before=$(listing)
  set -m
  (cd "$clone" && exec "${publish[@]}") >"$folder/stopped.log" 2>&1 &
  top=$!
  set +m
  building() { grep -q '^repository: building' "$folder/stopped.log"; }
  within 600 building || { kill -KILL -- "-$top"; cat "$folder/stopped.log" >&2; fail "the publish did not start its builds"; }
  sleep 3
  kill -INT -- "-$top"
  status=0
  wait "$top" || status=$?
  [ "$status" = 130 ] || fail "the stopped publish ended with status $status, not 130: $(tail -5 "$folder/stopped.log")"
  [ "$(listing)" = "$before" ] || fail "the stopped publish changed the repository: $(diff <(echo "$before") <(listing) | head -5)"
  echo "stopped during its build: status 130, and the served repository is as it was, every file"

  echo "== stopped just before its switch, then published while read"
  # strace stops a publish once it has made the new link that it renames over dists, and once it
  # has made the keyring package's, which comes after that rename: just before the switch, and
  # just after it. (An injected signal comes when the call returns.) The first publish is
  # stopped just before its switch, with its builds in the pool; the next one, traced from its
  # start, builds nothing, and must publish them.
  host_use bookworm
  # apt update for the repository alone, and the version of qalbot that apt would install.
  candidate() {
    host_apt apt-get update -o Dir::Etc::SourceList=/etc/apt/sources.list.d/qalbot.sources -o Dir::Etc::SourceParts=- \
      >"$folder/read-$1.log" 2>&1 || { cat "$folder/read-$1.log" >&2; fail "apt update failed $1 the switch"; }
    ! grep -q '^[EW]: ' "$folder/read-$1.log" || fail "apt update $1 the switch said: $(grep -m1 '^[EW]: ' "$folder/read-$1.log")"
    in_chroot "$testbed_root" - apt-cache policy qalbot | awk '$1 == "Candidate:" { print $2 }'
  }
  traced=(-qq -P "$repository/.dists.new" -P "$repository/.keyring.new" -e trace=symlink,symlinkat
    -e inject=symlink,symlinkat:signal=SIGSTOP)
  # The PID of the Nth process that the tracer of TRACE saw stopped.
  stopped() { grep -- '--- stopped by SIGSTOP ---' "$1" 2>/dev/null | sed -n "${2}p" | awk '{ print $1 }'; }
  # Waits for that, then reads the repository on the Debian 12 host, which must offer WANTED.
  read_at() {
    local trace=$1 number=$2 moment=$3 wanted=$4 seen
    is_stopped() { [ -n "$(stopped "$trace" "$number")" ]; }
    within 1200 is_stopped || { tail -20 "$folder/newer.log" >&2; fail "the publish did not come to its switch"; }
    seen=$(candidate "$moment")
    [ "$seen" = "$wanted" ] || fail "apt update $moment the switch read qalbot $seen, not $wanted"
    echo "apt update $moment the switch: read whole, qalbot $seen"
  }
  old_files=$(files)
  old_release=$(cat "$repository/dists/bookworm/Release")

  # Starts a publish of COMMAND, logged to LOG, and stops it just before its switch: strace
  # joins it during the build for BUILD ("VERSION for ARCH on RELEASE"), its last, so that its
  # builds run untraced. The publishing shell is PID 1 of the command's namespaces.
  publish_to_switch() {
    local log=$1 trace=$2 build=$3 process publishing= identity
    shift 3
    set -m
    (cd "$clone" && exec "$@") >"$log" 2>&1 &
    publisher=$!
    set +m
    last_build() { grep -q "^repository: building qalbot $build" "$log"; }
    within 1200 last_build || { tail -20 "$log" >&2; fail "the publish did not come to its last build"; }
    # A PID found is a hint: the process whose command line matched must be the one that strace
    # then holds, by its start time read before the match and after strace joined it.
    for process in /proc/[0-9]*; do
      [ "$(awk '$1 == "NSpid:" { print $NF }' "$process/status" 2>/dev/null)" = 1 ] || continue
      identity=$(process_identity "${process#/proc/}") || continue
      tr '\0' ' ' 2>/dev/null <"$process/cmdline" | grep -q "^bash [^ ]*scripts/repository .*$repository" \
        && same_process "$identity" && publishing=${process#/proc/} && break
    done
    [ -n "$publishing" ] || fail "the publishing shell was not found"
    owned_start strace -f -o "$trace" -p "$publishing" "${traced[@]}"
    attached() { grep -q "^TracerPid:[[:space:]]*[1-9]" "/proc/$publishing/status" 2>/dev/null; }
    within 30 attached || fail "strace did not attach to the publishing shell"
    same_process "$identity" || fail "strace joined another process than the publishing shell"
    at_switch() { [ -n "$(stopped "$trace" 1)" ]; }
    within 1200 at_switch || { tail -20 "$log" >&2; fail "the publish did not come to its switch"; }
  }
  # Ctrl-C to the publish, which must end with status 130.
  interrupt_publish() {
    local status=0
    kill -INT -- "-$publisher"
    wait "$publisher" || status=$?
    [ "$status" = 130 ] || fail "the publish stopped before its switch ended with status $status, not 130"
  }
  publish_to_switch "$folder/newer.log" "$folder/stopped.trace" "$newer+deb13 for amd64 on trixie" "${publish[@]}"
  read_at "$folder/stopped.trace" 1 before "$version+deb12"
  interrupt_publish
  grep -q "qalbot_$newer+deb12_amd64.deb" <<<"$(files)" || fail "the stopped publish had not put its builds in the pool yet"
  lost=$(comm -23 <(echo "$old_files") <(files))
  [ -z "$lost" ] || fail "the publish stopped before its switch changed what hosts read: $lost"
  echo "stopped just before its switch, its builds in the pool: status 130, and every file that hosts read is as it was"

  (cd "$clone" && exec strace -f -o "$folder/publish.trace" "${traced[@]}" "${publish[@]}") >"$folder/newer.log" 2>&1 &
  publisher=$!
  read_at "$folder/publish.trace" 1 before "$version+deb12"
  kill -CONT "$(stopped "$folder/publish.trace" 1)"
  read_at "$folder/publish.trace" 2 after "$newer+deb12"
  kill -CONT "$(stopped "$folder/publish.trace" 2)"
  status=0
  wait "$publisher" || status=$?
  [ "$status" = 0 ] || { tail -40 "$folder/newer.log" >&2; fail "the newer version was not published (status $status)"; }
  ! grep -q '^repository: building' "$folder/newer.log" || fail "the publish after the stopped one built again"
  # A host that read the old Release before the switch still finds the index it names.
  old_hash=$(awk '$1 == "SHA256:" { on = 1; next } /^[^ ]/ { on = 0 } on && $3 == "main/binary-amd64/Packages.xz" { print $1 }' <<<"$old_release")
  [ -n "$old_hash" ] && [ -f "$repository/dists/bookworm/main/binary-amd64/by-hash/SHA256/$old_hash" ] \
    || fail "the new state has no copy by hash of the index that the old Release names"
  echo "published, nothing built again; the old Release's index is still there by its hash"

  echo "== upgraded: the newer version published, then the README's upgrade, pasted on each host"
  local index kept
  for release in bookworm trixie; do
    for kept in "$newer" "$version"; do
      holds "$release/main/binary-amd64" "$kept${suffix[$release]}" || fail "$release's index does not hold $kept${suffix[$release]}"
    done
  done
  echo "published $newer; the indices hold it and $version, for a host to go back"
  for release in bookworm trixie; do
    host_use "$release"
    expected=enabled
    if [ "$release" = trixie ]; then
      in_chroot "$testbed_root" - systemctl disable qalbot >/dev/null 2>&1 || fail "systemctl disable failed on $release"
      expected=disabled
    fi
    upgrade_block "$folder/upgrade-$release.log"
    [ "$(installed_version)" = "$newer${suffix[$release]}" ] || fail "$release upgraded qalbot to '$(installed_version)', not $newer${suffix[$release]}"
    [ "$(in_chroot "$testbed_root" - systemctl is-enabled qalbot 2>/dev/null || true)" = "$expected" ] \
      || fail "$release: the service is not $expected after the upgrade"
    echo "upgraded on $release: qalbot $(installed_version), $expected as its admin left it"
    boot_check "upgraded on $release" "$expected"
  done

  echo "== the Debian 12 host upgraded to 13: the README's change of its sources, then the release notes' upgrade"
  local log step
  host_use bookworm
  pasted on_host "$(block_of release-upgrade)" || fail "the README's release-upgrade block failed"
  grep -qx 'Suites: trixie' "$testbed_root/etc/apt/sources.list.d/qalbot.sources" || fail "qalbot.sources does not name trixie"
  debian_sources trixie >"$testbed_root/etc/apt/sources.list" || fail "no sources of trixie"
  log=$folder/release-upgrade.log
  in_chroot --online "$testbed_root" - apt-get update >"$log" 2>&1 || { tail -40 "$log" >&2; fail "apt-get update failed"; }
  for step in "apt-get upgrade --without-new-pkgs" "apt-get full-upgrade"; do
    in_chroot --online --pooled "$testbed_root" - $step --yes -o Dpkg::Options::=--force-confold >>"$log" 2>&1 \
      || { tail -40 "$log" >&2; fail "$step failed"; }
  done
  [ "$(installed_version)" = "$newer+deb13" ] || fail "upgraded to 13, the host has qalbot '$(installed_version)', not $newer+deb13"
  [ -f "$testbed_root/usr/lib/systemd/system/qalbot.service" ] && [ ! -L "$testbed_root/usr/lib/systemd/system/qalbot.service" ] \
    || fail "upgraded to 13, the unit is not a file at /usr/lib/systemd/system/qalbot.service"
  [ "$(in_chroot "$testbed_root" - systemctl is-enabled qalbot 2>/dev/null || true)" = enabled ] || fail "upgraded to 13, the service is not enabled"
  echo "upgraded to Debian 13: qalbot $(installed_version), its unit at /usr/lib/systemd/system/qalbot.service, enabled"
  boot_check "upgraded to Debian 13" enabled

  echo "== a host goes back a version; a third version stopped before its switch, then a fourth"
  local third fourth only check wanted present named pooled
  host_use trixie
  host_apt apt-get install --yes --allow-downgrades "qalbot=$version+deb13" >"$folder/back.log" 2>&1 \
    || { tail -20 "$folder/back.log" >&2; fail "the Debian 13 host could not go back to $version+deb13"; }
  [ "$(installed_version)" = "$version+deb13" ] || fail "the Debian 13 host went back to '$(installed_version)', not $version+deb13"
  echo "the Debian 13 host went back to $version+deb13"
  third=${version%-*}-$(( ${version##*-} + 2 )) fourth=${version%-*}-$(( ${version##*-} + 3 ))
  # A third version, stopped before its switch, is one that no host had: the next version to
  # publish leaves the last one that hosts had beside it, not the third; and an index that the
  # next run does not name keeps what it had, not the third's build.
  new_version "$third"
  publish_to_switch "$folder/third.log" "$folder/third.trace" "$third+deb13 for amd64 on trixie" "${publish[@]}"
  interrupt_publish
  # The tree that hosts have is no older one for that: going back to it, nothing is new.
  git clone --quiet "$clone" "$folder/clone-back"
  git -C "$folder/clone-back" checkout --quiet HEAD~1
  publish_from "$folder/clone-back" "$folder/back-tree.log" "${publish[@]}"
  grep -q '^repository: nothing new' "$folder/back-tree.log" || fail "from the tree that hosts have, the run found something new: $(cat "$folder/back-tree.log")"
  echo "the third version stopped just before its switch, its build in the pool; the tree that hosts have finds nothing new"
  # The fourth, for Debian 12's amd64 alone.
  only=(./scripts/repository --release bookworm --arch amd64 "$repository")
  [ -e "$repository/pool/main/q/qalbot/qalbot_$third+deb12_amd64.deb" ] || fail "the third version's stopped publish had not put its build in the pool"
  new_version "$fourth"
  # A file that an admin put in the pool, whose name no index gives, stands for no build.
  cp "$repository/pool/main/q/qalbot/qalbot_$newer+deb12_amd64.deb" "$repository/pool/main/q/qalbot/qalbot_local+deb12_amd64.deb"
  publish_from "$clone" "$folder/fourth.log" "${only[@]}"
  for check in "bookworm/main/binary-amd64 $fourth+deb12 yes" "bookworm/main/binary-amd64 $newer+deb12 yes" \
      "bookworm/main/binary-amd64 $third+deb12 no" "bookworm/main/binary-amd64 $version+deb12 no" \
      "trixie/main/binary-amd64 $newer+deb13 yes" "trixie/main/binary-amd64 $version+deb13 yes" \
      "trixie/main/binary-amd64 $third+deb13 no" \
      "bookworm/main/binary-arm64 $version+deb12 yes" "trixie/main/binary-armhf $version+deb13 yes" \
      "bookworm/main/source $fourth yes" "bookworm/main/source $version yes" "bookworm/main/source $third no"; do
    read -r index wanted present <<<"$check"
    if [ "$present" = yes ]; then
      holds "$index" "$wanted" || fail "after the fourth version, $index does not hold $wanted"
    else
      ! holds "$index" "$wanted" || fail "after the fourth version, $index still holds $wanted"
    fi
  done
  # The build that the new index dropped stays while the state before, which names it, is still
  # served; what every index of both states names, sources too, is in the pool, and nothing
  # more; and the command's record is the pool.
  [ -e "$repository/pool/main/q/qalbot/qalbot_$version+deb12_amd64.deb" ] \
    || fail "the pool lost qalbot_$version+deb12_amd64.deb, which the state before still names"
  named=$(for index in "$repository"/published/*/*/main/binary-*/Packages "$repository"/published/*/*/main/source/Sources; do
    awk '/^Filename: / { print $2 } /^Directory: / { d = $2 } /^Files:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print d "/" $3 }' "$index"
  done | LC_ALL=C sort -u)
  pooled=$(cd "$repository" && find pool -type f | LC_ALL=C sort)
  [ "$named" = "$pooled" ] || fail "the pool is not what the indices name: $(diff <(echo "$named") <(echo "$pooled") | head -5)"
  [ "$(awk '{ print $2 }' "$state"/repositories/*/pool)" = "$pooled" ] || fail "the command's record is not the pool: $(diff <(awk '{ print $2 }' "$state"/repositories/*/pool) <(echo "$pooled") | head -5)"
  echo "fourth version: Debian 12's amd64 index holds $fourth and $newer, the last that hosts had, not the unpublished $third; the builds that these runs did not name keep theirs; the pool holds what the indices of this state and the one before name, and nothing more, and the record names it"

  echo "== renewed: the key within a year of its expiry, extended by the next run, and taken by each host with apt upgrade"
  local fingerprint old_expiry
  fingerprint=$(own_key)
  old_expiry=$(host_expiry)
  gpg --homedir "$state/gnupg" --batch --quiet --quick-set-expire "$fingerprint" 30d
  publish_from "$clone" "$folder/renew.log" "${only[@]}"
  grep -q "^repository: extended the key $fingerprint to two years from now" "$folder/renew.log" || fail "the run did not extend the key: $(cat "$folder/renew.log")"
  keyring_later "$folder/renew.log" "$(installed_version qalbot-archive-keyring)" || fail "the run did not make the keyring package's next version"
  ! grep -q '^repository: building' "$folder/renew.log" || fail "the renewal built again"
  for release in bookworm trixie; do
    host_use "$release"
    upgrade_block "$folder/renewed-$release.log"
    [ "$(installed_version qalbot-archive-keyring)" = "$(keyring_made "$folder/renew.log")" ] || fail "$release: apt upgrade installed qalbot-archive-keyring '$(installed_version qalbot-archive-keyring)', not $(keyring_made "$folder/renew.log")"
    [ "$(host_expiry)" -gt "$old_expiry" ] || fail "$release: the host's keyring expires at $(host_expiry), not after $old_expiry"
    echo "renewed, on the $release host: qalbot-archive-keyring $(installed_version qalbot-archive-keyring), its key valid until $(date -ud "@$(host_expiry)" +%F)"
  done
  before=$(listing)
  publish_from "$clone" "$folder/renew-again.log" "${only[@]}"
  grep -q '^repository: nothing new' "$folder/renew-again.log" && [ "$(listing)" = "$before" ] \
    || fail "with the key far from its expiry again, the run changed the repository: $(cat "$folder/renew-again.log")"
  echo "run again, the key far from its expiry: nothing changed"
}

section_rollout() {
  serve
  local before_etc before_ruleset log wrong newer old new keyring status said
  # /etc and /usr/share/keyrings of the current host, every file with its contents, but not its
  # times.
  snapshot() {
    (cd "$testbed_root" && { find etc usr/share/keyrings -printf '%p %y %m %U %G %l\n'; find etc usr/share/keyrings -type f -print0 | xargs -0 sha256sum; } | LC_ALL=C sort)
  }
  # apt update of the repository alone, on the current host: its status, its words in LOG.
  read_repository() {
    in_chroot --online "$testbed_root" - apt-get update -o Dir::Etc::SourceList=/etc/apt/sources.list.d/qalbot.sources -o Dir::Etc::SourceParts=- >"$1" 2>&1
  }
  ruleset() { inside nft list ruleset; }

  echo "== a host given a wrong SHA-256: the pasted host block stops before it installs or names anything"
  # The admin's host: ifupdown, its firewall (Debian's nftables.conf, loaded at boot) and
  # unattended-upgrades, booted once, as a host has been before the README.
  testbed_network_admin=yes
  host_new rollout trixie
  host_apt apt-get install --yes ifupdown nftables unattended-upgrades >"$folder/admin.log" 2>&1 \
    || { tail -20 "$folder/admin.log" >&2; fail "ifupdown, nftables and unattended-upgrades do not install"; }
  in_chroot "$testbed_root" - systemctl enable nftables >/dev/null 2>&1 || fail "nftables cannot be enabled"
  testbed_boot || fail "the host does not boot"
  capture before_ruleset ruleset || fail "the host's firewall cannot be read"
  testbed_halt "$testbed_state"
  before_etc=$(snapshot)
  wrong=$(printf 'not the keyring package' | sha256sum | cut -d' ' -f1)
  pasted on_host "$(block_of host sum=SHA256 "sum=$wrong")" >"$folder/wrong.log" 2>&1 || true
  grep -q 'Hash Sum mismatch' "$folder/wrong.log" || { cat "$folder/wrong.log" >&2; fail "apt-helper did not refuse the keyring package of another SHA-256"; }
  [ -z "$(installed_version qalbot-archive-keyring)" ] && [ -z "$(installed_version)" ] || fail "with a wrong SHA-256, the host block installed a package"
  [ "$(snapshot)" = "$before_etc" ] || fail "with a wrong SHA-256, the host block changed /etc or the keyrings: $(diff <(echo "$before_etc") <(snapshot) | head -5)"
  echo "a wrong SHA-256: Hash Sum mismatch, and nothing installed, nothing named in apt's sources, /etc as it was"

  echo "== installed, with unattended-upgrades allowed, the route's hook and the firewall's rule"
  host_block "$folder/host.log"
  [ "$(installed_version)" = "$version+deb13" ] && [ "$(installed_version qalbot-archive-keyring)" = "$(keyring_published)" ] \
    || fail "the host block installed qalbot '$(installed_version)' and its keyring '$(installed_version qalbot-archive-keyring)'"
  pasted on_host "$(block_of unattended)" || fail "the README's unattended block failed"
  # unattended-upgrades takes the repository's origin for one it may install from.
  on_host unattended-upgrade --dry-run --debug >"$folder/unattended.log" 2>&1 || true
  grep -q 'Allowed origins are: .*origin=qalbot,label=qalbot' "$folder/unattended.log" \
    || { tail -20 "$folder/unattended.log" >&2; fail "unattended-upgrades does not allow the repository's origin"; }
  pasted on_host "$(block_of route-at-boot)" || fail "the README's route-at-boot block failed"
  pasted on_host "$(block_of firewall-at-boot)" || fail "the README's firewall-at-boot block failed"
  boot_check "installed, with the route's hook and the firewall's rule" enabled
  echo "installed: qalbot $(installed_version) and qalbot-archive-keyring $(installed_version qalbot-archive-keyring); unattended-upgrades allows origin=qalbot,label=qalbot"
  host_keep rollout
  testbed_network_admin=

  echo "== a second host, set up by the README's host block, which follows the keys"
  host_new moved trixie
  host_block "$folder/moved.log"
  [ "$(installed_version qalbot-archive-keyring)" = "$(keyring_published)" ] || fail "the second host did not install the keyring package"
  host_keep moved

  echo "== renewed: the key within a year of its expiry; the README's build block extends it, and the second host takes it"
  local fingerprint old_expiry command
  fingerprint=$(own_key)
  host_use moved
  old_expiry=$(host_expiry)
  gpg --homedir "$state/gnupg" --batch --quiet --quick-set-expire "$fingerprint" 30d
  command=$(block_of repository)
  (cd "$clone" && pasted owned "$command") >"$folder/renew.log" 2>&1 || { tail -20 "$folder/renew.log" >&2; fail "the run after the key neared its expiry failed"; }
  grep -q "^repository: extended the key $fingerprint to two years from now" "$folder/renew.log" \
    && keyring_later "$folder/renew.log" "$(installed_version qalbot-archive-keyring)" && ! grep -q '^repository: building' "$folder/renew.log" \
    || fail "the run did not extend the key and publish the keyring package's next version alone: $(cat "$folder/renew.log")"
  upgrade_block "$folder/second-renewed.log"
  [ "$(installed_version qalbot-archive-keyring)" = "$(keyring_made "$folder/renew.log")" ] && [ "$(host_expiry)" -gt "$old_expiry" ] \
    || fail "the second host did not take the renewed key: qalbot-archive-keyring '$(installed_version qalbot-archive-keyring)', expiry $(host_expiry)"
  echo "renewed: qalbot-archive-keyring $(installed_version qalbot-archive-keyring) on the second host, its key valid until $(date -ud "@$(host_expiry)" +%F)"

  echo "== a change of key in two runs, which the second host follows by apt upgrade alone"
  old=$fingerprint
  (cd "$clone" && pasted owned "$(block_of add-key OLD "$old")") >"$folder/add-key.log" 2>&1 \
    || { tail -20 "$folder/add-key.log" >&2; fail "the README's first run of a change of key failed"; }
  new=$(sed -n 's/^repository: signs with the key \([0-9A-F]*\) .*/\1/p' "$folder/add-key.log" | grep -vx "$old")
  [ "$(wc -w <<<"$new")" = 1 ] && keyring_later "$folder/add-key.log" "$(keyring_made "$folder/renew.log")" \
    || fail "the first run did not sign with the old key and one new one, in a later keyring package: $(cat "$folder/add-key.log")"
  # Each release's indices, read with each key alone: a good signature of each. (gpgv's status
  # says which; its exit status fails where any signature's key is missing.)
  keyring=$folder/keyring.gpg
  keyring_of "$repository/qalbot-archive-keyring.deb" "$keyring"
  for key in "$old" "$new"; do
    gpg --batch --yes --no-default-keyring --keyring "$keyring" --export "$key" >"$folder/alone.gpg"
    for release in bookworm trixie; do
      said=$(gpgv --status-fd 1 --keyring "$folder/alone.gpg" "$repository/dists/$release/InRelease" 2>/dev/null) || true
      grep -q "^\[GNUPG:\] VALIDSIG .* $key$" <<<"$said" || fail "$release's InRelease has no good signature of $key alone"
    done
  done
  # A host that kept the first keyring package reads it with the old key alone, as apt judges.
  host_use rollout
  read_repository "$folder/rollout-add.log" && ! grep -q '^[EW]: ' "$folder/rollout-add.log" \
    || { cat "$folder/rollout-add.log" >&2; fail "with the first keyring package, apt did not accept the indices signed by both keys"; }
  host_use moved
  upgrade_block "$folder/moved-add.log"
  pasted on_host "$(block_of host-keys)" >"$folder/host-keys.log" 2>&1 || fail "the README's host-keys block failed"
  grep -qx "qalbot-archive-keyring[[:space:]]$(keyring_made "$folder/add-key.log")" "$folder/host-keys.log" \
    || { cat "$folder/host-keys.log" >&2; fail "the second host does not show qalbot-archive-keyring $(keyring_made "$folder/add-key.log")"; }
  [ "$(fingerprints "$testbed_root/usr/share/keyrings/qalbot-archive-keyring.gpg" | sort)" = "$(printf '%s\n' "$old" "$new" | sort)" ] \
    || fail "the second host's keyring does not hold $old and $new"
  echo "added: the indices signed by $old and $new, each good alone; the host of the first keyring reads them; the second host has qalbot-archive-keyring $(keyring_made "$folder/add-key.log"), with both"
  (cd "$clone" && pasted owned "$(block_of retire-key NEW "$new")") >"$folder/retire-key.log" 2>&1 \
    || { tail -20 "$folder/retire-key.log" >&2; fail "the README's second run of a change of key failed"; }
  keyring_later "$folder/retire-key.log" "$(keyring_made "$folder/add-key.log")" && ! grep -q "^repository: signs with the key $old" "$folder/retire-key.log" \
    || fail "the second run did not sign with the new key alone, in a later keyring package: $(cat "$folder/retire-key.log")"
  keyring_of "$repository/qalbot-archive-keyring.deb" "$keyring"
  [ "$(fingerprints "$keyring")" = "$new" ] || fail "qalbot-archive-keyring $(keyring_made "$folder/retire-key.log") holds $(fingerprints "$keyring"), not $new alone"
  newer=${version%-*}-$(( ${version##*-} + 1 ))
  new_version "$newer"
  publish_from "$clone" "$folder/newer.log" ./scripts/repository --release trixie --arch amd64 "$repository"
  upgrade_block "$folder/moved-newer.log"
  [ "$(installed_version)" = "$newer+deb13" ] && [ "$(installed_version qalbot-archive-keyring)" = "$(keyring_made "$folder/retire-key.log")" ] \
    || fail "the second host, upgraded, has qalbot '$(installed_version)' and its keyring '$(installed_version qalbot-archive-keyring)', not $newer+deb13 and $(keyring_made "$folder/retire-key.log")"
  echo "retired: signed by $new alone; the second host, by apt upgrade alone, installed qalbot $newer+deb13 and qalbot-archive-keyring $(installed_version qalbot-archive-keyring)"
  host_use rollout
  status=0
  pasted on_host "$(block_of upgrade)" >"$folder/rollout-retired.log" 2>&1 || status=$?
  # Debian 12's apt says NO_PUBKEY; 13's sqv, that a key is missing.
  grep -Eq 'NO_PUBKEY|Missing key' "$folder/rollout-retired.log" && [ "$status" != 0 ] \
    || { cat "$folder/rollout-retired.log" >&2; fail "the host that kept the first keyring package did not get apt's refusal"; }
  [ "$(installed_version)" = "$version+deb13" ] || fail "the host that kept the first keyring package installed qalbot '$(installed_version)'"
  echo "the host that kept the first keyring package: refused by apt ($(grep -Eom1 'NO_PUBKEY [0-9A-F]*|Missing key [0-9A-F]*' "$folder/rollout-retired.log")), qalbot still $(installed_version)"

  echo "== the README's removal: /etc, the keyrings and the firewall as before the README"
  testbed_network_admin=yes
  testbed_boot || fail "the host does not boot"
  ruleset | grep -q 'udp dport 513 accept' || fail "the firewall as loaded has no rule for qalbot"
  pasted inside "$(block_of firewall-remove)" >>"$folder/remove.log" 2>&1 || true
  pasted inside "$(block_of route-remove)" >>"$folder/remove.log" 2>&1 || true
  [ "$(ruleset)" = "$before_ruleset" ] || fail "after the removal, the firewall as loaded is not as before: $(diff <(echo "$before_ruleset") <(ruleset) | head -5)"
  testbed_halt "$testbed_state"
  pasted on_host "$(block_of host-remove)" >>"$folder/remove.log" 2>&1 || { tail -20 "$folder/remove.log" >&2; fail "the README's host-remove block failed"; }
  [ -z "$(in_chroot "$testbed_root" - dpkg-query -W -f='${Package} ${Status}\n' qalbot qalbot-archive-keyring 2>/dev/null | grep -v 'not-installed')" ] \
    || fail "dpkg still knows a package of the repository: $(in_chroot "$testbed_root" - dpkg-query -W -f='${Package} ${Status}\n' qalbot qalbot-archive-keyring 2>&1)"
  testbed_boot || fail "the host does not boot after the removal"
  [ "$(ruleset)" = "$before_ruleset" ] || fail "booted after the removal, the firewall is not as before: $(diff <(echo "$before_ruleset") <(ruleset) | head -5)"
  testbed_halt "$testbed_state"
  testbed_network_admin=
  [ "$(snapshot)" = "$before_etc" ] || fail "after the removal, /etc or the keyrings are not as before: $(diff <(echo "$before_etc") <(snapshot) | head -10)"
  echo "removed: neither package, and /etc, /usr/share/keyrings and the firewall as before the README's first block"

  echo "== the build host's removal, in a mount namespace of its own: what it names is gone"
  # The state as a folder of /var/lib, not the tmpfs that this test mounts there, which no rm
  # removes.
  cp -a "$state" "$folder/state"
  # shellcheck disable=SC2016
  unshare --mount --propagation private bash -c '
    set -e
    umount /var/lib/qalbot-repository
    cp -a "$1/." /var/lib/qalbot-repository/
    mount -t tmpfs cache /var/cache
    mkdir -p /var/cache/qalbot-tests/roots
    printf "%s\n" "$2" | bash -s
    for gone in /var/lib/qalbot-repository /srv/qalbot /var/cache/qalbot-tests; do
      [ ! -e "$gone" ] || { echo "FAIL: $gone is still there" >&2; exit 1; }
    done' sh "$folder/state" "$(block_of build-host-remove)" || fail "the README's removal on the build host left what it names"
  echo "the build host's removal: its state, the repository and the roots' cache are gone"
}

section_legacy() {
  serve
  echo "== made by the command before its keyring package and record: a host set up by that README"
  local before log fingerprint old_expiry only=(./scripts/repository --release bookworm --arch amd64 "$repository")
  # The tree of the last commit before them.
  git clone --quiet "$clone" "$folder/before"
  git -C "$folder/before" checkout --quiet 02530bb
  publish_from "$folder/before" "$folder/before.log" "${only[@]}"
  [ -f "$repository/qalbot-archive-keyring.gpg" ] && [ ! -e "$repository/qalbot-archive-keyring.deb" ] \
    || fail "the command of before made no repository as it made them"
  host_new legacy bookworm
  host_apt sh -ec "$(doc_commands "$folder/before/README.md" host)" >"$folder/legacy.log" 2>&1 \
    || { tail -20 "$folder/legacy.log" >&2; fail "the README's host block of before the keyring package failed"; }
  [ -f "$testbed_root/etc/apt/keyrings/qalbot-archive-keyring.gpg" ] && [ "$(installed_version)" = "$version+deb12" ] \
    || fail "the host of before the keyring package is not as that README left it"
  echo "made as before: its keyring in the folder, and a host that fetched it into /etc/apt/keyrings installed qalbot $(installed_version)"

  echo "== this command on it: adopted only where its indices are signed by a key of this machine's and name what they hold"
  local gpg_other=$folder/other-gnupg row copy status
  mkdir -m 700 "$gpg_other"
  gpg --homedir "$gpg_other" --batch --quiet --passphrase '' --quick-generate-key "another key" ed25519 sign 1d
  while IFS='|' read -r row expected; do
    copy=/srv/refused-$row
    cp -a "$repository" "$copy"
    case $row in
    other-key) gpg --homedir "$gpg_other" --batch --yes --quiet --clearsign --output "$copy/dists/bookworm/InRelease" "$copy/dists/bookworm/Release" ;;
    index) sed -i 's/^Section: net$/Section: admin/' "$copy/dists/bookworm/main/binary-amd64/Packages" ;;
    esac
    status=0
    (cd "$clone" && owned ./scripts/repository --release bookworm --arch amd64 "$copy") >"$folder/refused-$row.log" 2>&1 || status=$?
    [ "$status" = 1 ] && [ "$(grep -c . "$folder/refused-$row.log")" = 1 ] && grep -q "$expected" "$folder/refused-$row.log" \
      || fail "a copy with $row: the command did not refuse to adopt it in one line that says '$expected' (status $status): $(cat "$folder/refused-$row.log")"
    [ -z "$(find "$state/repositories" -name pool -size +0 -newer "$folder/before.log" 2>/dev/null)" ] || fail "a copy with $row: the command recorded what it refused"
    echo "not adopted, a copy with $row: $(cat "$folder/refused-$row.log")"
  done <<'EOF'
other-key|is signed by no key of this machine's keyrings
index|is not the one that its signed Release names
EOF
  publish_from "$clone" "$folder/adopt.log" "${only[@]}"
  grep -q "^repository: adopted the 4 files of the pool that the signed indices of $repository name$" "$folder/adopt.log" \
    && [ -n "$(keyring_made "$folder/adopt.log")" ] && ! grep -q '^repository: building' "$folder/adopt.log" \
    || fail "the command did not adopt the pool and publish the keyring package alone: $(cat "$folder/adopt.log")"
  [ ! -e "$repository/qalbot-archive-keyring.gpg" ] || fail "the keyring file of before is still served"
  [ "$(awk '{ print $2 }' "$state"/repositories/*/pool)" = "$(cd "$repository" && find pool -type f | LC_ALL=C sort)" ] \
    || fail "the record is not the pool: $(cat "$state"/repositories/*/pool)"
  read_repository() {
    in_chroot --online "$testbed_root" - apt-get update -o Dir::Etc::SourceList=/etc/apt/sources.list.d/qalbot.sources -o Dir::Etc::SourceParts=- >"$1" 2>&1
  }
  read_repository "$folder/legacy-read.log" && ! grep -q '^[EW]: ' "$folder/legacy-read.log" \
    || { cat "$folder/legacy-read.log" >&2; fail "the host of before no longer reads the repository"; }
  echo "adopted: the pool recorded from its signed indices, qalbot-archive-keyring $(keyring_made "$folder/adopt.log") published, nothing built; the host of before still reads it"

  echo "== the host moves to the keyring package, then follows a renewal"
  log=$folder/move.log
  pasted on_host "$(block_of move-keyring sum=SHA256 "sum=$(keyring_sum)")" >"$log" 2>&1 || { tail -20 "$log" >&2; fail "the README's move failed"; }
  [ "$(installed_version qalbot-archive-keyring)" = "$(keyring_made "$folder/adopt.log")" ] || fail "the move did not install the keyring package"
  [ ! -e "$testbed_root/etc/apt/keyrings/qalbot-archive-keyring.gpg" ] || fail "the move left the keyring in /etc/apt/keyrings"
  grep -qx 'Signed-By: /usr/share/keyrings/qalbot-archive-keyring.gpg' "$testbed_root/etc/apt/sources.list.d/qalbot.sources" \
    || fail "the move did not name the keyring package's keyring in qalbot.sources"
  ! grep -v 'unsandboxed' "$log" | grep -q '^[EW]: ' || fail "apt update after the move said: $(grep -v unsandboxed "$log" | grep -m1 '^[EW]: ')"
  echo "moved: qalbot-archive-keyring $(installed_version qalbot-archive-keyring), named by Signed-By; the old keyring gone, and apt update reads the repository"
  fingerprint=$(own_key)
  old_expiry=$(host_expiry)
  gpg --homedir "$state/gnupg" --batch --quiet --quick-set-expire "$fingerprint" 30d
  publish_from "$clone" "$folder/renew.log" "${only[@]}"
  grep -q "^repository: extended the key $fingerprint to two years from now" "$folder/renew.log" && keyring_later "$folder/renew.log" "$(installed_version qalbot-archive-keyring)" \
    || fail "the run did not extend the key and publish the keyring package's next version: $(cat "$folder/renew.log")"
  upgrade_block "$folder/moved-renewed.log"
  [ "$(installed_version qalbot-archive-keyring)" = "$(keyring_made "$folder/renew.log")" ] && [ "$(host_expiry)" -gt "$old_expiry" ] \
    || fail "the moved host did not take the renewed key: qalbot-archive-keyring '$(installed_version qalbot-archive-keyring)', expiry $(host_expiry)"
  echo "renewed: the moved host took qalbot-archive-keyring $(installed_version qalbot-archive-keyring) with apt upgrade, its key valid until $(date -ud "@$(host_expiry)" +%F)"
}

"section_$section"
