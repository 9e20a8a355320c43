#!/usr/bin/env bash
# tools_test.sh SOURCE: every tool that a test of SOURCE looks for before its work (its need
# lines) is on PATH, once the test command has installed what the tests need: so that no test
# skips on a machine set up by the README's two commands alone, where a skip goes unseen. Exit
# status 77 is a skip: not root, for as another user the test command installs nothing.
set -euo pipefail
source=$1
. "$source/tests/verdict.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root: as another user the test command installs nothing"
# The scripts' lines without their comments, each continued line joined to the next.
lines=$(cat "$source"/tests/*.sh "$source"/tests/debian/*.sh | grep -v '^[[:space:]]*#' | sed -e ':a' -e '/\\$/N' -e 's/\\\n//' -e 'ta')
# need TOOL, and for tool in TOOL...; do need "$tool"; done.
tools=$( { sed -n 's/.*for tool in \([^;]*\); do need "\$tool"; done.*/\1/p' <<<"$lines" | tr -s ' ' '\n'
  grep -oE '(^[[:space:]]*|[;&|{] *)need [A-Za-z0-9.+_-]+' <<<"$lines" | awk '{ print $NF }'; } | grep . | sort -u)
# What the extraction must find, or it found nothing that it should.
for tool in mmdebstrap qemu-aarch64 systemd-nspawn piuparts clang++; do
  grep -qx -- "$tool" <<<"$tools" || fail "no test is read to need $tool: the need lines are not read as they are written"
done
missing=$(while read -r tool; do command -v "$tool" >/dev/null || echo "$tool"; done <<<"$tools")
[ -z "$missing" ] || fail "the tests need what is not on PATH: $(echo $missing); the test command does not install it"
echo "every tool that a test needs is on PATH: $(echo $tools)"
