"""The binding's interface table against the bridge's public header: every
export, the type of every argument and result, the failure kinds and the
size of the failure text.  The header is preprocessed by the C compiler and
parsed with pycparser, so what is compared is what a C caller sees."""

import ctypes
import pathlib
import shutil
import subprocess

import pytest
from pycparser import c_ast, c_parser

import corvane

HEADER = pathlib.Path(__file__).resolve().parents[2] / "bridge" / "include" / "veltrane.h"

# The standard headers that veltrane.h includes, reduced to the names it uses:
# the parse keeps the typedef names (int32_t stays int32_t), so what they
# stand for here does not matter.
STANDARD_HEADERS = {
    "stdint.h": "typedef int int32_t; typedef unsigned short uint16_t; typedef unsigned int uint32_t;\n"
                "typedef long long int64_t; typedef unsigned long long uint64_t;\n",
    "stdbool.h": "typedef _Bool bool;\n",
}

# C type names to ctypes types.  A type missing here fails the comparison.
SCALARS = {
    "void": None, "bool": ctypes.c_bool, "float": ctypes.c_float, "double": ctypes.c_double,
    "int32_t": ctypes.c_int32, "uint16_t": ctypes.c_uint16, "uint32_t": ctypes.c_uint32,
    "int64_t": ctypes.c_int64, "uint64_t": ctypes.c_uint64,
}

# How the module's bindings depart from the C prototypes on purpose, as the
# interface they keep declares them.  (export, argument position or "result"):
# (C type, declared type).
INTENDED_DIFFERENCES = {
    # The port travels as int; the bridge reads its low 16 bits.  SmartRay
    # refuses a port outside 0..65535 before the call.
    ("sensor_create", 4): (ctypes.c_uint16, ctypes.c_int),
    # Image buffers travel as addresses (Python ints or any ctypes pointer or
    # array), not as typed pointers.
    ("allocate_profile_raw_data_buffer", "result"): (ctypes.POINTER(ctypes.c_uint16), ctypes.c_void_p),
    ("allocate_zmap_raw_data_buffer", "result"): (ctypes.POINTER(ctypes.c_uint16), ctypes.c_void_p),
    ("free_profile_raw_data_buffer", 0): (ctypes.POINTER(ctypes.c_uint16), ctypes.c_void_p),
    ("free_zmap_raw_data_buffer", 0): (ctypes.POINTER(ctypes.c_uint16), ctypes.c_void_p),
    ("fill_profile_raw_data", 1): (ctypes.POINTER(ctypes.c_uint16), ctypes.c_void_p),
    ("fill_zmap_raw_data", 1): (ctypes.POINTER(ctypes.c_uint16), ctypes.c_void_p),
    # The disconnection's status is dropped: its failures are fatal reports.
    ("sensor_disconnect", "result"): (ctypes.c_int32, None),
}
# Bindings whose int32_t result ctypes hands to _sr_err_checker (a non-zero
# status raises SmartRayException).
STATUS_RESULTS = {
    "sensor_connect", "sensor_try_connect", "sensor_load_calibration_data_from_device",
    "sensor_load_parameters_from_file", "sensor_configure_3d_image_acquisition",
    "sensor_apply_parameter_set", "sensor_set_gain",
    "sensor_set_data_trigger_external_trigger_parameters", "sensor_enable_meta_data_export",
    "sensor_get_roi", "sensor_set_roi", "sensor_set_tilt_correction_pitch",
    "sensor_start_acquisition", "sensor_stop_acquisition", "sensor_wait_for_acquisition_cycle",
    "sensor_get_maximum_scan_rate",
}
# The exports the module does not bind as attributes.
UNBOUND = {
    "sensor_get_full_image_count", "sensor_prepare_point_clouds_acquisition",
    "sensor_point_clound_acquisition", "sensor_save_last_point_clound_acquisition",
    "veltrane_sensor_last_point_cloud_save_errno",
}


def _compiler():
    for name in ("cc", "gcc", "clang"):
        path = shutil.which(name)
        if path:
            return path
    pytest.skip("no C compiler to preprocess the header")


def _preprocess(header, tmp_path, *options):
    include = tmp_path / "include"
    include.mkdir(exist_ok=True)
    for name, text in STANDARD_HEADERS.items():
        (include / name).write_text(text)
    result = subprocess.run(
        [_compiler(), "-E", "-P", "-nostdinc", "-I", str(include), "-DVELTRANE_STATIC",
         *options, "-x", "c", str(header)],
        capture_output=True, text=True, check=True)
    return result.stdout


def header_exports(header, tmp_path):
    """{export: (argument types, result type)} of the header, as ctypes types."""
    unit = c_parser.CParser().parse(_preprocess(header, tmp_path), str(header))
    handles = {node.name for node in unit.ext
               if isinstance(node, c_ast.Typedef) and isinstance(node.type.type, c_ast.Struct)}

    def ctype(node):
        if isinstance(node, c_ast.PtrDecl):
            target = node.type
            if isinstance(target, c_ast.TypeDecl) and isinstance(target.type, c_ast.IdentifierType):
                names = " ".join(target.type.names)
                if names == "char":
                    return ctypes.c_char_p
                if names in handles:
                    return ctypes.c_void_p  # opaque handles travel as void pointers
            return ctypes.POINTER(ctype(target))
        if isinstance(node, c_ast.TypeDecl) and isinstance(node.type, c_ast.IdentifierType):
            names = " ".join(node.type.names)
            if names not in SCALARS:
                raise AssertionError(f"no ctypes type for the C type {names!r}: add it to SCALARS")
            return SCALARS[names]
        raise AssertionError(f"cannot compare a parameter of this form: {node}")

    exports = {}
    for node in unit.ext:
        if isinstance(node, c_ast.Decl) and isinstance(node.type, c_ast.FuncDecl):
            params = node.type.args.params if node.type.args else []
            argtypes = tuple(ctype(param.type) for param in params)
            if argtypes == (None,):
                argtypes = ()  # (void)
            exports[node.name] = (argtypes, ctype(node.type.type))
    return exports


