"""Soak: 5,000 images acquired, fetched and cleared in one process through
the Python module; the process's resident memory must stay flat after a
warm-up. (The C++ soak under LeakSanitizer checks for leaks.)"""

import os
import sys

import numpy as np
import pytest

IMAGES = int(os.environ.get("CORVANE_SOAK_IMAGES", "5000"))
WARM_UP = 500
# Allocator slack and the virtual sensor's bounded call journal (about
# 200 bytes per image until its cap of 100,000 entries); a store that kept
# cleared images would grow by 12.8 MB here (5,000 x 50 x 64 x 2 bytes).
GROWTH_BOUND = 6 * 2**20


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")
def test_thousands_of_images_keep_memory_flat(sim, make_sensor, params, record_property):
    obj = make_sensor()
    obj.connect()
    obj.prepare_acquisition(params, 50)
    obj.start_acquisition()
    first = None
    resident_after_warm_up = None
    try:
        for number in range(max(IMAGES, WARM_UP + 1)):
            if number == WARM_UP:
                resident_after_warm_up = resident_bytes()
            obj.clear_image_data_cache()
            obj.wait_for_acquisition(1, 60000, 1)
            image = obj.fetch_image()
            if first is None:
                first = image.copy()
            elif not np.array_equal(image, first):
                pytest.fail(f"image {number} differs from the first")
        resident_at_end = resident_bytes()
    finally:
        obj.stop_acquisition()
    growth = resident_at_end - resident_after_warm_up
    record_property("resident_growth_kib", growth // 1024)
    print(f"{IMAGES} images: resident {resident_after_warm_up // 1024} KiB after warm-up, "
          f"{resident_at_end // 1024} KiB at the end")
    assert growth < GROWTH_BOUND
    obj.disconnect()
