#!/usr/bin/env bash
# Builds the C++ tests with AddressSanitizer + UndefinedBehaviorSanitizer
# (LeakSanitizer included) and with ThreadSanitizer, each in a build folder
# of its own, and runs them. Any sanitizer report stops the test that made
# it with a non-zero exit, so ctest and this script fail.
#
#   tools/sanitizers.sh                 both builds
#   tools/sanitizers.sh tsan            one of: asan-ubsan, tsan
#   CORVANE_SANITIZER_BUILD_ROOT=dir    where the build folders go (default build/)
set -euo pipefail
cd "$(dirname "$0")/.."

root="${CORVANE_SANITIZER_BUILD_ROOT:-build}"
jobs="${CORVANE_JOBS:-$(nproc)}"
if (($#)); then kinds=("$@"); else kinds=(asan-ubsan tsan); fi

# The same options as the test presets of CMakePresets.json.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:exitcode=86"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87"
export LSAN_OPTIONS="exitcode=88"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:exitcode=66"

failed=()
for kind in "${kinds[@]}"; do
  case "$kind" in
    asan-ubsan|tsan) ;;
    *) echo "sanitizers.sh: unknown build '$kind' (asan-ubsan or tsan)" >&2; exit 2 ;;
  esac
  build="$root/$kind"
  echo "=== $kind: configure and build in $build"
  cmake --preset "$kind" -B "$build" >/dev/null
  cmake --build "$build" -j "$jobs"
  echo "=== $kind: C++ tests"
  # Both builds run even when the first fails, so that one run shows every report.
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" --timeout 1800 \
    || failed+=("$kind")
done
if ((${#failed[@]})); then
  echo "sanitizers.sh: tests failed in: ${failed[*]}" >&2
  exit 1
fi
