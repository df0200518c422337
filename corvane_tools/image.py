"""Images from :class:`corvane_tools.Sensor`: values, metadata, millimetres.

An :class:`Image` owns its arrays (filled once from the bridge's record, never
a view on a buffer that a later grab overwrites). Its ``resolution`` and
``origin`` turn values into millimetres:

- x: the centre of column c is ``(origin.x + c + 0.5) * x_mm`` from the
  imager's first column, less half the imager's width when the sensor model
  is known (so x = 0 is the imager's centre, as in the bridge's point clouds);
- y: profile r is at ``r * y_mm`` (the transport per profile);
- z: a ZMap value v is ``v * z_mm`` above the bottom of the measuring range;
  a profile value is the laser line's row above the region's bottom row in
  1/16 row, so z is ``origin.y * row pitch + v * z_mm`` with z_mm = row
  pitch / 16, from the sensor model.

A value 0 is a point the sensor could not measure (``valid`` is False).
"""
from __future__ import annotations

import math
import os
from typing import Dict, NamedTuple, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

__all__ = ["Image", "Resolution", "Origin", "SensorModel", "SENSOR_MODELS", "META_DATA_LAYOUTS",
           "IMAGE_KINDS", "DATA_TYPE_PLANES"]

#: The two kinds of image, and SR_API's acquisition type for each.
IMAGE_KINDS: Dict[str, int] = {"profile": 0, "zmap": 4}

#: For each kind, the planes that each of SR_API's image data types carries
#: (heights first).
DATA_TYPE_PLANES: Dict[str, Dict[int, Tuple[str, ...]]] = {
    "profile": {1: ("heights",), 9: ("heights", "intensity"),
                3: ("heights", "intensity", "laser_line_thickness")},
    "zmap": {10: ("heights",), 11: ("heights", "intensity"),
             12: ("heights", "intensity", "laser_line_thickness")},
}


class Resolution(NamedTuple):
    """Millimetres per step: ``x_mm`` between columns, ``y_mm`` between
    profiles (transport), ``z_mm`` per height value. NaN where not known."""

    x_mm: float
    y_mm: float
    z_mm: float


class Origin(NamedTuple):
    """The region of interest's first column (``x``) and row (``y``) on the
    imager, in pixels."""

    x: int
    y: int


class SensorModel(NamedTuple):
    """What a profile image needs from the sensor model: the imager's size,
    its column pitch and row pitch in mm, and the sub-pixel steps per row of
    a profile value."""

    name: str
    columns: int
    rows: int
    column_pitch_mm: float
    row_pitch_mm: float
    row_subpixels: int


#: The sensor models known by name (as the sensor reports it on connecting).
SENSOR_MODELS: Dict[str, SensorModel] = {
    model.name: model for model in (
        SensorModel("CORVANE-VS2048", 2048, 1088, 0.05, 0.05, 16),  # the virtual sensor
    )
}

#: The per-profile meta-data layouts known by their size in bytes. Other
#: sizes come as one field ``bytes`` of that many uint8.
META_DATA_LAYOUTS: Dict[int, np.dtype] = {
    24: np.dtype([("timestamp_us", "<u8"), ("profile_counter", "<u4"), ("image_index", "<u4"),
                  ("profile_in_image", "<u4"), ("trigger_count", "<i4")]),
}

PathLike = Union[str, "os.PathLike[str]"]
UInt16Array = npt.NDArray[np.uint16]
FloatArray = npt.NDArray[np.float64]


def float32_decimal(value: float) -> float:
    """A float32 value as the decimal it was set from (0.05, not 0.0500000007)."""
    return float(str(np.float32(value)))


def meta_data_dtype(size: int) -> np.dtype:
    """The structured dtype of one profile's meta-data of `size` bytes."""
    known = META_DATA_LAYOUTS.get(size)
    return known if known is not None else np.dtype([("bytes", "u1", (size,))])


