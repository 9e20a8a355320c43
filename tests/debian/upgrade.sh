#!/usr/bin/env bash
# upgrade.sh SCENARIO FROM TO OLD NEW LISTENER: a host that runs qalbot upgraded from the
# Debian release FROM to the next one, TO (Debian 12 to 13, or 13 to testing), the way the
# release notes say. Its root is an overlay of FROM's testbed image (roots.sh); apt works on it
# in a chroot, where no init runs and nothing may start, and between the steps it is booted as
# a testbed, offline, in a network namespace of its own, where LISTENER (who-listen) hears it
# over a veth pair.
#   1. FROM's package (the .deb in OLD) is installed, and the admin leaves the service as
#      SCENARIO says: enabled (as installed), disabled, masked, or drop-in (changed with a
#      drop-in, as systemctl edit writes one). The host boots.
#   2. The sources name TO: apt upgrade --without-new-pkgs, then apt full-upgrade. The
#      package stays as it was. The host boots.
#   3. The package is upgraded to TO's binNMU (the .deb in NEW). The host boots.
#   4. It is purged.
# After each step the unit is one regular file, where the installed package puts it; the
# service is as the admin left it, to systemctl and to deb-systemd-helper; dpkg --verify is
# clean. Booted, the service runs or not as the admin left it; running, it is heard, and its
# exposure is at most 1.4. Exit status 77 is a skip: not root, or a missing tool, outside CI.
set -euo pipefail
. "$(dirname "$0")/../../scripts/processes.sh"
scenario=$1 from=$2 to=$3 listener=$6
folder_argument --read upgrade.sh OLD "${4-}"
folder_argument --read upgrade.sh NEW "${5-}"
old=$OLD new=$NEW
# In namespaces of its own, which end with it, once its arguments are known to be sound.
. "$(dirname "$0")/../../scripts/isolate.sh"
isolate "$@"
cd "$(dirname "$0")/../.."

case $scenario in enabled | disabled | masked | drop-in) ;;
*) echo "upgrade.sh: no scenario '$scenario'" >&2; exit 2 ;; esac
. tests/verdict.sh
[ "$(id -u)" -eq 0 ] || skip "needs root for chroots and testbeds"
for tool in mmdebstrap systemd-nspawn nsenter unshare ip; do need "$tool"; done
. tests/debian/roots.sh
. tests/debian/testbed.sh
fail() { testbed_fail "$@"; }

# The names a user knows them by.
title() { case $1 in bookworm) echo "Debian 12" ;; trixie) echo "Debian 13" ;; *) echo "$1 (testing)" ;; esac; }
old_title=$(title "$from") new_title=$(title "$to")
old_deb=$(ls "$old"/build/qalbot_*.deb) new_deb=$(ls "$new"/build/qalbot_*+b1_*.deb)
unit_in() { dpkg-deb --contents "$1" | awk '$6 ~ /systemd\/system\/qalbot\.service$/ { print substr($6, 2) }'; }
old_unit=$(unit_in "$old_deb") new_unit=$(unit_in "$new_deb")
debian_root "$from" testbed || fail "no image of $from"
testbed_prepare "qalbot-up-$(own_tag)" upgraded-host.example.org "$debian_root_dir"
root=$testbed_root log=$testbed_state/apt.log
testbed_listen "$listener" || fail "no listener"
binds=(--bind "$(dirname "$old_deb"):/debs/old" --bind "$(dirname "$new_deb"):/debs/new")
apt_step() {
  in_chroot --online --pooled "${binds[@]}" "$root" - "$@" >"$log" 2>&1 || { tail -40 "$log" >&2; fail "$* failed"; }
}
apt_update() { in_chroot --online "$root" - apt update >"$log" 2>&1 || { tail -40 "$log" >&2; fail "apt update failed"; }; }
in_host() { in_chroot "$root" - "$@"; }
dropin=/etc/systemd/system/qalbot.service.d/override.conf

# What the host says of the package and its unit, a line each.
facts_script='
echo "version $(dpkg-query -W -f="\${Version}" qalbot 2>/dev/null)"
echo "units $(dpkg-query -L qalbot 2>/dev/null | grep "/systemd/system/qalbot\.service$" | tr "\n" " ")"
echo "files $(for unit in /lib/systemd/system/qalbot.service /usr/lib/systemd/system/qalbot.service; do
  [ -e "$unit" ] && stat -L -c "%d:%i" "$unit"; done | sort -u | wc -l)"
