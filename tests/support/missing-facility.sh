# shellcheck shell=bash
# Sourced by the shell tests that CTest runs with SKIP_RETURN_CODE 77.
#
#   skip_for_want_of REASON
#
# ends the test for want of something the machine lacks (root, a mount, a
# program): skipped (77), or failed (1) where every test must run
# (UPDATER_REQUIRE_ALL=1, as CI sets it), so that a run cannot pass without
# the tests that need what it lacked.
skip_for_want_of() {
  if [ "${UPDATER_REQUIRE_ALL-}" = 1 ]; then
    echo "FAILED: $* (this run requires every test: UPDATER_REQUIRE_ALL=1)"
    exit 1
  fi
  echo "SKIPPED: $*"
  exit 77
}
