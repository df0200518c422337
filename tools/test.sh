#!/usr/bin/env bash
# Runs every test: the C++ tests (GoogleTest through ctest) and the Python
# tests (pytest) against the installed package, then the C++ tests again in
# an ASan+UBSan build and in a TSan build, then 60 s of fuzzing of the
# parameter-set reader. Any failure or sanitizer report fails the run.
#
# CORVANE_SKIP_SANITIZERS=1 / CORVANE_SKIP_FUZZ=1 leave those parts out
# (for a quick local run; CI runs everything).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/bootstrap.sh

cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCORVANE_BUILD_TESTS=ON -DCORVANE_BUILD_PYTHON=OFF
cmake --build build/tests
ctest --test-dir build/tests --output-on-failure -j "$(nproc)"

python3 -m pytest tests

# The lock annotations checked by clang: a finding fails the build.
cmake --preset thread-safety >/dev/null
cmake --build --preset thread-safety

if [ "${CORVANE_SKIP_SANITIZERS:-0}" != 1 ]; then
  bash tools/sanitizers.sh
fi
if [ "${CORVANE_SKIP_FUZZ:-0}" != 1 ]; then
  bash tools/fuzz.sh 60
fi
