"""Port discovery: serial_ports() chooses candidates by platform, probes each, and keeps those that open and close."""

import ctypes
import fnmatch
import functools
import gc
import io
import signal
import sys
import threading
import types

import pytest

from conftest import GROWTH_BOUND, needs_linux, reference_counts
from fakes import DARWIN_PATTERN, LINUX_PATTERN
from fakes.serial import SerialException as FakeSerialException
from hostile import Raising, throw, truth_object

WINDOWS_NAMES = ["COM%d" % number for number in range(1, 257)]
# The fake ports' names are of no real device: serial_ports takes the device
# lock on each name, and leaves a port that another process holds unprobed, so
# a real node's name (/dev/ttyS0) made these tests depend on who else was
# probing this machine's ports (CI runs five interpreters side by side).


class Platform(str):
    """A platform text that records every startswith test made on it."""

    def __new__(cls, text, log):
        self = super().__new__(cls, text)
        self.log = log
        return self

    def startswith(self, prefix, *rest):
        self.log.append(("startswith", prefix) + rest)
        return str.startswith(self, prefix, *rest)


class RecordingSys:
    """Stands in for `sys`; each read of `platform` is logged and yields a recording Platform."""

    def __init__(self, name):
        self.name = name
        self.log = []

    @property
    def platform(self):
        self.log.append("read")
        return Platform(self.name, self.log)


@pytest.fixture
def recording_sys(module, monkeypatch):
    """Binds a RecordingSys for the given platform text and returns it."""

    def bind(name):
        stand_in = RecordingSys(name)
        monkeypatch.setattr(module, "sys", stand_in)
        return stand_in

    return bind


@pytest.fixture
def glob_calls(module, monkeypatch):
    """Binds a `glob` whose glob() logs its arguments in `.log` and returns `.result`."""
    calls = types.SimpleNamespace(log=[], result=[])

    def fake_glob(*args, **kwargs):
        calls.log.append((args, kwargs))
        return calls.result

    monkeypatch.setattr(module, "glob", types.SimpleNamespace(glob=fake_glob))
    return calls


def probes(log):
    """The ports that were opened, in order."""
    return [port for step, port in log if step == "open"]


# --------------------------------------------------------------------------
# Choosing the candidates

WIN, LINUX, CYGWIN, DARWIN = (("startswith", p) for p in ("win", "linux", "cygwin", "darwin"))


@pytest.mark.parametrize(
    "name, tests, pattern",
    [
        ("win32", [WIN], None),
        ("win", [WIN], None),
        ("windows-nt", [WIN], None),
        ("linux", [WIN, LINUX], LINUX_PATTERN),
        ("linux2", [WIN, LINUX], LINUX_PATTERN),
        ("cygwin", [WIN, LINUX, CYGWIN], LINUX_PATTERN),
        ("darwin", [WIN, LINUX, CYGWIN, DARWIN], DARWIN_PATTERN),
        ("darwin19", [WIN, LINUX, CYGWIN, DARWIN], DARWIN_PATTERN),
    ],
)
def test_platform_chooses_candidates(module, recording_sys, glob_calls, fake_serial, name, tests, pattern):
    stand_in = recording_sys(name)
    glob_calls.result = ["/dev/ttyB", "/dev/ttyA"]
    result = module.serial_ports()
    # `sys.platform` is read afresh for every prefix test, and the tests stop at the first that holds.
    expected_log = []
    for test in tests:
        expected_log += ["read", test]
    assert stand_in.log == expected_log
    if pattern is None:
        assert glob_calls.log == []
        assert result == WINDOWS_NAMES
        assert probes(fake_serial.log) == WINDOWS_NAMES
    else:
        assert glob_calls.log == [((pattern,), {})]
        assert result == ["/dev/ttyB", "/dev/ttyA"]


