"""Pictures of profile images and height maps, and saving them.

A picture shows each value as a colour of a perceptually uniform scale
(viridis), invalid points (value ``invalid_value``, 0 for SR_API images) in
grey, and beside the image a colour bar with its scale and a key for the
invalid points. Row r of the array is row r of the picture (one profile per
row), so the picture looks like the array printed.
"""
from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, List, Optional, Tuple, Union

import numpy as np

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from .image import Image

__all__ = ["ImageStats", "image_stats", "colorize", "render_height_map", "save_png",
           "save_image", "render_mm", "save_png_mm", "INVALID_COLOR"]

PathLike = Union[str, os.PathLike]

# The nine-step viridis scale (dark purple -> yellow), interpolated linearly.
_VIRIDIS_STOPS = np.array([
    (0x44, 0x01, 0x54), (0x47, 0x2D, 0x7B), (0x3B, 0x52, 0x8B),
    (0x2C, 0x72, 0x8E), (0x21, 0x91, 0x8C), (0x28, 0xAE, 0x80),
    (0x5E, 0xC9, 0x62), (0xAD, 0xDC, 0x30), (0xFD, 0xE7, 0x25),
], dtype=np.float64)

# Neutral grey: no viridis colour is close to it, so invalid points stand out.
INVALID_COLOR = (128, 128, 128)
_BACKGROUND = (255, 255, 255)
_TEXT = (0, 0, 0)


def _lut(size: int = 256) -> np.ndarray:
    positions = np.linspace(0.0, 1.0, len(_VIRIDIS_STOPS))
    t = np.linspace(0.0, 1.0, size)
    return np.stack([np.interp(t, positions, _VIRIDIS_STOPS[:, c]) for c in range(3)],
                    axis=1).round().astype(np.uint8)


_LUT = _lut()


@dataclass(frozen=True)
class ImageStats:
    """Summary of one image: size, range of the valid values, invalid count."""

    height: int
    width: int
    minimum: Optional[int]  # None when no point is valid
    maximum: Optional[int]
    invalid: int


def _rgb_array(rgb: np.ndarray) -> np.ndarray:
    """An (h, w, 3) uint8 array that Pillow reads as RGB from its shape and type
    alone (naming the mode is deprecated in Pillow 11)."""
    return np.ascontiguousarray(rgb, dtype=np.uint8)


def _as_image(image: np.ndarray) -> np.ndarray:
    arr = np.asarray(image)
    if arr.ndim != 2 or arr.size == 0:
        raise ValueError(f"an image must be a non-empty 2-D array, got shape {arr.shape}")
    if not (np.issubdtype(arr.dtype, np.integer) or np.issubdtype(arr.dtype, np.floating)):
        raise ValueError(f"an image must hold numbers, got {arr.dtype}")
    return arr


def _valid_mask(arr: np.ndarray, invalid_value: Optional[float]) -> np.ndarray:
    valid = np.ones(arr.shape, dtype=bool) if invalid_value is None else arr != invalid_value
    if np.issubdtype(arr.dtype, np.floating):
        valid &= np.isfinite(arr)
    return valid


def image_stats(image: np.ndarray, invalid_value: Optional[float] = 0) -> ImageStats:
    """Size, value range of the valid points and number of invalid points."""
    arr = _as_image(image)
    valid = _valid_mask(arr, invalid_value)
    count = int(valid.sum())
    values = arr[valid]
    return ImageStats(
        height=arr.shape[0], width=arr.shape[1],
        minimum=values.min().item() if count else None,
        maximum=values.max().item() if count else None,
        invalid=arr.size - count)


def colorize(image: np.ndarray, invalid_value: Optional[float] = 0,
             vmin: Optional[float] = None, vmax: Optional[float] = None
             ) -> Tuple[np.ndarray, float, float]:
    """RGB array (height, width, 3) of an image, and the scale's (vmin, vmax).

    The scale spans the valid values unless vmin/vmax are given; values
    outside it take the end colours. Invalid points are INVALID_COLOR.
    """
    arr = _as_image(image)
    valid = _valid_mask(arr, invalid_value)
    values = arr[valid].astype(np.float64)
    lo = float(vmin) if vmin is not None else (values.min() if values.size else 0.0)
    hi = float(vmax) if vmax is not None else (values.max() if values.size else 1.0)
    if not (math.isfinite(lo) and math.isfinite(hi)) or hi < lo:
        raise ValueError(f"the colour scale needs finite vmin <= vmax, got {lo}, {hi}")
    span = hi - lo if hi > lo else 1.0
    scaled = np.clip((arr.astype(np.float64) - lo) / span, 0.0, 1.0)
    scaled = np.nan_to_num(scaled, nan=0.0)
    rgb = _LUT[(scaled * (len(_LUT) - 1)).round().astype(np.intp)]
    rgb[~valid] = INVALID_COLOR
    return rgb, lo, hi


