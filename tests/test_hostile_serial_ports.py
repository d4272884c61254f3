"""serial_ports() with hostile objects bound in its namespace: odd platforms, glob results, port objects and
exception classes end in a Python exception or the right answer, never a crash."""

import types

import pytest

from hostile import Bomb, Failure, OddText, Raising, throw, truth_object

# ---------------------------------------------------------------------------
# serial_ports() with hostile objects bound in its namespace


def answering(answer):
    """A platform text whose startswith gives `answer` for every prefix."""
    return type("Answering", (str,), {"startswith": lambda self, prefix: answer})("linux")


@pytest.mark.parametrize(
    "platform_value, error",
    [
        (None, AttributeError),
        (42, AttributeError),
        (b"linux", TypeError),
        (answering(truth_object(__bool__=lambda self: 2)), TypeError),
        (answering(truth_object(__bool__=lambda self: throw(KeyboardInterrupt()))), KeyboardInterrupt),
        (answering(truth_object(__len__=lambda self: -1)), ValueError),
        (answering(truth_object(__len__=lambda self: 2**100)), OverflowError),
        (answering(truth_object(__len__=lambda self: throw(Failure()))), Failure),
    ],
    ids=["None", "int", "bytes", "bool-not-bool", "bool-interrupts", "negative-len", "huge-len", "len-raises"],
)
def test_platform_that_cannot_be_judged(module, platform, fake_serial, monkeypatch, platform_value, error):
    globbed = []
    monkeypatch.setattr(module, "glob", types.SimpleNamespace(glob=lambda pattern: globbed.append(pattern) or []))
    platform(platform_value)
    with pytest.raises(error):
        module.serial_ports()
    assert globbed == [] and fake_serial.log == []


@pytest.mark.parametrize(
    "answer, expected_probes",
    [
        ([], None),
        ("", None),
        ([0], 256),
        (truth_object(__len__=lambda self: 1), 256),
    ],
    ids=["empty-list", "empty-text", "one-element-list", "len-one"],
)
def test_platform_answers_are_judged_by_truth(module, platform, fake_serial, answer, expected_probes):
    platform(answering(answer))
    if expected_probes is None:
        with pytest.raises(OSError, match="^Unsupported platform$"):
            module.serial_ports()
        assert fake_serial.log == []
    else:
        assert len(module.serial_ports()) == expected_probes


@pytest.fixture
def glob_returns(module, platform, monkeypatch):
    """Binds a `glob` whose glob() returns what the given factory makes."""

    def bind(factory):
        platform("linux")
        monkeypatch.setattr(module, "glob", types.SimpleNamespace(glob=lambda pattern: factory()))

    return bind


@pytest.mark.parametrize(
    "candidates, error",
    [
        (None, TypeError),
        (42, TypeError),
        (truth_object(__iter__=lambda self: 42), TypeError),
        (truth_object(__iter__=lambda self: throw(Failure())), Failure),
    ],
    ids=["None", "int", "iter-gives-non-iterator", "iter-raises"],
)
def test_glob_result_that_is_not_iterable(module, glob_returns, fake_serial, candidates, error):
    glob_returns(lambda: candidates)
    with pytest.raises(error):
        module.serial_ports()
    assert fake_serial.log == []


def test_generator_from_glob_raising_midway(module, glob_returns, fake_serial):
    error = Failure("device list changed")

    def names():
        yield "/dev/ttyA"
        yield "/dev/ttyB"
        raise error

    glob_returns(names)
    with pytest.raises(Failure) as raised:
        module.serial_ports()
    assert raised.value is error
    assert [port for step, port in fake_serial.log if step == "open"] == ["/dev/ttyA", "/dev/ttyB"]


def test_generator_from_glob_raising_stop_iteration(module, glob_returns, fake_serial):
    def names():
        yield "/dev/ttyA"
        raise StopIteration

    glob_returns(names)
    with pytest.raises(RuntimeError, match="generator raised StopIteration"):
        module.serial_ports()


def test_generator_from_glob_that_rebinds_serial(module, glob_returns, fake_serial, monkeypatch):
    opened_by_second = []

    class Second:
        def __init__(self, port):
            opened_by_second.append(port)

        def close(self):
            pass

    def names():
        yield "/dev/ttyA"
        module.serial = types.SimpleNamespace(Serial=Second, SerialException=Failure)
        yield "/dev/ttyB"

    glob_returns(names)
    assert module.serial_ports() == ["/dev/ttyA", "/dev/ttyB"]
    assert fake_serial.log == [("open", "/dev/ttyA"), ("close", "/dev/ttyA")]
    assert opened_by_second == ["/dev/ttyB"]


