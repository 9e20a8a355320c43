#!/usr/bin/env bash
# release.sh [--arch ARCH] COMMAND RELEASE FOLDER: qalbot on a Debian release (bookworm,
# trixie, forky, sid), in clean chroots of it (roots.sh), as Debian's own machines build and check a
# package: for this machine's architecture, or natively for ARCH, one that its processor runs
# (i386 on x86-64).
#   build     into FOLDER: the source package, built in a buildd chroot of RELEASE that holds
#             build-essential, fakeroot and the Build-Depends alone, resolved as Debian's build
#             machines resolve them; the binary package built from its .dsc there, with the
#             tests of the build, and that release's compiler warnings as errors;
#             then the tree that was built, cleaned by debian/rules clean, as it was unpacked
#   lintian   that release's lintian on FOLDER's upload, and its blhc on the build's log, both
#             installed only after the build
#   piuparts  piuparts' install, remove and purge test of FOLDER's package, in a clean
#             chroot of RELEASE
#   binnmu    (release.sh binnmu RELEASE FOLDER SOURCE) into FOLDER: the binaries of
#             SOURCE's build again, as a binNMU, with a version that sorts higher (+b1)
#   rebuild   (release.sh [--arch ARCH] rebuild RELEASE FOLDER PACKAGE SUFFIX) into FOLDER:
#             the binaries of the source package in the folder PACKAGE again, as a binNMU of
#             version VERSION plus SUFFIX; cross-built where this machine cannot run ARCH
#   cross     (release.sh --arch ARCH cross RELEASE FOLDER) into FOLDER: the upload for ARCH,
#             cross-built in a buildd chroot of this machine's architecture, as Debian builds
#             for an architecture whose processor it lacks (build profiles cross and nocheck)
#   nocheck   (release.sh nocheck RELEASE FOLDER SOURCE) into FOLDER: the binaries of SOURCE's
#             build again with the nocheck build profile, in a root with only the Build-Depends
#             that the profile keeps; they must be SOURCE's, byte for byte
# Exit status 77 is a skip: not root, or a missing tool, outside CI.
set -euo pipefail
arguments=("$@")
. "$(dirname "$0")/../../scripts/processes.sh"
arch=$(dpkg --print-architecture)
if [ "${1:-}" = --arch ]; then arch=$2; shift 2; fi
command=$1 release=$2
folder_argument release.sh FOLDER "${3-}"
folder=$FOLDER
# In namespaces of its own, which end with it, once its arguments are known to be sound.
. "$(dirname "$0")/../../scripts/isolate.sh"
isolate "${arguments[@]}"
cd "$(dirname "$0")/../.."

. tests/verdict.sh
[ "$(id -u)" -eq 0 ] || skip "needs root for chroots"
for tool in mmdebstrap unshare flock; do need "$tool"; done
. tests/debian/roots.sh
# The repository's builds, which hosts install, take apt's checks whole.
[ "$command" != rebuild ] || roots_strict=yes

