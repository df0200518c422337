"""Failures that the bridge reports through its fatal-error report, and lack
of memory, reaching Python as exceptions of the binding call."""

import ast
import ctypes
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import corvane

SmartRay = corvane.SmartRay


@pytest.mark.parametrize("text, expected", [
    ("calibration data unreadable", "FATAL: calibration data unreadable Error code:-7"),
    (None, "FATAL:  Smartray API call failed with error code: -7"),
])
def test_failed_checked_call_raises_fatal_error_with_the_report(sim, connected, params, capfd, text, expected, calls):
    sim.fail_next("SR_API_LoadCalibrationDataFromSensor", -7, text)
    capfd.readouterr()
    with pytest.raises(corvane.SmartRayFatalError) as caught:
        connected.prepare_acquisition(params, 100)
    assert str(caught.value) == expected
    assert not isinstance(caught.value, corvane.SmartRayException)
    assert expected + "\n" in capfd.readouterr().out
    # The report stopped the work of the sensor and shut the vendor library down.
    assert not calls("SR_API_LoadParameterSetFromFile")
    assert calls("SR_API_Exit")
    assert connected._image_type == -1


def test_prepare_failing_in_its_third_call_keeps_the_image_type(sim, connected, params):
    connected.prepare_acquisition(params, 10, SmartRay.ImageTypeZMap)
    sim.fail_next("SR_API_SetImageAcquisitionType", -3)
    with pytest.raises(corvane.SmartRayFatalError):
        connected.prepare_acquisition(params, 10, SmartRay.ImageTypeProfile)
    assert connected._image_type == SmartRay.ImageTypeZMap


def test_wait_time_out_raises_fatal_error(connected, capfd):
    with pytest.raises(corvane.SmartRayFatalError) as caught:
        connected.wait_for_acquisition(1, 100, 100)  # time-out not above the step: never looks
    assert str(caught.value) == "FATAL: FAIL: Acquisition timeout reached!"
    assert "FATAL: FAIL: Acquisition timeout reached!\n" in capfd.readouterr().out


def test_a_new_smartray_works_after_a_fatal_error(sim, make_sensor, params, address):
    broken = make_sensor(ip_addr=address)
    broken.connect()
    sim.fail_next("SR_API_StartAcquisition", -11, "start refused")
    broken.prepare_acquisition(params, 50)
    with pytest.raises(corvane.SmartRayFatalError, match="start refused"):
        broken.start_acquisition()

    fresh = make_sensor()
    fresh.connect()
    fresh.prepare_acquisition(params, 50)
    fresh.start_acquisition()
    fresh.wait_for_acquisition()
    fetched = fresh.fetch_image()
    fresh.stop_acquisition()
    assert fetched.shape[0] == 50
    del broken  # goes while `fresh` lives: must leave the vendor library running
    fresh.clear_image_data_cache()
    fresh.start_acquisition()
    fresh.wait_for_acquisition()
    np.testing.assert_array_equal(fresh.fetch_image(), fetched)
    fresh.stop_acquisition()
    fresh.disconnect()


def test_failure_is_raised_on_the_thread_that_made_the_call(sim, connected, make_sensor):
    other = make_sensor()
    errors = []

    def worker():
        try:
            other.wait_for_acquisition(1, 50, 50)
        except corvane.SmartRayFatalError as error:
            errors.append(str(error))

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join(timeout=60)
    assert errors == ["FATAL: FAIL: Acquisition timeout reached!"]
    # Nothing is left over for this thread's next call.
    assert corvane._sensor_get_last_image_data(connected._sensor) is None


@pytest.mark.parametrize("kind, text, error, message", [
    (corvane._VELTRANE_ERROR_NO_MEMORY, "out of memory", MemoryError, "out of memory"),
    (corvane._VELTRANE_ERROR_NO_MEMORY, "", MemoryError, ""),
    (corvane._VELTRANE_ERROR_FATAL, "FATAL: internal error: lock", corvane.SmartRayFatalError,
     "FATAL: internal error: lock"),
    (7, "FATAL: something new", corvane.SmartRayFatalError, "FATAL: something new"),
])
def test_failure_kinds_map_to_exceptions(kind, text, error, message):
    # The slot is read in C, so the kinds the bridge cannot be made to leave
    # are played through the mapping that the failure check raises.
    failure = corvane._failure_error(kind, text)
    assert type(failure) is error
    assert str(failure) == message


def test_bindings_without_a_failure_return_their_result(sensor):
    assert corvane._sensor_get_last_image_data(sensor._sensor) is None
    assert corvane._check_bridge_failure(42, None, ()) == 42


TWO_THREADS_FAILING_AT_ONCE = """
import collections, threading
import corvane

a = corvane.SmartRay("a", ip_addr="10.5.0.1")
b = corvane.SmartRay("b", ip_addr="10.5.0.2")
start = threading.Barrier(2)
seen = {}

def work(obj, args, key):
    texts = collections.Counter()
    start.wait()
    for _ in range(300):
        try:
            obj.wait_for_acquisition(*args)
            texts["no failure"] += 1
        except corvane.SmartRayFatalError as error:
            texts[str(error)] += 1
        # A call that does not fail, between the failing ones.
        if corvane._sensor_get_last_image_data(obj._sensor) is not None:
            texts["an image"] += 1
    seen[key] = dict(texts)

threads = [threading.Thread(target=work, args=(a, (0, 100, 10), "count")),
           threading.Thread(target=work, args=(b, (1, 100, 0), "step"))]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print("SEEN", seen)
"""


def test_two_threads_failing_at_once_each_read_their_own_failure(tmp_path):
    # Both threads raise fatal reports at the same time, with different texts:
    # each must read the text of its own call every time, and a call that did
    # not fail must not raise the other thread's failure.  In a child: the
    # reports end every session of the process.
    script = tmp_path / "two_threads.py"
    script.write_text(TWO_THREADS_FAILING_AT_ONCE)
    result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                            env=dict(os.environ), timeout=300)
    assert result.returncode == 0, result.stderr
    seen = ast.literal_eval(result.stdout.rsplit("SEEN ", 1)[1].strip().splitlines()[0])
    assert seen == {
        "count": {"FATAL: FAIL: Expected image count must be at least 1!": 300},
        "step": {"FATAL: FAIL: Acquisition step timeout must be positive!": 300},
    }
