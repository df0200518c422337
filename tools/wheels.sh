#!/usr/bin/env bash
# Builds the release into dist/: the sdist, then from it, unpacked into a
# clean folder, one wheel per supported CPython, each repaired by auditwheel
# to a manylinux tag (the module, both libraries in corvane.libs/ found
# through $ORIGIN, corvane_sim, corvane_tools, the stub, the command).
#
#   tools/wheels.sh              every version of CORVANE_ALL_PYTHONS
#   CORVANE_PYTHONS="3.11 3.12"  only these
#
# dist/ is made anew; build/wheels holds the unpacked sdist and the wheels
# before their repair.
#
# The C++ libraries are the same in every wheel: ccache compiles them once
# and hands the objects to the other builds (build/ccache; its statistics
# close the run). Only the module is compiled per interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/python_versions.sh

bash tools/bootstrap.sh --system

pythons=()
for version in "${CORVANE_PYTHON_VERSIONS[@]}"; do
  pythons+=("$(python_for "$version")")
done
tools_python="$(tools_venv build/venvs/tools)"
tools_bin="$(dirname "$tools_python")"

work="$PWD/build/wheels"
rm -rf "$work" dist
mkdir -p "$work/raw" dist

echo "=== sdist"
"$tools_python" -m build --sdist --outdir dist .
sdist="$(ls dist/corvane-*.tar.gz)"
tar -xzf "$sdist" -C "$work"
source_dir="$(ls -d "$work"/corvane-*/)"
source_dir="${source_dir%/}"

export CCACHE_DIR="$PWD/build/ccache"
# Paths below the unpacked sources count relative, so each wheel's build
# folder (one per interpreter) hits the objects of the first.
export CCACHE_BASEDIR="$source_dir" CCACHE_NOHASHDIR=1
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
export CMAKE_BUILD_PARALLEL_LEVEL="${CORVANE_JOBS:-$(nproc)}"
ccache --zero-stats >/dev/null

for python in "${pythons[@]}"; do
  echo "=== wheel for $("$python" -V) from $(basename "$sdist")"
  "$python" -m pip wheel -q --no-deps --disable-pip-version-check -w "$work/raw" "$source_dir"
done

echo "=== auditwheel"
for wheel in "$work"/raw/*.whl; do
  PATH="$tools_bin:$PATH" "$tools_bin/auditwheel" repair -w dist "$wheel"
done

echo "=== ccache (the C++ of the first wheel, reused by the others)"
ccache --show-stats
echo "=== dist/"
ls -l dist
