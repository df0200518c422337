"""Tools for users of corvane: the ``corvane`` command, point clouds from
Python, pictures of images, PLY files.

The modules import ``corvane`` (and so load the bridge library) only when a
function needs it.
"""
from pathlib import Path as _Path

from ._version import __version__
from .ply import write_ply
from .pointcloud import (POINT_CLOUD, PointCloudFile, acquire_point_cloud,
                         point_cloud_file_name, read_point_cloud_file)
from .render import image_stats, render_height_map, save_image, save_png

__all__ = [
    "example_parameter_set", "POINT_CLOUD", "PointCloudFile", "acquire_point_cloud", "point_cloud_file_name",
    "read_point_cloud_file", "write_ply", "image_stats", "render_height_map", "save_image",
    "save_png",
]


def example_parameter_set() -> _Path:
    """The example parameter-set file shipped with the package."""
    from importlib import resources
    return _Path(str(resources.files(__name__) / "data" / "zmap.toml"))
