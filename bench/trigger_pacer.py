"""Paces virtual sensors faster than their maximum scan rate lets a parameter
set ask for: the sensors run in external trigger mode (one pulse per
profile), and one thread sends the pulses in bursts, keeping each sensor's
count at rate x elapsed time, as an encoder paces a real sensor."""
from __future__ import annotations

import threading
import time
from typing import Optional, Sequence

import corvane_sim

# The parameter-set lines that make a sensor wait for the pacer's pulses.
TRIGGER_PARAMS = '[trigger]\nmode = "external"\ndivider = 1\n'

STEP_S = 0.002


class TriggerPacer(threading.Thread):
    """Sends `rate` pulses per second to each of `addresses` until stopped."""

    def __init__(self, addresses: Sequence[str], rate: float, step_s: float = STEP_S) -> None:
        super().__init__(name="trigger pacer", daemon=True)
        self.addresses = list(addresses)
        self.rate = rate
        self.step_s = step_s
        self.native: Optional[int] = None
        self._running = threading.Event()
        self._running.set()

    def run(self) -> None:
        self.native = threading.get_native_id()
        sent = [0] * len(self.addresses)
        started = time.perf_counter()
        while self._running.is_set():
            due = int(self.rate * (time.perf_counter() - started))
            for i, address in enumerate(self.addresses):
                pulses = min(due - sent[i], 2**31 - 1)
                if pulses > 0:
                    corvane_sim.trigger(address, pulses)
                    sent[i] += pulses
            time.sleep(self.step_s)

    def stop(self) -> None:
        self._running.clear()
        self.join()

    def __enter__(self) -> "TriggerPacer":
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()