echo "lib $(readlink /lib)"
echo "systemctl $(systemctl is-enabled qalbot.service 2>/dev/null)"
# It answers only as if a maintainer script of the package asked.
DPKG_MAINTSCRIPT_PACKAGE=qalbot deb-systemd-helper is-enabled qalbot.service >/dev/null 2>&1 && echo "helper enabled" || echo "helper not-enabled"
echo "wants $(readlink -e /etc/systemd/system/multi-user.target.wants/qalbot.service)"
echo "link $(readlink /etc/systemd/system/multi-user.target.wants/qalbot.service)"
echo "masked $(readlink /etc/systemd/system/qalbot.service)"
echo "dropin $(cat '"$dropin"' 2>/dev/null | tr "\n" " ")"
echo "verify $(dpkg --verify qalbot 2>&1 | tr "\n" " ")"
echo "systemd $(dpkg-query -W -f="\${Version}" systemd)"
'
facts=
fact() { awk -v name="$1" '$1 == name { sub(/^[^ ]+ ?/, ""); sub(/ +$/, ""); print; exit }' <<<"$facts"; }

# The package of version VERSION, its unit at UNIT, and the service as the admin left it.
check_host() {
  local version=$1 unit=$2 what=$3 real
  facts=$(in_host sh -c "$facts_script") || fail "$what: the host cannot be read"
  [ "$(fact version)" = "$version" ] || fail "$what: qalbot is at '$(fact version)', not $version"
  [ "$(fact units)" = "$unit" ] || fail "$what: the package's unit is '$(fact units)', not $unit"
  [ -f "$root$unit" ] && [ ! -L "$root$unit" ] || fail "$what: $unit is no regular file"
  [ "$(fact files)" = 1 ] || fail "$what: the unit is not one file: $(fact files) of them"
  [ "$(fact lib)" = usr/lib ] || fail "$what: /lib is not a link to usr/lib but '$(fact lib)'"
  [ -z "$(fact verify)" ] || fail "$what: dpkg --verify says: $(fact verify)"
  local link
  link=$(fact link)
  real=$(readlink -f "$root$unit")
  real=${real#"$root"}
  case $scenario in
  enabled | drop-in)
    [ "$(fact systemctl)" = enabled ] && [ "$(fact helper)" = enabled ] && [ "$(fact wants)" = "$real" ] \
      || fail "$what: not enabled: systemctl '$(fact systemctl)', deb-systemd-helper '$(fact helper)', wants '$(fact wants)'"
    ;;
  disabled)
    [ "$(fact systemctl)" = disabled ] && [ "$(fact helper)" = not-enabled ] && [ -z "$(fact wants)" ] \
      || fail "$what: not disabled: systemctl '$(fact systemctl)', deb-systemd-helper '$(fact helper)', wants '$(fact wants)'"
    ;;
  masked)
    [ "$(fact systemctl)" = masked ] && [ "$(fact masked)" = /dev/null ] \
      || fail "$what: not masked: systemctl '$(fact systemctl)', /etc/systemd/system/qalbot.service '$(fact masked)'"
    ;;
  esac
  [ "$scenario" != drop-in ] || [ "$(fact dropin)" = "[Service] Environment=QALBOT_ADMIN=kept" ] \
    || fail "$what: the drop-in is '$(fact dropin)'"
  echo "$what: qalbot $version, its unit one file at $unit (/lib -> $(fact lib)), systemd $(fact systemd);" \
    "systemctl says $(fact systemctl), deb-systemd-helper $(fact helper)${link:+, the wants link names $link};" \
    "dpkg --verify is clean"
}

