"""Recordings for the replay tests: written by corvane_tools' writer from
given planes, and .npy files written by hand to cut or break them."""

from __future__ import annotations

import json
import pathlib

import numpy as np

from corvane_tools.image import Image, Resolution
from corvane_tools.recording import IMAGES_DTYPE, META_DTYPE, PLANES, RecordingWriter  # noqa: F401

SOURCE = {"address": "192.168.178.200", "name": "cam1", "model": "CORVANE-VS2048",
          "part_number": "VS-2048-1088"}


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
    """A recording of `planes` (name -> (N, P, W) uint16) written by the
    package's writer; `resolutions` a list of (vertical, horizontal) per
    image; `meta` an (N, P) META_DTYPE array; `manifest` entries replace the
    written ones (None removes one)."""
    folder = pathlib.Path(folder)
    heights = planes["heights"]
    images = heights.shape[0]
    kind = "zmap" if image_type >= 10 else "profile"
    with RecordingWriter(folder, source=SOURCE) as writer:
        for k in range(images):
            vertical, horizontal = resolutions[k] if resolutions is not None else (0.0, 0.0)
            writer.append(Image(
                kind=kind, image_data_type=image_type, sequence=k + 1,
                received_at=100.0 + 0.25 * k, first_packet_at=100.0 + 0.25 * k - 0.1,
                heights=heights[k], intensity=planes["intensity"][k] if "intensity" in planes else None,
                laser_line_thickness=(planes["laser_line_thickness"][k]
                                      if "laser_line_thickness" in planes else None),
                resolution=Resolution(horizontal, 0.1, vertical),
                meta=None if meta is None else meta[k]))
    if manifest:
        content = json.loads((folder / "manifest.json").read_text())
        for key, value in manifest.items():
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