def header_macros(header, tmp_path):
    macros = {}
    for line in _preprocess(header, tmp_path, "-dM").splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[0] == "#define" and parts[1].startswith("VELTRANE_ERROR_"):
            macros[parts[1]] = int(parts[2].split("/*")[0])
    return macros


def missing_and_extra(exports):
    table = {row[0] for row in corvane._EXPORTS}
    return sorted(set(exports) - table), sorted(table - set(exports))


@pytest.fixture(scope="module")
def exports(tmp_path_factory):
    return header_exports(HEADER, tmp_path_factory.mktemp("header"))


def test_the_table_holds_every_export_of_the_header_once(exports):
    names = [row[0] for row in corvane._EXPORTS]
    assert len(names) == len(set(names))
    missing, extra = missing_and_extra(exports)
    assert missing == [], "exports of veltrane.h that corvane.pyx's _EXPORTS lacks"
    assert extra == [], "rows of corvane.pyx's _EXPORTS that veltrane.h does not declare"


def test_a_new_export_of_the_header_fails_the_comparison(tmp_path):
    # A copy of the header with one more export, as a bridge change adds one.
    text = HEADER.read_text()
    end = text.rindex("#ifdef __cplusplus")
    added = "VELTRANE_API int32_t sensor_cancel_wait(veltrane_sensor *sensor, uint16_t why);\n"
    header = tmp_path / "veltrane.h"
    header.write_text(text[:end] + added + text[end:])
    exports = header_exports(header, tmp_path)
    assert exports["sensor_cancel_wait"] == ((ctypes.c_void_p, ctypes.c_uint16), ctypes.c_int32)
    assert missing_and_extra(exports) == (["sensor_cancel_wait"], [])


@pytest.mark.parametrize("row", corvane._EXPORTS, ids=[row[0] for row in corvane._EXPORTS])
def test_each_row_has_the_types_of_the_header(exports, row):
    name, argtypes, restype, checked, binding = row
    assert name in exports, "not in veltrane.h"
    assert (argtypes, restype) == exports[name]
    assert isinstance(checked, bool)


@pytest.mark.parametrize("row", corvane._EXPORTS, ids=[row[0] for row in corvane._EXPORTS])
def test_each_binding_differs_from_the_header_only_where_intended(exports, row):
    name = row[0]
    binding = getattr(corvane, "_" + name, None)
    if name in UNBOUND:
        assert binding is None
        return
    assert binding is not None, "a bound export that is no module attribute"
    c_argtypes, c_restype = exports[name]
    expected = [INTENDED_DIFFERENCES.get((name, i), (t, t))[1] for i, t in enumerate(c_argtypes)]
    assert binding.argtypes == expected
    if name in STATUS_RESULTS:
        assert c_restype is ctypes.c_int32  # what ctypes reads for a callable restype
        assert binding.restype is corvane._sr_err_checker
    else:
        assert binding.restype is INTENDED_DIFFERENCES.get((name, "result"), (c_restype, c_restype))[1]


def test_every_intended_difference_is_one_of_the_header(exports):
    for (name, where), (c_type, _) in INTENDED_DIFFERENCES.items():
        c_argtypes, c_restype = exports[name]
        assert (c_restype if where == "result" else c_argtypes[where]) is c_type, (name, where)


def test_failure_kinds_and_text_size_are_those_of_the_header(tmp_path):
    macros = header_macros(HEADER, tmp_path)
    assert macros == {
        "VELTRANE_ERROR_NONE": corvane._VELTRANE_ERROR_NONE,
        "VELTRANE_ERROR_FATAL": corvane._VELTRANE_ERROR_FATAL,
        "VELTRANE_ERROR_NO_MEMORY": corvane._VELTRANE_ERROR_NO_MEMORY,
        "VELTRANE_ERROR_ENDED": corvane._VELTRANE_ERROR_ENDED,
        "VELTRANE_ERROR_TEXT_SIZE": corvane._FAILURE_TEXT_SIZE,
    }


def test_export_makes_a_function_object_of_its_own(exports):
    made = corvane._export("sensor_create")
    assert made is not corvane._sensor_create
    assert (tuple(made.argtypes), made.restype) == exports["sensor_create"]
    assert made.errcheck is corvane._check_bridge_failure
    # The module's binding keeps its own declaration.
    assert corvane._sensor_create.argtypes[4] is ctypes.c_int

    unchecked = corvane._export("sensor_get_full_image_count", check=False)
    assert unchecked.errcheck is None
    # An export outside the firewall gets no check either way.
    assert corvane._export("veltrane_take_last_error").errcheck is None
    with pytest.raises(KeyError):
        corvane._export("no_such_export")
