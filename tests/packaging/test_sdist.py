"""The sdist: every file of the repository and nothing built. (tools/wheels.sh
builds every wheel from it, unpacked into a clean folder.)"""

import re
import shutil
import subprocess
import tarfile

import pytest

from packaging_support import REPO, source_version


def _members(sdist_path):
    with tarfile.open(sdist_path) as archive:
        names = [member.name for member in archive.getmembers() if member.isfile()]
    top = {name.split("/", 1)[0] for name in names}
    assert top == {f"corvane-{source_version()}"}, top
    return {name.split("/", 1)[1] for name in names}


def test_sdist_holds_every_tracked_file(sdist_path):
    if shutil.which("git") is None or not (REPO / ".git").exists():
        pytest.skip("not a git checkout")
    tracked = subprocess.run(["git", "ls-files"], cwd=REPO, check=True, capture_output=True,
                             text=True).stdout.splitlines()
    missing = sorted(set(tracked) - _members(sdist_path))
    assert not missing


def test_sdist_holds_nothing_built(sdist_path):
    members = _members(sdist_path)
    assert "PKG-INFO" in members and "pyproject.toml" in members
    built = [name for name in members
             if re.search(r"^(build|dist)/|(^|/)(__pycache__|\.pytest_cache)/|\.(o|a|so|pyc|whl)$", name)]
    assert not built
