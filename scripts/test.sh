#!/usr/bin/env bash
# The test command: installs what is missing, checks the formatting,
# configures, builds and runs every test, then runs the parser, network, helper
# and stand-in tests again under AddressSanitizer with UndefinedBehaviorSanitizer
# and the threaded tests under ThreadSanitizer.
# Builds go to <repo>/build, <repo>/build-asan and <repo>/build-tsan. Arguments
# go to the first ctest run.
# UPDATER_SKIP_ASAN=1 and UPDATER_SKIP_TSAN=1 skip the sanitizer passes.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${UPDATER_BUILD_DIR:-$repo/build}
asan_build=${UPDATER_ASAN_BUILD_DIR:-$repo/build-asan}
tsan_build=${UPDATER_TSAN_BUILD_DIR:-$repo/build-tsan}
jobs=$(nproc)

"$repo/scripts/install-deps.sh"
"$repo/scripts/check-format.sh"

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j 2 --timeout 900 "$@")

if [ "${UPDATER_SKIP_ASAN:-0}" != 1 ]; then
  # Every byte from a server, a peer, a property list or a definition file
  # passes through these programs: they run once more with ASan and UBSan.
  cmake -S "$repo" -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DUPDATER_SANITIZE_ADDRESS=ON -DUPDATER_BUILD_GUI=OFF
  cmake --build "$asan_build" -j "$jobs"
  (cd "$asan_build" && \
     ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
     UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
     ctest --output-on-failure -j 2 --timeout 900 -L asan)
fi

if [ "${UPDATER_SKIP_TSAN:-0}" != 1 ]; then
  # The worker threads, the install thread, the IPC reader threads and the
  # polling thread share state: their tests run once more under TSan.
  cmake -S "$repo" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DUPDATER_SANITIZE_THREAD=ON -DUPDATER_BUILD_GUI=OFF
  cmake --build "$tsan_build" -j "$jobs" --target \
    test_http_client test_download test_proxy test_state_machine test_interprocess
  (cd "$tsan_build" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
     ctest --output-on-failure -j 2 --timeout 900 -L threads)
fi
