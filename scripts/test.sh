#!/usr/bin/env bash
# The test command: installs what is missing, configures, builds and runs
# every test. Run from anywhere; the build goes to <repo>/build.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${UPDATER_BUILD_DIR:-$repo/build}

"$repo/scripts/install-deps.sh"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j 2 --timeout 600 "$@"
