# Sourced, not run: the commands a doc gives, for a test that runs them as written.
#
#   doc_commands FILE KEY   prints the commands of the block that FILE marks for KEY, a line
#                           each, without their comments; fails when there is none
#
# A doc marks a block with a comment line just before it, naming the test that runs it:
#   <!-- test: KEY, run as written by tests/live_systemd_test.sh -->
#   ```sh
#   systemctl status qalbot
#   ```
doc_commands() {
  local file=$1 key=$2 commands
  # A block in a list item is indented; its commands are not.
  commands=$(awk -v key="$key" '
    { line = $0; sub(/^[ \t]+/, "", line) }
    index(line, "<!-- test: " key ",") == 1 { marked = 1; next }
    marked && line == "```sh" { inside = 1; marked = 0; next }
    { marked = 0 }
    inside && line == "```" { exit }
    inside && line != "" && line !~ /^#/ { sub(/[ \t]+#.*$/, "", line); print line }
  ' "$file")
  [ -n "$commands" ] || { echo "$file has no block marked for $key" >&2; return 1; }
  printf '%s\n' "$commands"
}
