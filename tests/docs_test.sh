#!/usr/bin/env bash
# docs_test.sh SOURCE FOLDER: the docs' commands are run as written, and their figures agree.
#   - every command block of README.md, HACKING.md and tests/debian/README.md is marked with
#     the test that runs it (<!-- test: KEY, run as written by FILE -->): FILE exists and reads
#     the block by its KEY;
#   - the manual page gives examples, and they and README.Debian's commands are the README's;
#   - the README and the manual page give the same journal figures for each systemd;
#   - those checks fail on a copy of the docs with a fault, one case a row (below);
#   - the blocks marked for this test run here, as written, in a clone of SOURCE's committed
#     tree in FOLDER: the guide's first build with one test, one suite of the test command,
#     the harness guide's by-hand listing, and the footprint.
# Exit status 77 is a skip: not root, outside CI.
set -euo pipefail
. "$(dirname "$0")/../scripts/processes.sh"
folder_argument --read docs_test.sh SOURCE "${1-}"
folder_argument docs_test.sh FOLDER "${2-}"
source=$SOURCE folder=$FOLDER
# In namespaces of its own, which end with it, once its arguments are known to be sound.
. "$(dirname "$0")/../scripts/isolate.sh"
isolate "$@"
cd "$source"
. tests/verdict.sh
. tests/doc_commands.sh
stop_cleanly :

failures=0
wrong() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
docs=(README.md HACKING.md tests/debian/README.md)

