"""send_sms() with hostile objects bound in its namespace, and rebinding that once crashed: odd port lists, modems
and namespaces end in a Python exception or the right answer, never a crash."""

import os
import types

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from conftest import needs_dictless_modules
from fakes import LINUX_PATTERN
from hostile import Failure, Raising, run_hostile, truth_object

NUMBER, TEXT = "+15550100", "hello"
NOT_FOUND = ("Gsm Device Not Found",)
QUIET = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


# ---------------------------------------------------------------------------
# send_sms() with hostile objects bound in its namespace


def assert_not_found(error):
    assert type(error) is Exception and error.args == NOT_FOUND


@pytest.mark.parametrize(
    "ports_result, error",
    [
        (None, TypeError),
        (42, TypeError),
        (truth_object(__iter__=lambda self: 42), TypeError),
        (Raising(Failure()), TypeError),
    ],
    ids=["None", "int", "iter-gives-non-iterator", "attributes-raise"],
)
def test_port_list_that_is_not_iterable(module, fake_driver, monkeypatch, ports_result, error):
    monkeypatch.setattr(module, "serial_ports", lambda: ports_result)
    with pytest.raises(error):
        module.send_sms(NUMBER, TEXT)
    assert fake_driver.log == []


def test_port_generator_raising_stop_iteration(module, fake_driver, monkeypatch):
    def names():
        yield "/dev/ttyA"
        raise StopIteration

    fake_driver.script["/dev/ttyA"] = {"connect": Failure()}
    monkeypatch.setattr(module, "serial_ports", names)
    with pytest.raises(RuntimeError, match="generator raised StopIteration"):
        module.send_sms(NUMBER, TEXT)
    assert fake_driver.log[0] == ("GsmModem", "/dev/ttyA", 115200)


def test_port_list_from_a_dict_walks_its_keys(module, fake_driver, monkeypatch):
    monkeypatch.setattr(module, "serial_ports", lambda: {"/dev/ttyB": 0, "/dev/ttyA": 0})
    fake_driver.script["/dev/ttyB"] = {"wait": Failure()}
    module.send_sms(NUMBER, TEXT)
    assert [call[1] for call in fake_driver.log if call[0] == "GsmModem"] == ["/dev/ttyB", "/dev/ttyA"]


class Attributeless:
    """A modem object with no attribute at all; records attempts to close it."""

    def __init__(self, log):
        object.__setattr__(self, "log", log)

    def __getattribute__(self, name):
        object.__getattribute__(self, "log").append(name)
        raise AttributeError(name)


@pytest.mark.parametrize(
    "make_modem, closes",
    [
        (lambda log: None, 0),
        (lambda log: 42, 0),
        (lambda log: "modem", 0),
        (lambda log: Attributeless(log), 2),
        (lambda log: types.SimpleNamespace(connect=42, close=lambda: log.append("close")), 2),
        (
            lambda log: types.SimpleNamespace(
                connect=lambda pin: "odd", waitForNetworkCoverage=None, close=lambda: log.append("close")
            ),
            2,
        ),
    ],
    ids=["None", "int", "text", "no-attributes", "connect-not-callable", "wait-not-callable"],
)
def test_odd_modem_objects_are_given_up(module, ports, monkeypatch, make_modem, closes):
    log = []
    built = []
    ports(["/dev/ttyA", "/dev/ttyB"])
    monkeypatch.setattr(module, "GsmModem", lambda port, baudrate: built.append(port) or make_modem(log))
    with pytest.raises(Exception) as raised:
        module.send_sms(NUMBER, TEXT)
    assert_not_found(raised.value)
    assert raised.value.__context__ is None
    assert built == ["/dev/ttyA", "/dev/ttyB"]
    # A close is tried on each modem given up; objects without close are just dropped.
    assert log.count("close") == closes


def test_chosen_modem_without_send_and_with_a_close_that_is_not_callable(module, ports, monkeypatch):
    modem = types.SimpleNamespace(connect=lambda pin: None, waitForNetworkCoverage=lambda timeout: None, close=42)
    ports(["/dev/ttyA", "/dev/ttyB"])
    monkeypatch.setattr(module, "GsmModem", lambda port, baudrate: modem)
    with pytest.raises(TypeError, match="not callable") as raised:
        module.send_sms(NUMBER, TEXT)
    assert type(raised.value.__context__) is AttributeError
    assert "sendSms" in str(raised.value.__context__)


@pytest.mark.parametrize(
    "make_modem, error",
    [
        (lambda: Raising(KeyboardInterrupt("modem")), KeyboardInterrupt),
        (lambda: Raising(SystemExit(3)), SystemExit),
    ],
    ids=["interrupts", "exits"],
)
def test_modem_whose_attributes_interrupt_ends_the_search(module, ports, monkeypatch, make_modem, error):
    built = []
    ports(["/dev/ttyA", "/dev/ttyB"])
    monkeypatch.setattr(module, "GsmModem", lambda port, baudrate: built.append(port) or make_modem())
    with pytest.raises(error):
        module.send_sms(NUMBER, TEXT)
    assert built == ["/dev/ttyA"]


