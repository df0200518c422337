"""When SmartRay objects free the bridge's manager: a lone object at once,
several objects only when the last one goes."""

import gc

import numpy as np

import corvane


def test_lone_object_frees_its_manager_when_it_goes(sim, make_sensor, capfd, calls):
    obj = make_sensor()
    obj.connect()
    capfd.readouterr()
    sim.clear_journal()
    del obj
    gc.collect()
    assert capfd.readouterr().out.count("teardown API\n") == 1
    assert calls("SR_API_Exit")
    assert not calls("SR_API_DisconnectSensor")  # __del__ does not disconnect first
    assert corvane._live_managers == {}


def test_explicit_second_del_frees_nothing_twice(sim, make_sensor, capfd):
    obj = make_sensor()
    obj.__del__()
    capfd.readouterr()
    obj.__del__()
    assert "teardown API" not in capfd.readouterr().out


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
    # The vendor library stays up; the first sensor alone is released.
    assert "teardown API" not in capfd.readouterr().out
    assert not calls("SR_API_Exit")
    assert calls("SR_API_DisconnectSensor") == [f'SR_API_DisconnectSensor("{first_name}") = 0']
    assert len(corvane._live_managers) == 1 and len(corvane._retired_managers) == 1

    second.clear_image_data_cache()
    second.wait_for_acquisition()
    np.testing.assert_array_equal(second.fetch_image(), reference)
    second.stop_acquisition()
    second.disconnect()

    capfd.readouterr()
    del second
    gc.collect()
    # Both managers are freed now.
    assert capfd.readouterr().out.count("teardown API\n") == 2
    assert corvane._live_managers == {} and corvane._retired_managers == []


def test_init_called_again_frees_both_managers_in_the_end(sim, make_sensor, capfd):
    obj = make_sensor()
    obj.__init__("again", ip_addr="192.168.178.252")
    assert len(corvane._live_managers) == 1 and len(corvane._retired_managers) == 1
    capfd.readouterr()
    del obj
    gc.collect()
    assert capfd.readouterr().out.count("teardown API\n") == 2


def test_object_with_a_failed_construction_counts_until_it_goes(sim, make_sensor, capfd, calls):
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
