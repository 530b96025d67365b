# Sourced by the board rigs' shell tests: how they fail, and how they skip
# where the machine cannot give them what they need (a failure instead when
# LQ_REQUIRE_PRIVILEGED_RIGS is 1, as the test command sets it).
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  [ "${LQ_REQUIRE_PRIVILEGED_RIGS:-}" = 1 ] && fail "cannot run here: $*"
  echo "skipped: $*"
  exit 77
}
