"""Parameter-set files: defaults, every kind of error with file, line and key, examples."""

import ctypes
import os
import pathlib
import socket

import pytest

from sim_support import error_text, lib, make_record, run_script

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "params"


def load(record, path):
    return lib.SR_API_LoadParameterSetFromFile(ctypes.byref(record), str(path).encode())


def packet_size(record):
    value = ctypes.c_uint32()
    assert lib.SR_API_GetPacketSize(ctypes.byref(record), ctypes.byref(value)) == 0
    return value.value


def roi(record):
    values = [ctypes.c_int32() for _ in range(4)]
    assert lib.SR_API_GetROI(ctypes.byref(record), *map(ctypes.byref, values)) == 0
    return [v.value for v in values]


def test_empty_file_gives_defaults(api, tmp_path):
    r = make_record()
    assert lib.SR_API_SetROI(ctypes.byref(r), 0, 100, 0, 100) == 0
    empty = tmp_path / "empty.toml"
    empty.write_text("")
    assert load(r, empty) == 0
    assert roi(r) == roi(make_record()) == [0, 2048, 0, 1088]


BAD_FILES = [
    ("syntax", "[acquisition]\npackets = = 3\n", 2, None, "syntax"),
    ("unknown key", "[acquisition]\nprofiles = 10\npacket_sise = 4\n", 3, "acquisition.packet_sise", "unknown key"),
    ("unknown section", "\n[optics]\nzoom = 2\n", 2, "optics", "unknown key"),
    ("wrong type", "[roi]\nwidth = \"wide\"\n", 2, "roi.width", "expected an integer"),
    ("float for integer", "[acquisition]\nprofiles = 10.5\n", 2, "acquisition.profiles", "expected an integer"),
    ("out of range", "[exposure]\n\ntime_us = 1\n", 3, "exposure.time_us", "5..100000"),
    ("bad choice", "[trigger]\nmode = \"sometimes\"\n", 2, "trigger.mode", "sometimes"),
    ("region outside frame", "[roi]\norigin_x = 1000\nwidth = 1500\n", 1, "roi", "2500"),
    ("image type", "[acquisition]\nprofile_image_type = 10\n", 2, "acquisition.profile_image_type", "10"),
    ("beyond float", "[acquisition]\ntransport_resolution = 1e300\n", 2, "acquisition.transport_resolution",
     "1e+300 mm is outside the allowed range 0.001..100 mm"),
]


@pytest.mark.parametrize("name,text,line,key,reason", BAD_FILES, ids=[b[0] for b in BAD_FILES])
def test_errors_name_file_line_and_key_and_keep_previous_set(api, tmp_path, name, text, line, key, reason):
    r = make_record()
    good = tmp_path / "good.toml"
    good.write_text("[acquisition]\npacket_size = 42\n")
    assert load(r, good) == 0
    bad = tmp_path / "bad.toml"
    bad.write_text(text)
    assert load(r, bad) == -6
    message = error_text(-6)
    assert f"{bad}:{line}:" in message
    if key:
        assert f"'{key}'" in message
    assert reason in message
    assert packet_size(r) == 42


def test_missing_file(api, tmp_path):
    r = make_record()
    missing = tmp_path / "none.toml"
    assert load(r, missing) == -6
    assert str(missing) in error_text(-6)


@pytest.mark.parametrize("example", sorted(EXAMPLES.glob("*.toml")), ids=lambda p: p.name)
def test_examples_load(api, example):
    assert load(make_record(), example) == 0


def test_example_sets_its_values(api):
    r = make_record()
    assert load(r, EXAMPLES / "profile.toml") == 0
    assert packet_size(r) == 100
    assert roi(r) == [384, 1280, 0, 400]


_LOAD_SCRIPT = r"""
import ctypes, sys
sys.path.insert(0, sys.argv[1])
from sim_support import Api, error_text, lib, make_record
Api().start()
status = lib.SR_API_LoadParameterSetFromFile(ctypes.byref(make_record()), sys.argv[2].encode())
print(status)
print(error_text(status) if status else "")
"""

MIB = 1 << 20


def _fifo(path):
    os.mkfifo(path)


def _zero_link(path):
    os.symlink("/dev/zero", path)


def _folder(path):
    path.mkdir()


def _sized(size):
    def make(path):
        with open(path, "wb") as f:
            f.write(b"#" * (size - 1) + b"\n")
    return make


def _socket(path):
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    return server  # kept open while the child loads


SPECIAL_FILES = [
    ("fifo", _fifo, -6, "is a FIFO"),
    ("symlink to /dev/zero", _zero_link, -6, "is a character device"),
    ("folder", _folder, -6, "is a folder"),
    ("just above 16 MiB", _sized(16 * MIB + 1), -6, "is larger than 16 MiB"),
    ("socket", _socket, -6, "is a socket"),
    ("exactly 16 MiB", _sized(16 * MIB), 0, ""),
]


@pytest.mark.parametrize("name,make,status,words", SPECIAL_FILES, ids=[s[0] for s in SPECIAL_FILES])
def test_only_regular_files_up_to_16_mib_are_read(tmp_path, name, make, status, words):
    # In a child with a time-out: a FIFO that blocked or /dev/zero read to the
    # end would hang or exhaust this process.
    path = tmp_path / "special.toml"
    keep = make(path)
    try:
        done = run_script(tmp_path, _LOAD_SCRIPT, path, timeout=60)
    finally:
        if keep is not None:
            keep.close()
    assert done.returncode == 0, done.stderr
    got, text = done.stdout.split("\n", 1)
    assert int(got) == status, text
    assert words in text and (status == 0 or str(path) in text)
