"""Class SmartRay as an object: constants, methods, signatures, annotations."""

import inspect
import typing

import pytest

import corvane

SmartRay = corvane.SmartRay

CONSTANTS = [
    ("ImageTypeProfile", 0),
    ("ImageTypeZMap", 4),
    ("SmoothingLevelMinimal", 0),
    ("SmoothingLevelLight", 1),
    ("SmoothingLevelMedium", 2),
    ("SmoothingLevelStrong", 3),
    ("SmoothingLevelMaximum", 4),
    ("DataTriggerExternalTriggerDirectionForward", 0),
    ("DataTriggerExternalTriggerDirectionBackward", 1),
    ("DataTriggerExternalTriggerDirectionBoth", 2),
]

_ = inspect.Parameter.empty
# method, [(parameter, annotation, default)], return annotation
METHODS = [
    ("__init__", [("name", "str", _), ("index", "int", 0), ("ip_addr", "str", "192.168.178.200"),
                  ("port", "int", 40)], _),
    ("set_median_filter_kernel_size", [("x", "int", _), ("y", "int", _)], _),
    ("set_smoothing_filter_level", [("level", "int", _)], _),
    ("connect", [("timeout", "int", 60)], _),
    ("configure_acquisition", [("sample_count", "int", _), ("image_type", "int", 0)], _),
    ("enable_gain", [("gain", "int", _)], _),
    ("disable_gain", [], _),
    ("get_exposure_time", [("index", "int", _)], "int"),
    ("set_exposure_time", [("index", "int", _), ("value", "int", _)], _),
    ("get_roi", [], typing.Tuple[int, int, int, int]),
    ("set_roi", [("origin_x", "int", _), ("width", "int", _), ("origin_y", "int", _), ("height", "int", _)], _),
    ("set_tilt_correction_pitch", [("degree", "float", _)], _),
    ("set_data_trigger_external_trigger_parameters",
     [("trigger_divider", "int", _), ("trigger_delay", "int", _), ("trigger_direction", "int", _)], _),
    ("prepare_acquisition", [("config_file", "str", _), ("sample_count", "int", _), ("image_type", "int", 0)], _),
    ("prepare_profile_acquisition", [("config_file", "str", _), ("profile_count", "int", _)], _),
    ("start_acquisition", [], _),
    ("stop_acquisition", [], _),
    ("wait_for_acquisition", [("expected_image_count", "int", 1), ("acquisition_timeout_ms", "int", 15000),
                              ("acquisition_step_timeout_ms", "int", 100)], _),
    ("_prepare_image_buffer", [("width", "int", _), ("height", "int", _)], _),
    ("fetch_image", [], _),
    ("clear_image_data_cache", [], _),
    ("disconnect", [], _),
    ("__del__", [], _),
]


def test_is_a_plain_class():
    assert type(SmartRay) is type
    assert SmartRay.__bases__ == (object,)
    assert SmartRay.__module__ == "corvane"
    assert SmartRay.__qualname__ == "SmartRay"
    assert SmartRay.__doc__ is None


def test_namespace_holds_the_constants_then_the_methods_in_order():
    own = [name for name in vars(SmartRay) if name not in ("__module__", "__dict__", "__weakref__", "__doc__",
                                                           "__qualname__", "__firstlineno__",
                                                           "__static_attributes__")]
    assert own == [c[0] for c in CONSTANTS] + [m[0] for m in METHODS]


@pytest.mark.parametrize("name, value", CONSTANTS)
def test_constant(name, value):
    assert type(getattr(SmartRay, name)) is int
    assert getattr(SmartRay, name) == value


@pytest.mark.parametrize("name, parameters, result", METHODS, ids=[m[0] for m in METHODS])
def test_method_signature(name, parameters, result):
    method = vars(SmartRay)[name]
    signature = inspect.signature(method)
    params = list(signature.parameters.values())
    assert params[0].name == "self"
    assert [(p.name, p.annotation, p.default) for p in params[1:]] == parameters
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    expected_annotations = {p: a for p, a, _ in parameters}
    if result is not _:
        expected_annotations["return"] = result
    assert method.__annotations__ == expected_annotations
    assert method.__module__ == "corvane"
    assert method.__qualname__ == "SmartRay." + name
    assert method.__doc__ is None


def test_roi_result_annotation_is_the_tuple_type_itself():
    annotation = SmartRay.get_roi.__annotations__["return"]
    assert annotation == corvane._Tuple[int, int, int, int]
    assert typing.get_origin(annotation) is tuple


def test_every_parameter_can_be_given_by_keyword(monkeypatch):
    calls = []
    monkeypatch.setattr(corvane, "_sensor_set_roi", lambda *args: calls.append(args))
    obj = _bare_object()
    obj.set_roi(height=4, origin_y=3, width=2, origin_x=1)
    assert calls == [(1234, 1, 2, 3, 4)]


def _bare_object():
    """A SmartRay without bridge objects; its __del__ finds nothing to free."""
    obj = SmartRay.__new__(SmartRay)
    obj._manager = None
    obj._sensor = 1234
    return obj


# method, positional arguments after self (None: self left out too), message
COUNT_ERRORS = [
    ("set_smoothing_filter_level", (), "set_smoothing_filter_level() takes exactly 2 positional arguments (1 given)"),
    ("set_smoothing_filter_level", None, "set_smoothing_filter_level() takes exactly 2 positional arguments (0 given)"),
    ("set_smoothing_filter_level", (1, 2), "set_smoothing_filter_level() takes exactly 2 positional arguments (3 given)"),
    ("disable_gain", (), None),
    ("disable_gain", (1,), "disable_gain() takes exactly 1 positional argument (2 given)"),
    ("connect", (1, 2), "connect() takes at most 2 positional arguments (3 given)"),
    ("configure_acquisition", (), "configure_acquisition() takes at least 2 positional arguments (1 given)"),
    ("wait_for_acquisition", (1, 2, 3, 4), "wait_for_acquisition() takes at most 4 positional arguments (5 given)"),
    ("__init__", (), "__init__() takes at least 2 positional arguments (1 given)"),
    ("__init__", ("a", 0, "1.2.3.4", 40, 5), "__init__() takes at most 5 positional arguments (6 given)"),
    ("set_roi", (0, 1, 0), "set_roi() takes exactly 5 positional arguments (4 given)"),
]


@pytest.mark.parametrize("name, args, message", [c for c in COUNT_ERRORS if c[2]], ids=lambda v: str(v)[:40])
def test_argument_count_error_texts_count_self(name, args, message, monkeypatch):
    # No bridge call may happen: every binding is replaced by a trap.
    for binding in [n for n in vars(corvane) if n.startswith("_sensor") or n.startswith("_set_")]:
        monkeypatch.setattr(corvane, binding, lambda *a: pytest.fail("bridge called"))
    obj = _bare_object()
    method = getattr(SmartRay, name)
    with pytest.raises(TypeError) as caught:
        if args is None:
            method()
        else:
            method(obj, *args)
    assert str(caught.value) == message
