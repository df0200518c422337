"""Shared pieces of the viewer's tests: a sensor of the virtual sensor with
a viewer on a thread of this process (so that corvane_sim reaches the
sensor), a headless Chromium, and waits that end once their condition holds."""
import itertools
import os
import shutil
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from viewer_support import GUARD_S, PARAMS  # noqa: E402

pytest.importorskip("aiohttp", reason="the viewer needs aiohttp (pip install 'corvane[viewer]')")

_addresses = itertools.count(1)


@pytest.fixture
def params_file(tmp_path):
    path = tmp_path / "view.toml"
    path.write_text(PARAMS)
    return path


@pytest.fixture
def address():
    """A virtual sensor of its own for each test (presence and journal
    entries of one test do not reach another)."""
    return f"10.77.{next(_addresses)}.1"


@pytest.fixture
def make_viewer(params_file, address):
    """make_viewer(**options) -> (cam, ViewerThread) running until the test ends."""
    from corvane_tools import Sensor
    from corvane_tools.viewer import ViewerThread

    made = []

    def make(fps=10.0, profiles=200, **options):
        cam = Sensor(address, name="viewer-test", params=params_file, image_type="zmap",
                     profiles=profiles)
        cam.open()
        made.append(cam)
        viewer = ViewerThread(cam, fps=fps, **options).__enter__()
        made.append(viewer)
        return cam, viewer

    yield make
    import corvane_sim
    for thing in reversed(made):
        if hasattr(thing, "viewer"):
            thing.__exit__(None, None, None)
        else:
            thing.close()
    corvane_sim.set_present(address, True)


def _chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


@pytest.fixture(scope="module")
def browser():
    """A headless Chromium driven by selenium (Debian's chromium and
    chromium-driver, which tools/bootstrap.sh installs)."""
    webdriver = pytest.importorskip("selenium.webdriver",
                                    reason="selenium is not installed (the test extra has it)")
    from selenium.webdriver.chrome.service import Service
    binary, driver = _chromium(), shutil.which("chromedriver")
    if binary is None or driver is None:
        pytest.skip("Chromium or chromedriver is not installed (tools/bootstrap.sh installs "
                    "the Debian packages chromium and chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,860", "--force-device-scale-factor=1"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    session = webdriver.Chrome(options=options, service=Service(driver))
    session.set_page_load_timeout(GUARD_S)
    yield session
    session.quit()


@pytest.fixture
def screenshots():
    """Where the browser tests put their screenshots besides tmp_path:
    $CORVANE_SCREENSHOTS (docs/images when the documentation's picture is
    made anew), else nowhere."""
    folder = os.environ.get("CORVANE_SCREENSHOTS")
    return None if not folder else os.path.abspath(folder)


@pytest.fixture
def child_environment():
    """The environment of a child that imports the same corvane_tools (and
    the corvane beside it) as these tests."""
    import corvane_tools
    env = dict(os.environ)
    paths = [str(Path(corvane_tools.__file__).resolve().parent.parent)]
    paths += [str(Path(p).resolve()) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env
