"""Every checked SR_API call of the bridge, made to fail once.

Each case fails one call site through corvane_sim.fail_next and checks the
whole contract of the fatal-error report as a script sees it: exactly one
"FATAL: " line with the vendor's text and status, the connected sensor
stopped and disconnected, SR_API shut down, SmartRayFatalError from the
binding call (except where the bridge contains the failure), nothing after
the failing call done, the process still running, and a new SmartRay that
acquires an image."""

import re
from dataclasses import dataclass, field
from typing import Callable, Optional, Tuple

import numpy as np
import pytest

import corvane
from corvane_tools import _exports
from reliability_support import acquire_one_image, fresh_address

STATUS = -77
TEXT = "injected failure"
FATAL_LINE = f"FATAL: {TEXT} Error code:{STATUS}"
CLEAN_UP = ("SR_API_StopAcquisition", "SR_API_DisconnectSensor", "SR_API_Exit")
# The filters run on the virtual sensor's threads while images arrive.
FILTER_CALLS = ("SR_API_MedianFilter", "SR_API_SmoothImage")


@dataclass
class Scene:
    """What a case works on: a connected SmartRay and a parameter set."""
    obj: corvane.SmartRay
    params: str
    make_sensor: Callable
    extra: list = field(default_factory=list)  # objects a case makes


def prepare(scene):
    scene.obj.prepare_acquisition(scene.params, 20)


def prepare_and_start(scene):
    scene.obj.prepare_acquisition(scene.params, 20)
    scene.obj.start_acquisition()


def start_live_frames(scene):
    # Acquisition type 7 takes the counts of the start from the region.
    scene.obj.configure_acquisition(20, 7)
    scene.obj.start_acquisition()


def prepare_point_clouds(scene):
    _exports.prepare_point_clouds_acquisition(scene.obj._sensor, b"unused", 0.1, True, 1000, 10)


def new_smartray(scene):
    scene.extra.append(scene.make_sensor())


def connect_a_second_sensor(scene):
    second = scene.make_sensor()
    scene.extra.append(second)
    second.connect()


def connect_checked(scene):
    # sensor_connect checks its connection; the binding's connect() does not.
    corvane._sensor_connect(scene.obj._sensor)


def stop_running(scene):
    prepare_and_start(scene)
    scene.obj.stop_acquisition()


def disconnect(scene):
    scene.obj.disconnect()


def free_last_manager(scene):
    scene.obj.__del__()


@dataclass(frozen=True)
class Case:
    function: str
    action: Callable
    # Calls made after the failing one (filters aside), in order.
    after: Tuple[str, ...] = ("SR_API_GetErrorMsg",) + CLEAN_UP
    raises: bool = True
    extra_lines: Tuple[str, ...] = ()
    id: Optional[str] = None


CASES = [
    # Manager creation (a second SmartRay while the first is connected).
    Case("SR_API_Initalize", new_smartray),
    Case("SR_API_GetAPIVersion", new_smartray),
    # Connection.
    Case("SR_API_ConnectSensor", connect_checked),
    # The model-name request is reported in full, then contained: the
    # connection goes on with a warning (against a shut-down SR_API).
    Case("SR_API_GetSensorModelName", connect_a_second_sensor,
         after=("SR_API_GetErrorMsg", "SR_API_StopAcquisition", "SR_API_DisconnectSensor",
                "SR_API_StopAcquisition", "SR_API_DisconnectSensor", "SR_API_Exit",
                "SR_API_SetSmartXccelerate"),
         raises=False, extra_lines=("WARN: requesting the sensor series failed!",)),
    Case("SR_API_DisconnectSensor", disconnect),
    Case("SR_API_StopAcquisition", stop_running),
    # Configuration.
    Case("SR_API_LoadCalibrationDataFromSensor", prepare),
    Case("SR_API_LoadParameterSetFromFile", prepare),
    Case("SR_API_SetImageAcquisitionType", prepare),
    Case("SR_API_SetNumberOfProfilesToCapture", prepare),
    Case("SR_API_SetPacketSize", prepare),
    Case("SR_API_SendParameterSetToSensor", prepare),
    # Start.
    Case("SR_API_GetNumberOfProfilesToCapture", prepare_and_start, id="start-profile-count"),
    Case("SR_API_GetPacketSize", prepare_and_start),
    Case("SR_API_StartAcquisition", prepare_and_start),
    Case("SR_API_GetROI", start_live_frames, id="start-live-frame-region"),
    # Point-cloud preparation.
    Case("SR_API_GetROI", prepare_point_clouds, id="point-cloud-region"),
    Case("SR_API_GetNumberOfProfilesToCapture", prepare_point_clouds, id="point-cloud-profile-count"),
    # Teardown: free_sensor_manager never fails; it logs the report only.
    Case("SR_API_Exit", free_last_manager, after=("SR_API_GetErrorMsg",), raises=False),
]


def case_id(case):
    return case.id or case.function.replace("SR_API_", "")