@pytest.mark.parametrize(
    "modem_class, error",
    [
        (42, TypeError),
        (None, TypeError),
        (Raising(Failure()), TypeError),
    ],
    ids=["int", "None", "object"],
)
def test_modem_class_that_is_not_callable(module, ports, monkeypatch, modem_class, error):
    ports(["/dev/ttyA", "/dev/ttyB"])
    monkeypatch.setitem(vars(module), "GsmModem", modem_class)
    with pytest.raises(error):
        module.send_sms(NUMBER, TEXT)


class Reachable:
    """A modem that connects and has coverage, with a scriptable send and close; counts its closes."""

    closed = 0

    def __init__(self, port, baudrate, send=None, truth=None, close=None):
        self.send, self.truth, self.closer = send, truth, close

    def connect(self, pin):
        pass

    def waitForNetworkCoverage(self, timeout):
        pass

    def sendSms(self, *args, **kwargs):
        return self.send()

    def close(self):
        Reachable.closed += 1
        if self.closer:
            self.closer()


class Chosen(Reachable):
    """A reachable modem with a scriptable truth test."""

    def __bool__(self):
        return self.truth() if self.truth else True


def interrupt(error):
    def raise_it(*args):
        raise error

    return raise_it


@pytest.mark.parametrize(
    "options, error, context",
    [
        ({"send": lambda: None}, AttributeError, None),
        ({"send": lambda: Raising(KeyboardInterrupt("status"))}, KeyboardInterrupt, None),
        ({"send": lambda: types.SimpleNamespace(status=1), "truth": lambda: 2}, TypeError, None),
        ({"send": lambda: types.SimpleNamespace(status=1), "truth": interrupt(SystemExit(4))}, SystemExit, None),
        (
            {"send": interrupt(Failure("send")), "close": interrupt(KeyboardInterrupt("close"))},
            KeyboardInterrupt,
            Failure,
        ),
    ],
    ids=["send-returns-None", "status-interrupts", "truth-not-bool", "truth-exits", "send-and-close-fail"],
)
def test_hostile_chosen_modem_is_closed_once(module, ports, monkeypatch, options, error, context):
    Reachable.closed = 0
    ports(["/dev/ttyA", "/dev/ttyB"])
    monkeypatch.setattr(module, "GsmModem", lambda port, baudrate: Chosen(port, baudrate, **options))
    with pytest.raises(error) as raised:
        module.send_sms(NUMBER, TEXT)
    assert Reachable.closed == 1
    if context is not None:
        assert type(raised.value.__context__) is context


def test_modem_with_zero_length_is_false(module, ports, monkeypatch):
    class Empty(Reachable):
        def __len__(self):
            return 0

    Reachable.closed = 0
    ports(["/dev/ttyA"])
    monkeypatch.setattr(module, "GsmModem", Empty)
    with pytest.raises(Exception) as raised:
        module.send_sms(NUMBER, TEXT)
    assert_not_found(raised.value)
    assert Reachable.closed == 1


class CollidingKey(str):
    """A namespace key that hashes like `target` and whose comparison raises once armed."""

    def __new__(cls, text, target):
        self = super().__new__(cls, text)
        self.target, self.armed = target, False
        return self

    def __hash__(self):
        return hash(self.target)

    def __eq__(self, other):
        if self.armed and other == self.target:
            raise Failure("compared with " + self.target)
        return str.__eq__(self, other)


@pytest.mark.parametrize("name, expect_given_up", [("PIN", True), ("GsmModem", False), ("BAUDRATE", False)])
def test_namespace_key_whose_comparison_raises(module, fake_driver, ports, monkeypatch, name, expect_given_up):
    ports(["/dev/ttyA"])
    monkeypatch.delattr(module, name)
    key = CollidingKey("colliding_" + name, name)
    monkeypatch.setitem(vars(module), key, None)
    key.armed = True
    try:
        with pytest.raises(Exception) as raised:
            module.send_sms(NUMBER, TEXT)
    finally:
        key.armed = False
    if expect_given_up:
        assert_not_found(raised.value)
        assert fake_driver.log == [("GsmModem", "/dev/ttyA", 115200), ("close", "/dev/ttyA")]
    else:
        assert type(raised.value) is Failure
        assert str(raised.value) == "compared with " + name


@needs_dictless_modules
def test_namespace_builtins_without_a_dict_fall_back_to_the_interpreters(module, fake_driver, ports, monkeypatch):
    import builtins

    ports(["/dev/ttyA"])
    monkeypatch.delattr(module, "BAUDRATE")
    monkeypatch.setattr(builtins, "BAUDRATE", 4800, raising=False)
    monkeypatch.setitem(vars(module), "__builtins__", types.ModuleType.__new__(types.ModuleType))
    assert module.send_sms(NUMBER, TEXT) == fake_driver.SentSms.ENROUTE
    assert fake_driver.log[0] == ("GsmModem", "/dev/ttyA", 4800)


# ---------------------------------------------------------------------------
# Crash-prone rebinding, in fresh interpreters: loops of calls with no Python
# code in them, and built-ins freed while they are searched

