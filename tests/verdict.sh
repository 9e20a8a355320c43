# Sourced by the test scripts: how they fail and skip. Exit status 77 is a skip, which CI
# (CI set in the environment) counts as a failure instead.
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() {
  [ -n "${CI:-}" ] && fail "$* (a skip counts as a failure in CI)"
  echo "SKIP: $*"
  exit 77
}
need() { command -v "$1" >/dev/null || skip "needs $1"; }
