"""Pictures of images: colours, invalid points, legend, files."""
import numpy as np
import pytest
from PIL import Image

from corvane_tools.render import (INVALID_COLOR, colorize, image_stats, render_height_map,
                                  save_image)


def _ramp(height=40, width=64):
    image = np.tile(np.arange(width, dtype=np.uint16) * 100 + 100, (height, 1))
    image[5:10, 20:30] = 0  # occluded: invalid
    return image


def test_colours_follow_height_and_invalid_points_are_grey():
    image = _ramp()
    rgb, lo, hi = colorize(image)

    assert (lo, hi) == (100, 6400)  # the valid range, 0 left out
    assert rgb.shape == image.shape + (3,) and rgb.dtype == np.uint8
    np.testing.assert_array_equal(rgb[5:10, 20:30], np.broadcast_to(INVALID_COLOR, (5, 10, 3)))
    # viridis brightens from low to high: brightness grows along the ramp.
    brightness = rgb[0].astype(int).sum(axis=1)
    assert np.all(np.diff(brightness) >= -3) and brightness[-1] > brightness[0] + 300
    assert not np.any(np.all(rgb[0] == INVALID_COLOR, axis=1))


def test_explicit_scale_clips_and_nan_is_invalid():
    image = np.array([[0.0, 50.0, 100.0, np.nan]])
    rgb, lo, hi = colorize(image, invalid_value=None, vmin=25, vmax=75)
    assert (lo, hi) == (25, 75)
    np.testing.assert_array_equal(rgb[0, 0], colorize(np.array([[25.0]]), None, 25, 75)[0][0, 0])
    np.testing.assert_array_equal(rgb[0, 3], INVALID_COLOR)
    with pytest.raises(ValueError, match="vmin <= vmax"):
        colorize(image, vmin=5, vmax=1)


@pytest.mark.parametrize("image, expected", [
    (np.array([[0, 5], [7, 0]], dtype=np.uint16), (2, 2, 5, 7, 2)),
    (np.zeros((3, 4), dtype=np.uint16), (3, 4, None, None, 12)),
    (np.full((1, 3), 9, dtype=np.uint16), (1, 3, 9, 9, 0)),
])
def test_stats(image, expected):
    s = image_stats(image)
    assert (s.height, s.width, s.minimum, s.maximum, s.invalid) == expected


@pytest.mark.parametrize("image", [
    np.zeros((6, 5), dtype=np.uint16),        # nothing valid
    np.full((6, 5), 42, dtype=np.uint16),     # one value only
    np.arange(2, dtype=np.uint16)[None, :],   # a single row
])
def test_degenerate_images_still_make_a_picture(image):
    picture = render_height_map(image, title="edge case")
    assert picture.width > image.shape[1] and picture.height > image.shape[0]


@pytest.mark.parametrize("bad", [np.zeros(5), np.zeros((0, 4)), np.array([["a"]])])
def test_non_images_are_refused(bad):
    with pytest.raises(ValueError, match="image must"):
        render_height_map(bad)


def test_saved_files_hold_the_values_and_the_picture(tmp_path):
    image = _ramp(height=300, width=500)
    npy, png = save_image(image, tmp_path / "zmap_001", title="ramp")

    np.testing.assert_array_equal(np.load(npy), image)
    with Image.open(png) as picture:
        assert picture.format == "PNG" and picture.mode == "RGB"
        pixels = np.asarray(picture)
    # The image sits unscaled in the picture; its 5 x 10 block of invalid
    # points (grey) locates it.
    grey = np.all(pixels == INVALID_COLOR, axis=2)
    blocks = np.lib.stride_tricks.sliding_window_view(grey, (5, 10)).all(axis=(2, 3))
    top, left = np.argwhere(blocks)[0] - (5, 20)
    expected = colorize(image)[0]
    np.testing.assert_array_equal(pixels[top:top + 300, left:left + 500], expected)
    # The colour bar beside it holds both ends of the scale.
    lut_low, lut_high = colorize(np.array([[1, 2]]), None)[0][0]
    beside = pixels[top:top + 300, left + 500:].reshape(-1, 3)
    assert np.any(np.all(beside == lut_low, axis=1))
    assert np.any(np.all(beside == lut_high, axis=1))
