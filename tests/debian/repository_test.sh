#!/usr/bin/env bash
# repository_test.sh FOLDER LISTENER: the README's network install, as written, from a
# repository that scripts/repository makes for Debian 12 and 13, amd64 and arm64, served over
# HTTP from this test's own network namespace.
#   made       the indices of each release and architecture, signed, with the Origin and
#              Label that unattended-upgrades matches, copies by hash, versions that sort
#              plain < +deb12 < +deb13, a keyring that is one (not a keybox) and nothing of
#              the private key; run again with nothing new, nothing of it changes
#   file:      the same repository, shared as a folder, installs on 12 and 13 as apt's _apt
#              user reads it, though it was made under umask 077
#   arm64      arm64's package, installed from it into an amd64 root, sends under qemu-user
#              the datagram that amd64's sends
#   installed  a host of each release (an image of it, apt in a chroot, then booted) follows
#              the README: the keyring's SHA-256 is the one the command printed, 12 gets 12's
#              build (its unit under /lib) and 13 gets 13's; booted, the service is enabled,
#              active and heard
#   reboots    each host, given ifupdown and nftables, no default route and then a firewall
#              that drops all it sends, fails to send at boot; after the README's hook for
#              the route and its rule in nftables.conf, it is heard at the next boot
#   refused    from empty lists, apt refuses a repository with a byte of an index changed, a
#              byte of InRelease changed, signed by another key, or not signed, each with its
#              own error, on 12 and on 13; nothing is installed
#   stopped    Ctrl-C during a publish leaves the served repository as it was, whole; so does
#              one stopped just before its switch, and a host reads the old state or the
#              new one, whole, just before the switch and just after it
#   upgraded   a newer version published, the README's upgrade installs it on both hosts: the
#              Debian 12 one stays enabled and is heard, and the Debian 13 one, which its
#              admin disabled, stays disabled; then the Debian 12 host, upgraded to 13 as the
#              release notes say with its qalbot.sources changed as the README says, gets
#              13's build, its unit under /usr/lib, still enabled and heard
#   kept       a host goes back a version; a version stopped before its switch, which no
#              host had, gives way to the last one that hosts had; a build that
#              apt-ftparchive cannot read fails the publish, and the published repository is
#              as it was; the pool holds what the indices name, and nothing more
#   keys       after the README's renewal of the key, a run signs again and publishes the
#              new expiry without a build; --key signs with an admin's key; a key that needs
#              a passphrase is refused with one line, and nothing changes
# The repository's key and state (/var/lib/qalbot-repository) and /srv are this test's own, in
# its mount namespace; nothing of the machine's keyrings is read or written. Exit status 77
# is a skip: not root, or a missing tool, outside CI.
set -euo pipefail
. "$(dirname "$0")/../../scripts/processes.sh"
listener=${2-}
folder_argument repository_test.sh FOLDER "${1-}"
folder=$FOLDER
# In namespaces of its own, which end with it, once its arguments are known to be sound.
. "$(dirname "$0")/../../scripts/isolate.sh"
isolate "$@"
cd "$(dirname "$0")/../.."
. tests/verdict.sh
. tests/doc_commands.sh
[ "$(id -u)" -eq 0 ] || skip "needs root for chroots and testbeds"
# All that the command would install, so that it installs nothing here.
for tool in mmdebstrap systemd-nspawn nsenter unshare ip python3 gpg gpg-agent gpgv apt-ftparchive dpkg-source \
    arch-test xz socat git strace nft; do need "$tool"; done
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
# to FOLDER, and a tmpfs on /srv, both in this mount namespace alone.
mkdir -p "$folder/lib/changes" "$folder/lib/work"
mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$folder/lib/changes,workdir=$folder/lib/work" /var/lib
# Empty, whatever the machine's holds: the machine's own key is never read.
mkdir -p /var/lib/qalbot-repository
mount -t tmpfs -o mode=700 state /var/lib/qalbot-repository
mount -t tmpfs -o mode=755 srv /srv
repository=/srv/qalbot

# The tree as committed, as a user clones it; later, a newer version of it.
git clone --quiet . "$folder/clone"
clone=$folder/clone

echo "== made: the README's command, as written"
command=$(doc_commands README.md repository) || fail "the README has no block repository"
# Under an umask that lets no one else read: the repository is still readable by all, for
# apt's _apt user and any web server.
(cd "$clone" && umask 077 && owned bash -ec "$command") >"$folder/repository.log" 2>&1 \
  || { tail -40 "$folder/repository.log" >&2; fail "the README's '$command' failed"; }
