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
# The exports the module does not bind as attributes (corvane_tools makes
# function objects of them with _export).
UNBOUND = {
    "sensor_get_full_image_count", "sensor_prepare_point_clouds_acquisition",
    "sensor_point_clound_acquisition", "sensor_save_last_point_clound_acquisition",
    "veltrane_sensor_last_point_cloud_save_errno",
    "veltrane_status_text", "veltrane_sensor_load_parameter_set", "veltrane_sensor_load_calibration",
    "veltrane_sensor_apply_parameter_set", "veltrane_sensor_configure_image_acquisition",
    "veltrane_sensor_start_acquisition", "veltrane_sensor_stop_acquisition",
    "veltrane_sensor_disconnect", "veltrane_sensor_wait_for_record", "veltrane_sensor_take_record",
    "veltrane_record_release", "veltrane_record_get_info", "veltrane_record_fill",
    "veltrane_steady_clock_ns", "veltrane_sensor_set_record_limit", "veltrane_sensor_get_counters",
    "veltrane_set_log_sink", "veltrane_sensor_connect", "veltrane_sensor_clear_records_through",
    "veltrane_sensor_release_spare_memory",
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


class StructType:
    """A struct of the header, equal to a ctypes Structure with the same
    fields in the same order (names and types, nested arrays included)."""

    def __init__(self, name, fields):
        self.name, self.fields = name, fields

    def __eq__(self, other):
        return (isinstance(other, type) and issubclass(other, ctypes.Structure)
                and [(name, kind) for name, kind in other._fields_] == self.fields)

    def __hash__(self):
        return hash(self.name)

    def __repr__(self):
        return f"struct {self.name}"


class PointerTo:
    """A pointer to a struct of the header: equal to POINTER(that Structure)."""

    def __init__(self, target):
        self.target = target

    def __eq__(self, other):
        return (isinstance(other, type) and issubclass(other, ctypes._Pointer)
                and self.target == other._type_)

    def __hash__(self):
        return hash(self.target)

    def __repr__(self):
        return f"{self.target!r} *"


class ArrayOf:
    """A fixed-size array field: equal to a ctypes array of that type and length."""

    def __init__(self, item, length):
        self.item, self.length = item, length

    def __eq__(self, other):
        return (isinstance(other, type) and issubclass(other, ctypes.Array)
                and other._length_ == self.length and self.item == other._type_)

    def __hash__(self):
        return hash(self.length)

    def __repr__(self):
        return f"{self.item!r}[{self.length}]"


def header_exports(header, tmp_path):
    """{export: (argument types, result type)} of the header, as ctypes types
    (structs, pointers to them and arrays as the comparable objects above)."""
    unit = c_parser.CParser().parse(_preprocess(header, tmp_path), str(header))
    typedefs = {node.name: node.type for node in unit.ext if isinstance(node, c_ast.Typedef)}
    # Opaque handles: structs declared without their fields.
    handles = {name for name, node in typedefs.items()
               if isinstance(node.type, c_ast.Struct) and node.type.decls is None}

    def ctype(node):
        if isinstance(node, c_ast.PtrDecl):
            target = node.type
            if isinstance(target, c_ast.FuncDecl):
                params = target.args.params if target.args else []
                argtypes = [ctype(param.type) for param in params]
                return ctypes.CFUNCTYPE(ctype(target.type), *([] if argtypes == [None] else argtypes))
            if isinstance(target, c_ast.TypeDecl) and isinstance(target.type, c_ast.IdentifierType):
                names = " ".join(target.type.names)
                if names == "char":
                    return ctypes.c_char_p
                if names == "void" or names in handles:
                    return ctypes.c_void_p  # opaque handles travel as void pointers
            pointed = ctype(target)
            return PointerTo(pointed) if isinstance(pointed, StructType) else ctypes.POINTER(pointed)
        if isinstance(node, c_ast.ArrayDecl):
            return ArrayOf(ctype(node.type), int(node.dim.value, 0))
        if isinstance(node, c_ast.TypeDecl) and isinstance(node.type, c_ast.IdentifierType):
            names = " ".join(node.type.names)
            if names in typedefs and names not in SCALARS:
                resolved = typedefs[names]
                if isinstance(resolved.type, c_ast.Struct):
                    return StructType(names, [(field.name, ctype(field.type))
                                              for field in resolved.type.decls])
                return ctype(resolved)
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


def test_a_changed_struct_field_fails_the_comparison(tmp_path, exports):
    # The header's counters struct with one field of another type.
    text = HEADER.read_text().replace("uint64_t records_dropped;", "uint32_t records_dropped;")
    header = tmp_path / "veltrane.h"
    header.write_text(text)
    changed = header_exports(header, tmp_path)
    row = corvane._row("veltrane_sensor_get_counters")
    assert (row[1], row[2]) == exports["veltrane_sensor_get_counters"]
    assert (row[1], row[2]) != changed["veltrane_sensor_get_counters"]


def test_the_header_macros_of_the_status_interface_are_the_modules(tmp_path):
    macros = {}
    for line in _preprocess(HEADER, tmp_path, "-dM").splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1].startswith(("VELTRANE_STATUS_", "VELTRANE_PLANE_", "VELTRANE_RECORD_")):
            macros[parts[1]] = int(parts[2].split("/*")[0].strip().rstrip("uU"), 0)
    module = {"VELTRANE_" + name: value
              for table in (corvane._STATUSES, corvane._PLANES, corvane._RECORD_FLAGS)
              for name, value in table.items()}
    module["VELTRANE_PLANE_COUNT"] = len(corvane._PLANES)
    assert macros == module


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
