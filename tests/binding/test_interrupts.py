"""Ctrl-C in a wait: SIGINT reaches a script blocked in wait_for_acquisition
at once as KeyboardInterrupt; the wait ends as a cancelled one (no fatal
report, SR_API stays usable) and no thread of the wait outlives the call.

Every signal goes to a child interpreter: the parent sends it once the child's
wait has begun (the bridge's "Waiting for acquisition" line, written after the
wait took its ticket) and reads what the child saw."""

import _thread
import json
import pathlib
import sys
import textwrap
import threading
import time

import pytest

import corvane

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from child_support import GUARD_S, Child  # noqa: E402

# The child's waits would run this long without the interrupt; an interrupt
# seen only when the wait ends fails the bound below by far.
WAIT_MS = 60000
PROMPT_S = 5  # generous bound for "at once" (sought: 0.5 s)

PRELUDE = r"""
import json, os, signal, sys, threading, time
import corvane, corvane_sim

def tasks():
    return len(os.listdir("/proc/self/task"))

def threads_left(before):
    # Threads more than `before`, once an ending thread had time to go (its
    # last step follows its release of the caller).
    for _ in range(500):
        if tasks() <= before:
            break
        time.sleep(0.01)
    return tasks() - before

def journal(prefix):
    return sum(entry.startswith(prefix + "(") for entry in corvane_sim.journal())

def say(**facts):
    # A line of its own in one write: the bridge's log may have left one
    # open, and its threads write at any moment.
    os.write(1, ("\nFACTS " + json.dumps(facts) + "\n").encode())

corvane_sim.reset()
params = sys.argv[1]
sensor = corvane.SmartRay("cam1", ip_addr="10.90.0.1")
sensor.connect()
sensor.prepare_acquisition(params, 8)
"""


def child_process(tmp_path, code):
    """A child interpreter running PRELUDE + `code`."""
    params = tmp_path / "defaults.toml"
    params.write_text("")
    script = tmp_path / "child.py"
    script.write_text(PRELUDE + textwrap.dedent(code))
    return Child([sys.executable, str(script), str(params)])


def facts(child):
    """What the child said, in order."""
    return [json.loads(line[6:]) for line in child.output.splitlines() if line.startswith("FACTS ")]


INTERRUPTED_IMAGE_WAIT = """
before = tasks()
corvane_sim.clear_journal()
try:
    sensor.wait_for_acquisition(1, %d, 100)
except KeyboardInterrupt as error:
    say(kind="KeyboardInterrupt", context=repr(error.__context__), tasks=threads_left(before),
        exits=journal("SR_API_Exit"), stops=journal("SR_API_StopAcquisition"))
# The same object acquires afterwards, and so does a new one.
sensor.start_acquisition()
sensor.wait_for_acquisition(1, 15000, 20)
first = sensor.fetch_image().shape
sensor.stop_acquisition()
other = corvane.SmartRay("cam2", ip_addr="10.90.0.2")
other.connect()
other.prepare_acquisition(params, 5)
other.start_acquisition()
other.wait_for_acquisition(1, 15000, 20)
say(same=list(first), new=list(other.fetch_image().shape), exits=journal("SR_API_Exit"))
""" % WAIT_MS


def interrupted_wait(tmp_path, code):
    """Runs `code` in a child and interrupts its wait once it has begun: the
    child, the seconds from the signal to its first fact, and its facts."""
    child = child_process(tmp_path, code)
    child.wait_for("Waiting for acquisition of 1 image(s)")
    sent = time.monotonic()
    child.interrupt()
    child.wait_for("FACTS ")
    seconds = time.monotonic() - sent
    assert child.finish() == 0, child.stderr
    return child, seconds, facts(child)


def test_ctrl_c_ends_a_wait_at_once_and_the_sensor_acquires_again(tmp_path):
    child, seconds, (interrupted, after) = interrupted_wait(tmp_path, INTERRUPTED_IMAGE_WAIT)
    assert seconds < PROMPT_S
    # Ended as a cancelled wait: no fatal report, nothing stopped or shut down,
    # and the wait's thread is gone.
    assert interrupted == {"kind": "KeyboardInterrupt", "context": "None", "tasks": 0,
                           "exits": 0, "stops": 0}
    assert "FATAL" not in child.output
    assert child.output.count("Number of expected images: 1 Number of received images: 0") == 1
    assert after == {"same": [8, 2048], "new": [5, 2048], "exits": 0}


SECOND_CTRL_C_DURING_THE_CLEAN_UP = """
# The clean-up after the first interrupt cancels the wait; a second Ctrl-C
# arrives right then (sent from inside the cancel, so that it cannot miss the
# moment).  The wait must still end before the call returns.
real_cancel = corvane._veltrane_sensor_cancel_waits
cancels = []

def cancel_and_interrupt_again(handle):
    cancels.append(handle)
    if len(cancels) == 1:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(1)  # the handler raises in here
    real_cancel(handle)

corvane._veltrane_sensor_cancel_waits = cancel_and_interrupt_again
before = tasks()
corvane_sim.clear_journal()
try:
    sensor.wait_for_acquisition(1, %d, 100)
except KeyboardInterrupt as error:
    say(context=type(error.__context__).__name__, tasks=threads_left(before),
        cancels=len(cancels), exits=journal("SR_API_Exit"))
corvane._veltrane_sensor_cancel_waits = real_cancel
sensor.start_acquisition()
sensor.wait_for_acquisition(1, 15000, 20)
say(shape=list(sensor.fetch_image().shape))
""" % WAIT_MS


