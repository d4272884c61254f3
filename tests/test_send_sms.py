"""SMS dispatch: send_sms() finds the first port whose modem comes up, sends through it and closes every modem it built."""

import collections
import sys

import pytest

from conftest import GROWTH_BOUND, reference_counts

NUMBER, TEXT = "+15550100", "hello"
KEYWORDS = {"waitForDeliveryReport": False, "deliveryTimeout": 30}
NOT_FOUND = ("Gsm Device Not Found",)


class Failure(Exception):
    pass


def given_up(port, at="connect", baudrate=115200, pin=None):
    """The calls on a port whose modem fails at `at` ("connect", "wait" or "lookup")."""
    steps = [("GsmModem", port, baudrate)]
    if at != "lookup":
        steps.append(("connect", port, pin))
    if at == "wait":
        steps.append(("wait", port, 30))
    return steps + [("close", port)]


def sent(port, number=NUMBER, text=TEXT, baudrate=115200, pin=None):
    """The calls on the port through which the message goes."""
    return [
        ("GsmModem", port, baudrate),
        ("connect", port, pin),
        ("wait", port, 30),
        ("sendSms", port, number, text, KEYWORDS, ()),
        ("close", port),
    ]


def fail(port, step, driver, error=None):
    driver.script.setdefault(port, {})[step] = error if error is not None else Failure(port)


def assert_not_found(error):
    assert type(error) is Exception
    assert error.args == NOT_FOUND


def innermost_frames(error):
    """The names of the two innermost functions in the exception's traceback."""
    names = []
    tb = error.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names[-2:]


def recorder(log):
    """A scripted step that records sys.exc_info() at that moment."""
    return lambda modem: log.append((modem.port, sys.exc_info()))


# --------------------------------------------------------------------------
# The search


def test_empty_port_list(module, ports, fake_driver):
    ports([])
    with pytest.raises(Exception) as raised:
        module.send_sms(NUMBER, TEXT)
    assert_not_found(raised.value)
    assert fake_driver.log == []


@pytest.mark.parametrize(
    "failures",
    [
        [("connect", Failure("no answer")), ("wait", Failure("no network")), ("connect", OSError("line"))],
        [("wait", TimeoutError()), ("wait", Failure()), ("wait", Failure())],
        [("connect", Exception("pin refused")), ("connect", AttributeError()), ("wait", ValueError())],
    ],
)
def test_every_port_failing(module, ports, fake_driver, failures):
    names = ["/dev/ttyA", "/dev/ttyB", "/dev/ttyC"]
    ports(names)
    for name, (step, error) in zip(names, failures):
        fail(name, step, fake_driver, error)
    with pytest.raises(Exception) as raised:
        module.send_sms(NUMBER, TEXT)
    assert_not_found(raised.value)
    # The failures are gone without a trace.
    assert raised.value.__context__ is None
    assert fake_driver.log == [call for name, (step, _) in zip(names, failures) for call in given_up(name, step)]


@pytest.mark.parametrize("working", [0, 1, 2])
def test_first_working_port_is_used(module, ports, fake_driver, working):
    names = ["/dev/ttyA", "/dev/ttyB", "/dev/ttyC"]
    ports(names)
    for name in names[:working]:
        fail(name, "connect", fake_driver)
    fake_driver.script.setdefault(names[working], {})["status"] = fake_driver.SentSms.DELIVERED
    assert module.send_sms(NUMBER, TEXT) == fake_driver.SentSms.DELIVERED
    expected = [call for name in names[:working] for call in given_up(name)] + sent(names[working])
    assert fake_driver.log == expected


def test_second_working_port_is_never_built(module, ports, fake_driver):
    ports(["/dev/ttyA", "/dev/ttyB"])
    assert module.send_sms(NUMBER, TEXT) == fake_driver.SentSms.ENROUTE
    assert fake_driver.log == sent("/dev/ttyA")


def test_modem_without_the_driver_methods_is_given_up(module, ports, fake_driver, monkeypatch):
    closed = []

    class Bare:
        def __init__(self, port, baudrate):
            self.port = port

        def close(self):
            closed.append(self.port)

    class NoCoverage(Bare):
        def connect(self, pin):
            pass

    kinds = {"/dev/ttyA": Bare, "/dev/ttyB": NoCoverage}
    monkeypatch.setattr(module, "GsmModem", lambda port, baudrate: kinds[port](port, baudrate))
    ports(["/dev/ttyA", "/dev/ttyB"])
    with pytest.raises(Exception) as raised:
        module.send_sms(NUMBER, TEXT)
    assert_not_found(raised.value)
    assert closed == ["/dev/ttyA", "/dev/ttyB"]