RECURSION_CASES = {
    "serial_ports-is-a-partial-of-send_sms": "m.serial_ports = functools.partial(m.send_sms, 'n', 't')",
    "glob-is-a-partial-of-send_sms": "m.sys = types.SimpleNamespace(platform='linux'); m.glob = types.SimpleNamespace("
    "glob=functools.partial(m.send_sms, 'n'))",
    "Serial-is-a-partial-of-send_sms": "m.sys = types.SimpleNamespace(platform='linux'); m.glob = types.SimpleNamespace("
    "glob={%r: ['/dev/ttyA']}.get); m.serial = types.SimpleNamespace("
    % LINUX_PATTERN
    + "Serial=functools.partial(m.send_sms, 'n'), SerialException=OSError)",
    "GsmModem-is-send_sms": "m.serial_ports = functools.partial(list, ['/dev/ttyA']); m.GsmModem = m.send_sms",
    "startswith-is-a-partial-of-send_sms": "m.sys = types.SimpleNamespace(platform=types.SimpleNamespace("
    "startswith=functools.partial(m.send_sms, 'n')))",
}


@pytest.mark.parametrize("rebinding", list(RECURSION_CASES.values()), ids=list(RECURSION_CASES))
def test_call_loops_without_python_code_end_in_recursion_error(fresh, rebinding):
    result = run_hostile(
        fresh,
        """
        import pelloran.send_sms as m
        saved = dict(vars(m))
        %s
        first = outcome(lambda: m.send_sms("n", "t"))
        vars(m).update(saved)
        m.serial_ports = lambda: []
        again = outcome(lambda: m.send_sms("n", "t"))
        print(json.dumps([first[:2], again[:3]]))
    """
        % rebinding,
    )
    assert result == [["raised", "RecursionError"], ["raised", "Exception", "Gsm Device Not Found"]]


@pytest.mark.parametrize("name", ["PIN", "BAUDRATE", "GsmModem"])
def test_builtins_freed_while_searched_during_a_call(fresh, name):
    result = run_hostile(
        fresh,
        """
        import builtins
        import pelloran.send_sms as m
        sys.path.insert(0, %r)
        from fakes.gsmmodem import modem as fake
        builtins.GsmModem, builtins.BAUDRATE, builtins.PIN = fake.GsmModem, 115200, None
        m.GsmModem = fake.GsmModem
        m.serial_ports = lambda: ["/dev/ttyA"]
        delattr(m, %r)
        class Key(str):
            def __hash__(self):
                return hash(%r)
            def __eq__(self, other):
                # Drops the only reference to the dict being searched, then
                # churns memory so that freed storage is reused.
                vars(m)["__builtins__"] = builtins.__dict__
                churn = [{str(i): [i] * 8} for i in range(2000)]
                return False
        vars(m)["__builtins__"] = {Key("k"): 1, "Exception": Exception}
        first = outcome(lambda: m.send_sms("n", "t"))
        print(json.dumps([first, fake.log]))
    """
        % (os.path.dirname(os.path.abspath(__file__)), name, name),
    )
    first, log = result
    # The search went on in the dict it started with, which had no such name.
    if name == "PIN":
        assert first == ["raised", "Exception", "Gsm Device Not Found", None]
        assert log == [["GsmModem", "/dev/ttyA", 115200], ["close", "/dev/ttyA"]]
    else:
        assert first == ["raised", "NameError", "name '%s' is not defined" % name, None]
        assert log == []


# Each port either works or fails at one step; the model says what send_sms does.
PORT_BEHAVIOUR = st.sampled_from(["ok", "connect", "wait", "truth-false"])


@QUIET
@given(behaviours=st.lists(PORT_BEHAVIOUR, max_size=6), status=st.integers())
def test_send_sms_follows_the_model(module, ports, fake_driver, behaviours, status):
    fake_driver.reset()
    names = ["/dev/ttyP%d" % index for index in range(len(behaviours))]
    ports(names)
    for name, behaviour in zip(names, behaviours):
        if behaviour in ("connect", "wait"):
            fake_driver.script[name] = {behaviour: Failure(name)}
        elif behaviour == "truth-false":
            fake_driver.script[name] = {"truth": False}
        else:
            fake_driver.script[name] = {"status": status}
    usable = [i for i, behaviour in enumerate(behaviours) if behaviour in ("ok", "truth-false")]
    chosen = usable[0] if usable else None
    try:
        result = module.send_sms(NUMBER, TEXT)
    except Exception as error:
        assert chosen is None or behaviours[chosen] == "truth-false"
        assert_not_found(error)
    else:
        assert behaviours[chosen] == "ok" and result == status
    built = [call[1] for call in fake_driver.log if call[0] == "GsmModem"]
    closed = [call[1] for call in fake_driver.log if call[0] == "close"]
    assert built == names[: len(names) if chosen is None else chosen + 1]
    # Every modem built, given up or chosen, is closed exactly once.
    assert sorted(closed) == sorted(built)
    assert [call[1] for call in fake_driver.log if call[0] == "sendSms"] == (
        [names[chosen]] if chosen is not None and behaviours[chosen] == "ok" else []
    )