def test_a_second_ctrl_c_during_the_clean_up_still_ends_the_wait_first(tmp_path):
    child, seconds, (interrupted, after) = interrupted_wait(tmp_path,
                                                            SECOND_CTRL_C_DURING_THE_CLEAN_UP)
    # The second interrupt is the one raised, with the first as its context;
    # the cancel was made again after it, and the wait's thread is gone.
    assert interrupted["context"] == "KeyboardInterrupt"
    assert interrupted["cancels"] >= 2
    assert interrupted["tasks"] == 0 and interrupted["exits"] == 0
    assert seconds < PROMPT_S + 1
    assert "FATAL" not in child.output
    assert after == {"shape": [8, 2048]}


SIGNAL_ON_ANOTHER_THREAD = """
# A signal handled on another thread than the main one (the kernel may pick
# any thread that does not block it): the main thread still sees it.
def wait_that_signals_its_own_thread(*arguments):
    signal.pthread_kill(threading.get_ident(), signal.SIGINT)
    return real_wait(*arguments)

real_wait = corvane._sensor_wait_for_acquisition_cycle
corvane._sensor_wait_for_acquisition_cycle = wait_that_signals_its_own_thread
before = tasks()
start = time.monotonic()
try:
    sensor.wait_for_acquisition(1, %d, 100)
except KeyboardInterrupt:
    say(seconds=time.monotonic() - start, tasks=threads_left(before), exits=journal("SR_API_Exit"))
""" % WAIT_MS


def test_a_signal_handled_on_the_waiting_thread_reaches_the_main_thread(tmp_path):
    child = child_process(tmp_path, SIGNAL_ON_ANOTHER_THREAD)
    assert child.finish() == 0, child.stderr
    (seen,) = facts(child)
    assert seen["seconds"] < PROMPT_S and seen["tasks"] == 0 and seen["exits"] == 0
    assert "FATAL" not in child.output


RACING_FAILURE = """
# The wait's own fatal report comes while the interrupt is handled: it stays
# visible as the interrupt's context.  A cancelled wait's ENDED failure does not.
cancelled = threading.Event()

def failing_wait(handle, *rest):
    os.kill(os.getpid(), signal.SIGINT)
    cancelled.wait(60)
    raise corvane.SmartRayFatalError("FATAL: FAIL: Acquisition timeout reached!")

corvane._veltrane_sensor_cancel_waits = lambda handle: cancelled.set()
corvane._sensor_wait_for_acquisition_cycle = failing_wait
try:
    sensor.wait_for_acquisition()
except KeyboardInterrupt as error:
    say(context=repr(error.__context__))
"""


def test_a_fatal_report_that_races_the_interrupt_is_kept_as_its_context(tmp_path):
    child = child_process(tmp_path, RACING_FAILURE)
    assert child.finish() == 0, child.stderr
    assert facts(child) == [
        {"context": "SmartRayFatalError('FATAL: FAIL: Acquisition timeout reached!')"}]


def test_without_a_signal_a_time_out_still_ends_in_the_fatal_report(sim, connected, params,
                                                                    capfd, calls):
    connected.prepare_acquisition(params, 8)
    capfd.readouterr()
    sim.clear_journal()
    with pytest.raises(corvane.SmartRayFatalError) as failure:
        connected.wait_for_acquisition(1, 200, 50)
    assert str(failure.value) == "FATAL: FAIL: Acquisition timeout reached!"
    out = capfd.readouterr().out.splitlines()
    assert out[:3] == ["Waiting for acquisition of 1 image(s)",
                       "Number of expected images: 1 Number of received images: 0",
                       "FATAL: FAIL: Acquisition timeout reached!"]
    assert len(calls("SR_API_Exit")) == 1


def test_a_wait_returns_its_result_and_raises_its_errors_through_the_main_thread():
    assert threading.current_thread() is threading.main_thread()  # pytest runs tests there
    waited_on = []
    assert corvane._wait_interruptibly(7, lambda *a: waited_on.append(_thread.get_ident()) or a,
                                       1, 2) == (1, 2)
    assert waited_on != [_thread.get_ident()]  # ran on a thread of its own
    with pytest.raises(corvane.SmartRayException) as failure:
        corvane._wait_interruptibly(7, corvane._sr_err_checker, -3)
    assert failure.value.error_code == -3


def test_other_threads_call_the_wait_straight_through():
    seen = []

    def on_a_thread():
        seen.append((_thread.get_ident(),
                     corvane._wait_interruptibly(7, lambda: _thread.get_ident())))

    thread = threading.Thread(target=on_a_thread)
    thread.start()
    thread.join(GUARD_S)
    ((caller, waited_on),) = seen
    assert caller == waited_on


AT_SHUT_DOWN = """
# A wait made while the interpreter shuts down (an atexit handler) works.
import atexit

def last_image():
    sensor.wait_for_acquisition(1, 15000, 20)
    os.write(1, ("\\nAT EXIT %s\\n" % (sensor.fetch_image().shape,)).encode())

sensor.start_acquisition()
atexit.register(last_image)
"""


def test_a_wait_at_interpreter_shut_down_works(tmp_path):
    child = child_process(tmp_path, AT_SHUT_DOWN)
    assert child.finish() == 0, child.stderr
    assert "AT EXIT (8, 2048)\n" in child.output
