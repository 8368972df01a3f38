#!/usr/bin/env bash
# The test command.
#
#   ./scripts/test.sh          everything, as CI runs it: installs what is
#                              missing, checks the formatting, the layers
#                              and the shell scripts, builds, runs
#                              every test, then the sanitizer passes
#   ./scripts/test.sh --quick  the edit-compile-test loop: builds build/ and
#                              runs the tests labelled "unit" (no servers,
#                              root, mounts or windows, no sanitizers)
#
# Other arguments go to the first ctest run (for example `-R Downloader` or
# `-L threads`). Builds go to <repo>/build, <repo>/build-asan (clang, with
# AddressSanitizer, UndefinedBehaviorSanitizer and the libFuzzer targets) and
# <repo>/build-tsan; each sanitizer build makes only the programs its pass
# runs. UPDATER_SKIP_ASAN=1 and UPDATER_SKIP_TSAN=1 skip a sanitizer pass.
# UPDATER_REQUIRE_ALL=1 (as .ci/run sets it) makes every test that would skip
# for want of root, a mount, a display or a program fail instead.
# The time of each phase is printed at the end.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${UPDATER_BUILD_DIR:-$repo/build}
asan_build=${UPDATER_ASAN_BUILD_DIR:-$repo/build-asan}
tsan_build=${UPDATER_TSAN_BUILD_DIR:-$repo/build-tsan}
jobs=$(nproc)

quick=0
if [ "${1:-}" = "--quick" ]; then
  quick=1
  shift
fi

# Each phase's name and seconds, printed when the command ends, however it ends.
phases=()
phase_start=$SECONDS
command_start=$SECONDS
current=""
begin() {
  current=$1
  phase_start=$SECONDS
  echo "test.sh: $current"
}
end() {
  phases+=("$(printf '%-34s %5d s' "$current" $((SECONDS - phase_start)))")
  current=""
}
report() {
  local status=$?
  [ -z "$current" ] || phases+=("$(printf '%-34s %5d s  (failed)' "$current" $((SECONDS - phase_start)))")
  echo
  echo "test.sh: time of each phase"
  local line
  for line in "${phases[@]}"; do
    echo "  $line"
  done
  printf '  %-34s %5d s\n' "total" $((SECONDS - command_start))
  exit "$status"
}
trap report EXIT

# Configures a build folder when it has not been, or was with other settings.
configure() {
  local dir=$1
  shift
  cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > "$dir/configure.log" 2>&1 || {
    tail -n 30 "$dir/configure.log" >&2
    return 1
  }
}

if [ "$quick" = 1 ]; then
  begin "build (build/)"
  mkdir -p "$build"
  configure "$build"
  cmake --build "$build" -j "$jobs"
  end
  begin "unit tests"
  (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300 -L unit "$@")
  end
  exit 0
fi

begin "install-deps"
"$repo/scripts/install-deps.sh"
end

begin "format and layer checks"
"$repo/scripts/check-format.sh"
"$repo/scripts/check-layers.sh"
"$repo/scripts/check-shell.sh"
end

begin "build (build/)"
mkdir -p "$build"
configure "$build"
cmake --build "$build" -j "$jobs"
end

begin "all tests (build/)"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900 "$@")
end

if [ "${UPDATER_SKIP_ASAN:-0}" != 1 ]; then
  # Every byte from a server, a peer, a property list or a definition file
  # passes through these programs: they run once more with ASan and UBSan, and
  # the readers of outside files are fuzzed for a few seconds each.
  begin "ASan+UBSan build (build-asan/)"
  mkdir -p "$asan_build"
  CC=clang CXX=clang++ configure "$asan_build" -DUPDATER_SANITIZE_ADDRESS=ON -DUPDATER_BUILD_GUI=OFF \
    -DUPDATER_BUILD_FUZZERS=ON
  cmake --build "$asan_build" -j "$jobs" --target updater_asan_tests updater_fuzzers
  end
  begin "ASan+UBSan tests and fuzzers"
  (cd "$asan_build" && \
     ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
     UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
     ctest --output-on-failure -j "$jobs" --timeout 900 -L 'asan|fuzz')
  end
fi

if [ "${UPDATER_SKIP_TSAN:-0}" != 1 ]; then
  # The worker threads, the install thread, the IPC reader threads and the
  # polling thread share state: their tests run once more under TSan.
  begin "TSan build (build-tsan/)"
  mkdir -p "$tsan_build"
  configure "$tsan_build" -DUPDATER_SANITIZE_THREAD=ON -DUPDATER_BUILD_GUI=OFF
  cmake --build "$tsan_build" -j "$jobs" --target updater_tsan_tests
  end
  begin "TSan tests"
  (cd "$tsan_build" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
     ctest --output-on-failure -j "$jobs" --timeout 900 -L threads)
  end
fi