@pytest.mark.parametrize("name", ["freebsd12", "", "Win32", "Linux", "sunos5", "cyg"])
def test_unsupported_platform(module, recording_sys, glob_calls, fake_serial, name):
    stand_in = recording_sys(name)
    with pytest.raises(OSError) as raised:
        module.serial_ports()
    assert type(raised.value) is OSError
    assert raised.value.args == ("Unsupported platform",)
    assert stand_in.log == ["read", WIN, "read", LINUX, "read", CYGWIN, "read", DARWIN]
    assert glob_calls.log == []
    assert fake_serial.log == []


def test_sys_is_looked_up_for_every_test(module, monkeypatch, glob_calls, fake_serial):
    later = RecordingSys("darwin")

    class Rebinding(str):
        def startswith(self, prefix):
            monkeypatch.setattr(module, "sys", later)
            return False

    monkeypatch.setattr(module, "sys", types.SimpleNamespace(platform=Rebinding("win32")))
    assert module.serial_ports() == []
    assert later.log == ["read", LINUX, "read", CYGWIN, "read", DARWIN]
    assert glob_calls.log == [((DARWIN_PATTERN,), {})]


class Failure(Exception):
    pass


def raiser(error):
    def raise_it(*args):
        raise error

    return raise_it


class Unjudgeable:
    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error


@pytest.mark.parametrize(
    "make_platform",
    [
        lambda error: property(raiser(error)),
        lambda error: type("BrokenStartswith", (str,), {"startswith": raiser(error)})("linux"),
        lambda error: type("Unjudged", (str,), {"startswith": lambda self, prefix: Unjudgeable(error)})("linux"),
    ],
    ids=["platform-raises", "startswith-raises", "truth-test-raises"],
)
def test_failure_while_choosing_passes_through(module, monkeypatch, glob_calls, fake_serial, make_platform):
    error = Failure("platform")
    monkeypatch.setattr(module, "sys", type("StandIn", (), {"platform": make_platform(error)})())
    with pytest.raises(Failure) as raised:
        module.serial_ports()
    assert raised.value is error
    assert glob_calls.log == []
    assert fake_serial.log == []


def test_glob_failure_is_the_same_object(module, platform, monkeypatch, fake_serial):
    error = Failure("glob")

    def broken(pattern):
        raise error

    platform("linux")
    monkeypatch.setattr(module, "glob", types.SimpleNamespace(glob=broken))
    with pytest.raises(Failure) as raised:
        module.serial_ports()
    assert raised.value is error
    assert fake_serial.log == []


def test_windows_names_are_all_made_before_probing(module, platform, monkeypatch):
    seen = []

    class Serial:
        def __init__(self, port):
            if not seen:
                # The candidate list is the one gc-tracked list holding "COM1" besides ours.
                seen.extend(owner for owner in gc.get_referrers(port) if type(owner) is list and owner is not seen)
            raise OSError(port)

    platform("win32")
    monkeypatch.setattr(module, "serial", types.SimpleNamespace(Serial=Serial, SerialException=Failure))
    assert module.serial_ports() == []
    assert [list(candidates) for candidates in seen] == [WINDOWS_NAMES]


@pytest.mark.parametrize(
    "system, refusals, closing_fails",
    [
        pytest.param(
            "win32",
            {"COM2": FakeSerialException("busy"), "COM200": PermissionError("denied")},
            {"COM10": OSError("gone")},
            id="some-refuse",
        ),
        pytest.param("win64", {name: OSError(name) for name in WINDOWS_NAMES}, {}, id="none-opens"),
    ],
)
def test_windows_result_keeps_number_order(module, platform, fake_serial, system, refusals, closing_fails):
    platform(system)
    fake_serial.ports.update({name: {"open": error} for name, error in refusals.items()})
    fake_serial.ports.update({name: {"close": error} for name, error in closing_fails.items()})
    result = module.serial_ports()
    assert result == [name for name in WINDOWS_NAMES if name not in refusals and name not in closing_fails]
    assert probes(fake_serial.log) == WINDOWS_NAMES
    assert [name for name in refusals if ("close", name) in fake_serial.log] == []
    assert all(("close", name) in fake_serial.log for name in closing_fails)


