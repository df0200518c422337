"""What a SmartRay object owns and when it goes: each object frees its own
manager, which releases its sensor alone while other objects live and shuts the
vendor library down with the last one; records fetched on one thread survive a
clear on another; objects released on several threads at once."""

import gc
import os
import subprocess
import sys
import textwrap

import numpy as np

import corvane


def run_child(tmp_path, code, *args, timeout=300):
    """Runs `code` in a fresh interpreter (a crash or hang stays there)."""
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(code))
    return subprocess.run([sys.executable, str(script), *map(str, args)], capture_output=True,
                          text=True, env=dict(os.environ), timeout=timeout)


def test_lone_object_frees_its_manager_when_it_goes(sim, make_sensor, capfd, calls):
    obj = make_sensor()
    obj.connect()
    capfd.readouterr()
    sim.clear_journal()
    del obj
    gc.collect()
    assert capfd.readouterr().out.count("teardown API\n") == 1
    assert calls("SR_API_Exit")
    assert not calls("SR_API_DisconnectSensor")  # the last manager: SR_API_Exit only


def test_explicit_second_del_frees_nothing_twice(sim, make_sensor, capfd):
    obj = make_sensor()
    keeper = make_sensor()  # a new manager could be handed the freed one's address
    obj.__del__()
    capfd.readouterr()
    sim.clear_journal()
    obj.__del__()
    assert capfd.readouterr().out == ""
    assert sim.journal() == []
    keeper.connect()
    keeper.disconnect()


def test_first_of_two_objects_goes_while_the_second_acquires(sim, make_sensor, params, capfd, calls):
    first = make_sensor()
    second = make_sensor()
    first.connect()
    second.connect()
    first.prepare_acquisition(params, 40)
    second.prepare_acquisition(params, 40)
    first.start_acquisition()
    second.start_acquisition()
    second.wait_for_acquisition()
    reference = second.fetch_image().copy()
    first_name = calls("SR_API_ConnectSensor")[0].split('"')[1]

    capfd.readouterr()
    sim.clear_journal()
    del first
    gc.collect()
    # The vendor library stays up; the first sensor alone is stopped and
    # disconnected.
    out = capfd.readouterr().out
    assert "teardown API" not in out
    assert "Stop acquisition\n" in out and "stop sensor connection\n" in out
    assert not calls("SR_API_Exit")
    assert calls("SR_API_StopAcquisition") == [f'SR_API_StopAcquisition("{first_name}") = 0']
    assert calls("SR_API_DisconnectSensor") == [f'SR_API_DisconnectSensor("{first_name}") = 0']

    second.clear_image_data_cache()
    second.wait_for_acquisition()
    np.testing.assert_array_equal(second.fetch_image(), reference)
    second.stop_acquisition()
    second.disconnect()

    capfd.readouterr()
    sim.clear_journal()
    del second
    gc.collect()
    # The last manager shuts the vendor library down, once.
    assert capfd.readouterr().out.count("teardown API\n") == 1
    assert [entry.split("(")[0] for entry in sim.journal()] == ["SR_API_Exit"]


def test_init_called_again_replaces_the_manager(sim, make_sensor, capfd, calls):
    obj = make_sensor()
    obj.connect()
    first_name = calls("SR_API_ConnectSensor")[0].split('"')[1]
    sim.clear_journal()
    obj.__init__("again", ip_addr="192.168.178.252")
    # The first manager went at once, with its sensor, the vendor library
    # staying up for the new one.
    assert not calls("SR_API_Exit")
    assert calls("SR_API_DisconnectSensor") == [f'SR_API_DisconnectSensor("{first_name}") = 0']
    obj.connect()
    capfd.readouterr()
    del obj
    gc.collect()
    assert capfd.readouterr().out.count("teardown API\n") == 1


