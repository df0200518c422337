"""The build tree: building only the module builds the libraries it loads
into corvane.libs/ beside it, and the module's version comes from the one
source."""

import re
import shutil
import subprocess
import sys

import pytest

from packaging_support import REPO, source_version

CONFIGURE_GUARD_S = 300


@pytest.fixture(scope="module")
def build_tree(tmp_path_factory):
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("no cmake")
    build = tmp_path_factory.mktemp("build-tree")
    result = subprocess.run(
        [cmake, "-S", str(REPO), "-B", str(build), "-G", "Ninja", "-DCORVANE_BUILD_TESTS=OFF",
         f"-DPython_EXECUTABLE={sys.executable}"],
        capture_output=True, text=True, timeout=CONFIGURE_GUARD_S)
    assert result.returncode == 0, result.stdout + result.stderr
    return build


def _cache(build, name):
    match = re.search(rf"^{name}:[A-Z]+=(.*)$", (build / "CMakeCache.txt").read_text(), re.MULTILINE)
    return match.group(1)


def test_building_the_module_builds_both_libraries_into_corvane_libs(build_tree):
    ninja = _cache(build_tree, "CMAKE_MAKE_PROGRAM")
    inputs = subprocess.run([ninja, "-C", str(build_tree), "-t", "inputs", "corvane"],
                            check=True, capture_output=True, text=True).stdout.splitlines()
    assert {"python/corvane.libs/libVeltrane_x64.so", "python/corvane.libs/libSR_API.so"} <= set(inputs)


def test_module_version_is_the_one_source(build_tree):
    generated = (build_tree / "binding" / "corvane_version.pxi").read_text()
    assert generated == f'__version__ = "{source_version()}"\n'