# --------------------------------------------------------------------------
# Probing


def test_result_follows_glob_order(module, platform, glob_calls, fake_serial):
    platform("linux")
    glob_calls.result = ["/dev/ttyFakeS1", "/dev/ttyFakeACM0", "/dev/ttyFakeS1", "/dev/ttyA"]
    result = module.serial_ports()
    # Neither sorted nor de-duplicated, and a list of its own.
    assert result == ["/dev/ttyFakeS1", "/dev/ttyFakeACM0", "/dev/ttyFakeS1", "/dev/ttyA"]
    assert result is not glob_calls.result
    assert fake_serial.log == [(step, port) for port in glob_calls.result for step in ("open", "close")]


def test_any_iterable_from_glob_is_walked_once(module, platform, glob_calls, fake_serial):
    platform("darwin")
    glob_calls.result = iter(["/dev/tty.b", "/dev/tty.a"])
    assert module.serial_ports() == ["/dev/tty.b", "/dev/tty.a"]


def test_result_names_are_the_candidates_themselves(module, platform, glob_calls, fake_serial):
    platform("linux")
    name = "".join(["/dev/tty", "Fresh"])
    glob_calls.result = [name]
    assert module.serial_ports()[0] is name


def test_empty_glob_never_looks_up_serial(module, platform, glob_calls, monkeypatch):
    platform("linux")
    monkeypatch.delattr(module, "serial")
    assert module.serial_ports() == []


# Failures that only disqualify a port, each made from the bound serial module.
CAUGHT = {
    "OSError": lambda serial: OSError("open failed"),
    "FileNotFoundError": lambda serial: FileNotFoundError(2, "No such file"),
    "PermissionError": lambda serial: PermissionError(13, "denied"),
    "SerialException": lambda serial: serial.SerialException("could not open"),
    "SerialException subclass": lambda serial: type("PortBusy", (serial.SerialException,), {})("busy"),
}
UNCAUGHT = [ValueError, TypeError, KeyboardInterrupt, RuntimeError]


@pytest.mark.parametrize("step", ["open", "close"])
@pytest.mark.parametrize("kind", list(CAUGHT))
def test_caught_failure_leaves_the_port_out(module, platform, glob_calls, fake_serial, step, kind):
    platform("linux")
    glob_calls.result = ["/dev/ttyA", "/dev/ttyB", "/dev/ttyC"]
    fake_serial.ports["/dev/ttyB"] = {step: CAUGHT[kind](fake_serial)}
    assert module.serial_ports() == ["/dev/ttyA", "/dev/ttyC"]
    assert probes(fake_serial.log) == glob_calls.result
    assert (("close", "/dev/ttyB") in fake_serial.log) == (step == "close")
    # A discarded failure leaves nothing in handling behind it.
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize("step", ["open", "close"])
@pytest.mark.parametrize("kind", UNCAUGHT)
def test_uncaught_failure_ends_the_call(module, platform, glob_calls, fake_serial, step, kind):
    error = kind("probe")
    platform("linux")
    glob_calls.result = ["/dev/ttyA", "/dev/ttyB", "/dev/ttyC"]
    fake_serial.ports["/dev/ttyB"] = {step: error}
    with pytest.raises(kind) as raised:
        module.serial_ports()
    assert raised.value is error
    assert probes(fake_serial.log) == ["/dev/ttyA", "/dev/ttyB"]


def test_serial_exception_is_looked_up_only_to_match_a_failure(module, platform, glob_calls, monkeypatch):
    opened = []

    class Serial:
        def __init__(self, port):
            opened.append(port)

        def close(self):
            pass

    platform("linux")
    glob_calls.result = ["/dev/ttyA", "/dev/ttyB"]
    monkeypatch.setattr(module, "serial", types.SimpleNamespace(Serial=Serial))
    assert module.serial_ports() == ["/dev/ttyA", "/dev/ttyB"]
    assert opened == ["/dev/ttyA", "/dev/ttyB"]


