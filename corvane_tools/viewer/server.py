"""The viewer's web server (aiohttp): the page, its files, the live
connection, the controls and the downloads.

Every request needs the token: the page's address and the live connection
take it as ``?token=``, the page's own files carry it in their path
(``/files/TOKEN/app.js``, so that the modules' relative imports keep it).
The live connection also needs an Origin that is the address the browser
asked for (a page of another site cannot open it, even with the token).
"""
from __future__ import annotations

import asyncio
import hmac
import io
import ipaddress
import json
import secrets
import tempfile
import time
from importlib import resources
from pathlib import Path
from typing import Any, Awaitable, Callable, Dict, List, Optional, Set

import numpy as np
from aiohttp import WSMsgType, web

from .. import render
from ..image import IMAGE_KINDS
from .feed import Feed, Refused
from .frames import MAX_SIDE, frame_message

__all__ = ["Viewer"]

STATE_S = 0.5  # how often the pages get the counters
_FILES = {"app.js": "text/javascript", "plot.js": "text/javascript",
          "style.css": "text/css"}
_SECURITY = {
    "Content-Security-Policy": "default-src 'self'; img-src 'self' data: blob:; "
                               "connect-src 'self'; object-src 'none'; base-uri 'none'; "
                               "frame-ancestors 'none'",
    "Referrer-Policy": "no-referrer",
    "X-Content-Type-Options": "nosniff",
    "Cache-Control": "no-store",
}
# The downloads of the current image and their content types.
_DOWNLOADS = {"npy": "application/octet-stream", "png": "image/png",
              "ply": "application/octet-stream"}


def _static(name: str) -> bytes:
    return resources.files(__package__).joinpath("static", name).read_bytes()


def _host_for_url(host: str) -> str:
    try:
        return f"[{host}]" if ipaddress.ip_address(host).version == 6 else host
    except ValueError:
        return host


class _Page:
    """One live connection: what it shows and whether it drew the last frame."""

    def __init__(self, socket: web.WebSocketResponse) -> None:
        self.socket = socket
        self.box = (640, 400)      # the map's box in pixels
        self.line = 640            # the profile plot's width in pixels
        self.ready = True          # drew the last frame sent
        self.sent_frame = 0        # the feed's image count at the last frame sent
        self.next_frame = 0.0      # loop time before which no frame goes
        self.changed = asyncio.Event()
        self.sender: Optional["asyncio.Task[None]"] = None


