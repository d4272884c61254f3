"""Reasons from the extension: log records on the logger `pelloran`, notes on the exceptions, and the PIN never offered twice."""

import logging
import re
import sys
import time

import pytest
import serial as real_serial
from gsmmodem.exceptions import (
    CommandError,
    IncorrectPinError,
    InvalidStateException,
    PinRequiredError,
    TimeoutException,
)

NUMBER, TEXT = "+15550100", "hello"
PIN = "4711"
PORTS = ["/dev/ttyFAKE0", "/dev/ttyFAKE1", "/dev/ttyFAKE2"]


@pytest.fixture
def records(caplog):
    """Every record of the logger `pelloran`, DEBUG and up, during the test."""
    caplog.set_level(logging.DEBUG, logger="pelloran")
    return lambda: [record for record in caplog.records if record.name == "pelloran"]


@pytest.fixture
def three_ports(ports, fake_driver, module, monkeypatch):
    ports(PORTS)
    monkeypatch.setattr(module, "PIN", PIN)
    return fake_driver


def no_pin_anywhere(error, records):
    notes = getattr(error, "__notes__", []) if error is not None else []
    texts = list(notes)
    for record in records:
        texts.append(record.getMessage())
        texts.extend(value for value in vars(record).values() if isinstance(value, str))
    for text in texts:
        assert PIN not in text


# (step that fails, what it raises, the note's pattern after "<port>: ")
FAILURE_KINDS = [
    pytest.param("connect", TimeoutException(), r"TimeoutException after \d+\.\d s", id="silent-line"),
    pytest.param(
        "connect",
        TimeoutException(["garbage"]),
        r"TimeoutException after \d+\.\d s: \['garbage'\]",
        id="garbage-then-silence",
    ),
    pytest.param(
        "connect",
        real_serial.SerialException("could not open port /dev/ttyFAKE0: [Errno 13] Permission denied: '/dev/ttyFAKE0'"),
        r"SerialException after \d+\.\d s: could not open port .*Permission denied.*",
        id="permission",
    ),
    pytest.param(
        "connect",
        PinRequiredError("AT+CPIN"),
        r"PinRequiredError after \d+\.\d s: CME 11 \(SIM card PIN is required\)",
        id="pin-required",
    ),
    pytest.param(
        "wait",
        InvalidStateException("Network registration denied"),
        r"InvalidStateException after \d+\.\d s: Network registration denied",
        id="no-coverage",
    ),
    pytest.param("wait", TimeoutException(), r"TimeoutException after \d+\.\d s", id="coverage-timeout"),
    pytest.param(
        "connect",
        RuntimeError("PIN %s was echoed back" % PIN),
        r"RuntimeError after \d+\.\d s: PIN \*\*\*\* was echoed back",
        id="pin-in-text-masked",
    ),
    pytest.param(
        "connect",
        OSError(5, "Input/output error"),
        r"OSError after \d+\.\d s: \[Errno 5\] Input/output error",
        id="vanished",
    ),
]


@pytest.mark.parametrize("step, error, note", FAILURE_KINDS)
def test_each_failure_kind_gives_a_note_and_a_record(module, three_ports, records, step, error, note):
    for port in PORTS:
        three_ports.script[port] = {step: error}
    with pytest.raises(Exception) as caught:
        module.send_sms(NUMBER, TEXT)
    assert type(caught.value) is Exception and caught.value.args == ("Gsm Device Not Found",)
    # The given-up exceptions stay discarded.
    assert caught.value.__context__ is None and caught.value.__cause__ is None
    notes = caught.value.__notes__
    assert len(notes) == len(PORTS)
    for port, text in zip(PORTS, notes):
        assert re.fullmatch(re.escape(port) + ": " + note, text), text

    given_up = [record for record in records() if getattr(record, "event", None) == "given-up"]
    assert [record.port for record in given_up] == PORTS
    for record in given_up:
        assert record.levelno == logging.INFO
        assert record.error_type == type(error).__name__
        assert record.step == {"connect": "connect", "wait": "waitForNetworkCoverage"}[step]
        assert record.seconds >= 0
        assert record.getMessage().startswith("%s: given up after " % record.port)
    no_pin_anywhere(caught.value, records())


def test_a_successful_search_says_which_ports_were_tried_and_which_was_chosen(module, three_ports, records):
    three_ports.script[PORTS[0]] = {"connect": TimeoutException()}
    assert module.send_sms(NUMBER, TEXT) == 0
    events = [(record.levelno, record.event, record.port) for record in records() if hasattr(record, "event")]
    assert events == [
        (logging.INFO, "trying", PORTS[0]),
        (logging.INFO, "given-up", PORTS[0]),
        (logging.INFO, "trying", PORTS[1]),
        (logging.INFO, "chosen", PORTS[1]),
        (logging.INFO, "sent", PORTS[1]),
    ]
    sent = records()[-1]
    assert sent.status == 0 and sent.getMessage().startswith("%s: sent in " % PORTS[1])
    no_pin_anywhere(None, records())


