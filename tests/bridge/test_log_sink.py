"""The log sink through ctypes, as the Python API will use it: the lines it
gets are the lines standard output gets, the ctypes callback (which takes the
interpreter lock) runs on SR_API's threads and on the callers' while Python
threads call the bridge, and removing the sink brings standard output back."""

import ctypes
import threading

import numpy as np
import pytest

import corvane
from veltrane_ctypes import Background, counters, fresh_address, wait_for_record


class Sink:
    """Collects lines; installed for the `with` block."""

    def __init__(self, lib):
        self.lib = lib
        self.lines = []
        self.threads = set()
        self._lock = threading.Lock()
        self._callback = corvane._LogSink(self._take)  # kept alive while installed

    def _take(self, context, line, length):
        assert len(line) == length
        with self._lock:
            self.lines.append(line.decode("latin-1"))
            self.threads.add(threading.get_ident())

    def __enter__(self):
        self.lib.veltrane_set_log_sink(self._callback, None)
        return self

    def __exit__(self, *exc):
        self.lib.veltrane_set_log_sink(ctypes.cast(None, corvane._LogSink), None)


def session(lib, sim):
    """Connection, configuration, ZMap packets from SR_API's thread, the
    polled wait, stop, disconnection; each thread's lines whole."""
    manager = lib.sensor_manager_create()
    address = fresh_address()
    sensor = lib.sensor_create(manager, b"logged", 0, address.encode(), 40)
    assert lib.sensor_try_connect(sensor, 60) == 0
    assert lib.veltrane_sensor_configure_image_acquisition(sensor, 4, 4) == 0
    assert lib.veltrane_sensor_apply_parameter_set(sensor) == 0
    lib.sensor_enable_meta_data_export(sensor, True)
    lib.sensor_prepare_point_clouds_acquisition(sensor, b"unused", 0.1, True, False, 0, 0)  # expects 4
    block = np.full((2, 16), 300, np.uint16)
    for _ in range(2):
        assert sim.deliver_zmap_packet(address, 12, block, block, block) == 0
    lib.sensor_wait_for_acquisition_cycle(sensor, 1, 1000, 1)
    assert lib.veltrane_sensor_stop_acquisition(sensor) == 0
    assert lib.veltrane_sensor_disconnect(sensor) == 0
    lib.free_sensor_manager(manager)


@pytest.fixture
def quiet_session(lib, sim):
    sim.reset()
    yield
    sim.reset()


def test_the_sink_gets_exactly_the_lines_standard_output_gets(lib, sim, capfd, quiet_session):
    capfd.readouterr()
    session(lib, sim)
    standard_output = capfd.readouterr().out
    with Sink(lib) as sink:
        session(lib, sim)
    assert capfd.readouterr().out == ""
    assert standard_output.endswith("teardown API\n")
    assert sink.lines == standard_output.split("\n")[:-1]
    assert "(zmap, intensity zmap and laser line thickness zmap image)" in sink.lines
    # SR_API's delivery thread and this one both called it.
    assert len(sink.threads) == 2


def test_python_threads_calling_the_bridge_while_the_sink_runs_on_sr_apis_threads(
        bridge, lib, sim, tmp_path):
    sensor = bridge.sensor(name="busy")
    sensor.connect()
    params = tmp_path / "params.toml"
    params.write_text("[acquisition]\ntype = 4\nprofiles = 20\nprofile_rate = 0\n")
    assert sensor.call("veltrane_sensor_load_parameter_set", str(params).encode()) == 0
    assert sensor.call("veltrane_sensor_configure_image_acquisition", 20, 4) == 0
    bridge.log()
    with Sink(lib) as sink:
        assert sensor.call("veltrane_sensor_start_acquisition") == 0

        def consume():
            after = 0
            for _ in range(30):
                status, after = wait_for_record(lib, sensor.handle, after=after, timeout_ms=60000)
                assert status == "STATUS_OK"
                sensor.clear()  # logs nothing, takes the store's lock
            return after

        consumers = [Background(consume) for _ in range(3)]
        assert all(consumer.join(timeout=120) > 0 for consumer in consumers)
        assert sensor.call("veltrane_sensor_stop_acquisition") == 0
    # Whole lines of the ZMap callback, from SR_API's thread, among them.
    assert sum(line.startswith("*** ZMap image packet ") for line in sink.lines) == \
        counters(lib, sensor.handle)["packets"]
    assert "Stop acquisition" in sink.lines
    assert bridge.log() == ""


def test_removing_the_sink_brings_standard_output_back(bridge, lib, capfd):
    with Sink(lib) as sink:
        bridge.sensor().connect()
    assert "requesting sensor type..." in sink.lines
    capfd.readouterr()
    bridge.sensor().connect()
    assert "requesting sensor type...\n" in capfd.readouterr().out


def warned_session(lib, sim):
    """A connection whose model request fails (a warning, no fatal report),
    ZMap packets from SR_API's thread, the disconnection."""
    manager = lib.sensor_manager_create()
    address = fresh_address()
    sensor = lib.sensor_create(manager, b"warned", 0, address.encode(), 40)
    sim.fail_next("SR_API_GetSensorModelName", -12, "no model today")
    assert lib.veltrane_sensor_connect(sensor, 60) == 0
    assert lib.veltrane_sensor_configure_image_acquisition(sensor, 2, 4) == 0
    assert lib.veltrane_sensor_apply_parameter_set(sensor) == 0
    assert lib.veltrane_sensor_start_acquisition(sensor) == 0
    block = np.full((2, 16), 300, np.uint16)
    for _ in range(3):
        assert sim.deliver_zmap_packet(address, 10, block) == 0
    assert lib.veltrane_sensor_stop_acquisition(sensor) == 0
    assert lib.veltrane_sensor_disconnect(sensor) == 0
    lib.free_sensor_manager(manager)


@pytest.mark.parametrize("name, kept", [
    ("drop", lambda line: False),
    ("alerts", lambda line: line.startswith((corvane._LOG_WARNING_PREFIX.decode(),
                                             corvane._LOG_FATAL_PREFIX.decode()))),
])
def test_the_modules_c_sinks_pass_on_only_the_lines_they_keep(lib, sim, capfd, quiet_session,
                                                               name, kept):
    capfd.readouterr()
    warned_session(lib, sim)
    expected = [line for line in capfd.readouterr().out.split("\n")[:-1] if kept(line)]
    passed_on = Sink(lib)  # not installed: the C sink calls it through the context
    context = ctypes.cast(passed_on._callback, ctypes.c_void_p)
    lib.veltrane_set_log_sink(corvane._LogSink(corvane._C_LOG_SINKS[name]), context)
    try:
        warned_session(lib, sim)
    finally:
        lib.veltrane_set_log_sink(ctypes.cast(None, corvane._LogSink), None)
    assert capfd.readouterr().out == ""
    assert passed_on.lines == expected
    assert name == "drop" or expected == ["WARN: requesting the sensor series failed!"]
