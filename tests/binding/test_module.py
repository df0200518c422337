"""The module's set-up: the loaded library, the prototype table, the module
attributes.  These tests read the bindings as data."""

import ctypes
import os
import subprocess
import sys
import typing

import pytest

import corvane

I, I32, P, S, B, F = ctypes.c_int, ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_bool, ctypes.c_float
PI, PI32 = ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int32)
STATUS = corvane._sr_err_checker

# export, argument types, result type, whether the export can leave a failure
# (fatal-error report, lack of memory, internal error) for the binding to raise
PROTOTYPES = [
    ("sensor_manager_create", [], P, True),
    ("free_sensor_manager", [P], None, False),
    ("set_median_filter_kernel_size", [I, I], None, False),
    ("set_smoothing_filter_level", [I], None, False),
    ("sensor_create", [P, S, I, S, I], P, True),
    ("sensor_connect", [P], STATUS, True),
    ("sensor_try_connect", [P, I], STATUS, True),
    ("sensor_disconnect", [P], None, True),
    ("sensor_load_calibration_data_from_device", [P], STATUS, True),
    ("sensor_load_parameters_from_file", [P, S], STATUS, True),
    ("sensor_configure_3d_image_acquisition", [P, I, I], STATUS, True),
    ("sensor_apply_parameter_set", [P], STATUS, True),
    ("sensor_set_gain", [P, I, I], STATUS, True),
    ("sensor_get_exposure_time", [P, I32, PI32], I, True),
    ("sensor_set_exposure_time", [P, I32, I32], I, True),
    ("sensor_set_data_trigger_external_trigger_parameters", [P, I, I, I], STATUS, True),
    ("sensor_enable_meta_data_export", [P, B], STATUS, True),
    ("sensor_get_roi", [P, PI, PI, PI, PI], STATUS, True),
    ("sensor_set_roi", [P, I, I, I, I], STATUS, True),
    ("sensor_set_tilt_correction_pitch", [P, F], STATUS, True),
    ("sensor_start_acquisition", [P], STATUS, True),
    ("sensor_stop_acquisition", [P], STATUS, True),
    ("sensor_wait_for_acquisition_cycle", [P, I, I, I], STATUS, True),
    ("sensor_get_maximum_scan_rate", [P, PI], STATUS, True),
    ("sensor_allocate_last_image_data", [P], P, True),
    ("deallocate_sensor_image_data", [P], None, False),
    ("sensor_clear_image_data", [P], None, True),
    ("sensor_get_last_image_data", [P], P, True),
    ("get_full_image_size", [P, PI, PI], None, False),
    ("allocate_profile_raw_data_buffer", [P], P, True),
    ("free_profile_raw_data_buffer", [P], None, False),
    ("fill_profile_raw_data", [P, P, I], I, True),
    ("allocate_zmap_raw_data_buffer", [P], P, True),
    ("free_zmap_raw_data_buffer", [P], None, False),
    ("fill_zmap_raw_data", [P, P, I], I, True),
]
# Bound after the table: exports of the bridge's own beyond it.
ADDED = [
    ("veltrane_sensor_cancel_waits", [P], None, True),
]
UNBOUND = [
    "sensor_get_full_image_count",
    "sensor_prepare_point_clouds_acquisition",
    "sensor_point_clound_acquisition",
    "sensor_save_last_point_clound_acquisition",
]


@pytest.mark.parametrize("export, argtypes, restype, can_fail", PROTOTYPES + ADDED,
                         ids=[p[0] for p in PROTOTYPES + ADDED])
def test_binding_declares_the_prototype(export, argtypes, restype, can_fail):
    binding = getattr(corvane, "_" + export)
    assert binding is getattr(corvane._lib, export)
    assert binding.argtypes == argtypes
    assert binding.restype is restype
    if can_fail:
        assert binding.errcheck is corvane._check_bridge_failure
    else:
        assert not hasattr(binding, "errcheck") or binding.errcheck is None


def test_the_bindings_are_exactly_the_table_in_binding_order():
    bound = [name for name, value in vars(corvane).items() if isinstance(value, ctypes._CFuncPtr)]
    bound.remove("_veltrane_take_last_error")
    assert bound == ["_" + p[0] for p in PROTOTYPES + ADDED]
    for export in UNBOUND:
        assert not hasattr(corvane, "_" + export)
        getattr(corvane._lib, export)  # present in the library all the same