def test_the_seconds_spent_on_a_port_are_measured(module, three_ports, records):
    def slow(modem):
        time.sleep(0.25)
        raise TimeoutException()

    three_ports.script[PORTS[0]] = {"connect": slow}
    assert module.send_sms(NUMBER, TEXT) == 0
    [given_up] = [record for record in records() if getattr(record, "event", None) == "given-up"]
    assert 0.25 <= given_up.seconds < 5


def test_a_failed_send_is_recorded_and_passed_on(module, three_ports, records):
    three_ports.script[PORTS[0]] = {"send": TimeoutException(["+CMGS: 4"])}
    with pytest.raises(TimeoutException):
        module.send_sms(NUMBER, TEXT)
    [failed] = [record for record in records() if getattr(record, "event", None) == "send-failed"]
    assert (failed.port, failed.error_type, failed.error_text) == (PORTS[0], "TimeoutException", "['+CMGS: 4']")


# ---------------------------------------------------------------------------
# PIN safety
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "rejection",
    [
        pytest.param(IncorrectPinError('AT+CPIN="%s"' % PIN), id="incorrect-pin-error"),
        pytest.param(CommandError('AT+CPIN="%s"' % PIN), id="bare-error-to-cpin"),
    ],
)
def test_a_rejected_pin_is_offered_to_no_other_port(module, three_ports, records, rejection):
    three_ports.script[PORTS[0]] = {"connect": TimeoutException()}
    three_ports.script[PORTS[1]] = {"connect": rejection}
    with pytest.raises(type(rejection)) as caught:
        module.send_sms(NUMBER, TEXT)
    assert caught.value is rejection
    log = three_ports.log
    # The third port is never touched; the rejecting modem is closed.
    assert [entry for entry in log if entry[1] == PORTS[2]] == []
    assert ("close", PORTS[1]) in log
    assert [entry for entry in log if entry[0] == "connect"] == [("connect", PORTS[0], PIN), ("connect", PORTS[1], PIN)]
    notes = caught.value.__notes__
    assert len(notes) == 2
    assert notes[0].startswith(PORTS[0] + ": TimeoutException after ")
    assert notes[1].startswith(PORTS[1] + ": %s after " % type(rejection).__name__)
    assert notes[1].endswith("; the PIN was not offered to any other port")
    [warning] = [record for record in records() if record.levelno == logging.WARNING]
    assert (warning.event, warning.port) == ("pin-rejected", PORTS[1])
    no_pin_anywhere(caught.value, records())


def test_a_missing_pin_gives_the_port_up_as_before(module, three_ports):
    three_ports.script[PORTS[0]] = {"connect": PinRequiredError("AT+CPIN")}
    assert module.send_sms(NUMBER, TEXT) == 0
    assert [entry[1] for entry in three_ports.log if entry[0] == "sendSms"] == [PORTS[1]]


def test_a_stand_in_named_like_the_drivers_class_is_recognised(module, three_ports):
    """Recognised by name, without importing the driver: a fake or a fork of the driver is treated the same."""

    class IncorrectPinError(Exception):
        pass

    three_ports.script[PORTS[0]] = {"connect": IncorrectPinError("wrong")}
    with pytest.raises(IncorrectPinError):
        module.send_sms(NUMBER, TEXT)
    assert [entry[1] for entry in three_ports.log if entry[0] == "GsmModem"] == [PORTS[0]]


# ---------------------------------------------------------------------------
# serial_ports
# ---------------------------------------------------------------------------


def test_each_probe_is_recorded_at_debug(module, fake_serial, platform, discovered, records):
    platform("linux")
    discovered(["/dev/ttyA", "/dev/ttyB"])
    fake_serial.ports["/dev/ttyB"] = {"open": fake_serial.SerialException("could not open port /dev/ttyB")}
    assert module.serial_ports() == ["/dev/ttyA"]
    probes = [(record.levelno, record.event, record.port, getattr(record, "error_type", None)) for record in records()]
    assert probes == [
        (logging.DEBUG, "probe-opened", "/dev/ttyA", None),
        (logging.DEBUG, "probe-failed", "/dev/ttyB", "SerialException"),
    ]