def test_constructor_failure_ends_the_search(module, ports, fake_driver):
    names = ["/dev/ttyA", "/dev/ttyB", "/dev/ttyC"]
    ports(names)
    fail(names[0], "connect", fake_driver)
    error = Failure("cannot open")
    fail(names[1], "init", fake_driver, error)
    with pytest.raises(Failure) as raised:
        module.send_sms(NUMBER, TEXT)
    assert raised.value is error
    # Only the modem given up before it was closed; the unbuilt one has nothing to close.
    assert fake_driver.log == given_up(names[0]) + [("GsmModem", names[1], 115200)]


METHODS = {"connect": "connect", "wait": "waitForNetworkCoverage"}


@pytest.mark.parametrize("step", ["connect", "wait"])
@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit, GeneratorExit])
@pytest.mark.parametrize("close_error", [None, Failure])
def test_interrupt_during_bring_up_ends_the_search(module, ports, fake_driver, step, kind, close_error):
    ports(["/dev/ttyA", "/dev/ttyB"])
    error = kind()
    fail("/dev/ttyA", step, fake_driver, error)
    if close_error is not None:
        fail("/dev/ttyA", "close", fake_driver, close_error("close"))
    with pytest.raises(type(error)) as raised:
        module.send_sms(NUMBER, TEXT)
    assert raised.value is error
    assert raised.value.__context__ is None
    assert innermost_frames(raised.value) == [METHODS[step], "_raise"]
    assert fake_driver.log == given_up("/dev/ttyA", step)


def test_failed_close_of_a_given_up_modem_leaves_no_trace(module, ports, fake_driver):
    ports(["/dev/ttyA", "/dev/ttyB", "/dev/ttyC"])
    fail("/dev/ttyA", "connect", fake_driver)
    fail("/dev/ttyA", "close", fake_driver)
    fail("/dev/ttyB", "wait", fake_driver)
    fail("/dev/ttyB", "close", fake_driver, OSError("already closed"))
    seen = []
    fake_driver.script["/dev/ttyC"] = {"connect": recorder(seen), "close": recorder(seen)}
    assert module.send_sms(NUMBER, TEXT) == fake_driver.SentSms.ENROUTE
    assert fake_driver.log == given_up("/dev/ttyA") + given_up("/dev/ttyB", "wait") + sent("/dev/ttyC")
    # Neither the next port nor the caller sees anything of the earlier failures.
    assert seen == [("/dev/ttyC", (None, None, None))] * 2
    assert sys.exc_info() == (None, None, None)


def test_failed_close_does_not_leak_into_the_final_error(module, ports, fake_driver):
    ports(["/dev/ttyA", "/dev/ttyB"])
    fail("/dev/ttyA", "connect", fake_driver)
    fail("/dev/ttyA", "close", fake_driver)
    error = Failure("send")
    fail("/dev/ttyB", "send", fake_driver, error)
    with pytest.raises(Failure) as raised:
        module.send_sms(NUMBER, TEXT)
    assert raised.value is error
    assert raised.value.__context__ is None
    fail("/dev/ttyB", "wait", fake_driver)
    with pytest.raises(Exception) as raised:
        module.send_sms(NUMBER, TEXT)
    assert_not_found(raised.value)
    assert raised.value.__context__ is None
    assert sys.exc_info() == (None, None, None)


def test_caller_exception_in_handling_is_the_context(module, ports, fake_driver):
    ports([])
    outer = Failure("outer")
    try:
        raise outer
    except Failure:
        with pytest.raises(Exception) as raised:
            module.send_sms(NUMBER, TEXT)
        assert sys.exc_info()[1] is outer
    assert_not_found(raised.value)
    assert raised.value.__context__ is outer


def test_unbound_pin_gives_every_port_up(module, ports, fake_driver, monkeypatch):
    ports(["/dev/ttyA", "/dev/ttyB"])
    monkeypatch.delattr(module, "PIN")
    with pytest.raises(Exception) as raised:
        module.send_sms(NUMBER, TEXT)
    assert_not_found(raised.value)
    assert fake_driver.log == given_up("/dev/ttyA", "lookup") + given_up("/dev/ttyB", "lookup")