class Viewer:
    """Serves the page of a sensor. ``await start()`` gives the address with
    the token; ``await close()`` ends it (the sensor stays open)."""

    def __init__(self, cam: Any, *, listen: str = "127.0.0.1", port: int = 0,
                 fps: float = 10.0, token: Optional[str] = None) -> None:
        self._cam = cam
        self._listen, self._port, self._fps = listen, port, float(fps)
        self._token = token or secrets.token_urlsafe(24)
        self._feed = Feed(cam, self._fps)
        self._pages: Set[_Page] = set()
        self._runner: Optional[web.AppRunner] = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._ticker: Optional["asyncio.Task[None]"] = None
        self._state: Dict[str, Any] = {}
        self._state_number = 0     # counts the states made
        self._meter: List[Any] = []  # (time, images, profiles) of the last state
        self.url = ""

    @property
    def token(self) -> str:
        return self._token

    @property
    def feed(self) -> Feed:
        return self._feed

    # ---- life -----------------------------------------------------------------

    async def start(self) -> str:
        self._loop = asyncio.get_running_loop()
        app = web.Application(middlewares=[self._guard])
        app.router.add_get("/", self._index)
        app.router.add_get("/files/{token}/{name}", self._file)
        app.router.add_get("/live", self._live)
        app.router.add_post("/control", self._control)
        app.router.add_get("/image.{kind}", self._download)
        self._runner = web.AppRunner(app, handle_signals=False, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, self._listen, self._port)
        await site.start()
        host, port = self._runner.addresses[0][:2]
        self.url = f"http://{_host_for_url(self._listen)}:{port}/?token={self._token}"
        await self._loop.run_in_executor(None, self._feed.start)
        self._feed.listen(self._poke_all)
        self._ticker = asyncio.ensure_future(self._tick())
        return self.url

    async def close(self) -> None:
        if self._ticker is not None:
            self._ticker.cancel()
            self._ticker = None
        for page in list(self._pages):
            if page.sender is not None:
                page.sender.cancel()
                await asyncio.gather(page.sender, return_exceptions=True)
            await page.socket.close()
        if self._runner is not None:
            await self._runner.cleanup()
            self._runner = None
        await asyncio.get_running_loop().run_in_executor(None, self._feed.close)

    # ---- the token ----------------------------------------------------------

    @web.middleware
    async def _guard(self, request: web.Request,
                     handler: Callable[[web.Request], Awaitable[web.StreamResponse]]
                     ) -> web.StreamResponse:
        given = request.match_info.get("token") or request.query.get("token", "")
        if not hmac.compare_digest(given.encode(), self._token.encode()):
            return web.Response(status=403, text="403: this address needs the viewer's token "
                                                  "(the address that corvane view printed)\n")
        response = await handler(request)
        response.headers.update(_SECURITY)
        return response

    # ---- the page --------------------------------------------------------------

    async def _index(self, request: web.Request) -> web.Response:
        text = _static("index.html").decode().replace("{{TOKEN}}", self._token)
        return web.Response(text=text, content_type="text/html")

    async def _file(self, request: web.Request) -> web.Response:
        name = request.match_info["name"]
        if name not in _FILES:
            raise web.HTTPNotFound(text=f"no file {name!r}")
        return web.Response(body=_static(name), content_type=_FILES[name])

    # ---- the live connection ---------------------------------------------------

    async def _live(self, request: web.Request) -> web.StreamResponse:
        origin = request.headers.get("Origin", "")
        if origin != f"http://{request.host}":
            return web.Response(status=403, text="403: the live connection is only for the "
                                                  "viewer's own page\n")
        # Frames are mostly noise-free integers, but deflating them costs more
        # time than the loopback or a tunnel saves.
        socket = web.WebSocketResponse(heartbeat=20, compress=False)
        await socket.prepare(request)
        page = _Page(socket)
        self._pages.add(page)
        self._feed.watch(+1)
        sender = page.sender = asyncio.ensure_future(self._send(page))
        try:
            await socket.send_str(json.dumps(self._hello()))
            async for message in socket:
                if message.type == WSMsgType.TEXT:
                    self._received(page, message.data)
        finally:
            self._pages.discard(page)
            self._feed.watch(-1)
            sender.cancel()
        return socket

    def _hello(self) -> Dict[str, Any]:
        return {"type": "hello", "colormap": render._LUT.tolist(),
                "invalid_color": list(render.INVALID_COLOR), "fps": self._fps,
                "address": self._cam.address, "model": self._cam.model,
                "image_types": sorted(IMAGE_KINDS), "state": self._state or None}

    def _received(self, page: _Page, text: str) -> None:
        """The page tells its size and when it drew a frame; anything else
        is ignored (a page of an older or newer viewer)."""
        try:
            message = json.loads(text)
            kind = message.get("type")
            if kind == "ready":
                page.ready = True
            elif kind == "size":
                width, height = int(message["width"]), int(message["height"])
                line = int(message.get("line", width))
                page.box = (min(max(width, 1), MAX_SIDE), min(max(height, 1), MAX_SIDE))
                page.line = min(max(line, 1), MAX_SIDE)
        except (ValueError, TypeError, KeyError, AttributeError, OverflowError):
            return
        page.changed.set()

    def _poke_all(self) -> None:
        """From any thread: the pages look again at the newest image."""
        loop = self._loop
        if loop is None or loop.is_closed():
            return
        try:
            loop.call_soon_threadsafe(self._poke)
        except RuntimeError:  # the loop closed meanwhile
            pass

    def _poke(self) -> None:
        for page in self._pages:
            page.changed.set()

    async def _send(self, page: _Page) -> None:
        """Frames, newest first, each after the page drew the one before and
        at most fps a second; never a queue of them."""
        loop = asyncio.get_running_loop()
        state_sent = 0
        try:
            while not page.socket.closed:
                await page.changed.wait()
                page.changed.clear()
                if state_sent != self._state_number:
                    state_sent = self._state_number
                    await page.socket.send_str(json.dumps({"type": "state", **self._state}))
                taken = self._feed.taken
                if not page.ready or taken == page.sent_frame:
                    continue
                now = loop.time()
                if now < page.next_frame:
                    loop.call_later(page.next_frame - now, page.changed.set)
                    continue
                image = self._feed.latest
                if image is None:
                    continue
                box, line = page.box, page.line
                message = await loop.run_in_executor(None, frame_message, image, box[0], box[1],
                                                     line, {"skipped": image.skipped})
                page.ready, page.sent_frame = False, taken
                page.next_frame = loop.time() + 1.0 / self._fps
                await page.socket.send_bytes(message)
        except (ConnectionError, RuntimeError):
            return  # the page went away

    async def _tick(self) -> None:
        loop = asyncio.get_running_loop()
        while True:
            state = await loop.run_in_executor(None, self._feed.state)
            self._state = self._with_rates(state)
            self._poke()
            await asyncio.sleep(STATE_S)

    def _with_rates(self, state: Dict[str, Any]) -> Dict[str, Any]:
        counters = state.get("counters")
        rates = None
        if counters is not None:
            now = time.monotonic()
            mark = (now, counters["images"], counters["profiles"])
            if self._meter and now > self._meter[0] and mark[1] >= self._meter[1]:
                elapsed = now - self._meter[0]
                rates = {"images": (mark[1] - self._meter[1]) / elapsed,
                         "profiles": (mark[2] - self._meter[2]) / elapsed}
            self._meter = list(mark)
        state["rates"] = rates
        state["frames_taken"] = self._feed.taken
        self._state_number += 1
        return state

    # ---- controls --------------------------------------------------------------

    async def _control(self, request: web.Request) -> web.Response:
        try:
            body = await request.json()
            action, value = body["action"], body.get("value")
            run = self._action(action, value)
        except (ValueError, TypeError, KeyError, AttributeError) as error:
            return web.json_response({"ok": False, "message": f"bad request: {error}"},
                                     status=400)
        try:
            await asyncio.get_running_loop().run_in_executor(None, run)
        except Refused as error:
            return web.json_response({"ok": False, "message": str(error)}, status=409)
        state = await asyncio.get_running_loop().run_in_executor(None, self._feed.state)
        self._state = self._with_rates(state)
        self._poke()
        return web.json_response({"ok": True})

    def _action(self, action: str, value: Any) -> Callable[[], None]:
        """The control asked for, its value checked: ValueError or TypeError
        when it cannot be one (the sensor judges the rest)."""
        feed = self._feed
        if action in ("start", "stop"):
            return lambda: feed.set_running(action == "start")
        if action == "exposure":
            number = _whole(value, "the exposure")
            return lambda: feed.set_exposure(number)
        if action == "roi":
            if not isinstance(value, list) or len(value) != 4:
                raise ValueError("the region needs 4 numbers: x, width, y, height")
            numbers = [_whole(v, "a value of the region") for v in value]
            return lambda: feed.set_roi(tuple(numbers))
        if action == "image_type":
            if value not in IMAGE_KINDS:
                raise ValueError(f"the image type must be one of {sorted(IMAGE_KINDS)}")
            return lambda: feed.set_image_type(value)
        raise ValueError(f"no control {action!r}")

    # ---- downloads ---------------------------------------------------------------

    async def _download(self, request: web.Request) -> web.Response:
        kind = request.match_info["kind"]
        if kind not in _DOWNLOADS:
            raise web.HTTPNotFound(text=f"no download .{kind}; there are .npy, .png and .ply\n")
        image = self._feed.latest
        if image is None:
            raise web.HTTPNotFound(text="no image yet\n")
        body = await asyncio.get_running_loop().run_in_executor(None, _file_of, image, kind)
        name = f"{image.kind}_{image.sequence}.{kind}"
        return web.Response(body=body, content_type=_DOWNLOADS[kind],
                            headers={"Content-Disposition": f'attachment; filename="{name}"'})


def _whole(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, float, str)):
        raise TypeError(f"{name} must be a whole number")
    try:
        number = float(value)
    except ValueError:
        raise ValueError(f"{name} must be a whole number, got {value!r}") from None
    if not number.is_integer():
        raise ValueError(f"{name} must be a whole number, got {value!r}")
    if abs(number) > 2**53:
        raise ValueError(f"{name} = {value} is far out of range")
    return int(number)


def _file_of(image: Any, kind: str) -> bytes:
    """The download of an image: its heights as .npy, its picture in mm, or
    its measured points as PLY."""
    if kind == "npy":
        buffer = io.BytesIO()
        np.save(buffer, image.heights)
        return buffer.getvalue()
    if kind == "png":
        buffer = io.BytesIO()
        render.render_mm(image, title=f"{image.kind} image {image.sequence}").savefig(
            buffer, format="png")
        return buffer.getvalue()
    with tempfile.TemporaryDirectory(prefix="corvane-view-") as folder:
        path = Path(folder) / "image.ply"
        image.save_ply(path)
        return path.read_bytes()
