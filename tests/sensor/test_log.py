"""The bridge's log goes to the logging logger corvane.bridge while a Sensor
is open, and nowhere unless the script configures logging; SmartRay writes to
standard output again once no Sensor is open."""
import logging
import re
import subprocess
import sys
import threading

import pytest

import corvane
from corvane_tools import Sensor, _bridge
from sensor_support import GUARD_S, Background, wait_until

GOOD = "[acquisition]\nprofile_rate = 0\n[roi]\nwidth = 64\n"


def test_the_log_goes_to_the_logger_not_to_standard_output(address, params, caplog, capfd):
    caplog.set_level(logging.DEBUG, logger="corvane.bridge")
    with Sensor(address, params=params(GOOD), profiles=5) as cam:
        cam.grab(timeout=GUARD_S)
    lines = [r.getMessage() for r in caplog.records if r.name == "corvane.bridge"]
    assert any(line.startswith("using Smartray API") for line in lines)
    assert "requesting sensor type..." in lines and "start sensor data acquisition." in lines
    assert all("\n" not in line for line in lines)
    assert capfd.readouterr().out == ""
    # With no Sensor open, SmartRay's lines go to standard output as before.
    sensor = corvane.SmartRay("plain", ip_addr=address)
    sensor.connect()
    sensor.disconnect()
    del sensor
    assert "requesting sensor type..." in capfd.readouterr().out


def test_a_warning_of_the_bridge_is_a_warning_record(address, params, caplog, sim):
    caplog.set_level(logging.DEBUG, logger="corvane.bridge")
    with Sensor(address, params=params(GOOD), profiles=5) as cam:
        cam.close()
        sim.fail_next("SR_API_GetSensorModelName", -12, "no model today")
        cam.open()
        assert cam.model is None  # and no fatal report: the sensor still grabs
        assert cam.grab(timeout=GUARD_S).shape == (5, 64)
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert [r.getMessage() for r in warnings] == ["WARN: requesting the sensor series failed!"]
    assert not [r for r in caplog.records if "FATAL" in r.getMessage()]


def test_a_script_that_configures_no_logging_prints_nothing(tmp_path):
    (tmp_path / "good.toml").write_text(GOOD)
    script = ("from corvane_tools import Sensor\n"
              "with Sensor('10.142.0.1', params='good.toml', profiles=5) as cam:\n"
              "    cam.grab(timeout=60)\n")
    result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True,
                            text=True, timeout=GUARD_S)
    assert result.returncode == 0, result.stderr
    assert (result.stdout, result.stderr) == ("", "")


# A child process with logging as a script leaves it: the Python sink counted,
# images of a free-running sensor taken, the bridge's packet lines printed.
_CHILD = """\
import logging, re, sys
from corvane_tools import Sensor, _bridge
calls = []
sink = _bridge._sink
_bridge._sink = lambda *line: (calls.append(1), sink(*line))[1]
{before_open}
with Sensor('10.142.0.2', params='free.toml', profiles=3) as cam:
    list(cam.stream(count=5, timeout=60))
    first = cam.counters['packets']  # the stream's end stopped the acquisition
    {after_open}
    list(cam.stream(count=20, timeout=60))
    packets = cam.counters['packets']
print('calls', len(calls), 'first', first, 'packets', packets, file=sys.stderr)
"""
_TO_STDOUT = "logging.basicConfig(level=logging.DEBUG, stream=sys.stdout, format='%(message)s')"
_FREE = "[acquisition]\nprofile_rate = 0\n[roi]\nwidth = 16\n"


def _run_child(tmp_path, before_open="", after_open="pass"):
    (tmp_path / "free.toml").write_text(_FREE)
    script = _CHILD.format(before_open=before_open, after_open=after_open)
    result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True,
                            text=True, timeout=GUARD_S)
    assert result.returncode == 0, result.stderr
    words = result.stderr.split()
    calls, first, packets = (int(words[words.index(word) + 1])
                             for word in ("calls", "first", "packets"))
    return result, calls, first, packets


def _packet_numbers(text):
    return [int(n) for n in re.findall(r"^\*\*\* ZMap image packet (\d+) received", text, re.M)]


@pytest.mark.parametrize("before_open, python_calls", [
    ("", False),                                                   # logging never configured
    ("logging.basicConfig()", False),                              # warnings only: progress dropped in C
    ("logging.getLogger('corvane.bridge').setLevel(logging.DEBUG)", False),  # enabled, no handler
    ("logging.basicConfig(level=logging.DEBUG, stream=open('/dev/null', 'w'))", True),
], ids=["unconfigured", "warnings", "no-handler", "debug-handler"])
def test_progress_lines_reach_python_only_when_a_handler_keeps_them(tmp_path, before_open,
                                                                     python_calls):
    result, calls, _, packets = _run_child(tmp_path, before_open)
    assert packets >= 25 and result.stdout == ""
    assert result.stderr.startswith("calls")  # nothing else on standard error either
    if python_calls:
        assert calls > 2 * packets  # every packet's lines
    else:
        # Only the connection's lines, which the open keeps to read the model.
        assert calls < 10


def test_lines_come_whole_and_in_order_when_logging_is_configured(tmp_path):
    result, _, _, packets = _run_child(tmp_path, before_open=_TO_STDOUT)
    assert _packet_numbers(result.stdout) == list(range(1, packets + 1))
    assert "\nStop acquisition\n" in result.stdout and result.stdout.endswith("teardown API\n")


def test_logging_configured_after_open_gets_the_lines_of_the_next_stream(tmp_path):
    result, _, first, packets = _run_child(tmp_path, after_open=_TO_STDOUT)
    # Every packet of the second stream, from its first on, none of the first stream.
    assert first >= 5 and packets >= first + 20
    assert _packet_numbers(result.stdout) == list(range(first + 1, packets + 1))


def test_switching_the_configuration_while_sr_apis_threads_log(address, params, caplog):
    caplog.set_level(logging.DEBUG, logger="corvane.bridge")  # also caplog's handler
    logger = logging.getLogger("corvane.bridge")
    logger.setLevel(logging.WARNING)
    with Sensor(address, params=params(_FREE), profiles=3, max_images=4) as cam:
        done = threading.Event()

        def consume():
            count = 0
            for count, _ in enumerate(cam.stream(timeout=GUARD_S), 1):
                if done.is_set():
                    break
            return count

        consumer = Background(consume)
        for step in range(200):  # each refresh replaces the sink while packets log
            logger.setLevel(logging.DEBUG if step % 2 else logging.WARNING)
            _bridge.LogRoute.refresh()
        logger.setLevel(logging.DEBUG)
        _bridge.LogRoute.refresh()
        listening_from = cam.counters["packets"]
        wait_until(lambda: cam.counters["packets"] > listening_from + 50, "packets after it")
        done.set()
        assert consumer.join() > 0
        last = cam.counters["packets"]
    text = "\n".join(r.getMessage() for r in caplog.records if r.name == "corvane.bridge")
    numbers = _packet_numbers(text)
    assert numbers == sorted(numbers) and len(set(numbers)) == len(numbers)
    assert set(range(listening_from + 1, last + 1)) <= set(numbers)  # nothing lost once listening
