#!/usr/bin/env bash
# Runs every check, each part in turn, and closes with one line naming what
# passed (or which parts failed):
#
#   wheels      tools/wheels.sh: the sdist, and from it a wheel per CPython
#   C++ tests   the default preset (plain build), through ctest
#   Python      per CPython: a fresh venv with that version's wheel installed,
#               the whole pytest suite against it (the packaging tests too)
#   lock analysis  the thread-safety preset (clang's analysis, findings as errors)
#   sanitizers  the C++ tests of the asan-ubsan and tsan presets
#   Python under ASan  the asan-python preset: tests/binding and
#               tests/reliability against the ASan+UBSan build of the libraries
#   fuzzing     60 s of the parameter-set reader
#   format      every C and C++ file follows .clang-format (tools/format.sh --check)
#
#   CORVANE_PYTHONS="3.11"     only these interpreters (default: 3.9 to 3.13)
#   CORVANE_SKIP_SANITIZERS=1  leave out the sanitizer parts (quick local run)
#   CORVANE_SKIP_FUZZ=1        leave out the fuzzing
#   CORVANE_JOBS=n             parallel jobs (default: the cores)
#
# A part that fails does not stop the others, but one that needs it (the
# Python tests need the wheels) fails with it. Exit status 1 if any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
source tools/python_versions.sh

jobs="${CORVANE_JOBS:-$(nproc)}"
export CORVANE_JOBS="$jobs"
passed=()
failed=()
skipped=()
timings=()

# part NAME COMMAND...: runs one part and files it under passed or failed.
part() {
  local name="$1" start=$SECONDS
  shift
  echo
  echo "======== $name"
  if "$@"; then
    passed+=("$name")
  else
    failed+=("$name")
    echo "======== FAILED: $name" >&2
  fi
  timings+=("$(printf '%-34s %4d s' "$name" $((SECONDS - start)))")
}

if ! bash tools/bootstrap.sh --system; then
  echo "FAILED: bootstrap (the Debian packages could not be installed)" >&2
  exit 1
fi
# Every interpreter must be there before anything is built.
for version in "${CORVANE_PYTHON_VERSIONS[@]}"; do
  python_for "$version" >/dev/null || { echo "FAILED: CPython $version is missing" >&2; exit 1; }
done

wheels() {
  bash tools/wheels.sh
}

cpp_tests() {
  local tools_python
  tools_python="$(tools_venv build/venvs/tools)" &&
    cmake --preset default -DPython_EXECUTABLE="$tools_python" >/dev/null &&
    cmake --build --preset default -j "$jobs" &&
    ctest --preset default -j "$jobs"
}

# python_tests VERSION: the suite against the wheel installed in a fresh venv.
python_tests() {
  local version="$1" wheel venv="build/venvs/test-$1"
  wheel="$(wheel_for "$version" dist)" || return 1
  rm -rf "$venv"
  "$(python_for "$version")" -m venv "$venv" &&
    # A current pip: the pip 23 of older interpreters backtracks for many
    # minutes over the browser tests' and matplotlib's dependencies on 3.9.
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip &&
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel[test]" &&
    # The venv's pytest, not `python -m pytest`: the working folder stays off
    # sys.path, so the tests import corvane_tools from the wheel, not from here.
    CORVANE_WHEEL_DIR="$PWD/dist" CORVANE_REQUIRE_WHEEL=1 "$venv/bin/pytest" -p no:cacheprovider tests
}

lock_analysis() {
  cmake --preset thread-safety >/dev/null && cmake --build --preset thread-safety -j "$jobs"
}

sanitizer_tests() {
  bash tools/sanitizers.sh "$1"
}

python_under_asan() {
  local version venv="build/venvs/asan" wheel
  version="$(printf '%s\n' "${CORVANE_PYTHON_VERSIONS[@]}" | grep -qx 3.11 && echo 3.11 ||
             echo "${CORVANE_PYTHON_VERSIONS[-1]}")"
  wheel="$(wheel_for "$version" dist)" || return 1
  rm -rf "$venv"
  "$(python_for "$version")" -m venv "$venv" &&
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel[test]" &&
    cmake --preset asan-python -DCORVANE_TEST_VENV="$PWD/$venv" >/dev/null &&
    cmake --build --preset asan-python -j "$jobs" &&
    ctest --preset asan-python
}

fuzzing() {
  bash tools/fuzz.sh 60
}

part "format" bash tools/format.sh --check
part "wheels and sdist" wheels
part "C++ tests (plain)" cpp_tests
for version in "${CORVANE_PYTHON_VERSIONS[@]}"; do
  part "Python tests on $version" python_tests "$version"
done
part "thread-safety build" lock_analysis
if [ "${CORVANE_SKIP_SANITIZERS:-0}" != 1 ]; then
  part "C++ tests (asan-ubsan)" sanitizer_tests asan-ubsan
  part "C++ tests (tsan)" sanitizer_tests tsan
  part "Python tests under ASan" python_under_asan
else
  skipped+=("sanitizers")
fi
if [ "${CORVANE_SKIP_FUZZ:-0}" != 1 ]; then
  part "fuzzing 60 s" fuzzing
else
  skipped+=("fuzzing")
fi

echo
echo "======== time per part (seconds)"
printf '%s\n' "${timings[@]}"
echo "total                              $SECONDS s"
# joined NAME...: the names, those of one kind together: "C++ tests (plain)"
# and "C++ tests (tsan)" as "C++ tests (plain, tsan)", "Python tests on 3.9"
# and "... on 3.10" as "Python tests on 3.9 3.10".
joined() {
  printf '%s\n' "$@" | awk '
    match($0, / \([^)]*\)$/) { add(substr($0, 1, RSTART - 1), substr($0, RSTART + 2, RLENGTH - 3), ", ", "(", ")"); next }
    match($0, / on [^ ]+$/)    { add(substr($0, 1, RSTART + 2), substr($0, RSTART + 4), " ", "", ""); next }
                               { add($0, "", "", "", "") }
    function add(key, item, sep, op, cl) {
      if (!(key in items)) { order[++n] = key; items[key] = item; seps[key] = sep; opens[key] = op; closes[key] = cl }
      else items[key] = items[key] sep item
    }
    END {
      for (i = 1; i <= n; i++) {
        k = order[i]
        out = out (i > 1 ? ", " : "") k (items[k] == "" ? "" : " " opens[k] items[k] closes[k])
      }
      print out
    }'
}
note=""
((${#skipped[@]})) && note=" (skipped: $(joined "${skipped[@]}"))"
if ((${#failed[@]})); then
  echo "FAILED: $(joined "${failed[@]}"); passed: $(joined "${passed[@]}")$note"
  exit 1
fi
echo "ALL PASSED: $(joined "${passed[@]}")$note"