def test_result_conventions_split_as_four_groups():
    groups = {}
    for _, _, restype, _ in PROTOTYPES:
        groups[restype] = groups.get(restype, 0) + 1
    assert groups == {STATUS: 16, I: 4, P: 6, None: 9}


def test_module_attributes_come_in_import_order():
    expected = ["_int", "_pointer", "_POINTER", "_dll", "_pvoid", "_c_str", "_bool", "_ushort", "_float",
                "_c_int32", "_byref", "_np", "_arch", "_Tuple", "SmartRayException", "_sr_err_checker", "_lib"]
    expected += ["_" + p[0] for p in PROTOTYPES + ADDED] + ["SmartRay"]
    names = list(vars(corvane))
    positions = [names.index(name) for name in expected]
    assert positions == sorted(positions)


def test_short_names_are_the_standard_objects():
    import numpy
    import platform

    assert (corvane._int, corvane._pointer, corvane._POINTER, corvane._dll, corvane._pvoid) == (
        ctypes.c_int, ctypes.pointer, ctypes.POINTER, ctypes.cdll, ctypes.c_void_p)
    assert (corvane._c_str, corvane._bool, corvane._ushort, corvane._float, corvane._c_int32, corvane._byref) == (
        ctypes.c_char_p, ctypes.c_bool, ctypes.c_ushort, ctypes.c_float, ctypes.c_int32, ctypes.byref)
    assert corvane._np is numpy
    assert corvane._arch is platform.architecture
    assert corvane._Tuple is typing.Tuple


def test_module_has_no_docstring():
    assert corvane.__doc__ is None


def test_library_of_this_interpreter_is_the_64_bit_one():
    assert platform_bits() == "64bit"
    assert os.path.basename(corvane._lib._name) == "libVeltrane_x64.so"


def platform_bits():
    import platform

    return platform.architecture()[0]


def _import_with_architecture(bits, env_extra=None, env_drop=()):
    """Import corvane in a fresh interpreter whose platform.architecture reports `bits`."""
    code = (
        "import platform\n"
        f"platform.architecture = lambda *a, **k: ({bits!r}, 'ELF')\n"
        "try:\n"
        "    import corvane\n"
        "    print('LOADED', corvane._lib._name)\n"
        "except OSError as error:\n"
        "    print('OSERROR', error)\n"
    )
    env = {k: v for k, v in os.environ.items() if k not in env_drop}
    env.update(env_extra or {})
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


@pytest.mark.parametrize("bits", ["32bit", "64", "64bit ", "64BIT"])
def test_only_the_exact_word_64bit_selects_the_64_bit_library(bits):
    # There is no 32-bit bridge beside the module: the import must look for it
    # by its own name and fail with the loader's OSError.
    output = _import_with_architecture(bits)
    assert output.startswith("OSERROR")
    assert "libVeltrane.so" in output
    assert "libVeltrane_x64" not in output


def test_library_on_the_loaders_search_path_comes_before_the_packaged_copy(tmp_path):
    # A copy of the packaged library under the same file name in a directory of
    # the search path: the import loads that one.
    packaged = os.path.join(os.path.dirname(corvane.__file__), "corvane.libs")
    for name in os.listdir(packaged):
        os.symlink(os.path.join(packaged, name), tmp_path / name)
    path = os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("LD_LIBRARY_PATH")]))
    output = _import_with_architecture("64bit", {"LD_LIBRARY_PATH": path})
    assert output == "LOADED libVeltrane_x64.so"


def test_without_the_library_on_the_search_path_the_packaged_copy_loads():
    output = _import_with_architecture("64bit", env_drop=("LD_LIBRARY_PATH",))
    expected = os.path.join(os.path.dirname(os.path.abspath(corvane.__file__)), "corvane.libs", "libVeltrane_x64.so")
    assert output == f"LOADED {expected}"


def test_failure_slot_reader_is_declared():
    take = corvane._veltrane_take_last_error
    assert take is corvane._lib.veltrane_take_last_error
    assert take.argtypes == [S, I32]
    assert take.restype is I32
