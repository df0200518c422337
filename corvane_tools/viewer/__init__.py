"""``corvane view``: a live view of a sensor in the browser.

    with Sensor("192.168.178.200", params="zmap.toml") as cam:
        run_viewer(cam, fps=10)          # prints the page's address; Ctrl-C ends it

The page shows the newest height map and profile in mm, the counters, and
controls for the acquisition; see docs/viewer.md. Needs aiohttp
(``pip install "corvane[viewer]"``).
"""
from __future__ import annotations

import asyncio
import threading
from typing import Any, Callable

from .server import Viewer

__all__ = ["Viewer", "run_viewer", "ViewerThread"]


def run_viewer(cam: Any, *, listen: str = "127.0.0.1", port: int = 0, fps: float = 10.0,
               announce: Callable[[str], None] = print) -> None:
    """Serve the page of the open sensor `cam` until Ctrl-C (KeyboardInterrupt
    is raised once the server and the viewer's thread have ended; the sensor
    stays open). announce(url) is called once the page can be loaded."""
    viewer = Viewer(cam, listen=listen, port=port, fps=fps)

    async def serve() -> None:
        try:
            announce(await viewer.start())
            await asyncio.Event().wait()
        finally:
            await viewer.close()

    try:
        asyncio.run(serve())
    finally:
        viewer.feed.close()  # also when the loop ended before close() ran


class ViewerThread:
    """A viewer on a thread of its own, for scripts and tests:
    ``with ViewerThread(cam) as viewer: viewer.url``."""

    def __init__(self, cam: Any, **options: Any) -> None:
        self.viewer = Viewer(cam, **options)
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="corvane-view",
                                        daemon=True)
        self.url = ""

    def __enter__(self) -> "ViewerThread":
        self._thread.start()
        try:
            self.url = asyncio.run_coroutine_threadsafe(self.viewer.start(), self._loop).result()
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        if self._thread.is_alive():
            try:
                asyncio.run_coroutine_threadsafe(self.viewer.close(), self._loop).result()
            finally:
                self._loop.call_soon_threadsafe(self._loop.stop)
                self._thread.join()
        self.viewer.feed.close()
        self._loop.close()