def test_settings_are_read_at_each_use(module, ports, fake_driver, monkeypatch):
    ports(["/dev/ttyA", "/dev/ttyB"])
    monkeypatch.setattr(module, "PIN", "1234")
    monkeypatch.setattr(module, "BAUDRATE", 9600)

    def rebind(modem):
        # After connect has been given PIN, and before the next port is built.
        module.PIN = "0000"
        module.BAUDRATE = 57600
        raise Failure("wrong pin")

    fake_driver.script["/dev/ttyA"] = {"connect": rebind}
    module.send_sms(NUMBER, TEXT)
    assert fake_driver.log == (
        given_up("/dev/ttyA", baudrate=9600, pin="1234") + sent("/dev/ttyB", baudrate=57600, pin="0000")
    )


def test_settings_fall_back_to_builtins(module, ports, fake_driver, monkeypatch):
    import builtins

    ports(["/dev/ttyA"])
    monkeypatch.delattr(module, "BAUDRATE")
    monkeypatch.delattr(module, "PIN")
    monkeypatch.setattr(builtins, "BAUDRATE", 4800, raising=False)
    monkeypatch.setattr(builtins, "PIN", "9999", raising=False)
    module.send_sms(NUMBER, TEXT)
    assert fake_driver.log == sent("/dev/ttyA", baudrate=4800, pin="9999")
    # The module's built-ins, not those of the code that calls it.
    fake_driver.reset()
    exec(
        "send_sms(NUMBER, TEXT)",
        {"__builtins__": {"BAUDRATE": 1, "PIN": "1"}, "send_sms": module.send_sms, "NUMBER": NUMBER, "TEXT": TEXT},
    )
    assert fake_driver.log == sent("/dev/ttyA", baudrate=4800, pin="9999")


@pytest.mark.parametrize("name", ["GsmModem", "serial_ports", "BAUDRATE"])
def test_unbound_name(module, ports, fake_driver, monkeypatch, name):
    ports(["/dev/ttyA"])
    monkeypatch.delattr(module, name)
    with pytest.raises(NameError) as raised:
        module.send_sms(NUMBER, TEXT)
    assert str(raised.value) == "name '%s' is not defined" % name
    assert fake_driver.log == []


@pytest.mark.parametrize("kind", [Failure, KeyboardInterrupt])
def test_serial_ports_failure_propagates(module, fake_driver, monkeypatch, kind):
    error = kind()

    def serial_ports():
        raise error

    monkeypatch.setattr(module, "serial_ports", serial_ports)
    with pytest.raises(type(error)) as raised:
        module.send_sms(NUMBER, TEXT)
    assert raised.value is error
    assert fake_driver.log == []


def test_unsupported_platform_reaches_the_caller(module, platform, fake_driver):
    platform("freebsd12")
    with pytest.raises(OSError) as raised:
        module.send_sms(NUMBER, TEXT)
    assert raised.value.args == ("Unsupported platform",)
    assert fake_driver.log == []


class RecordingPorts:
    """A port list whose iterator records every next() and can fail at a given one."""

    def __init__(self, names, error_at=None, error=None):
        self.names, self.error_at, self.error = names, error_at, error
        self.taken = []

    def __iter__(self):
        return self

    def __next__(self):
        index = len(self.taken)
        self.taken.append(index)
        if index == self.error_at:
            raise self.error
        if index == len(self.names):
            raise StopIteration
        return self.names[index]


def test_no_port_is_taken_after_success(module, fake_driver, monkeypatch):
    names = ["/dev/ttyA", "/dev/ttyB", "/dev/ttyC", "/dev/ttyD"]
    recording = RecordingPorts(names)
    monkeypatch.setattr(module, "serial_ports", lambda: recording)
    fail("/dev/ttyA", "connect", fake_driver)
    module.send_sms(NUMBER, TEXT)
    assert recording.taken == [0, 1]
    assert fake_driver.log == given_up("/dev/ttyA") + sent("/dev/ttyB")


def test_iterator_failure_propagates(module, fake_driver, monkeypatch):
    error = Failure("device list changed")
    recording = RecordingPorts(["/dev/ttyA", "/dev/ttyB"], error_at=1, error=error)
    monkeypatch.setattr(module, "serial_ports", lambda: recording)
    fail("/dev/ttyA", "connect", fake_driver)
    with pytest.raises(Failure) as raised:
        module.send_sms(NUMBER, TEXT)
    assert raised.value is error
    assert fake_driver.log == given_up("/dev/ttyA")


