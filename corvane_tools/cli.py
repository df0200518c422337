"""The ``corvane`` command: acquire images and point clouds, show the set-up.

    corvane acquire    [--type zmap] [--profiles N] [--images K] [--out DIR] ...
    corvane pointcloud [--ply] [--out DIR] ...
    corvane record     --out PATH [--images K] ...
    corvane info       [--address A] [PATH]
    corvane view       [--listen HOST] [--http-port P] [--fps F] ...

It drives the virtual sensor unless ``--address`` names a real one (with a
build against the sensor maker's SR_API). ``acquire`` and ``info`` work
through :class:`corvane_tools.Sensor`. The bridge's log goes to the logging
logger ``corvane.bridge``, shown on standard output with ``--verbose``; a
failure prints one line on standard error and exits with status 1 (2 for a
wrong command line), and ``--debug`` adds the traceback. Ctrl-C ends a wait
for the sensor at once and exits with status 130, naming the files saved
before it; ``record`` takes SIGTERM as it takes Ctrl-C (status 143); a
closed pipe on standard output ends the command quietly (141).
"""
from __future__ import annotations

import argparse
import gc
import logging
import os
import sys
import threading
import traceback
from pathlib import Path
from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np

__all__ = ["main", "build_parser", "default_params"]

PROG = "corvane"
EXIT_FAILURE = 1
EXIT_INTERRUPTED = 130
EXIT_BROKEN_PIPE = 141  # 128 + SIGPIPE, as a shell reports a tool ended by it

IMAGE_TYPES = {"profile": 0, "zmap": 4}
PROGRESS_STEP_S = 0.1  # how often the progress bar reads the sensor's counters

cli_logger = logging.getLogger("corvane.cli")


class CommandError(Exception):
    """A failure with a message meant for the user, as it is."""


def default_params() -> Path:
    """The example parameter set shipped with the package."""
    from . import example_parameter_set
    return example_parameter_set()


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1 or value > 2**31 - 1:
        raise argparse.ArgumentTypeError(f"{value} is not between 1 and {2**31 - 1}")
    return value


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port number") from None
    if not 0 < value < 65536:
        raise argparse.ArgumentTypeError(f"port {value} is not between 1 and 65535")
    return value


def _ipv4(text: str) -> str:
    parts = text.split(".")
    if len(parts) != 4 or not all(p.isdigit() and int(p) < 256 and len(p) <= 3 for p in parts):
        raise argparse.ArgumentTypeError(f"{text!r} is not a dotted IPv4 address")
    return text