def test_object_with_a_failed_construction_goes_alone(sim, make_sensor, capfd, calls):
    keeper = make_sensor()
    try:
        corvane.SmartRay(None)
    except TypeError:
        pass
    gc.collect()
    # The failed object went while `keeper` lives: nothing shut down.
    assert not calls("SR_API_Exit")
    keeper.connect()
    keeper.disconnect()


FETCH_WHILE_CLEARING = """
    import sys, threading
    import numpy as np
    import corvane

    params, rounds = sys.argv[1], int(sys.argv[2])
    sensor = corvane.SmartRay("fetch-clear", ip_addr="192.168.178.61")
    sensor.connect()
    sensor.prepare_acquisition(params, 8)
    sensor.start_acquisition()
    sensor.wait_for_acquisition()
    reference = sensor.fetch_image().copy()  # every image of the acquisition is alike

    def check(image):
        if image.shape != reference.shape or not np.array_equal(image, reference):
            sys.exit("a fetch returned a wrong image")

    # First another thread clears inside each fetch, between the record's
    # hand-out and its size and copy.
    size = corvane._get_full_image_size
    def clear_then_size(*args):
        clearer = threading.Thread(target=sensor.clear_image_data_cache)
        clearer.start()
        clearer.join()
        return size(*args)
    corvane._get_full_image_size = clear_then_size
    for _ in range(rounds):
        sensor.wait_for_acquisition()
        check(sensor.fetch_image())
    corvane._get_full_image_size = size

    # Then a thread clears all the time: a fetch is whole or finds nothing.
    stop = threading.Event()
    def clear():
        while not stop.is_set():
            sensor.clear_image_data_cache()
    clearer = threading.Thread(target=clear)
    clearer.start()
    whole = empty = 0
    try:
        for _ in range(20 * rounds):
            try:
                image = sensor.fetch_image()
            except ValueError:
                empty += 1
                continue
            check(image)
            whole += 1
    finally:
        stop.set()
        clearer.join()
    sensor.stop_acquisition()
    sensor.disconnect()
    print("RESULT", whole, empty, file=sys.stderr)
"""


def test_fetch_while_another_thread_clears_gives_whole_images(tmp_path, params):
    result = run_child(tmp_path, FETCH_WHILE_CLEARING, params, 50)
    assert result.returncode == 0, result.stderr[-3000:]
    whole, empty = map(int, result.stderr.split("RESULT")[1].split())
    assert whole + empty == 1000


RELEASE_ON_TWO_THREADS = """
    import sys, threading
    import corvane

    params, rounds = sys.argv[1], int(sys.argv[2])
    serial = iter(range(1, 10**6))

    def acquiring():
        n = next(serial)
        sensor = corvane.SmartRay("release%d" % n, ip_addr="192.168.179.%d" % (n % 250 + 1))
        sensor.connect()
        sensor.prepare_acquisition(params, 8)
        sensor.start_acquisition()
        return sensor

    def release(holder, together):
        sensor = holder.pop()
        together.wait()
        del sensor  # the last reference: __del__ runs here, on this thread

    for _ in range(rounds):
        holders = [[acquiring()], [acquiring()]]
        together = threading.Barrier(2)
        threads = [threading.Thread(target=release, args=(holder, together)) for holder in holders]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    fresh = acquiring()
    fresh.wait_for_acquisition()
    print("SHAPE", fresh.fetch_image().shape, file=sys.stderr)
    fresh.stop_acquisition()
    fresh.disconnect()
    del fresh
"""


def test_two_objects_released_on_two_threads_at_once(tmp_path, params):
    result = run_child(tmp_path, RELEASE_ON_TWO_THREADS, params, 40)
    assert result.returncode == 0, result.stderr[-3000:]
    assert "Exception ignored" not in result.stderr
    assert "SHAPE (8, " in result.stderr
    # Each round shut the vendor library down once, with its second object,
    # and the fresh object at the end.
    assert result.stdout.count("teardown API\n") == 41
