#!/usr/bin/env bash
# CTest's check of the helper's unit as installed: systemd-analyze rates its
# exposure offline (without systemd as PID 1), and the overall figure must be
# at most the given bound. Exit status 77 (skipped) without systemd-analyze
# (Debian's package systemd), 1 then under UPDATER_REQUIRE_ALL=1.
#
#   check-unit-exposure.sh UNIT BOUND
set -uo pipefail
unit=$1
bound=$2

# shellcheck source=tests/support/missing-facility.sh
source "$(dirname "$0")/../support/missing-facility.sh"
command -v systemd-analyze > /dev/null || skip_for_want_of "systemd-analyze (package systemd) is not installed"
[ -f "$unit" ] || { echo "FAILED: no unit $unit"; exit 1; }
report=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1)
status=$?
echo "$report"
figure=$(sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<< "$report")
if [ -z "$figure" ]; then
  echo "FAILED: systemd-analyze security (status $status) gave no overall exposure"
  exit 1
fi
if ! awk -v figure="$figure" -v bound="$bound" 'BEGIN { exit !(figure <= bound) }'; then
  echo "FAILED: the unit's exposure is $figure, above $bound"
  exit 1
fi
echo "PASSED: the unit's exposure is $figure (at most $bound)"
