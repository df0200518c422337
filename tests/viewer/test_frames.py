"""The frames the page gets: reduced to the page's box at true aspect ratio,
never larger than the image, invalid values kept as 0, the newest profile,
and the scale to millimetres."""
import json
import struct

import numpy as np
import pytest

from corvane_tools.image import SENSOR_MODELS, Image, Origin, Resolution
from corvane_tools.viewer.frames import MAX_SIDE, fit, frame_message, pick

MODEL = SENSOR_MODELS["CORVANE-VS2048"]


def zmap(rows, cols, seed=0, x_mm=0.05, y_mm=0.1, z_mm=0.005, origin=(0, 0)):
    values = np.random.default_rng(seed).integers(1, 4000, (rows, cols)).astype(np.uint16)
    return Image(kind="zmap", heights=values, sequence=7, resolution=Resolution(x_mm, y_mm, z_mm),
                 origin=Origin(*origin), model=MODEL)


def decode(message):
    length = struct.unpack_from("<I", message)[0]
    assert (4 + length) % 4 == 0  # the arrays start aligned
    header = json.loads(message[4:4 + length])
    start = 4 + length
    count = header["rows"] * header["cols"]
    values = np.frombuffer(message, "<u2", count, start).reshape(header["rows"], header["cols"])
    line = np.frombuffer(message, "<u2", header["line"], start + 2 * count)
    assert len(message) == start + 2 * (count + header["line"])
    return header, values, line


@pytest.mark.parametrize("span, box, size, expected", [
    # A wide image in a square box: the width fills it, the height keeps the aspect.
    ((100.0, 25.0), (400, 400), (2048, 1000), (400, 100)),
    # A tall image in a wide box: the height fills it.
    ((10.0, 100.0), (800, 200), (200, 2000), (20, 200)),
    # A box larger than the image: never more values than the image has.
    ((102.4, 100.0), (4000, 4000), (2048, 1000), (2048, 1000)),
    # A box of nothing still gets one value.
    ((100.0, 1.0), (0, -5), (2048, 10), (1, 1)),
    # A box beyond MAX_SIDE is cut to it.
    ((1.0, 1.0), (10**9, 10**9), (10**5, 10**5), (MAX_SIDE, MAX_SIDE)),
    # Unknown extents (raw units of zero span): the box alone bounds it.
    ((0.0, float("nan")), (300, 200), (2048, 1000), (300, 200)),
])
def test_fit_keeps_the_aspect_inside_the_box(span, box, size, expected):
    assert fit(*span, *box, *size) == expected


@pytest.mark.parametrize("size, count", [(2048, 400), (10, 10), (10, 50), (1, 1), (1000, 1)])
def test_pick_spans_the_whole_axis_in_order(size, count):
    chosen = pick(size, count)
    assert len(chosen) == min(size, count)
    assert chosen[0] == 0 and chosen[-1] == (size - 1 if count > 1 or size == 1 else 0)
    assert np.all(np.diff(chosen) > 0)


def test_the_message_holds_the_reduced_map_the_newest_profile_and_the_scale():
    image = zmap(1000, 2048, origin=(0, 0))
    image.heights[:, :100] = 0                       # invalid on the left
    header, values, line = decode(frame_message(image, 512, 512, 300, {"skipped": 3}))
    assert header["type"] == "frame" and header["sequence"] == 7 and header["skipped"] == 3
    assert (header["image_cols"], header["image_rows"]) == (2048, 1000)
    # 102.4 mm x 100 mm in 512 x 512: 512 columns, 500 rows.
    assert values.shape == (500, 512)
    rows, cols = pick(1000, 500), pick(2048, 512)
    np.testing.assert_array_equal(values, image.heights[np.ix_(rows, cols)])
    np.testing.assert_array_equal(line, image.heights[-1, pick(2048, 300)])
    assert header["invalid"] == int((values == 0).sum()) > 0
    valid = values[values != 0]
    assert header["z_range"] == pytest.approx([valid.min() * 0.005, valid.max() * 0.005])
    assert header["unit"] == "mm" and header["z_step"] == pytest.approx(0.005)
    x = image.column_x_mm()
    assert header["x_range"] == pytest.approx([x[0] - 0.025, x[-1] + 0.025])
    assert header["y_range"] == pytest.approx([-0.05, 99.95])
    assert header["line_x"] == pytest.approx([x[0], x[-1]])


def test_an_image_without_millimetres_is_sent_in_raw_units():
    # A profile image of a model the tools do not know: no mm.
    values = np.arange(1, 1 + 40 * 60, dtype=np.uint16).reshape(40, 60)
    image = Image(kind="profile", heights=values, resolution=Resolution(float("nan"), 0.1,
                                                                         float("nan")),
                  origin=Origin(0, 0))
    header, sent, line = decode(frame_message(image, 1000, 1000, 1000))
    assert header["unit"] == "raw" and header["z0"] == 0 and header["z_step"] == 1
    assert header["x_range"] == [-0.5, 59.5] and header["y_range"] == [-0.5, 39.5]
    np.testing.assert_array_equal(sent, values)
    np.testing.assert_array_equal(line, values[-1])


def test_an_image_with_no_valid_point_has_no_range():
    image = Image(kind="zmap", heights=np.zeros((5, 8), np.uint16),
                  resolution=Resolution(0.05, 0.1, 0.005), origin=Origin(0, 0), model=MODEL)
    header, values, _ = decode(frame_message(image, 100, 100, 100))
    assert header["z_range"] is None and header["invalid"] == values.size == 40
