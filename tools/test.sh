#!/usr/bin/env bash
# Runs every test: the C++ tests (GoogleTest through ctest) and the Python
# tests (pytest) against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/bootstrap.sh

cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCORVANE_BUILD_TESTS=ON -DCORVANE_BUILD_PYTHON=OFF
cmake --build build/tests
ctest --test-dir build/tests --output-on-failure -j "$(nproc)"

python3 -m pytest tests