version=$(dpkg-parsechangelog --show-field Version)
changes=qalbot_${version#*:}_$arch.changes
# The clean builds' compiler flags, as dpkg-buildflags gives them, and -Werror: a release's new
# warning fails its build. (A user's own build of the package does not add it.)
warnings_as_errors=DEB_CXXFLAGS_APPEND=-Werror
work=$folder/build
# The changes of each chroot of this run, in its TMPDIR (scripts/isolate.sh): a tmpfs of its
# own, gone with it however it ends.
mkdir -p "$(dirname "$folder")"
scratch=$(mktemp -d)

# The Build-Depends of SOURCE (a tree, or a .dsc), each relation as Debian's build machines
# take it: for the architecture of this build and the build profiles PROFILES (none, by
# default), and with only its first alternative, unless ALTERNATIVES is all.
build_depends_script='
use strict;
use warnings;
use Dpkg::Control;
use Dpkg::Control::Info;
use Dpkg::Deps;
my ($source, $alternatives, @profiles) = @ARGV;
my $fields;
if (-d $source) {
    $fields = Dpkg::Control::Info->new("$source/debian/control")->get_source();
} else {
    $fields = Dpkg::Control->new(type => CTRL_PKG_SRC);
    $fields->load($source);
}
my @relations;
for my $name (qw(Build-Depends Build-Depends-Arch Build-Depends-Indep)) {
    next unless defined $fields->{$name};
    my $parsed = deps_parse($fields->{$name}, build_dep => 1, reduce_restrictions => 1,
        build_profiles => \@profiles)
        or die "cannot parse $name\n";
    for my $relation ($parsed->get_deps()) {
        ($relation) = $relation->get_deps() if $alternatives ne "all" && $relation->isa("Dpkg::Deps::OR");
        push @relations, $relation->output();
    }
}
print join(", ", @relations), "\n";
'

# What Debian's build machines install for every build, then the Build-Depends of SOURCE, in
# the chroot, resolved as sbuild resolves them for RELEASE: the first alternative of each
# relation alone. Debian 12's are resolved with their alternatives, as a backport's are (sbuild
# --resolve-alternatives), only while apt says that a first alternative is not installable
# there: its systemd has no systemd-dev, whose systemd.pc later releases moved there. Any other
# failure of apt's (no lists, a broken mirror) fails the build with apt's own words, and so
# does a relation that cannot be met. In a root of another architecture than ARCH, the build
# is a cross build: ARCH's toolchain (crossbuild-essential) and C library, which
# dpkg-shlibdeps reads, come first, and the Build-Depends are resolved for ARCH as host.
install_build_depends() {
  local source=$1 alternatives=first relations profiles=("${@:2}") toolchain=(build-essential fakeroot) host=()
  [ "$release" != bookworm ] || alternatives=all
  : >"$folder/depends.log"
  local root_arch
  capture root_arch in_chroot "${chroot[@]}" dpkg --print-architecture
  if [ "$root_arch" != "$arch" ]; then
    in_chroot --online "${chroot[@]}" sh -ec "dpkg --add-architecture $arch; apt-get update -q" >>"$folder/depends.log" 2>&1 \
      || { cat "$folder/depends.log" >&2; fail "apt could not read $release's lists for $arch"; }
    toolchain+=("crossbuild-essential-$arch" "libc6-dev:$arch")
    host=(--host-architecture "$arch")
  fi
  in_chroot --online --pooled "${chroot[@]}" apt-get install --yes -q --no-install-recommends "${toolchain[@]}" \
    >>"$folder/depends.log" 2>&1 || { cat "$folder/depends.log" >&2; fail "apt could not install ${toolchain[*]}"; }
  capture relations in_chroot "${chroot[@]}" perl -e "$build_depends_script" "$source" "$alternatives" "${profiles[@]}" \
    || fail "the Build-Depends of $source cannot be read"
  if [ "$alternatives" = all ]; then
    # Only while a build machine of this release, taking first alternatives, cannot build it.
    local first said
    capture first in_chroot "${chroot[@]}" perl -e "$build_depends_script" "$source" first \
      || fail "the Build-Depends of $source cannot be read"
    if capture --all said in_chroot "${chroot[@]}" apt-get satisfy --simulate -q "$first"; then
      fail "$release now has the first alternative of each Build-Depends: build it as the other releases are built"
    fi
    # apt's word that it cannot install a first alternative, and no other error.
    if ! grep -q ' Depends: .* but it is not installable$' <<<"$said" \
        || grep '^E: ' <<<"$said" | grep -qvx 'E: Unable to correct problems, you have held broken packages\.'; then
      echo "$said" >&2
      fail "apt could not judge the first alternatives on $release: $(grep -m1 '^E: ' <<<"$said" || tail -1 <<<"$said")"
    fi
    echo "$release: with the first alternatives alone, as its build machines take them, apt says: $(grep -m1 "but it is not installable" <<<"$said" | sed "s/^ *//")"
    echo "$release: Build-Depends with their alternatives resolved by apt, as a backport's are: $relations"
  else
    echo "$release: Build-Depends${host[*]:+ for $arch as host} with the first alternative of each, as Debian's build machines take them${profiles[*]:+, under the build profile ${profiles[*]}}: $relations"
  fi
  in_chroot --online --pooled "${chroot[@]}" apt-get satisfy --yes -q --no-install-recommends "${host[@]}" "$relations" \
    >>"$folder/depends.log" 2>&1 || { cat "$folder/depends.log" >&2; fail "apt could not install the Build-Depends on $release"; }
}

# Into FOLDER, afresh: the source tree that scripts/package makes; tree is its path in a
# chroot.
source_tree() {
  folder_renew "$folder"
  mkdir "$work"
  tree=$(scripts/package --source "$work" 2>/dev/null)
  tree=/build/${tree##*/}
  chown -R 2000:2000 "$work"
}

build() {
  local tree jobs
  source_tree
  debian_root "$release" buildd "$arch"
  # A suite whose Release file has expired on the mirror is read without apt's validity check.
  awk -v release="$release" '/check-valid-until=no/ { printf "%s: the Release file of %s has expired on the mirror; apt reads that suite without its validity check\n", release, $(NF - 1) }' \
    "$debian_root_dir/etc/apt/sources.list"
  local chroot=(--bind "$work:/build" "$debian_root_dir" "$scratch/build")
  install_build_depends "$tree"

  # Offline, as a user, as Debian's build machines build; and with this release's compiler
  # warnings as errors, on every target, tests included (dpkg-buildflags appends it).
  jobs=$(nproc)
  in_chroot --user "${chroot[@]}" sh -ec "
    export DEB_BUILD_OPTIONS=parallel=$jobs $warnings_as_errors
    cd $tree
    dpkg-buildpackage --build=source --no-sign
    cd /build
    dpkg-source --extract qalbot_${version#*:}.dsc from-dsc
    cd from-dsc
    dpkg-buildpackage --build=binary --no-sign
    # One upload of the source and its binaries, as lintian and autopkgtest take it.
    dpkg-genchanges --build=full -O../$changes
  " >"$folder/build.log" 2>&1 || { tail -60 "$folder/build.log" >&2
    ! grep -q 'error: .*\[-Werror' "$folder/build.log" || fail "$release's compiler warns"
    fail "the package does not build on $release"; }
  grep -E 'tests passed|tests failed' "$folder/build.log" || fail "the build ran no tests"
  grep -q -e '-Werror' "$folder/build.log" || fail "the build's compiler lines have no -Werror"
  local machine
  capture machine in_chroot "${chroot[@]}" uname -m
  echo "$release: built for $(grep -m1 -o 'host architecture .*' "$folder/build.log"), on a machine that says $machine"

  # Cleaned, the tree that was built is as dpkg-source unpacked it: every file of the same
  # type, size and contents, and nothing more.
  local changed
  in_chroot --user "${chroot[@]}" sh -ec "
    cd /build/from-dsc
    debian/rules clean
    cd /build
    dpkg-source --extract qalbot_${version#*:}.dsc unpacked
    for tree in from-dsc unpacked; do
      (cd \$tree && find . -mindepth 1 -printf '%y %p %s %l\\n' -type f -exec sha256sum {} + \\
        | sed 's/^\\(d .*\\) [0-9]* \$/\\1/' | LC_ALL=C sort) >\$tree.listing
    done
    rm -rf unpacked
  " >"$folder/clean.log" 2>&1 || { tail -40 "$folder/clean.log" >&2; fail "debian/rules clean fails on $release"; }
  changed=$(diff "$work/unpacked.listing" "$work/from-dsc.listing") \
    || fail "after the build and debian/rules clean on $release the tree differs from the one unpacked (< unpacked, > cleaned): $changed"
  echo "$release: after the build and debian/rules clean, all $(grep -c '^f ' "$work/unpacked.listing") files of the tree are as unpacked, and nothing more"
  rm "$work/unpacked.listing" "$work/from-dsc.listing"

  # The unit lies where this release's systemd looks for the units of packages.
  local unit_dir listing
  capture unit_dir in_chroot "${chroot[@]}" pkg-config --variable=systemdsystemunitdir systemd \
    || fail "pkg-config of $release does not say where the units of packages go"
  listing=$(dpkg-deb --contents "$work"/qalbot_*_"$arch".deb | awk '{ print $6 }')
  grep -qx ".$unit_dir/qalbot.service" <<<"$listing" \
    || fail "the unit is not in $release's $unit_dir: $(grep 'qalbot\.service' <<<"$listing")"

  # Installed there, the unit is one this release's systemd takes without a word. (Nothing
  # runs it: the chroot has no init, and its policy-rc.d forbids starts.)
  local report
  in_chroot --online --pooled "${chroot[@]}" apt-get install --yes -q "/build/qalbot_${version#*:}_$arch.deb" \
    >"$folder/install.log" 2>&1 || { cat "$folder/install.log" >&2; fail "apt could not install it on $release"; }
  capture --all report in_chroot "${chroot[@]}" systemd-analyze verify qalbot.service \
    || fail "installed on $release, its unit does not verify: $report"
  [ -z "$report" ] || fail "installed on $release, systemd-analyze verify says: $report"

  local compiler tools
  capture compiler in_chroot "${chroot[@]}" g++ --version || fail "$release has no g++"
  # systemd-dev is not in every release.
  capture tools in_chroot "${chroot[@]}" dpkg-query -W -f='${Package} ${Version}, ' debhelper cmake dpkg-dev systemd-dev systemd 2>/dev/null || true
  echo "$release: built with ${compiler%%$'\n'*}; ${tools%, }"
  echo "$release: the unit is at $unit_dir/qalbot.service; the build with -Werror passes"
  ls "$work"/*.deb "$work"/*.dsc "$work/$changes"
}

# Into FOLDER, afresh: the source package in the folder SOURCE (its .dsc and tarballs), for a
# build of it again.
source_package_of() {
  local source=$1
  folder_renew "$folder"
  mkdir "$work"
  cp "$source/qalbot_${version#*:}.dsc" "$source"/qalbot_*.orig.tar.* "$source"/qalbot_*.debian.tar.* "$work"
  chown -R 2000:2000 "$work"
}

# The binaries of the source package in the folder SOURCE, built again as Debian's build
# machines build a binNMU: a changelog entry of its own for the release, binary-only, whose
# version is the source's with SUFFIX (a suffix that sorts higher: +b1), and the binaries alone.
# Where this machine's processor runs ARCH, natively, with the tests of the build; elsewhere
# cross-built in a root of this machine's architecture, without them.
rebuild() {
  local source=$1 suffix=$2 dsc=qalbot_${version#*:}.dsc entry native=yes build=(dpkg-buildpackage --build=any --no-sign)
  local options="parallel=$(nproc)" profiles=
  source_package_of "$source"
  case $arch in "$(dpkg --print-architecture)") ;; i386) [ "$(dpkg --print-architecture)" = amd64 ] || native= ;; *) native= ;; esac
  if [ -n "$native" ]; then
    debian_root "$release" buildd "$arch"
  else
    debian_root "$release" buildd
    build+=(--host-arch "$arch")
    options="nocheck $options" profiles="cross nocheck"
  fi
  local chroot=(--bind "$work:/build" "$debian_root_dir" "$scratch/rebuild")
  install_build_depends "/build/$dsc" $profiles
  # The entry as sbuild's --make-binNMU writes it, dated as the source is, so that the build
  # stays reproducible.
  entry="qalbot ($version$suffix) $release; urgency=low, binary-only=yes

  * Binary-only non-maintainer upload for $arch; no source changes.
  * Rebuild for $release.

 -- The qalbot builds <builds@qalbot.invalid>  $(dpkg-parsechangelog --show-field Date)
"
  in_chroot --user "${chroot[@]}" sh -ec "
    export DEB_BUILD_OPTIONS='$options' DEB_BUILD_PROFILES='$profiles' $warnings_as_errors
    cd /build
    dpkg-source --extract $dsc rebuild
    cd rebuild
    { printf '%s\n' '$entry'; cat debian/changelog; } >debian/changelog.new
    mv debian/changelog.new debian/changelog
    ${build[*]}
  " >"$folder/build.log" 2>&1 || { tail -60 "$folder/build.log" >&2; fail "the binary-only upload $version$suffix does not build for $arch on $release"; }
  [ "$(dpkg-deb --field "$work/qalbot_${version#*:}${suffix}_$arch.deb" Architecture)" = "$arch" ] \
    || fail "the rebuild for $arch on $release made no qalbot_${version#*:}${suffix}_$arch.deb"
  ls "$work"/qalbot_*"${suffix}_$arch".deb
}

# The upload for ARCH, cross-built in a root of this machine's architecture: ARCH's toolchain
# and Build-Depends, then the source package and the binary one from its .dsc, offline and as
# a user, without the tests, which need ARCH's processor.
cross() {
  local tree
  source_tree
  debian_root "$release" buildd
  local chroot=(--bind "$work:/build" "$debian_root_dir" "$scratch/cross")
  install_build_depends "$tree" cross nocheck
  in_chroot --user "${chroot[@]}" sh -ec "
    export DEB_BUILD_OPTIONS='nocheck parallel=$(nproc)' DEB_BUILD_PROFILES='cross nocheck' $warnings_as_errors
    cd $tree
    dpkg-buildpackage --host-arch $arch --build=source --no-sign
    cd /build
    dpkg-source --extract qalbot_${version#*:}.dsc from-dsc
    cd from-dsc
    dpkg-buildpackage --host-arch $arch --build=binary --no-sign
    DEB_HOST_ARCH=$arch dpkg-genchanges --build=full -O../$changes
  " >"$folder/build.log" 2>&1 || { tail -60 "$folder/build.log" >&2; fail "the package does not cross-build for $arch on $release"; }
  local deb machine
  deb=$work/qalbot_${version#*:}_$arch.deb
  # Out of the package first: od stops reading at the field, and tar must not write into a
  # closed pipe.
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/sbin/qalbot >"$scratch/qalbot.$arch"
  machine=$(od -An -tu2 -j18 -N2 "$scratch/qalbot.$arch" | tr -d ' ')
  [ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] || fail "${deb##*/} is not for $arch"
  local compiler
  capture compiler in_chroot "${chroot[@]}" "$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)-g++" --version \
    || fail "$release has no compiler for $arch"
  echo "$release: cross-built for $arch with ${compiler%%$'\n'*}; its program is of ELF machine $machine"
  ls "$work"/*.deb "$work"/*.dsc "$work/$changes"
}

# The binaries of the source package that SOURCE's build made, built again with the nocheck
# build profile and option, in a root that holds only the Build-Depends that the profile keeps:
# a <!nocheck> mark on a package that the build needs breaks this build, and one that changes
# what it installs changes its binaries. A package that another brings in anyway cannot be
# judged so, and is named.
nocheck() {
  local source=$1 dsc=qalbot_${version#*:}.dsc dropped package present= binary jobs
  source_package_of "$source/build"
  debian_root "$release" buildd "$arch"
  local chroot=(--bind "$work:/build" "$debian_root_dir" "$scratch/nocheck")
  install_build_depends "/build/$dsc" nocheck
  # The names of the Build-Depends under the build profiles given, one a line.
  local all kept status
  capture all in_chroot "${chroot[@]}" perl -e "$build_depends_script" "/build/$dsc" first \
    && capture kept in_chroot "${chroot[@]}" perl -e "$build_depends_script" "/build/$dsc" first nocheck \
    || fail "the Build-Depends of $dsc cannot be read"
  # The names of the Build-Depends, one a line.
  depends_names() { tr ',' '\n' <<<"$1" | awk 'NF { print $1 }' | sort; }
  dropped=$(comm -23 <(depends_names "$all") <(depends_names "$kept"))
  [ -n "$dropped" ] || fail "no Build-Depends of $dsc is marked <!nocheck>"
  for package in $dropped; do
    capture status in_chroot "${chroot[@]}" dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true
    [[ $status != *'ok installed'* ]] || present+="$package "
  done
  echo "$release: left out under nocheck: $(echo $dropped)${present:+; present anyway, brought in by other packages: ${present% }}"
  # In the same path as SOURCE's build, which the binaries record.
  jobs=$(nproc)
  in_chroot --user "${chroot[@]}" sh -ec "
    export DEB_BUILD_PROFILES=nocheck DEB_BUILD_OPTIONS='nocheck parallel=$jobs' $warnings_as_errors
    cd /build
    dpkg-source --extract $dsc from-dsc
    cd from-dsc
    dpkg-buildpackage --build=binary --no-sign
  " >"$folder/build.log" 2>&1 || { tail -60 "$folder/build.log" >&2; fail "the package does not build with the nocheck profile on $release"; }
  ! grep -E 'tests passed|tests failed' "$folder/build.log" || fail "the nocheck build ran the tests"
  local built=0
  for binary in "$source/build"/*_"$arch".deb "$source/build"/*_"$arch".ddeb; do
    [ -e "$binary" ] || continue
    [ -e "$work/${binary##*/}" ] || fail "the nocheck build made no ${binary##*/}"
    cmp "$binary" "$work/${binary##*/}" || fail "${binary##*/} differs between the full build and the nocheck one"
    built=$((built + 1))
  done
  [ "$built" -gt 0 ] || fail "$source has no binaries of $arch"
  echo "$release: with the nocheck profile, its $built binary packages are the full build's, byte for byte: $(cd "$work" && ls *_"$arch".deb *_"$arch".ddeb 2>/dev/null | tr '\n' ' ')"
}

# That release's lintian, and on unstable, which debian/ targets, its formatter too: debian/
# stays as wrap-and-sort -ast writes it there (Debian 12's orders the Build-Depends otherwise).
# Then that release's blhc on the build's log: every compiler and linker line has the hardening
# flags of the release's dpkg. Both run in a chroot of this machine's architecture, whatever
# the upload's, as Debian's own lintian does.
lintian_run() {
  local tools=(lintian blhc)
  debian_root "$release" buildd
  local chroot=(--bind "$work:/build" --bind "$folder:/release" "$debian_root_dir" "$scratch/lintian")
  [ "$release" != sid ] || tools+=(devscripts python3-debian)
  in_chroot --online --pooled "${chroot[@]}" apt-get install --yes -q --no-install-recommends "${tools[@]}" \
    >"$folder/lintian-install.log" 2>&1 || { cat "$folder/lintian-install.log" >&2; fail "apt could not install ${tools[*]}"; }
  . tests/debian/lintian_verdict.sh
  local version
  capture version in_chroot --user "${chroot[@]}" lintian --version || fail "$release has no lintian"
  echo "$release: $version"
  lintian_verdict "$release" "/build/$changes" in_chroot --user "${chroot[@]}" || fail "lintian of $release"
  if [ "$release" = sid ]; then
    local unsorted devscripts
    capture unsorted in_chroot --user "${chroot[@]}" sh -c 'cd /build/from-dsc && wrap-and-sort -ast --dry-run' \
      || fail "wrap-and-sort could not read debian/"
    [ -z "$unsorted" ] || fail "wrap-and-sort -ast of $release would change debian/: $unsorted"
    capture devscripts in_chroot "${chroot[@]}" dpkg-query -W -f='${Version}' devscripts || fail "$release has no devscripts"
    echo "$release: debian/ is as wrap-and-sort -ast of devscripts $devscripts writes it"
  fi
  # CMake's makefiles show each compiler line whole only when verbose, as debhelper makes them;
  # blhc says so of a log without one.
  local said compiled blhc
  compiled=$(grep -c -e ' -o [^ ]*\.o ' "$folder/build.log" || true)
  [ "$compiled" -gt 0 ] || fail "the build's log of $release has no compiler line for blhc to judge"
  capture --all said in_chroot --user "${chroot[@]}" blhc --debian --all /release/build.log \
    || fail "blhc of $release on the build's log: $said"
  capture blhc in_chroot "${chroot[@]}" blhc --version || fail "$release has no blhc"
  echo "$release: $(awk 'NR == 1 { print $1, $2 }' <<<"$blhc") on build.log of the $arch build, $compiled compiler lines: no flag missing${said:+ ($said)}"
}

piuparts_run() {
  need piuparts
  debian_root "$release" minbase
  local log=$folder/piuparts.log
  # It copies the root, and keeps the sources it was made with. piuparts 1.1.7 (Debian 12's)
  # takes the folder that apt's dpkg-preconfigure leaves from Debian 13 on for one that the
  # purge left behind; piuparts 1.6.0 ignores it (Debian bug #1092667), and so does this.
  # Its apt reaches the mirror as a chroot's does: by the check's settings and the CA bundle
  # that they name, bound in at their paths (piuparts hands APT_CONFIG on to its chroot).
  local online=$scratch/apt ca
  mkdir "$online"
  cp "${APT_CONFIG:-/dev/null}" "$online/apt.conf"
  ca=$(apt_ca_folder "$online/apt.conf")
  owned unshare --mount --pid --fork --kill-child --mount-proc env APT_CONFIG="$online/apt.conf" \
    piuparts --existing-chroot="$debian_root_dir" --keep-sources-list --distribution="$release" \
    --bindmount="$online" ${ca:+--bindmount="$ca"} \
    --tmpdir="$scratch" --ignore=/var/cache/debconf/tmp.ci/ "$work/qalbot_${version#*:}_$arch.deb" \
    >"$log" 2>&1 || { tail -60 "$log" >&2; fail "piuparts finds faults on $release"; }
  # Its verdict, from the start of its tests on, without its notes on the merged /usr.
  awk '/ INFO: Running on: / { on = 1; next } on && / INFO: / && !/ by \/usr merge$/' "$log"
}

case $command in
build) build ;;
lintian) lintian_run ;;
piuparts) piuparts_run ;;
binnmu) rebuild "$4/build" +b1 ;;
rebuild) rebuild "$4" "$5" ;;
nocheck) nocheck "$4" ;;
cross) cross ;;
*) fail "unknown command $command" ;;
esac