grep '^repository: ' "$folder/repository.log"
keyring_sum=$(sha256sum "$repository/qalbot-archive-keyring.gpg" | awk '{ print $1 }')
grep -q "SHA-256 $keyring_sum" "$folder/repository.log" || fail "the command did not print the keyring's SHA-256 $keyring_sum"

declare -A suffix=([bookworm]=+deb12 [trixie]=+deb13) unit=([bookworm]=/lib/systemd/system/qalbot.service [trixie]=/usr/lib/systemd/system/qalbot.service)
for release in bookworm trixie; do
  dists=$repository/dists/$release
  for file in InRelease Release Release.gpg; do [ -f "$dists/$file" ] || fail "$release has no $file"; done
  for field in 'Origin: qalbot' 'Label: qalbot' 'Acquire-By-Hash: yes' "Suite: $release"; do
    grep -qx "$field" "$dists/Release" || fail "$release's Release has no '$field'"
  done
  gpgv --keyring "$repository/qalbot-archive-keyring.gpg" "$dists/InRelease" 2>/dev/null \
    || fail "$release's InRelease is not signed by the repository's keyring"
  for arch in amd64 arm64; do
    index=$dists/main/binary-$arch/Packages
    grep -qx "Version: $version${suffix[$release]}" "$index" || fail "$release's $arch index has no $version${suffix[$release]}"
    [ -n "$(find "$dists/main/binary-$arch/by-hash" -type f)" ] || fail "$release's $arch index has no copies by hash"
  done
done
# As the indices give them: above a host's own build, and higher for the later release.
built_12=$(awk '$1 == "Version:" { print $2; exit }' "$repository/dists/bookworm/main/binary-amd64/Packages")
built_13=$(awk '$1 == "Version:" { print $2; exit }' "$repository/dists/trixie/main/binary-amd64/Packages")
dpkg --compare-versions "$version" lt "$built_12" && dpkg --compare-versions "$built_12" lt "$built_13" \
  || fail "$version, $built_12 and $built_13 do not sort in that order"
# A keybox says KBXf at its eighth byte; a keyring that apt reads as Signed-By is packets.
[ "$(head -c 12 "$repository/qalbot-archive-keyring.gpg" | tail -c 4)" != KBXf ] || fail "the keyring is a keybox"
gpg --batch --show-keys "$repository/qalbot-archive-keyring.gpg" >/dev/null 2>&1 || fail "gpg cannot read the keyring"
packets=$(gpg --batch --list-packets "$repository/qalbot-archive-keyring.gpg" 2>/dev/null) || fail "gpg cannot list the keyring's packets"
if [ -n "$(find "$repository" -name 'private-keys*')" ] || grep -rlE 'PRIVATE KEY|secret key' "$repository" \
    || grep -q 'secret' <<<"$packets"; then
  fail "the repository holds something of the private key"
fi
echo "made: Debian 12 and 13, amd64 and arm64, signed, with copies by hash; $version < $built_12 < $built_13; the keyring holds the public key alone"

listing() { (cd "$repository" && find . -printf '%p %y %s %T@ %l\n' | LC_ALL=C sort); }
before=$(listing)
(cd "$clone" && owned bash -ec "$command") >"$folder/again.log" 2>&1 || { cat "$folder/again.log" >&2; fail "the second run failed"; }
grep -q '^repository: nothing new' "$folder/again.log" || fail "the second run did not say that nothing was new: $(cat "$folder/again.log")"
[ "$(listing)" = "$before" ] || fail "the second run, with nothing new, changed the repository: $(diff <(echo "$before") <(listing) | head -5)"
echo "run again with nothing new: nothing of it changed"