def test_candidates_that_are_not_text_pass_unchanged(module, glob_returns, monkeypatch):
    odd = [None, 7, b"/dev/ttyB", OddText("/dev/ttyC"), ("tuple",), Raising(Bomb("candidate"))]
    opened = []
    monkeypatch.setattr(
        module,
        "serial",
        types.SimpleNamespace(Serial=lambda port: opened.append(port) or io_port(), SerialException=Failure),
    )
    glob_returns(lambda: odd)
    result = module.serial_ports()
    assert len(result) == len(odd) and all(got is given for got, given in zip(result, odd))
    assert len(opened) == len(odd) and all(got is given for got, given in zip(opened, odd))


def test_candidates_from_a_dict_are_its_keys(module, glob_returns, fake_serial):
    glob_returns(lambda: {"/dev/ttyB": 1, "/dev/ttyA": 2})
    assert module.serial_ports() == ["/dev/ttyB", "/dev/ttyA"]


@pytest.mark.parametrize(
    "glob_module, error",
    [
        (Raising(Failure("glob attribute")), Failure),
        (Raising(KeyboardInterrupt()), KeyboardInterrupt),
        (types.SimpleNamespace(glob=42), TypeError),
        (types.SimpleNamespace(), AttributeError),
    ],
    ids=["attribute-raises", "attribute-interrupts", "not-callable", "missing"],
)
def test_hostile_glob_module(module, platform, fake_serial, monkeypatch, glob_module, error):
    platform("linux")
    # Bound as a dict item: monkeypatch.setattr would itself touch the object's attributes.
    monkeypatch.setitem(vars(module), "glob", glob_module)
    with pytest.raises(error):
        module.serial_ports()
    assert fake_serial.log == []


class Closeless:
    def __init__(self, port):
        pass


class CloseNotCallable:
    close = 42

    def __init__(self, port):
        pass


@pytest.mark.parametrize(
    "serial_class, error",
    [
        (lambda port: None, AttributeError),
        (Closeless, AttributeError),
        (CloseNotCallable, TypeError),
        (lambda port: Raising(KeyboardInterrupt()), KeyboardInterrupt),
        (42, TypeError),
    ],
    ids=["returns-None", "no-close", "close-not-callable", "port-interrupts", "not-callable"],
)
def test_hostile_port_objects_end_the_call(module, glob_returns, monkeypatch, serial_class, error):
    glob_returns(lambda: ["/dev/ttyA", "/dev/ttyB"])
    monkeypatch.setattr(module, "serial", types.SimpleNamespace(Serial=serial_class, SerialException=Failure))
    with pytest.raises(error):
        module.serial_ports()


class Refusing(type):
    """A metaclass whose class checks raise."""

    def __instancecheck__(cls, instance):
        raise Failure("__instancecheck__")

    def __subclasscheck__(cls, subclass):
        raise Failure("__subclasscheck__")


RefusingSerialException = Refusing("RefusingSerialException", (Exception,), {})


def python_outcome(probe_error):
    """What `except (OSError, serial.SerialException)` in Python code makes of the probe's failure."""

    def probe():
        raise probe_error.with_traceback(None)

    try:
        try:
            probe()
        except (OSError, RefusingSerialException):
            return "discarded"
    except BaseException as error:
        return error


@pytest.mark.parametrize(
    "probe_error",
    [OSError("busy"), RefusingSerialException("busy"), ValueError("bad")],
    ids=["OSError", "the-class-itself", "other"],
)
def test_serial_exception_with_a_hostile_metaclass(module, glob_returns, monkeypatch, probe_error):
    # Matching itself goes by class; only making the failure ready for
    # handling asks the metaclass, exactly as the interpreter's own except does.
    def Serial(port):
        if port == "/dev/ttyA":
            raise probe_error.with_traceback(None)
        return io_port()

    expected = python_outcome(probe_error)
    glob_returns(lambda: ["/dev/ttyA", "/dev/ttyB"])
    monkeypatch.setattr(module, "serial", types.SimpleNamespace(Serial=Serial, SerialException=RefusingSerialException))
    if expected == "discarded":
        assert module.serial_ports() == ["/dev/ttyB"]
        return
    with pytest.raises(type(expected)) as raised:
        module.serial_ports()
    assert str(raised.value) == str(expected)
    assert (raised.value is probe_error) == (expected is probe_error)


def io_port():
    return types.SimpleNamespace(close=lambda: None)


def test_serial_exception_lookup_interrupted(module, glob_returns, monkeypatch):
    probe_error = OSError("busy")

    class InterruptingSerialModule:
        def __getattr__(self, name):
            raise KeyboardInterrupt(name)

    serial = InterruptingSerialModule()
    serial.__dict__["Serial"] = lambda port: throw(probe_error)
    glob_returns(lambda: ["/dev/ttyA"])
    monkeypatch.setattr(module, "serial", serial)
    with pytest.raises(KeyboardInterrupt, match="SerialException") as raised:
        module.serial_ports()
    assert raised.value.__context__ is probe_error