NOT_A_CLASS = "catching classes that do not inherit from BaseException is not allowed"
UNBOUND, MISSING = object(), object()


@pytest.mark.parametrize(
    "serial_exception, expected, message",
    [
        (UNBOUND, NameError, "name 'serial' is not defined"),
        (MISSING, AttributeError, None),
        ("not a class", TypeError, NOT_A_CLASS),
        (int, TypeError, NOT_A_CLASS),
        ((OSError,), TypeError, NOT_A_CLASS),
    ],
    ids=[
        "serial-unbound",
        "no-SerialException",
        "SerialException-text",
        "SerialException-int",
        "SerialException-tuple",
    ],
)
def test_failure_while_matching_replaces_the_probe_error(
    module, platform, glob_calls, monkeypatch, serial_exception, expected, message
):
    # An OSError, which the first of the two classes would match on its own.
    probe_error = OSError("probe")
    platform("linux")
    glob_calls.result = ["/dev/ttyA", "/dev/ttyB"]
    serial = types.SimpleNamespace(Serial=raiser(probe_error))
    if serial_exception is UNBOUND:
        monkeypatch.delattr(module, "serial")
    else:
        if serial_exception is not MISSING:
            serial.SerialException = serial_exception
        monkeypatch.setattr(module, "serial", serial)
    with pytest.raises(expected) as raised:
        module.serial_ports()
    assert type(raised.value) is expected
    if message is not None:
        assert str(raised.value) == message
    # Raised while the probe's failure was being handled, as an except clause would be.
    if serial_exception is UNBOUND:
        assert type(raised.value.__context__) is NameError
    else:
        assert raised.value.__context__ is probe_error


@pytest.mark.parametrize("name", ["sys", "glob"])
def test_unbound_module_name(module, monkeypatch, fake_serial, name):
    monkeypatch.setattr(module, "sys", types.SimpleNamespace(platform="linux"))
    monkeypatch.delattr(module, name)
    with pytest.raises(NameError, match=r"^name '%s' is not defined$" % name):
        module.serial_ports()
    assert fake_serial.log == []


def test_each_call_probes_again(module, platform, glob_calls, fake_serial):
    platform("linux")
    glob_calls.result = ["/dev/ttyA", "/dev/ttyB"]
    assert module.serial_ports() == ["/dev/ttyA", "/dev/ttyB"]
    fake_serial.ports["/dev/ttyA"] = {"open": OSError("unplugged")}
    glob_calls.result = ["/dev/ttyA", "/dev/ttyB", "/dev/ttyC"]
    assert module.serial_ports() == ["/dev/ttyB", "/dev/ttyC"]
    assert probes(fake_serial.log) == ["/dev/ttyA", "/dev/ttyB", "/dev/ttyA", "/dev/ttyB", "/dev/ttyC"]
    assert len(glob_calls.log) == 2


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1,), {}),
        ((None,), {}),
        ((), {"platform": "linux"}),
        (("a", "b"), {"x": 1}),
    ],
)
def test_arguments_are_refused_before_anything(module, recording_sys, fake_serial, args, kwargs):
    stand_in = recording_sys("linux")
    with pytest.raises(TypeError):
        module.serial_ports(*args, **kwargs)
    assert stand_in.log == []
    assert fake_serial.log == []


class Interrupted(OSError):
    """Raised by a signal handler; an OSError, so a probe that saw it would discard it."""


def raise_interrupted(signum, frame):
    raise Interrupted("signal")


