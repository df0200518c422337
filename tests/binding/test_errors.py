"""SmartRayException, _sr_err_checker and SmartRayFatalError as objects."""

import pytest

import corvane


@pytest.mark.parametrize("code", [0, 0.0, False])
def test_checker_lets_zero_pass(code):
    assert corvane._sr_err_checker(code) is None


@pytest.mark.parametrize("code, message", [
    (1, "SmartRay Exception: 1"),
    (-1, "SmartRay Exception: -1"),
    (-2147483648, "SmartRay Exception: -2147483648"),
    (2.0, "SmartRay Exception: 2"),
    (True, "SmartRay Exception: 1"),
])
def test_checker_raises_for_every_other_code(code, message):
    with pytest.raises(corvane.SmartRayException) as caught:
        corvane._sr_err_checker(code)
    assert caught.value.error_code == code
    assert type(caught.value.error_code) is type(code)
    assert str(caught.value) == message
    assert caught.value.args == (message,)


def test_checker_looks_the_exception_up_at_the_call(monkeypatch):
    class Replacement(Exception):
        pass

    monkeypatch.setattr(corvane, "SmartRayException", Replacement)
    with pytest.raises(Replacement):
        corvane._sr_err_checker(3)


def test_exception_carries_the_code_and_one_message_argument():
    error = corvane.SmartRayException(error_code=7)
    assert error.args == ("SmartRay Exception: 7",)
    assert error.error_code == 7
    assert isinstance(error, Exception)
    assert type(error).__mro__ == (corvane.SmartRayException, Exception, BaseException, object)


@pytest.mark.parametrize("code", ["7", None, object()])
def test_exception_of_a_code_that_is_no_number_fails_in_the_formatting(code):
    with pytest.raises(TypeError):
        corvane.SmartRayException(code)


def test_exception_construction_needs_the_code():
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 2 positional arguments \(1 given\)$"):
        corvane.SmartRayException()


def test_exception_class_describes_itself_as_the_modules():
    cls = corvane.SmartRayException
    assert cls.__module__ == "corvane"
    assert cls.__qualname__ == "SmartRayException"
    assert cls.__doc__ is None
    assert cls.__init__.__annotations__ == {"error_code": "int"}
    assert corvane._sr_err_checker.__annotations__ == {"err_code": "int"}
    assert corvane._sr_err_checker.__doc__ is None


def test_fatal_error_is_an_os_error_and_no_smartray_exception():
    assert issubclass(corvane.SmartRayFatalError, OSError)
    assert not issubclass(corvane.SmartRayFatalError, corvane.SmartRayException)
    assert corvane.SmartRayFatalError.__module__ == "corvane"
    error = corvane.SmartRayFatalError("FATAL: FAIL: Acquisition timeout reached!")
    assert str(error) == "FATAL: FAIL: Acquisition timeout reached!"
