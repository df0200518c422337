"""Writes recordings in the recording format (version 1) with numpy, as the
recorder would, and cut short or broken on request."""

from __future__ import annotations

import json
import pathlib

import numpy as np

IMAGES_DTYPE = np.dtype([
    ("sequence", "<u8"), ("received_at", "<f8"), ("first_packet_at", "<f8"), ("last_packet_at", "<f8"),
    ("skipped", "<u4"), ("vertical_resolution", "<f4"), ("horizontal_resolution", "<f4"),
])
META_DTYPE = np.dtype([
    ("timestamp_us", "<u8"), ("profile_counter", "<u4"), ("image_index", "<u4"),
    ("profile_in_image", "<u4"), ("trigger_count", "<i4"),
])
assert META_DTYPE.itemsize == 24

PLANES = {
    1: ["heights"], 9: ["heights", "intensity"], 3: ["heights", "intensity", "laser_line_thickness"],
    10: ["heights"], 11: ["heights", "intensity"], 12: ["heights", "intensity", "laser_line_thickness"],
}


def write_npy(path, array, first_dimension=None, data=None, dtype=None, fortran=False):
    """A .npy file of `array` whose header may claim another first dimension,
    followed by `data` bytes when given (else the array's own)."""
    dtype = np.dtype(dtype or array.dtype)
    shape = list(array.shape)
    if first_dimension is not None:
        shape[0] = first_dimension
    header = {"descr": np.lib.format.dtype_to_descr(dtype), "fortran_order": fortran, "shape": tuple(shape)}
    with open(path, "wb") as f:
        np.lib.format.write_array_header_1_0(f, header)
        f.write(np.ascontiguousarray(array, dtype=dtype).tobytes() if data is None else data)


def random_planes(image_type, images, profiles, width, seed=0):
    rng = np.random.default_rng(seed)
    planes = {}
    for name in PLANES[image_type]:
        plane = rng.integers(0, 65536, size=(images, profiles, width), dtype=np.uint16)
        if name == "heights":
            plane[rng.random(plane.shape) < 0.1] = 0  # invalid points
        planes[name] = plane
    return planes


def write_recording(folder, image_type, planes, resolutions=None, meta=None, manifest=None):
    """A recording of `planes` (name -> (N, P, W) uint16); `resolutions` a list
    of (vertical, horizontal) per image; `meta` an (N, P) META_DTYPE array;
    `manifest` entries replace the written ones (None removes one)."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    heights = planes["heights"]
    images, profiles, width = heights.shape
    zmap = image_type >= 10
    for name, plane in planes.items():
        write_npy(folder / f"{name}.npy", plane)
    rows = np.zeros(images, IMAGES_DTYPE)
    rows["sequence"] = np.arange(images) + 1
    rows["received_at"] = np.arange(images) * 0.25 + 100.0
    if resolutions is not None:
        rows["vertical_resolution"] = [r[0] for r in resolutions]
        rows["horizontal_resolution"] = [r[1] for r in resolutions]
    write_npy(folder / "images.npy", rows)
    if meta is not None:
        write_npy(folder / "meta.npy", meta)
    content = {
        "format": "corvane-recording", "version": 1, "kind": "zmap" if zmap else "profile",
        "image_data_type": image_type, "width": width, "profiles": profiles,
        "planes": PLANES[image_type],
        "zmap_resolution_mm": {"vertical": 0.01, "horizontal": 0.05} if zmap else None,
        "transport_resolution_mm": 0.1, "origin": {"x": 0, "y": 0}, "meta_data": meta is not None,
        "parameter_set": None,
        "source": {"address": "192.168.178.200", "name": "cam1", "model": "CORVANE-VS2048",
                   "part_number": "VS-2048-1088"},
        "created": "2026-12-18T19:40:00Z", "complete": True, "images": images,
    }
    for key, value in (manifest or {}).items():
        if value is None:
            content.pop(key, None)
        else:
            content[key] = value
    (folder / "manifest.json").write_text(json.dumps(content))
    return folder


def replay_set(image_type, profiles, width, source="rec", loop=False, extra=""):
    """A parameter set that replays a recording of this type and size."""
    zmap = image_type >= 10
    kind_key = "zmap_image_type" if zmap else "profile_image_type"
    return (f"[acquisition]\ntype = {4 if zmap else 0}\n{kind_key} = {image_type}\nprofiles = {profiles}\n"
            f"profile_rate = 0\n{extra}[roi]\nwidth = {width}\n"
            f"[scene]\nsource = \"{source}\"\nloop = {'true' if loop else 'false'}\n")
