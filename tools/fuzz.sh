#!/usr/bin/env bash
# Fuzzes the virtual sensor's parameter-set reader and the .npy header reader
# of its replay with libFuzzer (clang), under AddressSanitizer and
# UndefinedBehaviorSanitizer, each for the given time.
#
#   tools/fuzz.sh [seconds]        default 60 (or CORVANE_FUZZ_SECONDS)
#   CORVANE_FUZZ_BUILD_DIR=dir     build folder (default build/fuzz)
#   CORVANE_JOBS=n                 parallel build jobs (default: the cores)
#
# The seed corpus is every example parameter set (examples/params/*.toml)
# and the hand-made seeds of fuzz/seeds/. Every seed runs once first; then
# the fuzzer runs for the given time. A crash, a sanitizer report or a
# broken promise of the reader fails the script and leaves the input that
# caused it in <build>/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-${CORVANE_FUZZ_SECONDS:-60}}"
build="${CORVANE_FUZZ_BUILD_DIR:-build/fuzz}"

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target fuzz_parameter_set fuzz_npy_header -j "${CORVANE_JOBS:-$(nproc)}"

fuzzer="$build/fuzz/fuzz_parameter_set"
corpus="$build/corpus/parameter_set"
artifacts="$build/artifacts"
mkdir -p "$corpus" "$artifacts"
cp examples/params/*.toml fuzz/seeds/*.toml "$corpus"/

echo "=== parameter-set reader: every seed once"
"$fuzzer" -runs=0 "$corpus"
echo "=== parameter-set reader: fuzzing for ${seconds} s"
"$fuzzer" -max_total_time="$seconds" -dict=fuzz/parameter_set.dict -max_len=8192 -timeout=10 \
          -rss_limit_mb=2048 -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus"

npy_fuzzer="$build/fuzz/fuzz_npy_header"
npy_corpus="$build/corpus/npy_header"
mkdir -p "$npy_corpus"
cp fuzz/seeds_npy/*.npy "$npy_corpus"/
echo "=== .npy header reader: every seed once"
"$npy_fuzzer" -runs=0 "$npy_corpus"
echo "=== .npy header reader: fuzzing for ${seconds} s"
"$npy_fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
              -artifact_prefix="$artifacts/" -print_final_stats=1 "$npy_corpus"
