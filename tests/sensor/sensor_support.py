"""Helpers of the Sensor tests."""
import threading
import time

GUARD_S = 60  # hang guards only, never a measured time

# The sensor sends nothing by itself: tests deliver exactly what they want.
EXTERNAL = '[trigger]\nmode = "external"\n'


def wait_until(predicate, what):
    deadline = time.monotonic() + GUARD_S
    while not predicate():
        assert time.monotonic() < deadline, f"never: {what}"
        time.sleep(0.002)


class Background:
    """function() on a thread of its own; join() gives its result or raises
    its exception."""

    def __init__(self, function):
        self._result = {}

        def run():
            try:
                self._result["value"] = function()
            except BaseException as error:  # handed to the test's thread
                self._result["error"] = error

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def join(self):
        self.thread.join(GUARD_S)
        assert not self.thread.is_alive(), "the thread never ended"
        if "error" in self._result:
            raise self._result["error"]
        return self._result.get("value")
