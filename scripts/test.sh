#!/usr/bin/env bash
# The test command: installs what is missing, configures, builds and runs
# every test, then runs the threaded tests again under ThreadSanitizer.
# Builds go to <repo>/build and <repo>/build-tsan. Arguments go to ctest.
# UPDATER_SKIP_TSAN=1 skips the ThreadSanitizer pass.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${UPDATER_BUILD_DIR:-$repo/build}
tsan_build=${UPDATER_TSAN_BUILD_DIR:-$repo/build-tsan}
jobs=$(nproc)

"$repo/scripts/install-deps.sh"

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j 2 --timeout 900 "$@")

if [ "${UPDATER_SKIP_TSAN:-0}" != 1 ]; then
  # The worker threads, the install thread, the IPC reader threads and the
  # polling thread share state: their tests run once more under TSan.
  cmake -S "$repo" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DUPDATER_SANITIZE_THREAD=ON -DUPDATER_BUILD_GUI=OFF
  cmake --build "$tsan_build" -j "$jobs" --target \
    test_http_client test_download test_state_machine test_interprocess
  (cd "$tsan_build" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
     ctest --output-on-failure -j 2 --timeout 900 -L threads)
fi
