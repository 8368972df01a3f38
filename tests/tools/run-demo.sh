#!/usr/bin/env bash
# CTest's run of the README's first command: scripts/demo.sh --headless on the
# build under test. Passes when the demo ends with success, the relaunched
# product itself said it is 2.0.0, and the product now installed in the demo's
# target is 2.0.0. Exit status 77 (skipped) when the machine cannot mount.
set -uo pipefail
repo=$1
build=$2
output=$(mktemp)
trap 'rm -f "$output"' EXIT

UPDATER_BUILD_DIR=$build "$repo/scripts/demo.sh" --headless 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
if [ "$status" -eq 77 ]; then
  echo "SKIPPED: this machine cannot run the demo (see above)"
  exit 77
fi
[ "$status" -eq 0 ] || { echo "FAILED: demo.sh ended with status $status"; exit 1; }

grep -q '^Norvale Demo 2.0.0 wrote its version to ' "$output" ||
  { echo "FAILED: the relaunched product did not report 2.0.0"; exit 1; }
installed=$(sed -n 's/^Installed product: *//p' "$output")
[ -x "$installed" ] || { echo "FAILED: no installed product at '$installed'"; exit 1; }
now=$("$installed")
[ "$now" = "Norvale Demo 2.0.0 is running." ] ||
  { echo "FAILED: the installed product says '$now'"; exit 1; }
echo "PASSED: the demo updated norvale-demo to 2.0.0 and relaunched it"
