"""Helpers of the viewer's tests."""
import json
import struct
import time
import urllib.error
import urllib.request

GUARD_S = 60  # hang guard only: every wait ends as soon as its condition holds

# Light on a small machine: 100 images a second of 200 x 2048 values.
PARAMS = """
[acquisition]
type = 4
profiles = 200
zmap_image_type = 12
profile_rate = 20000

[geometry]
zmap_vertical_resolution = 0.005

[scene]
shape = "dome"
part_length_mm = 15
part_width_mm = 40
part_height_mm = 15
noise_mm = 0.005
"""

def wait_until(condition, what, timeout=GUARD_S, step=0.02):
    """Polls condition() until it is true (returns its value); fails after
    `timeout` seconds, naming `what`."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {timeout} s for {what}")
        time.sleep(step)


def http(url, data=None, headers=None):
    """(status, body bytes, headers) of a GET, or a POST of JSON `data`."""
    body = None if data is None else json.dumps(data).encode()
    request = urllib.request.Request(url, data=body, headers=dict(headers or {}))
    if body is not None:
        request.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(request, timeout=GUARD_S) as response:
            return response.status, response.read(), response.headers
    except urllib.error.HTTPError as error:
        return error.code, error.read(), error.headers


def parse_frame(message):
    """(header, map bytes offset, profile offset) of a frame message."""
    length = struct.unpack_from("<I", message)[0]
    header = json.loads(message[4:4 + length])
    return header, 4 + length