def test_iterator_exhausted_after_failures(module, fake_driver, monkeypatch):
    recording = RecordingPorts(["/dev/ttyA"])
    monkeypatch.setattr(module, "serial_ports", lambda: recording)
    fail("/dev/ttyA", "wait", fake_driver)
    with pytest.raises(Exception) as raised:
        module.send_sms(NUMBER, TEXT)
    assert_not_found(raised.value)
    assert recording.taken == [0, 1]


# --------------------------------------------------------------------------
# The chosen modem's truth test


@pytest.mark.parametrize("close_error", [None, Failure])
def test_false_modem_is_closed_then_not_found(module, ports, fake_driver, close_error):
    ports(["/dev/ttyA", "/dev/ttyB"])
    fake_driver.script["/dev/ttyA"] = {"truth": 0, "close": close_error and close_error("close")}
    with pytest.raises(Exception) as raised:
        module.send_sms(NUMBER, TEXT)
    assert_not_found(raised.value)
    assert raised.value.__context__ is None
    assert fake_driver.log == given_up("/dev/ttyA", "wait")


@pytest.mark.parametrize("kind", [Failure, KeyboardInterrupt])
@pytest.mark.parametrize("close_error", [None, Failure])
def test_truth_test_failure_closes_then_propagates(module, ports, fake_driver, kind, close_error):
    ports(["/dev/ttyA", "/dev/ttyB"])
    error = kind()
    fake_driver.script["/dev/ttyA"] = {"truth": error, "close": close_error and close_error("close")}
    with pytest.raises(type(error)) as raised:
        module.send_sms(NUMBER, TEXT)
    assert raised.value is error
    assert raised.value.__context__ is None
    assert fake_driver.log == given_up("/dev/ttyA", "wait")


# --------------------------------------------------------------------------
# The send


def test_send_call_is_exact(module, ports, fake_driver, monkeypatch):
    calls = []

    class Sent:
        @property
        def status(self):
            calls.append(("status", (), {}))
            return 1

    class Modem:
        def __init__(self, *args, **kwargs):
            calls.append(("GsmModem", args, kwargs))

        def connect(self, *args, **kwargs):
            calls.append(("connect", args, kwargs))

        def waitForNetworkCoverage(self, *args, **kwargs):
            calls.append(("wait", args, kwargs))

        def sendSms(self, *args, **kwargs):
            calls.append(("sendSms", args, list(kwargs.items())))
            return Sent()

        def close(self, *args, **kwargs):
            calls.append(("close", args, kwargs))

    ports(["/dev/ttyA"])
    monkeypatch.setattr(module, "GsmModem", Modem)
    assert module.send_sms(NUMBER, TEXT) == 1
    assert calls == [
        ("GsmModem", ("/dev/ttyA", 115200), {}),
        ("connect", (None,), {}),
        ("wait", (30,), {}),
        ("sendSms", (NUMBER, TEXT), [("waitForDeliveryReport", False), ("deliveryTimeout", 30)]),
        ("status", (), {}),
        ("close", (), {}),
    ]
    keywords = dict(calls[3][2])
    assert keywords["waitForDeliveryReport"] is False
    assert type(keywords["deliveryTimeout"]) is int and type(calls[2][1][0]) is int


@pytest.mark.parametrize(
    "number, text, status",
    [
        (object(), object(), object()),
        (15550100, b"bytes", "ENROUTE"),
        (None, ["a", "list"], None),
        ("".join(["+1", "555"]), "".join(["fresh", " text"]), 2**70),
    ],
)
def test_values_pass_through_unchanged(module, ports, fake_driver, number, text, status):
    ports(["/dev/ttyA"])
    fake_driver.script["/dev/ttyA"] = {"status": status}
    assert module.send_sms(number, text) is status
    call = fake_driver.log[3]
    assert call[0] == "sendSms" and call[2] is number and call[3] is text


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {"phone_number": NUMBER, "text": TEXT}),
        ((), {"text": TEXT, "phone_number": NUMBER}),
        ((NUMBER,), {"text": TEXT}),
    ],
)
def test_arguments_by_keyword(module, ports, fake_driver, args, kwargs):
    ports(["/dev/ttyA"])
    assert module.send_sms(*args, **kwargs) == fake_driver.SentSms.ENROUTE
    assert fake_driver.log == sent("/dev/ttyA")


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((NUMBER,), {}),
        ((NUMBER, TEXT, "extra"), {}),
        ((NUMBER,), {"message": TEXT}),
        ((NUMBER, TEXT), {"phone_number": NUMBER}),
        ((NUMBER, TEXT), {"deliveryTimeout": 10}),
    ],
)
def test_bad_arguments_are_refused_before_anything(module, fake_driver, monkeypatch, args, kwargs):
    looked = []
    monkeypatch.setattr(module, "serial_ports", lambda: looked.append(1) or ["/dev/ttyA"])
    with pytest.raises(TypeError):
        module.send_sms(*args, **kwargs)
    assert looked == [] and fake_driver.log == []


