"""Typed and documented: the stubs of corvane and corvane_tools' own types
pass mypy --strict where the package is installed, with the examples; every
public name of the API has a docstring; the version is the package's."""
import inspect
import pathlib
import subprocess
import sys

import pytest

import corvane
import corvane_tools
from corvane_tools import Image, Sensor, SensorError, SensorStateError, SensorTimeoutError

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def _installed_with_stubs():
    site = pathlib.Path(corvane.__file__).resolve().parent
    return (site / "corvane-stubs" / "__init__.pyi").is_file() and \
        (pathlib.Path(corvane_tools.__file__).parent / "py.typed").is_file()


def test_the_examples_pass_mypy_strict_against_the_installed_stubs(tmp_path):
    pytest.importorskip("mypy")
    if not _installed_with_stubs():
        pytest.skip("corvane is not installed with its stub package (a build tree)")
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                             str(EXAMPLES)], cwd=tmp_path, capture_output=True, text=True,
                            timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_script_using_the_api_wrongly_fails_mypy(tmp_path):
    pytest.importorskip("mypy")
    if not _installed_with_stubs():
        pytest.skip("corvane is not installed with its stub package (a build tree)")
    script = tmp_path / "wrong.py"
    script.write_text("from corvane_tools import Sensor\nimport corvane\n"
                      "Sensor('1.2.3.4', profiles='many')\ncorvane.SmartRay(5)\n")
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                             str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert result.returncode == 1
    assert 'Argument "profiles" to "Sensor"' in result.stdout
    assert 'Argument 1 to "SmartRay"' in result.stdout


@pytest.mark.parametrize("owner", [Sensor, Image, SensorError, SensorStateError, SensorTimeoutError])
def test_every_public_name_has_a_docstring(owner):
    assert inspect.getdoc(owner)
    for name, member in vars(owner).items():
        if name.startswith("_"):
            continue
        assert inspect.getdoc(member), f"{owner.__name__}.{name}"


def test_the_package_names_have_docstrings_and_the_version_is_one():
    for name in corvane_tools.__all__:
        if name != "__version__":
            assert inspect.getdoc(getattr(corvane_tools, name)), name
    assert corvane_tools.__version__ == corvane.__version__