echo "== shared as a folder: file:/srv/qalbot, which apt reads as its _apt user"
for release in bookworm trixie; do
  debian_root "$release" testbed || fail "no image of $release"
  said=$(in_chroot --bind "$repository:/srv/qalbot" "$debian_root_dir" "$folder/file-$release" sh -c "
    cp /srv/qalbot/qalbot-archive-keyring.gpg /etc/apt/keyrings/
    printf 'Types: deb\nURIs: file:/srv/qalbot\nSuites: $release\nComponents: main\nSigned-By: /etc/apt/keyrings/qalbot-archive-keyring.gpg\n' >/etc/apt/sources.list.d/qalbot.sources
    apt-get update -o Dir::Etc::SourceList=/etc/apt/sources.list.d/qalbot.sources -o Dir::Etc::SourceParts=- 2>&1
    apt-get install --yes qalbot 2>&1
    dpkg-query -W -f='installed \${Version}\n' qalbot 2>&1" 2>&1) || true
  grep -qx "installed $version${suffix[$release]}" <<<"$said" || { echo "$said" >&2; fail "$release did not install qalbot $version${suffix[$release]} from file:"; }
  # Where _apt cannot read it, apt reads it as root, and says so in a notice.
  ! grep -E '^[NWE]: |unsandboxed' <<<"$said" || fail "$release: apt did not read file:/srv/qalbot as _apt, or warned"
  echo "shared as a folder, on $release: installed $version${suffix[$release]}, read by _apt without a notice"
done
unreadable=$(find "$repository" ! -name '.*' \( -type f ! -perm -o+r -o -type d ! -perm -o+rx \))
[ -z "$unreadable" ] || fail "made under umask 077, the repository has what others cannot read: $unreadable"

# Served over HTTP, as http://apt.example.org/qalbot/, from this test's network namespace,
# which the chroots share.
owned_start python3 -m http.server --bind 127.0.0.1 --directory /srv 80 >"$folder/http.log" 2>&1
serving() { ss -Hltn 'sport = :80' | grep -q .; }
within 30 serving || fail "the HTTP server did not listen: $(cat "$folder/http.log")"

echo "== another architecture: arm64's package installed in an amd64 root, run under qemu-user"
need qemu-aarch64
need socat
debian_root trixie minbase || fail "no root of trixie"
arm=$folder/arm64
in_chroot --online "$debian_root_dir" "$arm" sh -ec "
  echo '127.0.0.1 apt.example.org' >>/etc/hosts
  dpkg --add-architecture arm64
  /usr/lib/apt/apt-helper download-file http://apt.example.org/qalbot/qalbot-archive-keyring.gpg /etc/apt/keyrings/qalbot-archive-keyring.gpg
  printf 'Types: deb\nURIs: http://apt.example.org/qalbot\nSuites: trixie\nComponents: main\nSigned-By: /etc/apt/keyrings/qalbot-archive-keyring.gpg\n' >/etc/apt/sources.list.d/qalbot.sources
  apt-get update -q
  apt-get install --yes -q --no-install-recommends qalbot:arm64
  dpkg-query -W -f='\${Package}:\${Architecture} \${Version}\n' qalbot
" >"$folder/arm64.log" 2>&1 || { tail -30 "$folder/arm64.log" >&2; fail "qalbot:arm64 did not install from the repository"; }
grep -qx "qalbot:arm64 $version+deb13" "$folder/arm64.log" || fail "the root has no qalbot:arm64 $version+deb13: $(tail -3 "$folder/arm64.log")"
# The root as installed, for the emulator's -L; no binfmt handler is registered, which would
# be the machine's.
mkdir "$arm/merged"
mount -t overlay overlay -o "lowerdir=$debian_root_dir,upperdir=$arm/changes,workdir=$arm/work" "$arm/merged"
ip netns add qalbot-arm-send
ip netns add qalbot-arm-hear
ip -n qalbot-arm-send link add eth0 type veth peer name eth0 netns qalbot-arm-hear
ip -n qalbot-arm-send addr add 192.0.2.1/24 dev eth0
ip -n qalbot-arm-hear addr add 192.0.2.2/24 dev eth0
ip -n qalbot-arm-send link set eth0 up
ip -n qalbot-arm-hear link set eth0 up
ip -n qalbot-arm-send route add default dev eth0
port=$(getent services who/udp | awk '{ split($2, p, "/"); print p[1] }')
owned_start ip netns exec qalbot-arm-hear socat -u "UDP4-RECV:$port" "OPEN:$arm/datagram,creat,append"
hearing() { ip netns exec qalbot-arm-hear ss -Hlun "sport = :$port" | grep -q .; }
within 10 hearing || fail "nothing listened for the arm64 datagram"
sent_after=$(date +%s)
owned_start ip netns exec qalbot-arm-send unshare --uts sh -c \
  'hostname arm64-host.example.org && exec qemu-aarch64 -L "$1" "$1/usr/sbin/qalbot"' sh "$arm/merged"
daemon=$owned_pid
heard() { [ "$(stat -c %s "$arm/datagram" 2>/dev/null || echo 0)" -ge 60 ]; }
within 30 heard || fail "the arm64 qalbot sent nothing under qemu-aarch64"
sent_before=$(date +%s)
kill "$daemon"
# Byte for byte what the amd64 build sends for the same name and clock: version 1, type 1,
# the send time, the short name zero-filled, zeros, the boot time of this kernel.
boot=$(awk '$1 == "btime" { print $2 }' /proc/stat)
judged=$(perl -e '
  my ($file, $after, $before, $boot) = @ARGV;
  open(my $f, "<:raw", $file) or die "cannot read $file\n";
  read($f, my $bytes, 60) == 60 or die "less than 60 bytes\n";
  my $sent = unpack("N", substr($bytes, 4, 4));
  my $booted = unpack("N", substr($bytes, 56, 4));
  $sent >= $after && $sent <= $before or die "send time $sent is not between $after and $before\n";
  abs($booted - $boot) <= 1 or die "boot time $booted is not the kernel'"'"'s $boot\n";
  my $expected = pack("C C n N N a32 N N N N", 1, 1, 0, $sent, 0, "arm64-host", 0, 0, 0, $booted);
  $bytes eq $expected or die "the bytes differ: " . unpack("H*", $bytes) . "\n";
  print "version 1, type 1, sent $sent, host arm64-host, booted $booted\n";
' "$arm/datagram" "$sent_after" "$sent_before" "$boot" 2>&1) || fail "the arm64 datagram: $judged"
echo "arm64's qalbot $version+deb13, from the repository, under qemu-aarch64: $judged"

# Each host keeps its testbed; the testbed functions work on the current one.
declare -A hosts
host_keep() { hosts[$1]=$(declare -p testbed_state testbed_root testbed_netns testbed_init testbed_port testbed_enter testbed_personality); }
host_use() { eval "${hosts[$1]//declare -- /}"; }
undo_hosts() { local release; for release in "${!hosts[@]}"; do host_use "$release"; testbed_undo "$testbed_state"; done; }
stop_cleanly undo_hosts
answers=$folder/answers
printf 'y\ny\ny\n' >"$answers"
host_apt() { in_chroot --online "$testbed_root" - "$@" <"$answers"; }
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
installed_version() { in_chroot "$testbed_root" - dpkg-query -W -f='${Version}' qalbot 2>/dev/null || true; }

for release in bookworm trixie; do
  echo "== installed on $release: the README's host block, as written"
  debian_root "$release" testbed || fail "no image of $release"
  testbed_prepare "qalbot-repo-$release-$(own_tag)" "repo-$release.example.org" "$debian_root_dir"
  host_keep "$release"
  # Named as the README names it, for its route and firewall blocks.
  testbed_listen "$listener" eth0 || fail "no listener"
  echo "127.0.0.1 apt.example.org" >>"$testbed_root/etc/hosts"
  block=$(doc_commands README.md host) || fail "the README has no block host"
  host_apt sh -ec "$block" >"$folder/host-$release.log" 2>&1 \
    || { tail -40 "$folder/host-$release.log" >&2; fail "the README's host block failed on $release"; }
  grep -q "^$keyring_sum  /etc/apt/keyrings/qalbot-archive-keyring.gpg$" "$folder/host-$release.log" \
    || fail "$release: sha256sum did not show the SHA-256 that the command printed"
  # The README tells the admin to expect it.
  grep -q '^W: Download is performed unsandboxed as root' "$folder/host-$release.log" \
    || fail "$release: apt-helper did not say what the README says it says"
  [ "$(installed_version)" = "$version${suffix[$release]}" ] || fail "$release installed qalbot '$(installed_version)', not $version${suffix[$release]}"
  [ -f "$testbed_root${unit[$release]}" ] && [ ! -L "$testbed_root${unit[$release]}" ] || fail "$release: the unit is not at ${unit[$release]}"
  [ "$(in_chroot "$testbed_root" - systemctl is-enabled qalbot 2>/dev/null)" = enabled ] || fail "$release: the service is not enabled"
  echo "installed on $release: qalbot $(installed_version), its unit at ${unit[$release]}, enabled"
  boot_check "installed on $release" enabled
  host_keep "$release"
done

echo "== across reboots: the README's route and firewall, as written, on hosts that lack them"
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
# Runs the README's block KEY, BLOCK, in the booted host, then halts it.
block_inside() {
  inside sh -ec "$2" || fail "$release: the README's $1 block failed"
  testbed_halt "$testbed_state"
  forget_network
}
route_block=$(doc_commands README.md route-at-boot) || fail "the README has no block route-at-boot"
firewall_block=$(doc_commands README.md firewall-at-boot) || fail "the README has no block firewall-at-boot"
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
  ! in_chroot "$testbed_root" - sh -ec "$firewall_block" >"$folder/nft-refused-$release.log" 2>&1 \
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

echo "== refused: tampered copies, each from empty lists"
gpg_other=$folder/other-gnupg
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
      /usr/lib/apt/apt-helper download-file http://apt.example.org/qalbot/qalbot-archive-keyring.gpg /etc/apt/keyrings/qalbot-archive-keyring.gpg >/dev/null
      printf 'Types: deb\nURIs: http://apt.example.org/$name\nSuites: $release\nComponents: main\nSigned-By: /etc/apt/keyrings/qalbot-archive-keyring.gpg\n' >/etc/apt/sources.list.d/qalbot.sources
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

echo "== stopped: Ctrl-C during a publish of a newer version"
newer=${version%-*}-$(( ${version##*-} + 1 ))
# The clone at VERSION, a new entry of its changelog, committed as a maintainer would.
new_version() {
  (cd "$clone" && { printf 'qalbot (%s) unstable; urgency=medium\n\n  * A later version, for the repository test.\n\n -- The qalbot tests <tests@qalbot.invalid>  %s\n\n' \
      "$1" "$(dpkg-parsechangelog --show-field Date)"; cat debian/changelog; } >debian/changelog.new \
    && mv debian/changelog.new debian/changelog \
    && git -c user.name=tests -c user.email=tests@qalbot.invalid commit --quiet --all --message "$1")
}
new_version "$newer"
publish=(./scripts/repository --arch amd64 "$repository")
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
# has made the keyring's, which comes after that rename: just before the switch, and just after
# it. (An injected signal comes when the call returns.) The first publish is stopped just
# before its switch, with its builds in the pool; the next one, traced from its start, builds
# nothing, and must publish them.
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
# What a host reads, as it is: every file but the folders, and but the command's hidden ones
# (its lock, its mark, what it makes before it renames it), which no host is given.
files() { (cd "$repository" && find . ! -type d ! -name '.*' -printf '%p %y %s %T@ %l\n' | LC_ALL=C sort); }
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

echo "== upgraded: the newer version published, then the README's upgrade on each host"
for release in bookworm trixie; do
  index=$repository/dists/$release/main/binary-amd64/Packages
  for kept in "$newer" "$version"; do
    grep -qx "Version: $kept${suffix[$release]}" "$index" || fail "$release's index does not hold $kept${suffix[$release]}"
  done
done
echo "published $newer; the indices hold it and $version, for a host to go back"
block=$(doc_commands README.md upgrade) || fail "the README has no block upgrade"
for release in bookworm trixie; do
  host_use "$release"
  expected=enabled
  if [ "$release" = trixie ]; then
    in_chroot "$testbed_root" - systemctl disable qalbot >/dev/null 2>&1 || fail "systemctl disable failed on $release"
    expected=disabled
  fi
  host_apt sh -ec "$block" >"$folder/upgrade-$release.log" 2>&1 \
    || { tail -40 "$folder/upgrade-$release.log" >&2; fail "the README's upgrade failed on $release"; }
  [ "$(installed_version)" = "$newer${suffix[$release]}" ] || fail "$release upgraded qalbot to '$(installed_version)', not $newer${suffix[$release]}"
  [ "$(in_chroot "$testbed_root" - systemctl is-enabled qalbot 2>/dev/null || true)" = "$expected" ] \
    || fail "$release: the service is not $expected after the upgrade"
  echo "upgraded on $release: qalbot $(installed_version), $expected as its admin left it"
  boot_check "upgraded on $release" "$expected"
done

echo "== the Debian 12 host upgraded to 13: the README's change of its sources, then the release notes' upgrade"
host_use bookworm
block=$(doc_commands README.md release-upgrade) || fail "the README has no block release-upgrade"
in_chroot "$testbed_root" - sh -ec "$block" || fail "the README's release-upgrade block failed"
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
(cd "$folder/clone-back" && owned "${publish[@]}") >"$folder/back-tree.log" 2>&1 \
  || { cat "$folder/back-tree.log" >&2; fail "from the tree that hosts have, the run after a stopped newer one failed"; }
grep -q '^repository: nothing new' "$folder/back-tree.log" || fail "from the tree that hosts have, the run found something new: $(cat "$folder/back-tree.log")"
echo "the third version stopped just before its switch, its build in the pool; the tree that hosts have finds nothing new"
# The fourth, for Debian 12's amd64 alone.
only=(./scripts/repository --release bookworm --arch amd64 "$repository")
[ -e "$repository/pool/main/q/qalbot/qalbot_$third+deb12_amd64.deb" ] || fail "the third version's stopped publish had not put its build in the pool"
new_version "$fourth"
# A file that an admin put in the pool, whose name has no version, stands for no build.
cp "$repository/pool/main/q/qalbot/qalbot_$newer+deb12_amd64.deb" "$repository/pool/main/q/qalbot/qalbot_local+deb12_amd64.deb"
# A build in the pool that apt-ftparchive cannot read fails the publish, which leaves the
# published repository as it was.
pooled_newer=$repository/pool/main/q/qalbot/qalbot_$newer+deb12_amd64.deb
cp -p "$pooled_newer" "$folder/newer.deb"
truncate --size=100 "$pooled_newer"
before_fourth=$(files)
status=0
(cd "$clone" && owned "${only[@]}") >"$folder/fourth.log" 2>&1 || status=$?
[ "$status" != 0 ] || fail "a publish whose pool holds a truncated build succeeded"
grep -q "^repository: apt-ftparchive cannot index pool/main/q/qalbot/qalbot_$newer+deb12_amd64.deb" "$folder/fourth.log" \
  || { tail -20 "$folder/fourth.log" >&2; fail "the publish did not say that apt-ftparchive could not index the truncated build"; }
lost=$(comm -23 <(echo "$before_fourth") <(files))
[ -z "$lost" ] || fail "the publish that apt-ftparchive failed changed what hosts read: $lost"
echo "a truncated build in the pool: the publish fails, saying apt-ftparchive's error, and every file that hosts read is as it was"
cp -p "$folder/newer.deb" "$pooled_newer"
(cd "$clone" && owned "${only[@]}") >"$folder/fourth.log" 2>&1 \
  || { tail -40 "$folder/fourth.log" >&2; fail "the fourth version was not published"; }
holds() {
  local index=$repository/dists/$1/Packages
  [ "${1##*/}" != source ] || index=$repository/dists/$1/Sources
  grep -qx "Version: $2" "$index"
}
for check in "bookworm/main/binary-amd64 $fourth+deb12 yes" "bookworm/main/binary-amd64 $newer+deb12 yes" \
    "bookworm/main/binary-amd64 $third+deb12 no" "bookworm/main/binary-amd64 $version+deb12 no" \
    "trixie/main/binary-amd64 $newer+deb13 yes" "trixie/main/binary-amd64 $version+deb13 yes" \
    "trixie/main/binary-amd64 $third+deb13 no" \
    "bookworm/main/binary-arm64 $version+deb12 yes" "trixie/main/binary-arm64 $version+deb13 yes" \
    "bookworm/main/source $fourth yes" "bookworm/main/source $version yes" "bookworm/main/source $third no"; do
  read -r index wanted present <<<"$check"
  if [ "$present" = yes ]; then
    holds "$index" "$wanted" || fail "after the fourth version, $index does not hold $wanted"
  else
    ! holds "$index" "$wanted" || fail "after the fourth version, $index still holds $wanted"
  fi
done
# The build that the new index dropped stays while the state before, which names it, is still
# served; what every index of both states names, sources too, is in the pool, and nothing more.
[ -e "$repository/pool/main/q/qalbot/qalbot_$version+deb12_amd64.deb" ] \
  || fail "the pool lost qalbot_$version+deb12_amd64.deb, which the state before still names"
named=$(for index in "$repository"/published/*/*/main/binary-*/Packages "$repository"/published/*/*/main/source/Sources; do
  awk '/^Filename: / { n = split($2, p, "/"); print p[n] } /^Files:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print $3 }' "$index"
done | sort -u)
pooled=$(ls "$repository/pool/main/q/qalbot" | sort)
[ "$named" = "$pooled" ] || fail "the pool is not what the indices name: $(diff <(echo "$named") <(echo "$pooled") | head -5)"
echo "fourth version: Debian 12's amd64 index holds $fourth and $newer, the last that hosts had, not the unpublished $third; the builds that these runs did not name keep theirs; the pool holds what the indices of this state and the one before name, and nothing more"

echo "== keys: the README's renewal, then a key of the admin's own, then one that needs a passphrase"
fingerprint() { gpg --batch --with-colons --show-keys "$1" 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }'; }
expiry() { gpg --batch --with-colons --show-keys "$1" 2>/dev/null | awk -F: '$1 == "pub" { print $7; exit }'; }
keyring=$repository/qalbot-archive-keyring.gpg
# Resigned with what the key is now, without a build; the new keyring verifies each release.
resigned() {
  local what=$1 release
  ! grep -q '^repository: building' "$folder/key.log" || fail "$what: the run built again"
  ! grep -q '^repository: nothing new' "$folder/key.log" || fail "$what: the run took it for nothing new"
  for release in bookworm trixie; do
    gpgv --keyring "$keyring" "$repository/dists/$release/InRelease" 2>/dev/null \
      || fail "$what: $release's InRelease is not signed by the published keyring"
  done
}
repository_key=$(fingerprint "$keyring")
old_expiry=$(expiry "$keyring")
block=$(doc_commands README.md renew-key) || fail "the README has no block renew-key"
sh -ec "${block//FINGERPRINT/$repository_key}" </dev/null >"$folder/renew.log" 2>&1 || { cat "$folder/renew.log" >&2; fail "the README's renewal failed"; }
(cd "$clone" && owned "${only[@]}") >"$folder/key.log" 2>&1 || { cat "$folder/key.log" >&2; fail "the run after the renewal failed"; }
resigned "renewed"
for check in "bookworm/main/binary-amd64 $fourth+deb12" "bookworm/main/binary-amd64 $newer+deb12" \
    "trixie/main/binary-amd64 $newer+deb13" "trixie/main/binary-amd64 $version+deb13"; do
  read -r index wanted <<<"$check"
  holds "$index" "$wanted" || fail "signed again, $index no longer holds $wanted"
done
[ "$(fingerprint "$keyring")" = "$repository_key" ] && [ "$(expiry "$keyring")" -gt "$old_expiry" ] \
  || fail "the published keyring is not the renewed key: expiry $(expiry "$keyring"), before $old_expiry"
echo "renewed as the README says: the next run published the key's new expiry, $(date -ud "@$(expiry "$keyring")" +%F), and signed again, building nothing"
gpg --batch --quiet --passphrase '' --quick-generate-key "an admin's key" ed25519 sign 1y
admin_key=$(gpg --batch --with-colons --list-secret-keys "an admin's key" 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
(cd "$clone" && owned "${only[@]:0:${#only[@]}-1}" --key "$admin_key" "$repository") >"$folder/key.log" 2>&1 \
  || { cat "$folder/key.log" >&2; fail "the run with --key failed"; }
resigned "--key"
[ "$(fingerprint "$keyring")" = "$admin_key" ] || fail "the published keyring is not the admin's key"
echo "--key with a key of the admin's own: published and signed with it, building nothing"
gpg --batch --quiet --pinentry-mode loopback --passphrase 'a passphrase' --quick-generate-key "a locked key" ed25519 sign 1y
locked_key=$(gpg --batch --with-colons --list-secret-keys "a locked key" 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
before_locked=$(files)
status=0
(cd "$clone" && owned "${only[@]:0:${#only[@]}-1}" --key "$locked_key" "$repository") </dev/null >"$folder/key.log" 2>&1 || status=$?
[ "$status" = 2 ] || fail "a key that needs a passphrase ended with status $status, not 2: $(cat "$folder/key.log")"
[ "$(grep -c . "$folder/key.log")" = 1 ] && grep -q "^repository: key $locked_key cannot sign here (gpg: signing failed: No pinentry)" "$folder/key.log" \
  || fail "a key that needs a passphrase was not refused with one line: $(cat "$folder/key.log")"
[ "$(files)" = "$before_locked" ] || fail "the refused key changed the repository"
echo "a key that needs a passphrase: refused with one line, status 2, the repository as it was"
