"""The exceptions of :class:`corvane_tools.Sensor`.

``SensorError`` is a device error: SR_API (or the bridge) refused a request
or a wait ended without an image. It subclasses ``corvane.SmartRayException``,
so ``except corvane.SmartRayException`` clauses written for ``SmartRay`` catch
it too. ``SensorStateError`` is a call in the wrong state (a grab before
``open()``, ``open()`` twice): nothing was sent to the sensor.

Importing this module loads the bridge library (through ``corvane``).
"""
from __future__ import annotations

import corvane

__all__ = ["SensorError", "SensorTimeoutError", "SensorStateError"]


class SensorError(corvane.SmartRayException):
    """SR_API or the bridge refused a request, or a wait ended early.

    ``error_code`` is the status: SR_API's own (negative) or one of the
    bridge's (``corvane._STATUSES``); ``text`` is the text SR_API (or the
    bridge) gives for it, ``""`` when there is none. ``str()`` shows both,
    and what was asked when the error came from a request.
    """

    error_code: int
    text: str

    def __init__(self, error_code: int, text: str = "", doing: str = "") -> None:
        corvane.SmartRayException.__init__(self, error_code)
        self.text = text
        self.doing = doing
        message = f"status {error_code}" + (f": {text}" if text else "")
        self.args = (f"{doing} failed: {message}" if doing else message,)


class SensorTimeoutError(SensorError, TimeoutError):
    """A grab or the next image of a stream did not come within its time-out.

    Both a ``SensorError`` and the built-in ``TimeoutError``. The acquisition
    goes on; grab again to wait longer.
    """


class SensorStateError(RuntimeError):
    """A call that the sensor's state does not allow (grab before ``open()``,
    ``open()`` twice, a setting changed while acquiring); nothing was sent."""