# Each block of commands and its marker: KEY FILE, a line each, or "unmarked LINE". A block
# is of commands when its fence names a shell; one that names nothing shows output.
blocks() {
  awk '
    { line = $0; sub(/^[ \t]+/, "", line) }
    line ~ /^```(sh|bash|shell|console|zsh)$/ {
      if (match(previous, /^<!-- test: [a-z-]+, run as written by [^ ,]+/)) {
        split(substr(previous, 12, RLENGTH - 11), part, ", run as written by ")
        print part[1], part[2]
      } else print "unmarked", NR
    }
    { previous = line }
  ' "$1"
}

declare -A runners
readme_commands_all=
for doc in "${docs[@]}"; do
  while read -r key file; do
    if [ "$key" = unmarked ]; then wrong "$doc: the command block at line $file names no test"; continue; fi
    [ -z "${runners[$doc:$key]:-}" ] || wrong "$doc: two blocks are marked $key"
    runners[$doc:$key]=$file
    [ -f "$file" ] || { wrong "$doc: the block $key names $file, which is not in the tree"; continue; }
    grep -Eq "(run_block|run_script|run_guide [^ ]+|doc_commands [^ ]+|block_of|readme_commands\\(\") ?\"?$key([^A-Za-z0-9-]|\$)" "$file" \
      || wrong "$doc: $file does not read the block $key"
  done < <(blocks "$doc")
done
echo "the command blocks of ${docs[*]}: each names the test that runs it as written (${#runners[@]} blocks)"

# The README's commands, all of them.
while read -r key _; do
  [ "$key" != unmarked ] || continue
  readme_commands_all+=$(doc_commands README.md "$key")$'\n'
done < <(blocks README.md)
# The manual page's examples, and README.Debian's indented commands where the sources come
# with debian/ (the release tarball has none).
man_commands=$(awk '$0 == ".EX" { on = 1; next } $0 == ".EE" { on = 0 } on' dist/qalbot.8.in | sed 's/\\-/-/g')
[ -n "$man_commands" ] || wrong "the manual page (dist/qalbot.8.in) gives no examples"
debian_commands=
[ ! -e debian ] || debian_commands=$(sed -n 's/^    \([a-z].*\)$/\1/p' debian/README.Debian)
while IFS= read -r command; do
  [ -n "$command" ] || continue
  grep -qxF -- "$command" <<<"$readme_commands_all" || wrong "'$command', in the manual page or README.Debian, is none of the README's commands"
done <<<"$man_commands
$debian_commands"
echo "the manual page's $(wc -l <<<"$man_commands") examples and README.Debian's $(grep -c . <<<"$debian_commands" || true) commands are the README's"

# The journal's figures: "8 lines a try and 160 an hour on systemd 252, 7 and 140 on systemd
# 257", over the lines of a doc's source.
figures() {
  tr '\n' ' ' <"$1" | tr -s ' ' \
    | grep -oE '[0-9]+ (lines a try )?and [0-9]+ (an hour |in an hour offline )?on systemd [0-9]+' \
    | sed -E 's/^([0-9]+) .*and ([0-9]+) .*systemd ([0-9]+)$/systemd \3: \1 and \2/' | sort
}
readme_figures=$(figures README.md) man_figures=$(figures dist/qalbot.8.in)
[ -n "$readme_figures" ] || wrong "the README gives no journal figures"
[ "$readme_figures" = "$man_figures" ] || wrong "the README's journal figures ($readme_figures) are not the manual page's ($man_figures)"
echo "the README and the manual page give the same journal figures: $(tr '\n' ';' <<<"$readme_figures")"

[ "$failures" -eq 0 ] || fail "$failures faults in the docs"

[ "$(id -u)" -eq 0 ] || skip "needs root for the rest: the guide's tests and the footprint make namespaces"
for tool in git cmake strace valgrind; do need "$tool"; done

# The checks above, on a copy of the docs with a fault, one case a row: each must fail with its
# line. The copy's own test runs as nobody, which skips all that follows here, once its checks
# have passed. In this test's own TMPDIR, which goes with it.
faults=$(mktemp -d)
chmod 755 "$faults"
while IFS='|' read -r name file change said; do
  copy=$faults/$name
  mkdir "$copy"
  find "$source/" -mindepth 1 -maxdepth 1 ! -name 'build*' ! -name .git -exec cp -a -t "$copy" {} +
  sed -i -e "$change" "$copy/$file"
  status=0
  setpriv --reuid=65534 --regid=65534 --clear-groups "$copy/tests/docs_test.sh" "$copy" "$faults/$name.folder" \
    >/dev/null 2>"$faults/$name.err" </dev/null || status=$?
  if [ "$status" -eq 1 ] && grep -qF "FAIL: $said" "$faults/$name.err"; then
    echo "docs with $name: fail, as they should: $(grep -m1 -F "FAIL: $said" "$faults/$name.err")"
  else
    wrong "the docs with $name did not fail with '$said' (status $status): $(tr '\n' ' ' <"$faults/$name.err")"
  fi
done <<'EOF'
no examples|dist/qalbot.8.in|/^\.EX$/,/^\.EE$/d|the manual page (dist/qalbot.8.in) gives no examples
an example not the README's|dist/qalbot.8.in|0,/^\.EE$/s/^\.EE$/qalbot --now\n.EE/|'qalbot --now', in the manual page or README.Debian, is none of the README's commands
a block of no test|HACKING.md|0,/^```sh$/s/^```sh$/```sh\ntrue\n```\n\n```sh/|HACKING.md: the command block at line
other figures|dist/qalbot.8.in|s/8 lines a try and 160/9 lines a try and 180/|the README's journal figures
EOF
[ "$failures" -eq 0 ] || fail "$failures of the docs with a fault did not fail as they should"

# The blocks of this test's own, in a clone of what is committed, as a contributor has it.
folder_renew "$folder"
git clone --quiet "$source" "$folder/clone"
cd "$folder/clone"
run_guide() {
  local doc=$1 key=$2 commands command
  commands=$(doc_commands "$doc" "$key") || fail "$doc has no block $key"
  while IFS= read -r command; do
    owned bash -ec "$command" >>"$folder/$key.log" 2>&1 || { tail -30 "$folder/$key.log" >&2; fail "$doc's $key: '$command' failed"; }
  done <<<"$commands"
}
run_guide HACKING.md one-test
grep -q '^Total Tests: [1-9]' "$folder/one-test.log" || fail "ctest -N listed no tests"
grep -q '100% tests passed, 0 tests failed out of 1$' "$folder/one-test.log" || fail "the one test of the guide did not pass alone: $(grep 'tests passed' "$folder/one-test.log")"
grep -qF 'tests/debian/release.sh "build" "trixie"' "$folder/one-test.log" \
  || fail "ctest -N -V did not print the command of debian.trixie.build"
echo "HACKING.md's first block: $(grep -c 'tests passed' "$folder/one-test.log") runs of ctest pass, and ctest -N -V prints a test's command"
run_guide HACKING.md one-suite
grep -q '100% tests passed, 0 tests failed out of 3$' "$folder/one-suite.log" || fail "the guide's one suite did not pass"
echo "HACKING.md's one suite: $(grep -m1 'tests passed' "$folder/one-suite.log")"
run_guide tests/debian/README.md by-hand
grep -q 'debian.trixie.build' "$folder/by-hand.log" && grep -q 'debian.trixie.autopkgtest' "$folder/by-hand.log" \
  || fail "the harness guide's listing does not show trixie's tests"
echo "tests/debian/README.md's listing shows $(grep -c 'Test *#' "$folder/by-hand.log") tests of trixie, with their commands"
run_guide HACKING.md footprint
grep -q '^system calls  *3 ' "$folder/footprint.log" || fail "the footprint is not 3 system calls a cycle: $(cat "$folder/footprint.log")"
echo "bench/footprint: $(grep -E '^(system calls|heap allocations|user-space instructions)' "$folder/footprint.log" | tr -s ' ' | tr '\n' ';')"
