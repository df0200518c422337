"""A wait that its sensor's session or a cancel ends, seen from SmartRay: it
raises SmartRayFatalError with the text of what ended it, and never reports a
fatal error into a session that began after it."""

import threading
import time

import pytest

import corvane


def until(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "condition never held"
        time.sleep(0.005)


class WaitOnThread:
    """wait_for_acquisition on a thread of its own; its failure text is kept."""

    def __init__(self, sensor):
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(sensor,), daemon=True)
        self.thread.start()

    def _run(self, sensor):
        try:
            sensor.wait_for_acquisition(1, 60000, 50)
        except corvane.SmartRayFatalError as error:
            self.error = str(error)

    def running(self):
        return self.thread.is_alive()

    def join(self):
        self.thread.join(timeout=30)
        assert not self.thread.is_alive(), "the wait was not ended"
        return self.error


def test_a_wait_from_before_a_fatal_error_ends_with_its_report(sim, make_sensor, params, calls):
    a = make_sensor()
    b = make_sensor()
    a.connect()
    b.connect()
    a.prepare_acquisition(params, 8)
    b.prepare_acquisition(params, 8)
    a.start_acquisition()
    # Nothing is acquired for b: it waits. (Should the report below come
    # first, the wait ends at its first look: its sensor's session is over.)
    waiting = WaitOnThread(b)

    sim.fail_next("SR_API_StopAcquisition", -5, "stop refused")
    with pytest.raises(corvane.SmartRayFatalError) as report:
        a.stop_acquisition()
    assert str(report.value) == "FATAL: stop refused Error code:-5"

    # A new object starts a new session and acquires while the old wait ends.
    fresh = make_sensor()
    sim.clear_journal()
    fresh.connect()
    fresh.prepare_acquisition(params, 8)
    fresh.start_acquisition()
    assert waiting.join() == "FATAL: stop refused Error code:-5"
    for _ in range(3):
        fresh.wait_for_acquisition()
        assert fresh.fetch_image().shape[0] == 8
        fresh.clear_image_data_cache()
    fresh.stop_acquisition()
    fresh.disconnect()
    # The old wait made no second report: the new session was never shut down.
    assert not calls("SR_API_Exit")
    del a, b  # their managers go while `fresh` lives
    assert not calls("SR_API_Exit")


def test_cancel_ends_a_wait_and_the_vendor_library_stays_usable(sim, connected, params, calls):
    connected.prepare_acquisition(params, 8)
    waiting = WaitOnThread(connected)
    sim.clear_journal()
    # A cancel reaches the waits that run: repeated until this one has begun.
    until(lambda: corvane._veltrane_sensor_cancel_waits(connected._sensor) or not waiting.running())
    assert waiting.join() == "ENDED: Wait cancelled!"
    assert not calls("SR_API_Exit")
    connected.start_acquisition()
    connected.wait_for_acquisition()
    assert connected.fetch_image().shape[0] == 8
    connected.stop_acquisition()
