"""The exported filters against scipy.ndimage (mode "nearest": borders repeat the edge)."""

import numpy as np
import pytest
from scipy import ndimage

from filters_support import scipy_smooth

# (kernel x, kernel y): x runs along a profile (the columns), y across profiles.
KERNELS = [(1, 1), (3, 3), (5, 5), (3, 1), (1, 3), (1, 5), (5, 1), (7, 3), (3, 7), (3, 5),
           (5, 3), (7, 7), (9, 9), (11, 5), (1, 9), (15, 15)]
SHAPES = [(40, 203), (1, 77), (77, 1), (3, 4), (1, 1)]  # (height, width)


def scipy_median(image, kernel_x, kernel_y):
    return ndimage.median_filter(image, size=(kernel_y, kernel_x), mode="nearest")


@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: f"{s[1]}x{s[0]}")
@pytest.mark.parametrize("kernel", KERNELS, ids=lambda k: f"{k[0]}x{k[1]}")
@pytest.mark.parametrize("in_place", [False, True], ids=["target", "in_place"])
def test_median_equals_scipy(filters, noisy, kernel, shape, in_place):
    image = noisy(*shape, seed=kernel[0] * 100 + kernel[1])
    result = filters.median(image, *kernel, in_place=in_place)
    np.testing.assert_array_equal(result, scipy_median(image, *kernel))


@pytest.mark.parametrize("kernel", [(3, 3), (5, 5)], ids=["3x3", "5x5"])
def test_median_of_full_width_profiles_equals_scipy(filters, kernel):
    # Profiles as the sensor sends them: a smooth height line with dropouts and spikes.
    rng = np.random.default_rng(3)
    x = np.arange(2048)
    rows = 30000 + 8000 * np.sin(x / 150.0)[None, :] + rng.normal(0, 300, (64, 2048))
    image = np.clip(rows, 0, 65535).astype(np.uint16)
    image[rng.random(image.shape) < 0.05] = 0
    image[rng.random(image.shape) < 0.02] = 65535
    np.testing.assert_array_equal(filters.median(image, *kernel), scipy_median(image, *kernel))


@pytest.mark.parametrize("kernel, shape", [((31, 41), (5, 7)), ((101, 3), (4, 9)), ((3, 255), (2, 30)),
                                           ((255, 255), (3, 3))])
def test_median_with_kernel_larger_than_the_image_equals_scipy(filters, noisy, kernel, shape):
    image = noisy(*shape, seed=11)
    np.testing.assert_array_equal(filters.median(image, *kernel), scipy_median(image, *kernel))


@pytest.mark.parametrize("kernel, passes", [((3, 3), 2), ((5, 5), 3), ((7, 3), 2), ((9, 9), 2)])
@pytest.mark.parametrize("in_place", [False, True], ids=["target", "in_place"])
def test_median_passes_repeat_the_filter(filters, noisy, kernel, passes, in_place):
    image = noisy(33, 70, seed=passes)
    expected = image
    for _ in range(passes):
        expected = scipy_median(expected, *kernel)
    np.testing.assert_array_equal(filters.median(image, *kernel, passes=passes, in_place=in_place),
                                  expected)


def test_median_leaves_the_source_untouched_when_writing_a_target(filters, noisy):
    source = noisy(20, 30, seed=5)
    before = source.copy()
    target = np.zeros_like(source)
    assert filters.median_into(source, target, 5, 5) == 0
    np.testing.assert_array_equal(source, before)


@pytest.mark.parametrize("kernel", [(2, 3), (3, 0), (-1, 3)])
def test_median_refuses_kernels_that_are_not_odd_and_positive_and_leaves_the_image(filters, noisy, kernel):
    image = noisy(10, 10, seed=1)
    before = image.copy()
    assert filters.median_into(image, image, *kernel) != 0
    np.testing.assert_array_equal(image, before)


@pytest.mark.parametrize("level", [0, 1, 2, 3, 4])
@pytest.mark.parametrize("shape", [(40, 203), (1, 50), (50, 1), (2, 3), (1, 1), (9, 2048)],
                         ids=lambda s: f"{s[1]}x{s[0]}")
def test_smoothing_equals_scipy_uniform_filter_rounded(filters, noisy, level, shape):
    # Exact: the box has an odd number of pixels, so a mean is never halfway
    # between two counts, and scipy's floating-point error is far below 1/162.
    image = noisy(*shape, seed=level)
    np.testing.assert_array_equal(filters.smooth(image, level), scipy_smooth(image, level))


def test_higher_smoothing_levels_smooth_more(filters, noisy):
    image = noisy(60, 200, seed=8)
    roughness = [np.abs(np.diff(filters.smooth(image, level).astype(np.int64), axis=1)).sum()
                 for level in range(5)]
    assert roughness == sorted(roughness, reverse=True) and len(set(roughness)) == 5


@pytest.mark.parametrize("level", [-1, 5])
def test_smoothing_refuses_unknown_levels_and_leaves_the_image(filters, noisy, level):
    image = noisy(10, 10, seed=2)
    before = image.copy()
    assert filters.smooth_in_place(image, level) != 0
    np.testing.assert_array_equal(image, before)