@pytest.mark.parametrize(
    "handler, expected",
    [
        (signal.default_int_handler, KeyboardInterrupt),
        (raise_interrupted, Interrupted),
    ],
)
def test_signal_during_probe_ends_the_call(module, platform, glob_calls, monkeypatch, handler, expected):
    names = ["/dev/ttyFakeS%d" % number for number in range(20)]
    opened = []

    class Port:
        def __init__(self, port):
            opened.append(port)
            if port == names[9]:
                # A C-level close: libc's raise() leaves the signal pending
                # until serial_ports itself checks (signal.raise_signal runs
                # the handler at once on 3.11 and later).
                self.close = functools.partial(getattr(ctypes.CDLL(None), "raise"), signal.SIGINT)

        def close(self):
            pass

    platform("linux")
    glob_calls.result = names
    monkeypatch.setattr(module, "serial", types.SimpleNamespace(Serial=Port, SerialException=Failure))
    previous = signal.signal(signal.SIGINT, handler)
    try:
        with pytest.raises(expected):
            module.serial_ports()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert opened == names[:10]


def test_other_threads_run_during_a_long_probe(module, platform, glob_calls, monkeypatch):
    # Opening and closing StringIO runs no Python code, so only serial_ports
    # itself can hand the interpreter lock to the waiting thread; when it
    # does, the appended name is still ahead of the probe and gets probed.
    names = ["/dev/ttyFakeS%d" % number for number in range(300000)]
    go = threading.Event()

    def append_late_name():
        go.wait()
        names.append("/dev/ttyLate")

    platform("linux")
    glob_calls.result = names
    monkeypatch.setattr(module, "serial", types.SimpleNamespace(Serial=io.StringIO, SerialException=Failure))
    helper = threading.Thread(target=append_late_name)
    helper.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)
    try:
        go.set()
        result = module.serial_ports()
    finally:
        sys.setswitchinterval(interval)
        helper.join()
    assert result[-1] == "/dev/ttyLate"
    assert len(result) == 300001


@needs_linux
@pytest.mark.parametrize(
    "nodes, kept",
    [
        pytest.param(["pty", "pty"], [0, 1], id="two-terminals"),
        pytest.param(["missing", "pty", "file", "pty", "directory"], [1, 3], id="terminals-among-others"),
        pytest.param(["pty", "missing", "pty", "pty"], [0, 2, 3], id="glob-order-kept"),
        pytest.param(["file", "missing", "directory"], [], id="no-terminal"),
        pytest.param([], [], id="nothing-found"),
    ],
)
def test_real_pyserial_keeps_the_nodes_that_open(module, monkeypatch, device_nodes, nodes, kept):
    from fakes import glob

    # Made last to first, so that a result in creation or sorted order would differ from glob's order.
    paths = [device_nodes(kind) for kind in reversed(nodes)][::-1]
    monkeypatch.setattr(module, "glob", glob({LINUX_PATTERN: paths}))
    assert module.serial_ports() == [paths[index] for index in kept]


@needs_linux
def test_real_ports_on_this_machine(module):
    import serial

    result = module.serial_ports()
    assert type(result) is list
    for name in result:
        assert fnmatch.fnmatchcase(name, LINUX_PATTERN)
        serial.Serial(name).close()


# --------------------------------------------------------------------------
# References


class ProbePort:
    """A port object whose close fails as scripted."""

    def __init__(self, failure):
        self.failure = failure

    def close(self):
        if self.failure is not None:
            # Raised afresh: a re-raised instance would grow its old traceback.
            raise self.failure.with_traceback(None)


def linux_text(startswith):
    """A new "linux" platform text whose startswith answers through the given function."""
    return type("Platform", (str,), {"startswith": lambda self, prefix: startswith(prefix)})("linux")