# The host booted: the service as the admin left it; running, it announces itself.
boot_host() {
  local what=$1 before state exposure
  before=$(testbed_heard)
  testbed_boot || fail "$what: the host does not boot"
  state=$(inside systemctl is-active qalbot || true)
  case $scenario in
  enabled | drop-in)
    [ "$state" = active ] || fail "$what: the service is $state after the boot"
    heard_more() { [ "$(testbed_heard)" -gt "$before" ]; }
    within 10 heard_more || fail "$what: no datagram came from the booted host: $(cat "$testbed_state/heard")"
    exposure=$(testbed_exposure)
    awk -v score="$exposure" 'BEGIN { exit !(score != "" && score <= 1.4) }' || fail "$what: exposure is '$exposure', more than 1.4"
    if [ "$scenario" = drop-in ]; then
      inside systemctl show --property=Environment --value qalbot | grep -qx 'QALBOT_ADMIN=kept' \
        || fail "$what: the drop-in does not apply"
      dropin_applies="; the drop-in applies"
    fi
    echo "$what, booted on systemd $(inside systemctl --version | awk 'NR == 1 { print $2 }'): active without a hand on it;" \
      "heard over the veth pair; exposure $exposure${dropin_applies:-}"
    ;;
  *)
    [ "$state" = inactive ] && [ "$(inside systemctl is-enabled qalbot || true)" = "$scenario" ] \
      || fail "$what: the service is $state and $(inside systemctl is-enabled qalbot || true) after the boot"
    echo "$what, booted: the service is $scenario and $state"
    ;;
  esac
  capture complaints testbed_unit_complaints || fail "$what: the host's journal cannot be read"
  [ -z "$complaints" ] || fail "$what: systemd complained of the unit: $complaints"
  testbed_halt "$testbed_state"
}

echo "== $old_title with its package: $(basename "$old_deb")"
apt_step apt-get install --yes "/debs/old/$(basename "$old_deb")"
case $scenario in
disabled) in_host systemctl disable qalbot.service >/dev/null 2>&1 || fail "systemctl disable failed" ;;
masked) in_host systemctl mask qalbot.service >/dev/null 2>&1 || fail "systemctl mask failed" ;;
drop-in)
  # Where systemctl edit qalbot puts it.
  mkdir -p "$root${dropin%/*}"
  printf '[Service]\nEnvironment=QALBOT_ADMIN=kept\n' >"$root$dropin"
  ;;
esac
old_version=$(dpkg-deb --field "$old_deb" Version)
check_host "$old_version" "$old_unit" "installed on $old_title"
boot_host "installed on $old_title"

echo "== upgraded to $new_title: apt upgrade --without-new-pkgs, then apt full-upgrade"
debian_sources "$to" >"$root/etc/apt/sources.list"
# The new release's package lists, from its testbed image, save apt update a download it has
# made.
(debian_root "$to" testbed && cp -t "$root/var/lib/apt/lists" "$debian_root_dir"/var/lib/apt/lists/*_*) \
  || fail "no image of $to"
apt_update
# A conffile changed on both sides would ask; none does here, and the admin's stays.
apt_step apt upgrade --without-new-pkgs --yes -o Dpkg::Options::=--force-confold
apt_step apt full-upgrade --yes -o Dpkg::Options::=--force-confold
check_host "$old_version" "$old_unit" "upgraded to $new_title, the $old_title package kept"
boot_host "upgraded to $new_title, the $old_title package kept"

echo "== its package upgraded to the $new_title build: $(basename "$new_deb")"
files=$(in_host dpkg-query -L qalbot)
apt_step apt-get install --yes "/debs/new/$(basename "$new_deb")"
new_version=$(dpkg-deb --field "$new_deb" Version)
check_host "$new_version" "$new_unit" "with the $new_title build"
boot_host "with the $new_title build"

echo "== purged"
files=$(printf '%s\n' "$files" "$(in_host dpkg-query -L qalbot)" | sort -u)
apt_step apt-get purge --yes qalbot
for path in $files; do
  [ -d "$root$path" ] || [ ! -e "$root$path" ] || fail "purge left $path"
done
# What the admin made stays theirs: a mask, a drop-in.
left=$(cd "$root" && find etc usr var/lib -name '*qalbot*' | sort)
case $scenario in
masked) admin=etc/systemd/system/qalbot.service ;;
drop-in) admin=${dropin%/*} admin=${admin#/} ;;
*) admin= ;;
esac
[ "$left" = "$admin" ] || fail "purge left: $left"
kept=
[ -z "$admin" ] || kept="; the admin's own /$admin stays"
echo "purged: nothing of the package is left$kept"