def test_no_records_at_all_while_logging_is_off(module, three_ports, caplog):
    caplog.set_level(logging.WARNING, logger="pelloran")
    three_ports.script[PORTS[0]] = {"connect": TimeoutException()}
    assert module.send_sms(NUMBER, TEXT) == 0
    assert [record for record in caplog.records if record.name == "pelloran"] == []


def test_a_level_changed_between_calls_is_honoured(module, three_ports, caplog):
    """The answer of isEnabledFor is taken from logging's own memo, which every level change empties."""
    logger = logging.getLogger("pelloran")
    caplog.set_level(logging.DEBUG, logger="pelloran")  # the capturing handler takes everything...
    logger.setLevel(logging.WARNING)  # ...that the logger lets through
    mine = lambda: [record for record in caplog.records if record.name == "pelloran"]  # noqa: E731
    assert module.send_sms(NUMBER, TEXT) == 0
    assert mine() == []
    logger.setLevel(logging.INFO)
    assert module.send_sms(NUMBER, TEXT) == 0
    assert [record.event for record in mine()] == ["trying", "chosen", "sent"]
    logging.disable(logging.INFO)
    try:
        assert module.send_sms(NUMBER, TEXT) == 0
    finally:
        logging.disable(logging.NOTSET)
    assert len(mine()) == 3


# ---------------------------------------------------------------------------
# Logging that fails never changes a result
# ---------------------------------------------------------------------------


class RaisingHandler(logging.Handler):
    def __init__(self, error):
        super().__init__(logging.DEBUG)
        self.error = error

    def handle(self, record):
        raise self.error


@pytest.fixture
def raising_handler():
    logger = logging.getLogger("pelloran")
    added = []

    def add(error):
        handler = RaisingHandler(error)
        logger.addHandler(handler)
        added.append(handler)

    saved = logger.level
    logger.setLevel(logging.DEBUG)
    yield add
    for handler in added:
        logger.removeHandler(handler)
    logger.setLevel(saved)


def test_a_handler_that_raises_changes_nothing(module, three_ports, raising_handler):
    raising_handler(RuntimeError("broken handler"))
    three_ports.script[PORTS[0]] = {"connect": TimeoutException()}
    assert module.send_sms(NUMBER, TEXT) == 0