class Image:
    """One complete image of a sensor, with its metadata.

    Attributes (read-only):

    - ``kind``: "profile" or "zmap";
    - ``sequence``: the bridge's number of the image for this sensor (1, 2,
      ... from ``open()``, in order; never reused);
    - ``received_at``: when its last packet arrived, in seconds on the
      ``time.monotonic()`` clock; ``first_packet_at``: its first packet;
    - ``skipped``: images that completed after the one handed out before it
      (by ``grab`` or ``stream``) and were not handed out: 0 for a consumer
      that keeps up;
    - ``heights``: uint16 (profiles, width), one profile per row;
    - ``intensity``, ``laser_line_thickness``: uint16 arrays of the same shape
      when the image data type carries them, else None;
    - ``valid``: bool mask, False where the sensor measured nothing (value 0);
    - ``resolution``: :class:`Resolution`; ``origin``: :class:`Origin` (None
      when SR_API did not tell it);
    - ``meta``: the per-profile meta-data as a structured array (one row per
      profile, see ``META_DATA_LAYOUTS``) when enabled, else None;
    - ``image_data_type``: SR_API's image data type (1, 9, 3, 10, 11, 12);
    - ``model``: the :class:`SensorModel`, None for a model not in
      ``SENSOR_MODELS``.
    """

    __slots__ = ("_kind", "_sequence", "_received_at", "_first_packet_at", "_skipped", "_heights",
                 "_intensity", "_laser_line_thickness", "_valid", "_resolution", "_origin", "_meta",
                 "_image_data_type", "_model")

    def __init__(self, *, kind: str, heights: UInt16Array, sequence: int = 0,
                 received_at: float = math.nan, first_packet_at: float = math.nan,
                 skipped: int = 0, intensity: Optional[UInt16Array] = None,
                 laser_line_thickness: Optional[UInt16Array] = None,
                 resolution: Resolution = Resolution(math.nan, math.nan, math.nan),
                 origin: Optional[Origin] = None, meta: Optional[np.ndarray] = None,
                 image_data_type: int = 0, model: Optional[SensorModel] = None) -> None:
        if kind not in IMAGE_KINDS:
            raise ValueError(f"kind must be one of {sorted(IMAGE_KINDS)}, got {kind!r}")
        heights = np.asarray(heights)
        if heights.ndim != 2 or heights.dtype != np.uint16:
            raise ValueError(f"heights must be a 2-D uint16 array, got {heights.dtype} "
                             f"{heights.shape}")
        for name, plane in (("intensity", intensity), ("laser_line_thickness", laser_line_thickness)):
            if plane is not None and np.shape(plane) != heights.shape:
                raise ValueError(f"{name} must have the shape of heights {heights.shape}, "
                                 f"got {np.shape(plane)}")
        self._kind = kind
        self._sequence = int(sequence)
        self._received_at = float(received_at)
        self._first_packet_at = float(first_packet_at)
        self._skipped = int(skipped)
        self._heights = heights
        self._intensity = intensity
        self._laser_line_thickness = laser_line_thickness
        self._valid: Optional[npt.NDArray[np.bool_]] = None
        self._resolution = Resolution(*map(float, resolution))
        self._origin = None if origin is None else Origin(int(origin[0]), int(origin[1]))
        self._meta = meta
        self._image_data_type = int(image_data_type)
        self._model = model

    # ---- the fields ------------------------------------------------------------

    @property
    def kind(self) -> str:
        """"profile" or "zmap"."""
        return self._kind

    @property
    def sequence(self) -> int:
        """The bridge's number of this image for its sensor (1, 2, ...)."""
        return self._sequence

    @property
    def received_at(self) -> float:
        """When its last packet arrived (seconds, ``time.monotonic()`` clock)."""
        return self._received_at

    @property
    def first_packet_at(self) -> float:
        """When its first packet arrived (seconds, ``time.monotonic()`` clock)."""
        return self._first_packet_at

    @property
    def skipped(self) -> int:
        """Images completed since the previous one handed out, not handed out."""
        return self._skipped

    @property
    def heights(self) -> UInt16Array:
        """The profile or ZMap values, uint16 (profiles, width); 0 = invalid."""
        return self._heights

    @property
    def intensity(self) -> Optional[UInt16Array]:
        """Intensity per point, or None when the image data type has none."""
        return self._intensity

    @property
    def laser_line_thickness(self) -> Optional[UInt16Array]:
        """Laser line thickness per point, or None when not carried."""
        return self._laser_line_thickness

    @property
    def valid(self) -> npt.NDArray[np.bool_]:
        """True where the sensor measured a value (heights != 0)."""
        if self._valid is None:
            self._valid = self._heights != 0
        return self._valid

    @property
    def resolution(self) -> Resolution:
        """mm per column, per profile and per height value (NaN: unknown)."""
        return self._resolution

    @property
    def origin(self) -> Optional[Origin]:
        """The region's first column and row on the imager, or None."""
        return self._origin

    @property
    def meta(self) -> Optional[np.ndarray]:
        """Per-profile meta-data (structured array), or None."""
        return self._meta

    @property
    def image_data_type(self) -> int:
        """SR_API's image data type of the image."""
        return self._image_data_type

    @property
    def model(self) -> Optional[SensorModel]:
        """The sensor model, when it is one of ``SENSOR_MODELS``."""
        return self._model

    @property
    def shape(self) -> Tuple[int, int]:
        """(profiles, width)."""
        return (int(self._heights.shape[0]), int(self._heights.shape[1]))

    def __repr__(self) -> str:
        return (f"Image(kind={self._kind!r}, sequence={self._sequence}, shape={self.shape}, "
                f"skipped={self._skipped}, resolution={tuple(self._resolution)})")

    # ---- millimetres -------------------------------------------------------------

    def _axes(self) -> Tuple[FloatArray, FloatArray, float, float]:
        """x of each column, y of each profile, z of value 0, z per value."""
        x_mm, y_mm, z_mm = self._resolution
        missing = [name for name, value in (("x_mm", x_mm), ("y_mm", y_mm), ("z_mm", z_mm))
                   if not math.isfinite(value)]
        if missing:
            why = ("the sensor model is not in corvane_tools.image.SENSOR_MODELS"
                   if self._kind == "profile" and self._model is None else "SR_API did not tell it")
            raise ValueError(f"this {self._kind} image has no {', '.join(missing)} ({why})")
        if self._origin is None:
            raise ValueError("the region's origin of this image is not known")
        profiles, width = self.shape
        x0 = (self._origin.x + 0.5) * x_mm
        if self._model is not None:
            x0 -= self._model.columns * self._model.column_pitch_mm / 2
        x = x0 + np.arange(width, dtype=np.float64) * x_mm
        y = np.arange(profiles, dtype=np.float64) * y_mm
        z0 = 0.0
        if self._kind == "profile":
            assert self._model is not None  # z_mm comes from it
            z0 = self._origin.y * self._model.row_pitch_mm
        return x, y, z0, z_mm

    def column_x_mm(self) -> FloatArray:
        """x in mm of each column's centre (the same for every profile)."""
        return self._axes()[0]

    def to_mm(self) -> Tuple[FloatArray, FloatArray, FloatArray]:
        """(x, y, z) in mm, each a float64 array of the image's shape, NaN
        where the point is invalid. ValueError when a resolution is unknown."""
        x_axis, y_axis, z0, z_mm = self._axes()
        valid = self.valid
        shape = self._heights.shape
        x = np.where(valid, np.broadcast_to(x_axis, shape), np.nan)
        y = np.where(valid, np.broadcast_to(y_axis[:, None], shape), np.nan)
        z = np.where(valid, z0 + self._heights * z_mm, np.nan)
        return x, y, z

    def to_points(self, include_invalid: bool = False) -> npt.NDArray[np.float32]:
        """The points as an (N, 3) float32 array of x, y, z in mm, profile
        after profile: the measured ones, or every one (NaN rows for the
        invalid) with ``include_invalid``."""
        x, y, z = self.to_mm()
        points = np.stack([x, y, z], axis=-1).reshape(-1, 3).astype(np.float32)
        return points if include_invalid else points[self.valid.ravel()]

    def save_ply(self, path: PathLike) -> int:
        """Write the measured points as a binary PLY file: x, y, z (mm) and
        the properties profile, column, and intensity and
        laser_line_thickness when carried (float32, see ``write_ply``).
        Returns the number of points."""
        from .ply import write_ply

        valid = self.valid
        rows, columns = np.nonzero(valid)
        properties: Dict[str, np.ndarray] = {"profile": rows, "column": columns}
        for name, plane in (("intensity", self._intensity),
                            ("laser_line_thickness", self._laser_line_thickness)):
            if plane is not None:
                properties[name] = plane[valid]
        return write_ply(path, self.to_points(), properties,
                         comment=f"corvane {self._kind} image {self._sequence}")