SEND_FAILURES = [Failure, KeyboardInterrupt, SystemExit]


@pytest.mark.parametrize("kind", SEND_FAILURES)
def test_send_failure_closes_then_propagates(module, ports, fake_driver, kind):
    ports(["/dev/ttyA", "/dev/ttyB"])
    error = kind()
    seen = []
    fake_driver.script["/dev/ttyA"] = {"send": error, "close": recorder(seen)}
    with pytest.raises(type(error)) as raised:
        module.send_sms(NUMBER, TEXT)
    assert raised.value is error
    assert raised.value.__context__ is None
    # The traceback still reaches into the driver's sendSms.
    assert innermost_frames(raised.value) == ["sendSms", "_raise"]
    assert fake_driver.log == sent("/dev/ttyA")
    # close() runs while the failure is the exception being handled.
    assert [(port, info[0], info[1]) for port, info in seen] == [("/dev/ttyA", type(error), error)]
    assert sys.exc_info() == (None, None, None)


def test_send_without_status_closes_then_raises(module, ports, fake_driver):
    ports(["/dev/ttyA"])
    fake_driver.script["/dev/ttyA"] = {"status": fake_driver.NO_STATUS}
    with pytest.raises(AttributeError, match="status"):
        module.send_sms(NUMBER, TEXT)
    assert fake_driver.log == sent("/dev/ttyA")


def test_modem_without_send_is_closed(module, ports, fake_driver, monkeypatch):
    closed = []

    class NoSend:
        def __init__(self, port, baudrate):
            pass

        def connect(self, pin):
            pass

        def waitForNetworkCoverage(self, timeout):
            pass

        def close(self):
            closed.append(sys.exc_info()[0])

    ports(["/dev/ttyA"])
    monkeypatch.setattr(module, "GsmModem", NoSend)
    with pytest.raises(AttributeError, match="sendSms"):
        module.send_sms(NUMBER, TEXT)
    assert closed == [AttributeError]


def test_close_failure_after_success_replaces_the_status(module, ports, fake_driver):
    ports(["/dev/ttyA"])
    seen = []
    error = Failure("close")

    def failing_close(modem):
        seen.append(sys.exc_info())
        raise error

    fake_driver.script["/dev/ttyA"] = {"close": failing_close, "status": fake_driver.SentSms.DELIVERED}
    with pytest.raises(Failure) as raised:
        module.send_sms(NUMBER, TEXT)
    assert raised.value is error
    assert raised.value.__context__ is None
    assert seen == [(None, None, None)]
    assert fake_driver.log == sent("/dev/ttyA")


@pytest.mark.parametrize("send_error", SEND_FAILURES + ["no status"], ids=str)
def test_close_failure_after_failed_send_carries_the_first(module, ports, fake_driver, send_error):
    ports(["/dev/ttyA"])
    if send_error != "no status":
        send_error = send_error()
    error = Failure("close")
    script = {"close": error}
    if send_error == "no status":
        script["status"] = fake_driver.NO_STATUS
    else:
        script["send"] = send_error
    fake_driver.script["/dev/ttyA"] = script
    with pytest.raises(Failure) as raised:
        module.send_sms(NUMBER, TEXT)
    assert raised.value is error
    if send_error == "no status":
        assert type(raised.value.__context__) is AttributeError
    else:
        assert raised.value.__context__ is send_error
    assert fake_driver.log == sent("/dev/ttyA")
    assert sys.exc_info() == (None, None, None)


# --------------------------------------------------------------------------
# References


class BareModem:
    """A modem with none of the driver's methods but close(), which the fake driver's log records."""

    def __init__(self, port, log):
        self.port, self.log = port, log

    def close(self):
        self.log.append(("close", self.port))


class SendlessModem(BareModem):
    """A modem that connects and has coverage, but has no sendSms."""

    def connect(self, pin):
        pass

    def waitForNetworkCoverage(self, timeout):
        pass