def test_an_interrupt_inside_logging_ends_the_call_with_the_modem_closed(module, three_ports, raising_handler):
    raising_handler(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        module.send_sms(NUMBER, TEXT)
    opened = [entry[1] for entry in three_ports.log if entry[0] == "GsmModem"]
    closed = [entry[1] for entry in three_ports.log if entry[0] == "close"]
    assert opened == closed


# ---------------------------------------------------------------------------
# Once per process: the NullHandler and what the notes look like
# ---------------------------------------------------------------------------


def test_nothing_reaches_standard_error_without_logging_configured(fresh):
    result = fresh(
        """
        import io, logging
        import pelloran.send_sms as m
        from fakes.gsmmodem import modem
        class IncorrectPinError(Exception):
            pass
        m.GsmModem = modem.GsmModem
        m.serial_ports = lambda: ["/dev/ttyFAKE0"]
        modem.script["/dev/ttyFAKE0"] = {"connect": IncorrectPinError("CME 16")}
        sys.stderr = captured = io.StringIO()
        try:
            m.send_sms("1", "x")
        except IncorrectPinError:
            pass
        sys.stderr = sys.__stderr__
        handlers = logging.getLogger("pelloran").handlers
        m.send_sms("1", "x") if False else None
        print(json.dumps([captured.getvalue(), [type(h).__name__ for h in handlers]]))
    """,
        fakes=True,
    )
    assert result == ["", ["NullHandler"]]


def test_notes_show_in_tracebacks_where_the_interpreter_shows_them(fresh):
    result = fresh(
        """
        import traceback
        import pelloran.send_sms as m
        from fakes.gsmmodem import modem
        m.GsmModem = modem.GsmModem
        m.serial_ports = lambda: ["/dev/ttyFAKE0"]
        modem.script["/dev/ttyFAKE0"] = {"connect": OSError("no answer")}
        try:
            m.send_sms("1", "x")
        except Exception as error:
            shown = "".join(traceback.format_exception(type(error), error, error.__traceback__))
            print(json.dumps([error.__notes__, "/dev/ttyFAKE0: OSError after" in shown]))
    """,
        fakes=True,
    )
    notes, shown = result
    assert len(notes) == 1 and notes[0].startswith("/dev/ttyFAKE0: OSError after ")
    assert shown == (sys.version_info >= (3, 11))


def test_a_port_held_for_the_whole_wait_gets_a_note(module, ports, monkeypatch, records):
    import serial

    from pelloran.simulator import ModemSimulator

    monkeypatch.setenv("PELLORAN_LOCK_TIMEOUT", "0.5")
    with ModemSimulator.scenario("healthy") as sim, serial.Serial(sim.path, 9600, exclusive=True):
        ports([sim.path])
        with pytest.raises(Exception) as caught:
            module.send_sms(NUMBER, TEXT)
    assert caught.value.args == ("Gsm Device Not Found",)
    [note] = caught.value.__notes__
    assert re.fullmatch(
        re.escape(sim.path) + r": TimeoutError after \d+\.\d s: held by another sender or program: "
        r"locked by another sender or program \(flock\)",
        note,
    ), note
    [given_up] = [record for record in records() if getattr(record, "event", None) == "given-up"]
    assert (given_up.port, given_up.step) == (sim.path, "lock") and given_up.seconds >= 0.5


def test_a_long_search_keeps_every_port_in_order(module, ports, fake_driver):
    many = ["/dev/ttyFAKE%d" % n for n in range(20)]
    ports(many)
    for port in many:
        fake_driver.script[port] = {"connect": TimeoutException()}
    with pytest.raises(Exception) as caught:
        module.send_sms(NUMBER, TEXT)
    assert [note.split(":")[0] for note in caught.value.__notes__] == many


class Ünbekannt(Exception):
    """A class whose name is not ASCII: its notes are made the slow way."""


class StrPort(str):
    def __str__(self):
        return "shown-as-" + str.__str__(self)


# (port, exception, the expected note with its seconds as "S")
NOTE_TEXTS = [
    pytest.param("/dev/ttyFAKE0", OSError("plain"), "/dev/ttyFAKE0: OSError after S s: plain", id="ascii"),
    pytest.param("/dev/ttyé", OSError("Ошибка ✓"), "/dev/ttyé: OSError after S s: Ошибка ✓", id="wide-text"),
    pytest.param("/dev/tty😀", OSError(), "/dev/tty😀: OSError after S s", id="astral-port-no-text"),
    pytest.param("/dev/ttyFAKE0", Ünbekannt("x"), "/dev/ttyFAKE0: Ünbekannt after S s: x", id="non-ascii-class"),
    pytest.param(
        "/dev/ttyFAKE0",
        type("E" * 200, (Exception,), {})("long"),
        "/dev/ttyFAKE0: %s after S s: long" % ("E" * 200),
        id="long-class-name",
    ),
    # The port as str() gives it, as ever.
    pytest.param(
        StrPort("/dev/ttyFAKE0"), OSError("t"), "shown-as-/dev/ttyFAKE0: OSError after S s: t", id="str-subclass"
    ),
]


@pytest.mark.parametrize("port, error, expected", NOTE_TEXTS)
def test_notes_keep_every_character_of_the_port_and_the_text(module, ports, fake_driver, port, error, expected):
    ports([port])
    fake_driver.script[port] = {"connect": error}
    with pytest.raises(Exception) as caught:
        module.send_sms(NUMBER, TEXT)
    [note] = caught.value.__notes__
    assert type(note) is str
    assert re.sub(r"after \d+\.\d s", "after S s", note) == expected


def test_the_programs_event_names_are_the_ones_the_extension_emits(
    module, fake_driver, ports, platform, monkeypatch, tmp_path, records
):
    """Every event the extension can report, made happen once; the program's table must name exactly those."""
    import types

    import serial

    from pelloran._cli.report import Event
    from pelloran.simulator import ModemSimulator

    monkeypatch.setenv("PELLORAN_LOCK_DIR", str(tmp_path))
    # serial_ports: a port that opens, one held by another program, one that is not there.
    platform("linux")
    with ModemSimulator() as free, ModemSimulator() as held, serial.Serial(held.path, exclusive=True):
        found = [free.path, held.path, "/dev/ttyPELLORANnone"]
        monkeypatch.setattr(module, "glob", types.SimpleNamespace(glob=lambda pattern: found))
        module.serial_ports()
    # send_sms: a port given up, then one chosen that sends; a send that fails; a PIN rejected.
    ports(PORTS)
    fake_driver.script[PORTS[0]] = {"connect": TimeoutException()}
    module.send_sms(NUMBER, TEXT)
    fake_driver.script[PORTS[0]] = {"send": CommandError("AT+CMGS")}
    with pytest.raises(CommandError):
        module.send_sms(NUMBER, TEXT)
    fake_driver.script[PORTS[0]] = {"connect": IncorrectPinError('AT+CPIN="****"')}
    with pytest.raises(IncorrectPinError):
        module.send_sms(NUMBER, TEXT)

    emitted = {record.event for record in records() if hasattr(record, "event")}
    assert emitted == {event.value for event in Event}