def _nice_ticks(lo: float, hi: float, count: int = 5) -> List[float]:
    if hi <= lo:
        return [lo]
    raw = (hi - lo) / max(count - 1, 1)
    magnitude = 10.0 ** math.floor(math.log10(raw))
    step = next(m * magnitude for m in (1, 2, 2.5, 5, 10) if m * magnitude >= raw)
    first = math.ceil(lo / step) * step
    ticks = []
    value = first
    while value <= hi + step * 1e-9:
        ticks.append(round(value, 10))
        value += step
    return ticks or [lo, hi]


def _format_tick(value: float) -> str:
    return f"{value:.0f}" if float(value).is_integer() else f"{value:g}"


def render_height_map(image: np.ndarray, *, invalid_value: Optional[float] = 0,
                      vmin: Optional[float] = None, vmax: Optional[float] = None,
                      title: Optional[str] = None, label: str = "height [raw units]"):
    """A picture (PIL.Image, RGB) of an image with a colour bar and legend.

    Parameters
    ----------
    image:
        2-D array, one profile per row (as ``SmartRay.fetch_image`` returns).
    invalid_value:
        The value that marks a point the sensor could not measure (0 for
        SR_API images); None when every value is valid. NaN is always invalid.
    vmin, vmax:
        Ends of the colour scale; default: the range of the valid values.
    title:
        Text above the picture.
    label:
        Name of the quantity, written beside the colour bar.
    """
    from PIL import Image, ImageDraw, ImageFont

    arr = _as_image(image)
    rgb, lo, hi = colorize(arr, invalid_value, vmin, vmax)
    stats = image_stats(arr, invalid_value)
    h, w = arr.shape

    font_size = int(min(32, max(12, max(h, w) / 70)))
    font = ImageFont.load_default(size=font_size)
    pad = font_size
    bar_w = max(16, font_size * 3 // 2)
    bar_h = max(h, 12 * font_size)
    label_w = font_size * 8
    title_h = font_size * 2 if title else 0
    key_h = font_size * 4

    canvas_w = pad + w + pad + bar_w + font_size // 2 + label_w
    canvas_h = pad + title_h + max(h, bar_h) + key_h + pad
    picture = Image.new("RGB", (canvas_w, canvas_h), _BACKGROUND)
    draw = ImageDraw.Draw(picture)

    top = pad + title_h
    if title:
        draw.text((pad, pad), title, fill=_TEXT, font=font)
    picture.paste(Image.fromarray(_rgb_array(rgb)), (pad, top))

    # Colour bar: high values at the top, as on a map legend.
    bar_x = pad + w + pad
    gradient = _LUT[np.linspace(len(_LUT) - 1, 0, bar_h).round().astype(np.intp)]
    bar = np.repeat(gradient[:, None, :], bar_w, axis=1)
    picture.paste(Image.fromarray(_rgb_array(bar)), (bar_x, top))
    draw.rectangle([bar_x - 1, top - 1, bar_x + bar_w, top + bar_h], outline=_TEXT)

    text_x = bar_x + bar_w + font_size // 2
    if stats.minimum is None and vmin is None and vmax is None:
        draw.text((text_x, top), "no valid points", fill=_TEXT, font=font)
    else:
        span = hi - lo if hi > lo else 1.0
        for tick in _nice_ticks(lo, hi):
            y = top + (bar_h - 1) * (1.0 - (tick - lo) / span)
            draw.line([bar_x + bar_w, y, bar_x + bar_w + font_size // 3, y], fill=_TEXT)
            draw.text((text_x, y), _format_tick(tick), fill=_TEXT, font=font, anchor="lm")
    draw.text((text_x, top + bar_h + font_size), label, fill=_TEXT, font=font)

    # Key for the invalid points, with their count.
    key_y = top + max(h, bar_h) + font_size * 2
    draw.rectangle([pad, key_y, pad + font_size, key_y + font_size], fill=INVALID_COLOR,
                   outline=_TEXT)
    share = 100.0 * stats.invalid / arr.size
    draw.text((pad + font_size * 3 // 2, key_y + font_size // 2),
              f"invalid: {stats.invalid} points ({share:.1f} %)", fill=_TEXT, font=font,
              anchor="lm")
    return picture


def save_png(image: np.ndarray, path: PathLike, **options) -> None:
    """Write the picture of `image` (see render_height_map) as a PNG file."""
    render_height_map(image, **options).save(os.fspath(path), format="PNG")


def save_image(image: np.ndarray, stem: PathLike, **options) -> Tuple[str, str]:
    """Save an image as ``<stem>.npy`` (the exact values) and ``<stem>.png``.

    Returns the two paths. The array is saved as it is; pass a copy if the
    caller keeps refilling it (``SmartRay.fetch_image`` reuses its buffer).
    """
    stem = os.fspath(stem)
    npy_path, png_path = stem + ".npy", stem + ".png"
    np.save(npy_path, np.asarray(image))
    save_png(image, png_path, **options)
    return npy_path, png_path


# ---- pictures in millimetres ---------------------------------------------------

_GREY = (0.5, 0.5, 0.5)  # INVALID_COLOR as matplotlib takes it


def render_mm(image: "Image", *, title: Optional[str] = None, longest_side_in: float = 10.0,
              dpi: int = 100) -> "Figure":
    """A matplotlib Figure of an Image in millimetres: x across, y along the
    transport (profile 0 at the top), true aspect ratio, axis ticks, height
    as colour with a colour bar, invalid points grey with their count.

    An image whose millimetres are unknown (a profile image of a sensor model
    not in ``corvane_tools.image.SENSOR_MODELS``) is drawn in columns, profiles
    and raw values instead. Uses only the Agg canvas: no window, and the
    script's matplotlib backend is left alone.
    """
    from matplotlib import colormaps
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch

    profiles, width = image.shape
    try:
        _, _, values = image.to_mm()
        x_step, y_step = image.resolution.x_mm, image.resolution.y_mm
        first = float(image.column_x_mm()[0])
        extent = (first - x_step / 2, first + (width - 0.5) * x_step,
                  (profiles - 0.5) * y_step, -y_step / 2)
        labels = ("x [mm]", "y [mm] (transport)", "height z [mm]")
        span = (width * x_step, profiles * y_step)
    except ValueError:
        values = np.where(image.valid, image.heights.astype(np.float64), np.nan)
        extent = (-0.5, width - 0.5, profiles - 0.5, -0.5)
        labels = ("column", "profile", "height [raw units]")
        span = (float(width), float(profiles))

    aspect = span[1] / span[0] if span[0] > 0 else 1.0
    if aspect >= 1:
        size = (max(4.0, longest_side_in / aspect + 2.5), longest_side_in)
    else:
        size = (longest_side_in + 2.5, max(3.0, longest_side_in * aspect + 1.5))
    figure = Figure(figsize=size, dpi=dpi, layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    cmap = colormaps["viridis"].with_extremes(bad=_GREY)
    shown = axes.imshow(np.ma.masked_invalid(values), cmap=cmap, extent=extent, aspect="equal",
                        interpolation="nearest", origin="upper")
    axes.set_xlabel(labels[0])
    axes.set_ylabel(labels[1])
    if title:
        axes.set_title(title)
    figure.colorbar(shown, ax=axes, label=labels[2], shrink=0.8)
    invalid = int(image.heights.size - image.valid.sum())
    share = 100.0 * invalid / image.heights.size
    figure.legend(handles=[Patch(facecolor=_GREY, edgecolor="black",
                                 label=f"invalid: {invalid} points ({share:.1f} %)")],
                  loc="outside lower left")
    return figure


def save_png_mm(image: "Image", path: PathLike, **options: Any) -> None:
    """Write the picture of ``render_mm(image, **options)`` as a PNG file."""
    render_mm(image, **options).savefig(os.fspath(path), format="png")
