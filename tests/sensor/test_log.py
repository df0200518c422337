"""The bridge's log goes to the logging logger corvane.bridge while a Sensor
is open, and nowhere unless the script configures logging; SmartRay writes to
standard output again once no Sensor is open."""
import logging
import subprocess
import sys

import corvane
from corvane_tools import Sensor
from sensor_support import GUARD_S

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
