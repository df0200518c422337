"""Fixtures of the packaging tests: the release files that tools/wheels.sh
put into dist/ (or CORVANE_WHEEL_DIR), and a fresh venv with this
interpreter's wheel installed.

Without a wheel for this interpreter the wheel tests are skipped, unless
CORVANE_REQUIRE_WHEEL=1 (tools/test.sh sets it), which makes them fail."""

import os
import pathlib
import subprocess
import sys
import sysconfig
import zipfile
from dataclasses import dataclass
from pathlib import Path

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from packaging_support import INSTALL_GUARD_S, RUN_GUARD_S, TAG, WHEEL_DIR  # noqa: E402


def _missing(what):
    message = f"{what} in {WHEEL_DIR} (tools/wheels.sh builds it)"
    if os.environ.get("CORVANE_REQUIRE_WHEEL") == "1":
        pytest.fail(message)
    pytest.skip(message)


@pytest.fixture(scope="session")
def wheel_path():
    wheels = sorted(WHEEL_DIR.glob(f"corvane-*-{TAG}-{TAG}-*.whl"))
    if not wheels:
        _missing(f"no wheel for {TAG}")
    assert len(wheels) == 1, f"more than one wheel for {TAG}: {wheels}"
    return wheels[0]


@pytest.fixture(scope="session")
def sdist_path():
    sdists = sorted(WHEEL_DIR.glob("corvane-*.tar.gz"))
    if not sdists:
        _missing("no sdist")
    assert len(sdists) == 1, f"more than one sdist: {sdists}"
    return sdists[0]


@pytest.fixture(scope="session")
def wheel_names(wheel_path):
    with zipfile.ZipFile(wheel_path) as archive:
        return set(archive.namelist())


@pytest.fixture(scope="session")
def wheel_metadata(wheel_path):
    """The fields of the wheel's METADATA and WHEEL files, as lists of values."""
    fields = {}
    with zipfile.ZipFile(wheel_path) as archive:
        for name in archive.namelist():
            if name.endswith((".dist-info/METADATA", ".dist-info/WHEEL")):
                for line in archive.read(name).decode().split("\n\n", 1)[0].splitlines():
                    key, _, value = line.partition(": ")
                    fields.setdefault(key, []).append(value)
    return fields


@dataclass(frozen=True)
class Venv:
    root: Path
    site_packages: Path

    @property
    def bin(self):
        return self.root / "bin"

    @property
    def python(self):
        return self.bin / "python"


@pytest.fixture(scope="session")
def installed(wheel_path, tmp_path_factory):
    """A fresh venv of this interpreter with the wheel (and what it depends
    on) installed by pip, as a user would."""
    # A space and a non-ASCII letter in the path: the libraries are found
    # relative to the module and to each other, whatever the folder is called.
    root = tmp_path_factory.mktemp("wheel-venv") / "a venv ü"
    subprocess.run([sys.executable, "-m", "venv", str(root)], check=True, timeout=RUN_GUARD_S)
    python = root / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                    str(wheel_path)], check=True, timeout=INSTALL_GUARD_S)
    purelib = subprocess.run(
        [str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
        check=True, capture_output=True, text=True).stdout.strip()
    return Venv(root, Path(purelib))


@pytest.fixture(scope="session")
def extension_suffix():
    return sysconfig.get_config_var("EXT_SUFFIX")
