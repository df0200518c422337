"""Shared helpers of the tools tests."""
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

SUBPROCESS_GUARD_S = 120  # a hang guard only


def python_env():
    """The environment of a fresh process that imports the same corvane_tools
    (and the corvane beside it) as these tests, whatever its cwd."""
    import corvane_tools
    env = dict(os.environ)
    paths = [str(Path(corvane_tools.__file__).resolve().parent.parent)]
    paths += [str(Path(p).resolve()) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


def run_python(args, cwd):
    """Run `python <args>` in such a fresh process."""
    return subprocess.run([sys.executable, *map(str, args)], cwd=cwd, env=python_env(),
                          capture_output=True, text=True, timeout=SUBPROCESS_GUARD_S)


@pytest.fixture
def python():
    return run_python


@pytest.fixture
def child_environment():
    return python_env()


def _field(text, width):
    return text + " " * max(0, width - len(text))


def _fixed3(value):
    # What a C++ stream in fixed notation with 3 decimals writes.
    value = float(value)
    if np.isnan(value):
        return "-nan" if np.signbit(value) else "nan"
    if np.isinf(value):
        return "-inf" if value < 0 else "inf"
    return f"{value:.3f}"


_OPTIONAL = (("profile", 12), ("column", 10), ("intensity", 10), ("laser_line_thickness", 10))


def write_point_cloud_text(path, clouds, transport_resolution="0.1", include_invalid=True):
    """An independent writer of the point-cloud text format, for reader tests.

    clouds: list of dicts with "coordinates" (n, 3) and any optional columns.
    Returns the ids written, in order.
    """
    header = (_field("id", 10) + _field("p.x", 12) + _field("p.y", 12) + _field("p.z", 12)
              + _field("Profile", 12) + _field("Column", 10) + _field("Intens.", 10)
              + _field("LLT", 10))
    lines = ["", f"NOTE: transportRes = {transport_resolution}", "", header]
    next_id = 0
    for cloud in clouds:
        xyz = np.asarray(cloud["coordinates"], dtype=np.float32)
        for i, (x, y, z) in enumerate(xyz):
            if not (include_invalid or x > -999990.0 or np.isnan(x)):
                continue
            next_id += 1
            line = _field(str(next_id), 10) + "".join(_field(_fixed3(v), 12) for v in (x, y, z))
            for name, width in _OPTIONAL:
                if name in cloud:
                    line += _field(str(int(cloud[name][i])), width)
            lines.append(line)
    with open(path, "w", newline="\n") as out:
        out.write("\n".join(lines) + "\n")
    return next_id


@pytest.fixture
def point_cloud_text():
    return write_point_cloud_text