NEW_RECORD_PIECE = re.compile(r"New sensor image created: \d+ ### ")


def entry_name(entry):
    return entry.split("(", 1)[0]


# A SmartRay whose manager creation failed has no manager; its __del__ then
# raises the AttributeError that the interpreter ignores.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_checked_call_failing_once(case, sim, make_sensor, params, capfd):
    address = fresh_address()
    obj = make_sensor(ip_addr=address)
    obj.connect()
    name = sim.journal()[-1].split('"')[1]  # the record's name
    scene = Scene(obj, params, make_sensor)
    capfd.readouterr()
    sim.clear_journal()
    sim.fail_next(case.function, STATUS, TEXT)

    if case.raises:
        with pytest.raises(corvane.SmartRayFatalError) as caught:
            case.action(scene)
        assert str(caught.value) == FATAL_LINE
    else:
        case.action(scene)

    # A profile packet that arrives meanwhile opens its record with a piece
    # of line ("New sensor image created: N ### ") that the next line of any
    # thread completes; leave those pieces out of the order checked here.
    out = NEW_RECORD_PIECE.sub("", capfd.readouterr().out)
    lines = out.splitlines()
    assert [line for line in lines if line.startswith("FATAL: ")] == [FATAL_LINE]
    after_fatal = lines[lines.index(FATAL_LINE) + 1:]
    for line in case.extra_lines:
        assert line in after_fatal
    journal = [entry for entry in sim.journal() if entry_name(entry) not in FILTER_CALLS]
    failing = [i for i, entry in enumerate(journal)
               if entry_name(entry) == case.function and entry.endswith(f" = {STATUS}")]
    assert len(failing) == 1, journal
    assert tuple(entry_name(entry) for entry in journal[failing[0] + 1:]) == case.after
    if "SR_API_StopAcquisition" in case.after:
        # The clean-up stopped and disconnected the connected sensor.
        assert f'SR_API_StopAcquisition("{name}") = 0' in journal
        assert f'SR_API_DisconnectSensor("{name}") = 0' in journal
        assert after_fatal[:2] == ["Stop acquisition", "stop sensor connection"]
    if "SR_API_Exit" in case.after:
        assert not sim.stats(address)["connected"]
        assert not sim.stats(address)["acquiring"]

    # The process goes on: a new SmartRay connects and acquires an image.
    fresh = make_sensor()
    image = acquire_one_image(fresh, params)
    assert image.shape == (50, 64)
    assert image.dtype == np.uint16
    # The old sensor left the registry: once its record calls SR_API again,
    # the callbacks for it find no sensor.
    if case.function != "SR_API_Exit":
        obj.get_roi()
        assert sim.deliver_profile_packet(address, 1, np.ones((2, 64), np.uint16)) == -1
    fresh.disconnect()


@pytest.mark.parametrize("function", ["SR_API_StopAcquisition", "SR_API_DisconnectSensor"])
def test_failures_inside_the_clean_up_are_contained(function, sim, make_sensor, params, capfd):
    """The clean-up's own checked calls fail too: each failure is logged once
    more, the clean-up still ends and SR_API is still shut down."""
    obj = make_sensor()
    obj.connect()
    capfd.readouterr()
    sim.clear_journal()
    sim.fail_next(function, STATUS, TEXT, times=2)
    with pytest.raises(corvane.SmartRayFatalError) as caught:
        if function == "SR_API_StopAcquisition":
            obj.stop_acquisition()
        else:
            obj.disconnect()
    assert str(caught.value) == FATAL_LINE
    fatal = [line for line in capfd.readouterr().out.splitlines() if line.startswith("FATAL: ")]
    assert fatal == [FATAL_LINE] * 2  # the call, then its repeat in the clean-up
    assert entry_name(sim.journal()[-1]) == "SR_API_Exit"
    image = acquire_one_image(make_sensor(), params)
    assert image.shape == (50, 64)


def test_every_checked_call_of_the_bridge_is_in_the_table():
    """The table follows the bridge: each SR_API function whose status the
    bridge checks appears in it (compared against the bridge's sources)."""
    import pathlib
    import re

    sources = pathlib.Path(__file__).resolve().parents[2] / "bridge" / "src"
    if not sources.is_dir():
        pytest.skip("bridge sources not beside the tests")
    checked = set()
    for path in sources.glob("*.cpp"):
        text = path.read_text()
        # check_api_result(SR_API_X(...)) and a step's checkStep(onFailure, SR_API_X(...)),
        # or its call through the helper for calls that wait for callbacks.
        checked.update(re.findall(
            r"(?:check_api_result|checkStep)\(\s*(?:onFailure,\s*)?(SR_API_\w+)\(", text))
        checked.update("SR_API_" + name for name in re.findall(
            r"checkStep\(\s*onFailure,\s*VendorSession::instance\(\)\s*\.callAwaitingCallbacks\(\s*"
            r"AwaitingCall::k(\w+)", text))
    checked.add("SR_API_Exit")  # checked by hand in the teardown
    assert checked == {case.function for case in CASES}