def leak_cases():
    """(platform text or the whole `sys`, candidates or glob's error, {name: (open failure, close failure)},
    serial attributes, expected[, names to unbind])."""
    names = ["".join(["/dev/tty", "Leak", str(number)]) for number in range(4)]
    open_error, close_error = OSError("open"), OSError("close")
    serial_error, fatal = Failure("serial"), ValueError("fatal")
    platform_error, startswith_error, truth_error, glob_error = (
        Failure(step) for step in ("sys", "test", "bool", "glob")
    )
    judged = truth_object(__bool__=lambda self: throw(truth_error))
    # Platform texts of their own, so that their counts are not shared with constants.
    linux, cygwin, darwin, windows, other = (
        "".join(list(text)) for text in ("linux", "cygwin", "darwin", "win32", "freebsd12")
    )
    return (
        names,
        [
            (linux, names, {}, {}, list(names)),
            (cygwin, names, {names[1]: (open_error, None), names[2]: (None, close_error)}, {}, [names[0], names[3]]),
            (darwin, names, {names[0]: (serial_error, None)}, {}, names[1:]),
            (windows, None, {}, {}, WINDOWS_NAMES),
            (linux, names, {names[2]: (fatal, None)}, {}, fatal),
            (linux, names, {names[1]: (None, fatal)}, {}, fatal),
            (linux, names, {names[0]: (open_error, None)}, {"SerialException": "text"}, TypeError),
            (linux, names, {names[0]: (open_error, None)}, {"SerialException": None}, AttributeError),
            (linux, [], {}, {}, []),
            (linux, [], {}, {}, [], ("serial",)),
            (other, names, {}, {}, OSError),
            (Raising(platform_error), names, {}, {}, platform_error),
            (linux_text(lambda prefix: throw(startswith_error)), names, {}, {}, startswith_error),
            (linux_text(lambda prefix: judged), names, {}, {}, truth_error),
            (linux, glob_error, {}, {}, glob_error),
            (linux, names, {}, {}, NameError, ("sys",)),
            (linux, names, {}, {}, NameError, ("glob",)),
            (linux, names, {}, {}, NameError, ("serial",)),
        ],
        [open_error, close_error, serial_error, fatal, platform_error, startswith_error, truth_error, judged],
    )


def test_no_references_leak(module, monkeypatch):
    names, cases, errors = leak_cases()
    port_objects = {name: ProbePort(None) for name in names}

    def run(system, candidates, script, attributes, expected, unbound=()):
        for name in names:
            port_objects[name].failure = script.get(name, (None, None))[1]

        def Serial(port):
            failure = script.get(port, (None, None))[0]
            if failure is not None:
                raise failure.with_traceback(None)
            return port_objects.get(port) or ProbePort(None)

        serial = types.SimpleNamespace(Serial=Serial, SerialException=Failure)
        for attribute, value in attributes.items():
            if value is None:
                delattr(serial, attribute)
            else:
                setattr(serial, attribute, value)
        module.sys = types.SimpleNamespace(platform=system) if issubclass(type(system), str) else system
        if isinstance(candidates, BaseException):
            module.glob = types.SimpleNamespace(glob=lambda pattern: throw(candidates))
        else:
            module.glob = types.SimpleNamespace(glob=lambda pattern: candidates)
        module.serial = serial
        for name in unbound:
            delattr(module, name)
        # try/except rather than pytest.raises: its record of the exception
        # would make a reference cycle with this frame.
        try:
            result = module.serial_ports()
        except BaseException as error:
            assert error is expected if isinstance(expected, BaseException) else type(error) is expected
        else:
            assert result == expected

    for name in ("sys", "glob", "serial"):
        monkeypatch.setattr(module, name, getattr(module, name))

    def run_all():
        for case in cases:
            run(*case)
        try:
            module.serial_ports(names[0])
        except TypeError:
            pass
        else:
            pytest.fail("an argument was accepted")

    tracked = names + list(port_objects.values()) + errors + [case[0] for case in cases]
    tracked += [case[1] for case in cases if case[1] is not None]
    before, after, growth = reference_counts(run_all, tracked)
    assert after == before
    assert growth < GROWTH_BOUND
