"""The wheel of this interpreter: what it holds, and that a user installs it
with pip and runs the README's first example on a machine without a
compiler."""

import re
import shutil
import subprocess
import zipfile

import pytest

from packaging_support import REPO, RUN_GUARD_S, TAG, bare_environment, source_version

# What must not be needed once the wheel is built.
BUILD_TOOLS = ("cc", "gcc", "g++", "c++", "clang", "clang++", "cmake", "ninja", "make", "ld")


def test_wheel_holds_module_libraries_packages_stub_and_command(wheel_names, extension_suffix):
    expected = {
        f"corvane{extension_suffix}",
        "corvane.pyi",
        "corvane.libs/libVeltrane_x64.so",
        "corvane.libs/libSR_API.so",
        "corvane_sim/__init__.py",
        "corvane_tools/__init__.py",
        "corvane_tools/_version.py",
        "corvane_tools/cli.py",
        "corvane_tools/data/zmap.toml",
    }
    assert expected <= wheel_names
    tools_sources = {p.relative_to(REPO).as_posix() for p in (REPO / "corvane_tools").rglob("*.py")}
    assert tools_sources <= wheel_names
    # The viewer's page: every file of it, from the package (no outside request).
    page = {p.relative_to(REPO).as_posix()
            for p in (REPO / "corvane_tools" / "viewer" / "static").iterdir()}
    assert {"corvane_tools/viewer/static/index.html", "corvane_tools/viewer/static/app.js"} <= page
    assert page <= wheel_names
    # Nothing from the build or the tests, and no second copy of a library.
    assert not [n for n in wheel_names if re.search(r"(^|/)(tests?|build|__pycache__)/|\.(o|a|pyc|cmake)$", n)]
    assert len([n for n in wheel_names if n.endswith(".so")]) == 3


def test_wheel_is_manylinux_for_this_interpreter(wheel_path, wheel_metadata):
    tags = wheel_metadata["Tag"]
    assert len(tags) == 1
    assert re.fullmatch(rf"{TAG}-{TAG}-manylinux_2_\d+_x86_64", tags[0]), tags
    assert wheel_path.name.endswith(f"-{tags[0]}.whl")
    assert wheel_metadata["Root-Is-Purelib"] == ["false"]


def test_wheel_declares_the_command(wheel_path):
    with zipfile.ZipFile(wheel_path) as archive:
        entry_points = next(archive.read(n).decode() for n in archive.namelist()
                            if n.endswith(".dist-info/entry_points.txt"))
    assert "[console_scripts]" in entry_points
    assert re.search(r"^corvane = corvane_tools\.cli:main$", entry_points, re.MULTILINE)


@pytest.fixture
def path_without_build_tools(installed):
    """PATH for a user's run: the venv's folder alone. The example needs no
    program from the system beyond the interpreter the venv links to."""
    path = [installed.bin]
    found = {tool: shutil.which(tool, path=str(installed.bin)) for tool in BUILD_TOOLS}
    assert not any(found.values()), f"build tools on the test's PATH: {found}"
    return path


def test_first_example_runs_with_no_build_tool_on_path(installed, path_without_build_tools, tmp_path):
    example = REPO / "examples" / "road_of_one_image.py"
    result = subprocess.run([str(installed.python), str(example), "--profiles", "200"],
                            cwd=tmp_path, env=bare_environment(path_without_build_tools),
                            capture_output=True, text=True, timeout=RUN_GUARD_S)
    assert result.returncode == 0, result.stderr
    assert "shape: 200 profiles x 1280 values" in result.stdout
    assert "dtype: uint16" in result.stdout
    assert re.search(r"value range: \d+ \.\. \d+ \(valid points\)", result.stdout)


def _info(installed, path):
    result = subprocess.run([str(installed.bin / "corvane"), "info"], env=bare_environment(path),
                            capture_output=True, text=True, timeout=RUN_GUARD_S)
    assert result.returncode == 0, result.stderr
    return dict(re.split(r"\s{2,}", line.strip(), maxsplit=1) for line in result.stdout.splitlines()
                if re.search(r"\S\s{2,}\S", line))


def test_libraries_load_from_the_wheel_each_finding_the_other(installed, path_without_build_tools):
    # No LD_LIBRARY_PATH: the module loads the bridge from corvane.libs/, and
    # the bridge finds SR_API beside itself through its RUNPATH $ORIGIN.
    rows = _info(installed, path_without_build_tools)
    libraries = installed.site_packages / "corvane.libs"
    assert rows["loaded Veltrane_x64"] == str(libraries / "libVeltrane_x64.so")
    assert rows["loaded SR_API"] == str(libraries / "libSR_API.so")
    assert rows["SR_API"].endswith("(virtual sensor)")
    assert rows["corvane module"].startswith(str(installed.site_packages))


def test_one_version_in_module_tools_info_metadata_and_file_name(installed, path_without_build_tools,
                                                                  wheel_path, wheel_metadata):
    version = source_version()
    env = bare_environment(path_without_build_tools)

    def python(code):
        return subprocess.run([str(installed.python), "-c", code], env=env, check=True,
                              capture_output=True, text=True, timeout=RUN_GUARD_S).stdout.strip()

    shown = {
        "corvane.__version__": python("import corvane; print(corvane.__version__)"),
        "corvane_tools.__version__": python("import corvane_tools; print(corvane_tools.__version__)"),
        "installed metadata": python("from importlib import metadata; print(metadata.version('corvane'))"),
        "wheel METADATA": wheel_metadata["Version"][0],
        "wheel file name": wheel_path.name.split("-")[1],
        "corvane info": _info(installed, path_without_build_tools)["corvane"],
        "corvane --version": subprocess.run(
            [str(installed.bin / "corvane"), "--version"], env=env, check=True, capture_output=True,
            text=True, timeout=RUN_GUARD_S).stdout.split()[-1],
    }
    assert shown == {where: version for where in shown}
    # The virtual sensor names the same release.
    assert f"corvane virtual sensor {version} " in _info(installed, path_without_build_tools)["SR_API"]
