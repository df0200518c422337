"""Tools for users of corvane: ``Sensor``, the API to drive a sensor from
Python; point clouds, pictures and PLY files; the ``corvane`` command.

    from corvane_tools import Sensor, Image, SensorError, SensorStateError

    with Sensor("192.168.178.200", params="examples/params/zmap.toml") as cam:
        image = cam.grab(timeout=5.0)

``Sensor``, ``Image`` and the errors load the bridge library (through
``corvane``) when first used; the other modules only when a function needs it.
"""
from pathlib import Path as _Path
from typing import TYPE_CHECKING, Any

from ._version import __version__
from .ply import write_ply
from .pointcloud import (POINT_CLOUD, PointCloudFile, acquire_point_cloud,
                         point_cloud_file_name, read_point_cloud_file)
from .render import image_stats, render_height_map, save_image, save_png

if TYPE_CHECKING:
    from .errors import SensorError, SensorStateError, SensorTimeoutError
    from .image import Image, Resolution
    from .recording import Recording, RecordingError
    from .sensor import Sensor

__all__ = [
    "Sensor", "Image", "Resolution", "SensorError", "SensorStateError", "SensorTimeoutError",
    "Recording", "RecordingError",
    "__version__", "example_parameter_set", "POINT_CLOUD", "PointCloudFile", "acquire_point_cloud",
    "point_cloud_file_name", "read_point_cloud_file", "write_ply", "image_stats",
    "render_height_map", "save_image", "save_png",
]

# Where each name that needs the bridge lives; imported on first use.
_LAZY = {"Sensor": "sensor", "Image": "image", "Resolution": "image", "SensorError": "errors",
         "SensorStateError": "errors", "SensorTimeoutError": "errors", "Recording": "recording",
         "RecordingError": "recording"}


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib import import_module
    value = getattr(import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> "list[str]":
    return sorted(set(globals()) | set(_LAZY))


def example_parameter_set() -> _Path:
    """The example parameter-set file shipped with the package."""
    from importlib import resources
    return _Path(str(resources.files(__name__) / "data" / "zmap.toml"))
