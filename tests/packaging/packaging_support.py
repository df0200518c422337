"""Shared parts of the packaging tests (conftest.py puts this folder on sys.path)."""

import os
import re
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
WHEEL_DIR = Path(os.environ.get("CORVANE_WHEEL_DIR", REPO / "dist"))
TAG = f"cp{sys.version_info[0]}{sys.version_info[1]}"
INSTALL_GUARD_S = 600  # a hang guard only: pip fetches numpy and the rest
RUN_GUARD_S = 120


def source_version():
    text = (REPO / "corvane_tools" / "_version.py").read_text()
    return re.search(r'^__version__ = "([^"]+)"$', text, re.MULTILINE).group(1)


def bare_environment(path):
    """An environment that tells a child nothing but PATH: no PYTHONPATH, no
    LD_LIBRARY_PATH or preload, no virtual environment of the test run."""
    env = {"PATH": os.pathsep.join(map(str, path)), "LANG": "C.UTF-8"}
    for name in ("HOME", "TMPDIR"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env
