#!/usr/bin/env bash
# https_mirror_test.sh: apt in a run reaches an https mirror as it reaches an http one, through
# the run's relay (scripts/isolate.sh), and checks the mirror's own certificate. A server under
# a CA of the test's own, in a network namespace of its own beside the test's, stands in for the
# mirror as https://mirror.qalbot.test/debian/; in the test's mount namespace apt here reads
# that mirror alone, with lists, settings, host names and a CA bundle of the test's. Each case
# is a step that runs as a check does, in namespaces of its own below the test's: its relay,
# made from what apt here reads; debian_sources, whose apt-helper reads the release's InRelease;
# apt-get update in an online chroot of Debian 12's minbase root (roots.sh), which has no CA
# bundle of its own; and CONNECTs for another host and another port, which the relay refuses.
#   default-bundle  the CA is in the bundle at GnuTLS's default path: the mirror is read
#   named-bundle    the CA is in the bundle that Acquire::https::CaInfo names, not in the one
#                   at the default path: read
#   https-proxy     apt here reads the mirror through a proxy of its own (Acquire::https::Proxy),
#                   and cannot resolve the mirror's name itself: read, through the proxy
#   http-proxy      the same by Acquire::http::Proxy, which apt takes for https too: read
#   without-ca      the bundle holds another CA: the certificate is refused, with apt's error,
#                   by debian_sources and by the chroot's apt
# The proxy, standing in for the machine's own, is the relay's CONNECT side behind a port, for
# the mirror's host alone. Exit status 77 is a skip: not root, or a missing tool, outside CI.
set -euo pipefail
# In namespaces of its own, which end with it; and so does each step, below them.
. "$(dirname "$0")/../../scripts/isolate.sh"
isolate "$@"
cd "$(dirname "$0")/../.."
. tests/verdict.sh
[ "$(id -u)" -eq 0 ] || skip "needs root for namespaces"
for tool in mmdebstrap unshare socat python3 openssl gpg gpg-agent apt-ftparchive; do need "$tool"; done
. tests/debian/roots.sh
name=mirror.qalbot.test
refusal='Certificate verification failed: The certificate is NOT trusted. The certificate issuer is unknown.'

# A step, in which the mirror EXPECTed is read (reads) or refused: WORK is the test's folder,
# ROOT the chroot's root.
step() {
  local expect=$1 work=$2 root=$3 sources status=0 chroot_status=0 said relay url
  sources=$(debian_sources bookworm 2>"$work/sources.log") || status=$?
  capture --all said in_chroot --online --bind "$work:$work" "$root" "$(mktemp -d)" apt-get update --error-on=any \
    -o Acquire::Retries=0 -o Dir::Etc::SourceList="$work/mirror.list" -o Dir::Etc::SourceParts=- || chroot_status=$?
  if [ "$expect" = refused ]; then
    [ "$status" -ne 0 ] || fail "debian_sources read a mirror whose certificate no CA of the bundle signed: $sources"
    grep -qF "$refusal" "$work/sources.log" || fail "debian_sources did not say apt's certificate error: $(cat "$work/sources.log")"
    [ "$chroot_status" -ne 0 ] || fail "the chroot's apt read a mirror whose certificate no CA of the bundle signed"
    grep -qF "$refusal" <<<"$said" || fail "the chroot's apt did not say its certificate error: $said"
    echo "refused by debian_sources and by the chroot's apt: $refusal"
    return
  fi
  [ "$status" -eq 0 ] || fail "debian_sources did not read the mirror: $(cat "$work/sources.log")"
  [ "$sources" = "deb https://$name/debian/ bookworm main" ] || fail "debian_sources gave: $sources"
  [ "$chroot_status" -eq 0 ] || fail "apt-get update in the chroot failed: $said"
  grep -q "^Get:1 https://$name/debian bookworm InRelease" <<<"$said" || fail "the chroot's apt read no InRelease: $said"
  # The relay stands for the mirror's host and port alone.
  relay=$(sed -n "s|^Acquire::https::Proxy::$name \"\(.*\)\";\$|\1|p" "$APT_CONFIG")
  [ -n "$relay" ] || fail "the run's apt settings name no relay for $name: $(cat "$APT_CONFIG")"
  for url in https://elsewhere.qalbot.test/ "https://$name:8443/"; do
    capture --all said /usr/lib/apt/apt-helper -o Acquire::Retries=0 -o "Acquire::https::Proxy::elsewhere.qalbot.test=$relay" \
      download-file "$url" "$work/elsewhere" && fail "the relay for $name passed a CONNECT for $url"
    grep -qF 'Invalid response from proxy: HTTP/1.1 403 Forbidden' <<<"$said" || fail "the relay did not refuse $url: $said"
  done
  echo "read by debian_sources and by the chroot's apt; CONNECTs for another host and port refused"
}
if [ "${1:-}" = step ]; then
  step "$2" "$3" "$4"
  exit
fi

# The chroot's root first, while apt here still reads the machine's mirror.
debian_root bookworm minbase || fail "no minbase root of bookworm"
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
# apt's _apt user reads the keyring and the bundles.
chmod 755 "$work"

# The test's CA, another one, and the mirror's certificate, signed by the first.
for ca in ca other; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=qalbot test $ca" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
    -keyout "$work/$ca.key" -out "$work/$ca.crt" 2>/dev/null || fail "openssl could not make a CA"