def build_parser() -> argparse.ArgumentParser:
    # The output options work before and after the command's name. Below the
    # command they default to SUPPRESS, so they do not undo the ones above.
    def output_options(default):
        parser = argparse.ArgumentParser(add_help=False)
        group = parser.add_argument_group("output")
        group.add_argument("-v", "--verbose", action="store_true", default=default,
                           help="show the bridge library's console log")
        group.add_argument("--debug", action="store_true", default=default,
                           help="print the traceback of a failure")
        return parser

    top_level, common = output_options(False), output_options(argparse.SUPPRESS)

    sensor = argparse.ArgumentParser(add_help=False)
    where = sensor.add_argument_group("sensor")
    where.add_argument("--address", type=_ipv4, default=None,
                       help="IPv4 address of the sensor (default: the driver's default "
                            "address; any address reaches the virtual sensor)")
    where.add_argument("--port", type=_port, default=40, help="port of the sensor (40)")
    where.add_argument("--name", default="corvane", help="name of the sensor in the log")
    where.add_argument("--params", type=Path, default=None, metavar="FILE",
                       help="parameter-set file (default: the example shipped with the "
                            "package)")
    where.add_argument("--timeout", type=_positive, default=15000, metavar="MS",
                       help="longest wait for one image or point cloud, in ms (15000)")

    parser = argparse.ArgumentParser(
        prog=PROG, parents=[top_level],
        description="Acquire images and point clouds from a SmartRay sensor or the "
                    "virtual sensor.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    # The images of acquire, record and view.
    images = argparse.ArgumentParser(add_help=False)
    images.add_argument("--type", choices=sorted(IMAGE_TYPES), default="zmap",
                        help="profile images or height maps (zmap)")
    images.add_argument("--profiles", type=_positive, default=1000, metavar="N",
                        help="profiles per image (1000)")

    acquire = commands.add_parser(
        "acquire", parents=[common, sensor, images], help="acquire images, save .npy and PNG",
        description="Acquire K images and save each as .npy (the values) and as a PNG "
                    "picture (height as colour, invalid points grey), then print a summary.")
    acquire.add_argument("--images", type=_positive, default=1, metavar="K",
                         help="number of images (1)")
    acquire.add_argument("--out", type=Path, default=Path("."), metavar="DIR",
                         help="folder for the files, created if missing (.)")
    acquire.set_defaults(run=_run_acquire)

    cloud = commands.add_parser(
        "pointcloud", parents=[common, sensor], help="acquire a point cloud, save the text file",
        description="Acquire one point cloud through the bridge and save its text file; "
                    "with --ply also a binary PLY file of the measured points.")
    cloud.add_argument("--profiles", type=_positive, default=200, metavar="N",
                       help="profiles in the point cloud (200)")
    cloud.add_argument("--out", type=Path, default=Path("."), metavar="DIR",
                       help="folder for the files, created if missing (.)")
    cloud.add_argument("--base-name", default="point_cloud", metavar="NAME",
                       help="file name without '_1.txt' (point_cloud)")
    cloud.add_argument("--ply", action="store_true",
                       help="also write NAME.ply (binary; measured points only)")
    cloud.add_argument("--include-invalid", action="store_true",
                       help="also write the points that the sensor could not measure "
                            "into the text file")
    cloud.add_argument("--transport-resolution", type=float, default=0.1, metavar="MM",
                       help="distance between profiles along the transport, mm (0.1)")
    cloud.set_defaults(run=_run_pointcloud)

    info = commands.add_parser(
        "info", parents=[common],
        help="versions, libraries in use, the sensor's model; or describe a recording",
        description="Show versions, which native libraries are loaded from where, whether "
                    "SR_API is the virtual sensor, and with --address the sensor's model; "
                    "with PATH, describe the recording there instead.")
    info.add_argument("--address", type=_ipv4, default=None,
                      help="connect to this sensor and show its model")
    info.add_argument("--port", type=_port, default=40, help="port of the sensor (40)")
    info.add_argument("recording", nargs="?", type=Path, default=None, metavar="PATH",
                      help="describe this recording instead (images, size, type, time span, "
                           "complete or cut short)")
    info.set_defaults(run=_run_info)
    _add_record_command(commands, [common, sensor, images])
    _add_view(commands, [common, sensor, images])
    return parser


def _version() -> str:
    from importlib import metadata
    try:
        return metadata.version("corvane")
    except metadata.PackageNotFoundError:
        return "(not installed)"


# ---- shared steps --------------------------------------------------------

def _import_corvane():
    """corvane, with the bridge's log going to the logger ``corvane.bridge``
    until the command ends (main releases it)."""
    try:
        import corvane
        from . import _bridge
    except ImportError as error:
        raise CommandError(f"cannot load the corvane module: {error}") from error
    except OSError as error:
        raise CommandError(f"cannot load the bridge library: {error}") from error
    if not _log_routed:
        _bridge.LogRoute.acquire()
        _log_routed.append(True)
    return corvane


_log_routed: List[bool] = []  # one entry while the command holds the log route


def _release_log_route() -> None:
    if _log_routed:
        from . import _bridge
        gc.collect()  # a SmartRay left for the collector logs its teardown first
        _bridge.LogRoute.release()
        _log_routed.clear()


def _show_log(verbose: bool) -> Optional[logging.Handler]:
    """With --verbose the bridge's lines (and the command's own) go to
    standard output as they come; otherwise nowhere."""
    if not verbose:
        return None
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(logging.Formatter("%(message)s"))
    root = logging.getLogger("corvane")
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    return handler


def _params_file(args) -> Path:
    path = args.params if args.params is not None else default_params()
    if not path.is_file():
        raise CommandError(f"parameter-set file {str(path)!r} not found")
    return path


def _image_sensor(args: argparse.Namespace, params: Path, **options: Any) -> Any:
    """The Sensor of acquire, record and view, from the sensor and image
    options (the bridge's log routed first)."""
    from .sensor import Sensor

    _import_corvane()
    return Sensor(args.address or _default_address(), name=args.name, port=args.port,
                  params=params, image_type=args.type, profiles=args.profiles, **options)


def _output_folder(path: Path) -> Path:
    try:
        path.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise CommandError(f"cannot create the output folder {str(path)!r}: "
                           f"{error.strerror or error}") from error
    if not os.access(path, os.W_OK):
        raise CommandError(f"the output folder {str(path)!r} is not writable")
    return path


def _with_sensor(corvane, name: str, address: Optional[str], port: int, work,
                 connect: bool = True):
    """Run work(sensor) on a (connected) SmartRay and free it before returning.

    Freeing the last SmartRay shuts SR_API down and logs; it has to happen
    while the bridge's log still goes to the logger. After a failure the
    traceback would keep the object alive, so its frames are cleared first.
    """
    try:
        return _sensor_work(corvane, name, address, port, work, connect)
    except BaseException as error:
        traceback.clear_frames(error.__traceback__)
        raise
    finally:
        gc.collect()


def _sensor_work(corvane, name, address, port, work, connect):
    sensor = (corvane.SmartRay(name, 0, address, port) if address is not None
              else corvane.SmartRay(name, port=port))
    if connect:
        sensor.connect()
    result = work(sensor)
    if connect:
        sensor.disconnect()
    return result


def _saving(saved: List[str], paths: Sequence[str], write):
    """write(), whose files `paths` count as saved (appended to `saved`) only
    once it has returned; after a failure or Ctrl-C meanwhile they are removed,
    so that no cut file passes for a whole one."""
    try:
        result = write()
    except BaseException:
        for path in paths:
            try:
                os.unlink(path)
            except OSError:
                pass
        raise
    saved.extend(str(path) for path in paths)
    return result


def _format_value(value) -> str:
    return "-" if value is None else str(value)


def _table(rows: List[Sequence[str]], right: Sequence[bool]) -> str:
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    lines = []
    for row in rows:
        cells = [c.rjust(w) if r else c.ljust(w) for c, w, r in zip(row, widths, right)]
        lines.append("  ".join(cells).rstrip())
    return "\n".join(lines)


# ---- acquire -------------------------------------------------------------

def _run_acquire(args: argparse.Namespace) -> int:
    from .render import image_stats, save_png_mm

    params = _params_file(args)
    out = _output_folder(args.out)
    cam = _image_sensor(args, params)
    saved: List[Tuple[Any, Any, float, str, str]] = []
    total = args.images * args.profiles
    with cam, _ProfileProgress(cam, total) as progress:
        previous = progress.started
        images = cam.stream(count=args.images, timeout=args.timeout / 1000)
        for number, image in enumerate(images, 1):
            now = progress.clock()
            stem = out / f"{args.type}_{number:03d}"
            stats = image_stats(image.heights)
            title = (f"{args.type} image {number} of {args.images}: {stats.width} x "
                     f"{stats.height}, {params.name}")
            npy, png = f"{stem}.npy", f"{stem}.png"

            def write() -> None:
                np.save(npy, image.heights)
                save_png_mm(image, png, title=title)

            _saving(args.saved_files, (npy, png), write)
            cli_logger.info("saved %s, %s", npy, png)
            saved.append((number, stats, now - previous, npy, png))
            previous = now

    rows = [("image", "width x height", "min", "max", "invalid", "time [ms]", "files")]
    for number, s, seconds, npy, png in saved:
        rows.append((str(number), f"{s.width} x {s.height}", _format_value(s.minimum),
                     _format_value(s.maximum), str(s.invalid), f"{seconds * 1e3:.1f}",
                     f"{npy}, {Path(png).name}"))
    print(_table(rows, (True, False, True, True, True, True, False)))
    print(f"{len(saved)} {args.type} image(s) of {args.profiles} profiles saved in {out}")
    return 0


def _default_address() -> str:
    """The driver's default address (that of ``corvane.SmartRay``)."""
    return "192.168.178.200"


class _ProfileProgress:
    """A progress bar of the profiles the sensor received, read from its
    counters on a thread of its own, so that one long image shows progress
    too. Shown only on a terminal."""

    def __init__(self, cam: Any, total: int) -> None:
        from .progress import progress_bar
        import time

        self.clock: Callable[[], float] = time.perf_counter
        self.started = self.clock()
        self._cam, self._total = cam, total
        self._bar = progress_bar(total, "profiles", unit="profile",
                                 enabled=None if total > 1 else False)
        self._done = threading.Event()
        self._shown = 0
        self._baseline: Optional[int] = None
        self._thread = threading.Thread(target=self._follow, daemon=True)

    def __enter__(self) -> "_ProfileProgress":
        self._baseline = self._profiles()
        self._thread.start()
        return self

    def _profiles(self) -> int:
        try:
            return int(self._cam.counters["profiles"])
        except Exception:  # closed meanwhile
            return self._shown + (self._baseline or 0)

    def _follow(self) -> None:
        while not self._done.wait(PROGRESS_STEP_S):
            received = min(self._total, self._profiles() - (self._baseline or 0))
            if received > self._shown:
                self._bar.update(received - self._shown)
                self._shown = received

    def __exit__(self, *exc: object) -> None:
        self._done.set()
        self._thread.join()
        self._bar.close()


# ---- pointcloud ----------------------------------------------------------

def _run_pointcloud(args) -> int:
    from .ply import write_ply
    from .pointcloud import POINT_CLOUD, acquire_point_cloud, read_point_cloud_file

    if not args.base_name or os.sep in args.base_name or (os.altsep and os.altsep in
                                                          args.base_name):
        raise CommandError(f"--base-name {args.base_name!r} must be a plain file name")
    if not (args.transport_resolution > 0 and args.transport_resolution < float("inf")):
        raise CommandError(f"--transport-resolution must be a positive number, got "
                           f"{args.transport_resolution}")
    params = _params_file(args)
    out = _output_folder(args.out)
    corvane = _import_corvane()
    def work(sensor):
        sensor.prepare_acquisition(str(params), args.profiles, POINT_CLOUD)
        return acquire_point_cloud(
            sensor, out / args.base_name, transport_resolution=args.transport_resolution,
            include_invalid_points=args.include_invalid, timeout_ms=args.timeout,
            step_ms=min(50, args.timeout))

    text_path = _with_sensor(corvane, args.name, args.address, args.port, work)
    args.saved_files.append(str(text_path))
    cloud = read_point_cloud_file(text_path)
    valid = cloud.valid
    if args.ply:
        ply_path = out / f"{args.base_name}.ply"
        _saving(args.saved_files, (str(ply_path),), lambda: write_ply(
            ply_path, cloud.coordinates[valid],
            {name: np.asarray(values)[valid] for name, values in cloud.optional().items()},
            comment=f"corvane point cloud, transport resolution "
                    f"{cloud.transport_resolution:g} mm"))
    files = args.saved_files

    print(f"points:    {len(cloud)} in the text file, {int(valid.sum())} measured")
    if valid.any():
        xyz = cloud.coordinates[valid]
        for axis, name in enumerate("xyz"):
            print(f"{name} range:   {xyz[:, axis].min():.3f} .. {xyz[:, axis].max():.3f}")
    print(f"columns:   id, x, y, z{''.join(', ' + c for c in cloud.columns)}")
    print(f"transport: {cloud.transport_resolution:g} mm")
    print(f"files:     {', '.join(files)}")
    return 0


# ---- info ----------------------------------------------------------------

def _run_info(args: argparse.Namespace) -> int:
    from . import environment

    if args.recording is not None:
        return _run_info_recording(args)

    corvane = _import_corvane()
    model = None
    if args.address is not None:
        from .sensor import Sensor
        with Sensor(args.address, name="corvane-info", port=args.port) as cam:
            if cam.model is not None:
                model = (cam.model, cam.part_number or "")
    version = environment.sr_api_version() or "unknown"
    libraries = environment.loaded_libraries()
    virtual = environment.is_virtual_sensor()

    rows = [(name, value) for name, value in environment.package_versions().items()]
    rows.append(("SR_API", f"{version} ({'virtual sensor' if virtual else 'sensor library'})"))
    for library in libraries:
        rows.append((f"loaded {library.name}", library.path))
    rows.append(("corvane module", getattr(corvane, "__file__", "?")))
    if args.address is not None:
        rows.append(("sensor", f"{args.address}:{args.port}"))
        rows.append(("model", f"{model[0]} (part number {model[1]})" if model
                     else "not reported (see --verbose)"))
    print(_table(rows, (False, False)))
    return 0


# ---- record and describe a recording ---------------------------------------

def _add_record_command(commands: Any, parents: List[argparse.ArgumentParser]) -> None:
    record = commands.add_parser(
        "record", parents=parents, help="record a stream of images into a folder",
        description="Record every image of a stream with its metadata and the parameter set "
                    "into a new folder (a recording: manifest.json and .npy files, replayed "
                    "by the virtual sensor with its replay.toml). Without --images it records "
                    "until Ctrl-C, which ends it cleanly (exit status 130) and leaves it "
                    "readable.")
    record.add_argument("--out", type=Path, required=True, metavar="PATH",
                        help="the recording's folder; must not exist or be empty")
    record.add_argument("--images", type=_positive, default=None, metavar="K",
                        help="number of images (default: until Ctrl-C)")
    record.set_defaults(run=_run_record)


EXIT_TERMINATED = 143  # 128 + SIGTERM


class _Terminated(KeyboardInterrupt):
    """SIGTERM during a recording (``timeout 60 corvane record``, a service
    stopped): handled as Ctrl-C is, so the recording is closed cleanly."""


def _raise_terminated(signum: int, frame: Any) -> None:
    raise _Terminated("terminated (SIGTERM)")


def _run_record(args: argparse.Namespace) -> int:
    import signal

    if threading.current_thread() is not threading.main_thread():
        return _record(args)
    previous = signal.signal(signal.SIGTERM, _raise_terminated)
    try:
        return _record(args)
    except _Terminated:
        saved = args.saved_files
        print(f"{PROG}: terminated; " + (f"saved before it: {', '.join(saved)}" if saved
                                         else "nothing was saved"), file=sys.stderr)
        return EXIT_TERMINATED
    finally:
        signal.signal(signal.SIGTERM, previous)


def _record(args: argparse.Namespace) -> int:
    from .recording import Recording, folder_in_use

    params = _params_file(args)
    out: Path = args.out
    if folder_in_use(out):
        raise CommandError(f"{str(out)!r} exists and is not an empty folder: a recording "
                           f"goes into a new one")
    cam = _image_sensor(args, params)
    # A bar only with a known total (a total of 1 shows none).
    total = 1 if args.images is None else args.images * args.profiles
    try:
        with cam, _ProfileProgress(cam, total):
            recording = cam.record(out, count=args.images, timeout=args.timeout / 1000)
    except BaseException as error:
        written = False
        if (out / "manifest.json").is_file():  # what it holds, whatever ended it
            try:
                _print_recording(Recording(out), "written")
                args.saved_files.append(str(out))
                written = True
            except Exception:
                pass
        if isinstance(error, OSError) and not isinstance(error, FileExistsError):
            if written:
                raise CommandError(f"writing the recording failed: {_describe(error)}; it was "
                                   f"cut short and stays readable up to its last whole image") \
                    from error
            raise CommandError(f"writing the recording into {str(out)!r} failed: "
                               f"{_describe(error)}; nothing readable was written") from error
        raise
    _print_recording(recording, "written")
    return 0


def _print_recording(recording: Any, verb: str = "") -> None:
    rows = recording.describe()
    if verb:
        rows[0] = (f"recording {verb}", rows[0][1])
    print(_table(rows, (False, False)))
    sys.stdout.flush()


def _run_info_recording(args: argparse.Namespace) -> int:
    from .recording import Recording

    with Recording(args.recording) as recording:
        _print_recording(recording)
    return 0


# ---- view ----------------------------------------------------------------

def _fps(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not 0 < value <= 1000:
        raise argparse.ArgumentTypeError(f"{text} frames per second is not between 0 and 1000")
    return value


def _http_port(text: str) -> int:
    return 0 if text.strip() == "0" else _port(text)


def _add_view(commands: Any, parents: List[argparse.ArgumentParser]) -> None:
    view = commands.add_parser(
        "view", parents=parents, help="a live view in the browser",
        description="Serve a live view of the sensor for a browser (height map, newest "
                    "profile, counters and controls) and print its address with the token; "
                    "runs until Ctrl-C.")
    view.add_argument("--listen", default="127.0.0.1", metavar="HOST",
                      help="address to serve on (127.0.0.1: this machine only; 0.0.0.0: "
                           "every network)")
    view.add_argument("--http-port", type=_http_port, default=0, metavar="PORT",
                      help="port to serve on (0: a free one)")
    view.add_argument("--fps", type=_fps, default=10.0,
                      help="most frames a second sent to a page (10)")
    view.set_defaults(run=_run_view)


def _run_view(args: argparse.Namespace) -> int:
    try:
        from .viewer import run_viewer
    except ImportError as error:
        raise CommandError(f"corvane view needs aiohttp ({error}): "
                           "pip install 'corvane[viewer]'") from error

    cam = _image_sensor(args, _params_file(args), max_images=1)
    with cam:
        try:
            run_viewer(cam, listen=args.listen, port=args.http_port, fps=args.fps,
                       announce=lambda url: print(url, flush=True))
        except OSError as error:
            raise CommandError(f"cannot serve on {args.listen}:{args.http_port}: "
                               f"{error.strerror or error}") from error
    return 0


# ---- entry point ---------------------------------------------------------

def _describe(error: BaseException) -> str:
    corvane = sys.modules.get("corvane")
    fatal = getattr(corvane, "SmartRayFatalError", None) if corvane else None
    status_error = getattr(corvane, "SmartRayException", None) if corvane else None
    if isinstance(error, CommandError):
        text = str(error)
    elif fatal is not None and isinstance(error, fatal):
        ended = getattr(corvane, "_ENDED_TEXT", None)
        if ended and str(error).startswith(ended):  # no fatal report: e.g. the connection was lost
            text = f"the wait for the sensor ended early: {str(error)[len(ended):]}"
        else:
            text = f"{error} (the sensor was stopped and disconnected)"
    elif status_error is not None and isinstance(error, status_error):
        if hasattr(error, "text"):  # SensorError: what was asked, the status and its text
            text = str(error)
        else:
            code = getattr(error, "error_code", None)
            detail = _status_text(code)
            text = f"the sensor refused the request: SR_API status {code}" + \
                (f": {detail}" if detail else "")
    elif isinstance(error, OSError) and error.strerror:
        text = error.strerror + (f": {error.filename!r}" if error.filename else "")
    elif isinstance(error, OSError):
        text = str(error)
    elif isinstance(error, (ValueError, MemoryError)):
        text = str(error) or type(error).__name__
    else:
        text = f"unexpected {type(error).__name__}: {error}"
    # One line: texts from SR_API may hold line breaks.
    return " ".join(text.split())


def _hint(error: BaseException, args) -> str:
    """Where to look next, for failures inside the bridge."""
    corvane = sys.modules.get("corvane")
    bridge_errors = tuple(t for t in (getattr(corvane, "SmartRayFatalError", None),
                                      getattr(corvane, "SmartRayException", None)) if t)
    if args.verbose or not bridge_errors or not isinstance(error, bridge_errors):
        return ""
    return " (--verbose shows the bridge's log)"


def _status_text(code) -> Optional[str]:
    """SR_API's text for a status, through the bridge."""
    try:
        from ._bridge import status_text
        return status_text(int(code)) or None
    except Exception:
        return None


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    args.saved_files = []  # every file written whole so far, in order
    handler = _show_log(args.verbose)
    try:
        return args.run(args)
    except BrokenPipeError:
        # The reader went away (`corvane info | head -1`): end quietly, and
        # keep the interpreter's last flush from failing again.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return EXIT_BROKEN_PIPE
    except KeyboardInterrupt:
        saved = args.saved_files
        print(f"{PROG}: interrupted; " + (f"saved before it: {', '.join(saved)}" if saved
                                          else "nothing was saved"), file=sys.stderr)
        return EXIT_INTERRUPTED
    except Exception as error:
        if args.debug:
            traceback.print_exc()
        print(f"{PROG}: error: {_describe(error)}{_hint(error, args)}", file=sys.stderr)
        return EXIT_FAILURE
    finally:
        _release_log_route()
        if handler is not None:
            logging.getLogger("corvane").removeHandler(handler)

if __name__ == "__main__":
    sys.exit(main())
