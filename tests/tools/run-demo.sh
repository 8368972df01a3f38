#!/usr/bin/env bash
# CTest's run of the README's first command: scripts/demo.sh --headless --no-build on the
# build under test. Passes when the demo ends with success, the relaunched
# product itself said it is 2.0.0, a second run found it up to date, the updater and the helper each logged that
# the release's signature verified, the product now installed in the demo's
# target is 2.0.0, and the updater's key folder is as it was before. Exit
# status 77 (skipped) when the machine cannot mount, 1 then under
# UPDATER_REQUIRE_ALL=1.
set -uo pipefail
repo=$1
build=$2
# shellcheck source=tests/support/missing-facility.sh
source "$(dirname "$0")/../support/missing-facility.sh"
output=$(mktemp)
trap 'rm -f "$output"' EXIT

# A folder, its parent and everything in it, to compare before and after.
folder_state() {
  stat -c '%n %F %a %U' "$(dirname "$1")" 2>&1
  find "$1" -printf '%p %y %m %U %G %s\n' 2>&1 | sort
}
# The demo puts its key in the updater's key folder, and its record in the
# installed state folder, for the run only.
key_dir=$(sed -n 's/^UPDATER_RELEASE_KEY_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
key_dir=${key_dir:-/etc/updater/keys}
key_folder_before=$(folder_state "$key_dir")
state_dir=$(sed -n 's/^UPDATER_STATE_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
state_dir=${state_dir:-/var/lib/updater}
state_folder_before=$(folder_state "$state_dir")

# The build is the one under test, complete before CTest runs: no package
# installation and no second build from inside the test.
UPDATER_BUILD_DIR=$build "$repo/scripts/demo.sh" --headless --no-build 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
if [ "$status" -eq 77 ]; then
  skip_for_want_of "this machine cannot run the demo (see above)"
fi
[ "$status" -eq 0 ] || { echo "FAILED: demo.sh ended with status $status"; exit 1; }

[ "$(folder_state "$key_dir")" = "$key_folder_before" ] ||
  { echo "FAILED: the demo changed the updater's key folder $key_dir"; exit 1; }
[ "$(folder_state "$state_dir")" = "$state_folder_before" ] ||
  { echo "FAILED: the demo changed the installed state folder $state_dir"; exit 1; }
grep -Eq '^delta from 1\.0\.0: .* \(.*% of the full image.s .*\)$' "$output" ||
  { echo "FAILED: the demo did not show the size of the delta from 1.0.0 beside the full image's"; exit 1; }
grep -qx 'DEMO 2.0.0 is up to date' "$output" ||
  { echo "FAILED: a second run did not find the installed 2.0.0 up to date"; exit 1; }
grep -q '^Norvale Demo 2.0.0 wrote its version to ' "$output" ||
  { echo "FAILED: the relaunched product did not report 2.0.0"; exit 1; }
# Both ends name the key that this run made.
key_id=$(sed -n 's/^untrusted comment: minisign public key \([0-9A-F]*\)$/\1/p' "$output" | head -n1)
[ -n "$key_id" ] || { echo "FAILED: the demo showed no key of its own"; exit 1; }
grep -q "^Signature verified by the updater: yes, .*(key $key_id)" "$output" ||
  { echo "FAILED: the updater did not verify the signature with the run's key"; exit 1; }
grep -Eq "^Signature verified by the helper: +Signature of .*\.pkg verified with the trusted key $key_id\b" "$output" ||
  { echo "FAILED: the helper did not log that the signature verified with the run's key"; exit 1; }
installed=$(sed -n 's/^Installed product: *//p' "$output")
[ -x "$installed" ] || { echo "FAILED: no installed product at '$installed'"; exit 1; }
now=$("$installed")
[ "$now" = "Norvale Demo 2.0.0 is running." ] ||
  { echo "FAILED: the installed product says '$now'"; exit 1; }
echo "PASSED: the demo updated norvale-demo to 2.0.0 and relaunched it"
