"""What the page gets of an image: the height map and the newest profile,
reduced on the server to the size the page shows them at, packed into one
binary message.

A frame message is: a little-endian uint32 N, N bytes of JSON (the header,
padded with spaces so that the arrays start 4-byte aligned), then the map
as rows x cols uint16 values and the profile as `line` uint16 values, both
raw sensor values (0: invalid) that the page turns into millimetres with the
header's z0 + value x z_step.
"""
from __future__ import annotations

import json
import math
import struct
from typing import Any, Dict, Optional, Tuple

import numpy as np

from ..image import Image

__all__ = ["Geometry", "geometry", "fit", "pick", "frame_message", "MAX_SIDE"]

MAX_SIDE = 8192  # the most values along one side a page may ask for


class Geometry:
    """Where an image's values lie: x of the first column, the steps in x
    and y, and z = z0 + value x z_step; in mm, or in columns, profiles and
    raw values when the image's millimetres are not known."""

    __slots__ = ("x0", "x_step", "y_step", "z0", "z_step", "unit")

    def __init__(self, x0: float, x_step: float, y_step: float, z0: float, z_step: float,
                 unit: str) -> None:
        self.x0, self.x_step, self.y_step = x0, x_step, y_step
        self.z0, self.z_step, self.unit = z0, z_step, unit


def geometry(image: Image) -> Geometry:
    try:
        x, _, z0, z_step = image._axes()
    except ValueError:
        return Geometry(0.0, 1.0, 1.0, 0.0, 1.0, "raw")
    step = image.resolution.x_mm
    return Geometry(float(x[0]), float(step), float(image.resolution.y_mm), float(z0),
                    float(z_step), "mm")


def fit(span_x: float, span_y: float, box_w: int, box_h: int, cols: int,
        rows: int) -> Tuple[int, int]:
    """The values (cols, rows) to send of an image spanning span_x x span_y
    shown at true aspect ratio inside a box of box_w x box_h pixels: no
    more than the box shows, and never more than the image has."""
    box_w, box_h = max(1, min(int(box_w), MAX_SIDE)), max(1, min(int(box_h), MAX_SIDE))
    if not (span_x > 0 and span_y > 0 and math.isfinite(span_x) and math.isfinite(span_y)):
        return min(cols, box_w), min(rows, box_h)
    scale = min(box_w / span_x, box_h / span_y)
    return (max(1, min(cols, math.ceil(span_x * scale))),
            max(1, min(rows, math.ceil(span_y * scale))))


def pick(size: int, count: int) -> np.ndarray:
    """`count` indices spread evenly over 0 .. size - 1 (all when count >= size)."""
    if count >= size:
        return np.arange(size)
    return np.linspace(0, size - 1, count).round().astype(np.intp)


def frame_message(image: Image, box_w: int, box_h: int, line_w: int,
                  extra: Optional[Dict[str, Any]] = None) -> bytes:
    """The message of `image` for a map box of box_w x box_h pixels and a
    profile plot line_w pixels wide."""
    rows, cols = image.shape
    where = geometry(image)
    span_x, span_y = cols * where.x_step, rows * where.y_step
    want_cols, want_rows = fit(span_x, span_y, box_w, box_h, cols, rows)
    row_pick, col_pick = pick(rows, want_rows), pick(cols, want_cols)
    heights = image.heights
    reduced = np.ascontiguousarray(heights[row_pick[:, None], col_pick[None, :]], dtype="<u2")
    line_pick = pick(cols, max(1, min(int(line_w), MAX_SIDE)))
    newest = np.ascontiguousarray(heights[-1, line_pick], dtype="<u2")

    valid = reduced[reduced != 0]
    z_range = None
    if valid.size:
        low, high = int(valid.min()), int(valid.max())
        z_range = [where.z0 + low * where.z_step, where.z0 + high * where.z_step]
    header: Dict[str, Any] = {
        "type": "frame", "sequence": image.sequence, "kind": image.kind, "unit": where.unit,
        "rows": int(reduced.shape[0]), "cols": int(reduced.shape[1]), "line": int(newest.size),
        "image_rows": rows, "image_cols": cols,
        # Edges of the whole image (pixel edges, not centres).
        "x_range": [where.x0 - where.x_step / 2, where.x0 + (cols - 0.5) * where.x_step],
        "y_range": [-where.y_step / 2, (rows - 0.5) * where.y_step],
        "line_x": [where.x0 + int(line_pick[0]) * where.x_step,
                   where.x0 + int(line_pick[-1]) * where.x_step],
        "z0": where.z0, "z_step": where.z_step, "z_range": z_range,
        "invalid": int(reduced.size - valid.size),
    }
    if extra:
        header.update(extra)
    text = json.dumps(header, allow_nan=False).encode()
    text += b" " * (-(4 + len(text)) % 4)
    return b"".join((struct.pack("<I", len(text)), text, reduced.tobytes(), newest.tobytes()))