class Counting:
    """Builds the pre-made modems in `modems` (by kind, then port; a port's script may name the kind) and counts
    each build."""

    def __init__(self, modems, script):
        self.modems, self.script, self.built = modems, script, collections.Counter()

    def __call__(self, port, baudrate):
        steps = self.script.get(port, {})
        failure = steps.get("init")
        if failure is not None:
            raise failure.with_traceback(None)
        self.built[port] += 1
        return self.modems[steps.get("kind", "fake")][port]


def fresh_text(text):
    return "".join(list(text))


def test_no_references_leak(module, fake_driver, monkeypatch):
    names = [fresh_text("/dev/ttyLeak%d" % number) for number in range(3)]
    a, b, c = names
    number, text, status = fresh_text("+15550199"), fresh_text("leak test"), object()
    modems = {
        "fake": {name: fake_driver.GsmModem(name) for name in names},
        "bare": {name: BareModem(name, fake_driver.log) for name in names},
        "sendless": {name: SendlessModem(name, fake_driver.log) for name in names},
    }
    E = {key: Failure(key) for key in ("connect", "wait", "close", "send", "truth", "init", "ports")}
    interrupt = KeyboardInterrupt()

    # (script, port names or an exception from serial_ports, names to unbind, expected)
    cases = [
        ({}, names, (), status),
        ({a: {"connect": E["connect"]}, b: {"wait": E["wait"], "close": E["close"]}}, names, (), status),
        ({name: {"connect": E["connect"]} for name in names}, names, (), Exception),
        ({}, [], (), Exception),
        ({a: {"connect": E["connect"]}, b: {"init": E["init"]}}, names, (), E["init"]),
        ({a: {"connect": interrupt, "close": E["close"]}}, names, (), interrupt),
        ({a: {"truth": False}}, names, (), Exception),
        ({a: {"truth": E["truth"], "close": E["close"]}}, names, (), E["truth"]),
        ({a: {"send": E["send"]}}, names, (), E["send"]),
        ({a: {"send": E["send"], "close": E["close"]}}, names, (), E["close"]),
        ({a: {"status": fake_driver.NO_STATUS}}, names, (), AttributeError),
        ({a: {"close": E["close"]}}, names, (), E["close"]),
        ({}, names, ("PIN",), Exception),
        ({}, names, ("GsmModem",), NameError),
        ({}, names, ("BAUDRATE",), NameError),
        ({}, names, ("serial_ports",), NameError),
        ({}, E["ports"], (), E["ports"]),
        ({a: {"kind": "bare"}, b: {"kind": "bare"}}, names, (), status),
        ({a: {"kind": "sendless"}}, names, (), AttributeError),
    ]

    saved = {name: getattr(module, name) for name in ("serial_ports", "GsmModem", "BAUDRATE", "PIN")}
    for name, value in saved.items():
        monkeypatch.setattr(module, name, value)
    closes = collections.Counter()
    builds = collections.Counter()

    def raising_ports(error):
        def serial_ports():
            raise error.with_traceback(None)

        return serial_ports

    def run(script, candidates, unbound, expected, call=lambda: module.send_sms(number, text)):
        fake_driver.reset()
        fake_driver.script.update({name: {"status": status} for name in names})
        for port, steps in script.items():
            fake_driver.script[port].update(steps)
        for name, value in saved.items():
            setattr(module, name, value)
        counting = Counting(modems, script)
        module.GsmModem = counting
        if isinstance(candidates, BaseException):
            module.serial_ports = raising_ports(candidates)
        else:
            module.serial_ports = lambda: candidates
        for name in unbound:
            delattr(module, name)
        try:
            result = call()
        except BaseException as error:
            assert error is expected if isinstance(expected, BaseException) else type(error) is expected
        else:
            assert result is expected
        builds.update(counting.built)
        closes.update(port for step, port, *rest in fake_driver.log if step == "close")

    def run_all():
        for case in cases:
            run(*case)
        run({}, names, (), status, call=lambda: module.send_sms(text=text, phone_number=number))
        try:
            module.send_sms(number)
        except TypeError:
            pass
        else:
            pytest.fail("a missing argument was accepted")

    tracked = [number, text, status, interrupt] + names + list(E.values())
    tracked += [modem for kind in modems.values() for modem in kind.values()]
    before, after, growth = reference_counts(run_all, tracked)
    assert after == before
    assert growth < GROWTH_BOUND
    # Every modem built, chosen or given up, was closed exactly once per build.
    assert closes == builds and sum(builds.values()) > 0
