#!/usr/bin/env bash
# Builds the C++ tests with AddressSanitizer + UndefinedBehaviorSanitizer
# (LeakSanitizer included) and with ThreadSanitizer, each in a build folder
# of its own, and runs them. The builds are the presets of the same names in
# CMakePresets.json, whose test presets hold the sanitizer options: any
# report stops the test that made it with a non-zero exit, so ctest and this
# script fail.
#
#   tools/sanitizers.sh                 both builds
#   tools/sanitizers.sh tsan            one of: asan-ubsan, tsan
#   CORVANE_SANITIZER_BUILD_ROOT=dir    where the build folders go (default build/)
#   CORVANE_JOBS=n                      parallel jobs (default: the cores)
set -euo pipefail
cd "$(dirname "$0")/.."

root="${CORVANE_SANITIZER_BUILD_ROOT:-build}"
jobs="${CORVANE_JOBS:-$(nproc)}"
if (($#)); then kinds=("$@"); else kinds=(asan-ubsan tsan); fi
for kind in "${kinds[@]}"; do
  case "$kind" in
    asan-ubsan|tsan) ;;
    *) echo "sanitizers.sh: unknown build '$kind' (asan-ubsan or tsan)" >&2; exit 2 ;;
  esac
done

failed=()
for kind in "${kinds[@]}"; do
  build="$root/$kind"
  echo "=== $kind: configure and build in $build"
  cmake --preset "$kind" -B "$build" >/dev/null
  cmake --build "$build" -j "$jobs"
  echo "=== $kind: C++ tests"
  # Both builds run even when the first fails, so that one run shows every report.
  ctest --preset "$kind" --test-dir "$build" -j "$jobs" || failed+=("$kind")
done
if ((${#failed[@]})); then
  echo "sanitizers.sh: tests failed in: ${failed[*]}" >&2
  exit 1
fi