done
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$name" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null || fail "openssl could not make a request"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -set_serial 1 -days 2 \
  -extfile <(echo "subjectAltName=DNS:$name") -out "$work/server.crt" 2>/dev/null || fail "openssl could not sign the certificate"

# The mirror: a release of one package's index (apt keeps no empty one, and apt-get
# indextargets names only what apt keeps), its InRelease signed by a key of the test's own.
dists=$work/srv/debian/dists/bookworm
mkdir -p "$dists/main/binary-$arch"
printf 'Package: qalbot-mirror-test\nVersion: 1\nArchitecture: all\nFilename: pool/qalbot-mirror-test_1_all.deb\nSize: 1\nDescription: none\n' \
  >"$dists/main/binary-$arch/Packages"
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-generate-key "qalbot test mirror" ed25519 sign 1d 2>/dev/null \
  || fail "gpg could not make a key"
gpg --batch --export >"$work/key.gpg"
chmod 644 "$work/key.gpg"
(cd "$dists" && apt-ftparchive -qq -o APT::FTPArchive::Release::Label=Debian -o APT::FTPArchive::Release::Suite=bookworm \
  -o APT::FTPArchive::Release::Codename=bookworm -o APT::FTPArchive::Release::Architectures="$arch" \
  -o APT::FTPArchive::Release::Components=main release .) >"$work/Release" || fail "apt-ftparchive could not index the mirror"
gpg --batch --yes --quiet --clearsign --output "$dists/InRelease" "$work/Release" || fail "gpg could not sign the mirror's index"
echo "deb [signed-by=$work/key.gpg] https://$name/debian bookworm main" >"$work/mirror.list"

# Served from a network namespace of its own, as 192.0.2.2, over a link to this test's, which is
# 192.0.2.1 there (and so has an address beside lo's, which getent's lookups want); the proxy
# is on this test's loopback.
ip netns add qalbot-mirror
ip link add mirror type veth peer name eth0 netns qalbot-mirror
ip addr add 192.0.2.1/24 dev mirror
ip link set mirror up
ip -n qalbot-mirror addr add 192.0.2.2/24 dev eth0
ip -n qalbot-mirror link set eth0 up
owned_start ip netns exec qalbot-mirror python3 -c '
import functools, http.server, ssl, sys
server = http.server.ThreadingHTTPServer(("192.0.2.2", 443),
    functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1]))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()' "$work/srv" "$work/server.crt" "$work/server.key" >"$work/server.log" 2>&1
owned_start python3 scripts/connect_relay "$work/proxy.socket" "$name" 443 192.0.2.2 443
owned_start socat TCP4-LISTEN:3128,bind=127.0.0.1,fork,reuseaddr "UNIX-CONNECT:$work/proxy.socket"
for side in "ip netns exec qalbot-mirror ss -Hltn sport = :443" "ss -Hltn sport = :3128"; do
  for _ in $(seq 300); do [ -z "$($side)" ] || continue 2; sleep 0.1; done
  fail "nothing listened after 30 s ($side): $(cat "$work/server.log")"
done

# apt here, in this mount namespace: the test's mirror alone, its settings, lists, host names
# and CA bundle.
mount -t tmpfs -o mode=755 apt-settings /etc/apt/apt.conf.d
[ ! -e /etc/apt/apt.conf ] || mount --bind /dev/null /etc/apt/apt.conf
mount -t tmpfs -o mode=755 apt-lists /var/lib/apt/lists
mount -t tmpfs -o mode=755 apt-cache /var/cache/apt
cp /etc/hosts "$work/hosts.machine"
cp /etc/hosts "$work/hosts"
mount --bind "$work/hosts" /etc/hosts
mount -t tmpfs -o mode=755 certificates /etc/ssl/certs
settings='Dir::Etc::SourceList "'$work/mirror.list'"; Dir::Etc::SourceParts "-"; Acquire::Retries "0";'
echo "$settings" >/etc/apt/apt.conf.d/50qalbot-test
echo "192.0.2.2 $name" >>/etc/hosts
capture --all said apt-get update --error-on=any -o Acquire::https::CaInfo="$work/ca.crt" \
  || fail "apt here could not read the test's mirror: $said"

# name | apt's own settings here | the bundle at the default path | the mirror's name resolves | the step
cases=(
  "default-bundle||ca|yes|reads"
  "named-bundle|Acquire::https::CaInfo \"$work/ca.crt\";|other|yes|reads"
  "https-proxy|Acquire::https::Proxy \"http://127.0.0.1:3128\";|ca|no|reads"
  "http-proxy|Acquire::http::Proxy \"http://127.0.0.1:3128\";|ca|no|reads"
  "without-ca||other|yes|refused"
)
for row in "${cases[@]}"; do
  IFS='|' read -r case own bundle resolves expect <<<"$row"
  echo "$settings $own" >/etc/apt/apt.conf.d/50qalbot-test
  cp "$work/$bundle.crt" /etc/ssl/certs/ca-certificates.crt
  cat "$work/hosts.machine" >/etc/hosts
  [ "$resolves" = no ] || echo "192.0.2.2 $name" >>/etc/hosts
  # A run of its own, whose relay is made from apt here as it is now.
  capture --all said env QALBOT_MIRROR= "$isolate_script" step "$expect" "$work" "$debian_root_dir" \
    || fail "$case: $said"
  echo "$case: $(tail -1 <<<"$said")"
done
