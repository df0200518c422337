"""`corvane view`: one line with the address and token on standard output,
the page served, Ctrl-C ends it with status 130 and the sensor closed; bad
options and a port in use fail clearly."""
import json
import socket
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from child_support import Child  # noqa: E402

from viewer_support import http  # noqa: E402

CHILD = r"""
import json, sys
import corvane_sim
from corvane_tools import cli

status = cli.main(sys.argv[1:])
calls = corvane_sim.journal()
facts = {name: sum(c.startswith(name + "(") for c in calls)
         for name in ("SR_API_ConnectSensor", "SR_API_DisconnectSensor", "SR_API_StopAcquisition")}
print("FACTS " + json.dumps(dict(facts, status=status)), file=sys.stderr, flush=True)
sys.exit(status)
"""


def test_the_command_prints_its_address_serves_and_ends_on_ctrl_c(tmp_path, child_environment,
                                                                   params_file):
    script = tmp_path / "view.py"
    script.write_text(CHILD)
    child = Child([sys.executable, str(script), "view", "--address", "10.78.0.1",
                   "--params", str(params_file), "--profiles", "200", "--fps", "5"],
                  cwd=tmp_path, env=child_environment)
    try:
        child.wait_for("\n")
        url = child.output.strip()
        assert url.startswith("http://127.0.0.1:") and "/?token=" in url, child.output
        status, body, _ = http(url)
        assert status == 200 and b"frame-count" in body
        assert http(url.split("?")[0])[0] == 403
    finally:
        child.interrupt()
    assert child.finish() == 130, child.stderr
    # Exactly one line on standard output; the sensor was closed.
    assert child.output == url + "\n"
    facts = [json.loads(line[6:]) for line in child.stderr.splitlines() if line.startswith("FACTS ")]
    assert facts and facts[0]["status"] == 130
    assert facts[0]["SR_API_ConnectSensor"] == facts[0]["SR_API_DisconnectSensor"] == 1
    assert "corvane: interrupted; nothing was saved" in child.stderr
    assert "Traceback" not in child.stderr


@pytest.fixture(scope="module")
def cli():
    from corvane_tools import cli
    return cli


@pytest.mark.parametrize("option, value, words", [
    ("--fps", "0", "not between 0 and 1000"),
    ("--fps", "nan", "not between 0 and 1000"),
    ("--fps", "ten", "not a number"),
    ("--http-port", "65536", "not between 1 and 65535"),
    ("--http-port", "-1", "not between 1 and 65535"),
    ("--http-port", "web", "not a port number"),
])
def test_bad_options_are_refused_before_anything_starts(cli, capsys, option, value, words):
    with pytest.raises(SystemExit) as ended:
        cli.main(["view", option, value])
    assert ended.value.code == 2
    assert words in capsys.readouterr().err


def test_a_port_in_use_fails_with_one_line(cli, capsys, params_file):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    try:
        port = taken.getsockname()[1]
        status = cli.main(["view", "--address", "10.78.0.2", "--params", str(params_file),
                           "--http-port", str(port)])
    finally:
        taken.close()
    assert status == 1
    error = capsys.readouterr().err.strip().splitlines()
    assert len(error) == 1 and error[0].startswith(f"corvane: error: cannot serve on 127.0.0.1:{port}")
