"""Tests of pelloran._failures: each failure a send can end with sorted into a kind and put in plain words."""

import errno

import pytest
import serial
from gsmmodem.exceptions import (
    CmeError,
    CmsError,
    CommandError,
    EncodingError,
    IncorrectPinError,
    InvalidStateException,
    PinRequiredError,
    PukRequiredError,
    TimeoutException,
)

from pelloran import _failures

PIN = "4711"


def not_found(*notes):
    exc = Exception("Gsm Device Not Found")
    if notes:
        exc.__notes__ = list(notes)
    return exc


# (exception, kind, words the sentence holds)
CASES = [
    pytest.param(
        TimeoutException(["+CMGS: 17"]),
        "uncertain",
        ["acknowledged", "reference 17", "probably"],
        id="acknowledged-then-timeout",
    ),
    pytest.param(
        TimeoutException(["+CMGS: 3", "+CMS ERROR: 500"]), "uncertain", ["reference 3"], id="acknowledged-then-garbage"
    ),
    pytest.param(IncorrectPinError('AT+CPIN="%s"' % PIN), "pin-rejected", ["rejected the PIN"], id="pin-rejected"),
    pytest.param(CmeError('AT+CPIN="%s"' % PIN, 16), "pin-rejected", ["rejected the PIN"], id="cme-16-is-pin"),
    pytest.param(PinRequiredError("AT+CPIN"), "pin-required", ["needs a PIN"], id="pin-required"),
    pytest.param(PukRequiredError("AT+CPIN"), "permanent", ["PUK"], id="puk-required"),
    # What the session raises, offering no PIN, for the other locks AT+CPIN? can name.
    pytest.param(PukRequiredError("AT+CPIN?"), "permanent", ["locked and needs its PUK"], id="puk-state"),
    pytest.param(CmeError("AT+CPIN?", 17), "permanent", ["needs its PIN2", "no PIN was offered"], id="pin2-state"),
    pytest.param(CmeError("AT+CPIN?", 5), "permanent", ["PH-SIM PIN", "CME error 5"], id="ph-sim-state"),
    pytest.param(
        InvalidStateException("SIM not ready (+CPIN: SOMETHING): no PIN offered"),
        "transient",
        ["not ready", "(+CPIN: SOMETHING)", "no PIN was offered"],
        id="unnamed-sim-state",
    ),
    pytest.param(
        CmsError("AT+CMGS=23", 21), "permanent", ["not sent", "refused", "CMS error 21"], id="network-refused"
    ),
    pytest.param(CmsError("AT+CMGS=23", 330), "permanent", ["message centre"], id="no-smsc"),
    pytest.param(CmsError("AT+CMGS=23", 42), "transient", ["congested", "CMS error 42"], id="congestion"),
    pytest.param(CmsError("AT+CMGS=23", 999), "permanent", ["CMS error 999"], id="unknown-cms"),
    pytest.param(CmeError("AT+CMGS=23", 14), "transient", ["SIM is busy"], id="sim-busy"),
    pytest.param(CmeError("AT+CMGS=23", 10), "permanent", ["no SIM"], id="no-sim"),
    pytest.param(EncodingError("bad"), "permanent", ["encode"], id="encoding"),
    pytest.param(not_found(), "transient", ["No GSM modem", "no serial port could be opened"], id="not-found-empty"),
    pytest.param(
        not_found("/dev/ttyS0: TimeoutException after 10.0 s", "/dev/ttyS1: OSError after 0.0 s"),
        "transient",
        ["No GSM modem", "2 serial ports"],
        id="not-found-two",
    ),
    pytest.param(TimeoutException(), "transient", ["did not answer in time"], id="timeout"),
    pytest.param(TimeoutException(["garbage"]), "transient", ["did not answer"], id="timeout-with-data"),
    pytest.param(
        InvalidStateException("Network registration denied"),
        "transient",
        ["denied", "coverage"],
        id="registration-denied",
    ),
    pytest.param(
        InvalidStateException("Device not searching for network operator"),
        "transient",
        ["no network coverage", "not searching"],
        id="not-searching",
    ),
    pytest.param(
        CommandError("Modem did not respond with +CMGS response"), "transient", ["did not confirm"], id="no-cmgs"
    ),
    pytest.param(
        CommandError('AT+CPIN="%s"' % PIN),
        "pin-rejected",
        ["rejected the PIN", "ERROR to AT+CPIN"],
        id="command-error-pin",
    ),
    pytest.param(OSError("Unsupported platform"), "transient", ["Unsupported platform"], id="oserror-own-words"),
    pytest.param(CommandError(), "transient", ["ERROR to a command"], id="command-error-bare"),
    pytest.param(
        serial.SerialException("could not open port /dev/ttyS0: [Errno 13] Permission denied: '/dev/ttyS0'"),
        "transient",
        ["Permission", "denied"],
        id="permission",
    ),
    pytest.param(
        PermissionError(errno.EACCES, "Permission denied"), "transient", ["Permission"], id="permission-oserror"
    ),
    pytest.param(
        serial.SerialException("could not open port /dev/x: [Errno 16] Device or resource busy"),
        "transient",
        ["busy", "another program"],
        id="busy",
    ),
    pytest.param(OSError(errno.EIO, "Input/output error"), "transient", ["went away"], id="vanished"),
    pytest.param(
        serial.SerialException("device reports readiness to read but returned no data"),
        "transient",
        ["serial port failed", "returned no data"],
        id="serial-other",
    ),
    pytest.param(NotImplementedError(), "permanent", ["did not understand"], id="not-implemented"),
    pytest.param(
        IndexError("string index out of range"), "permanent", ["string index out of range"], id="index-error-keeps-text"
    ),
    pytest.param(RuntimeError("modem went away"), "transient", ["modem went away"], id="unknown-with-text"),
    pytest.param(RuntimeError(), "transient", ["RuntimeError", "no reason"], id="unknown-bare"),
    pytest.param(KeyboardInterrupt(), "transient", ["Interrupted"], id="interrupt"),
]


@pytest.mark.parametrize("exc, kind, words", CASES)
def test_classify_and_describe(exc, kind, words):
    assert _failures.classify(exc) == kind
    sentence = _failures.describe(exc)
    for word in words:
        assert word in sentence
    assert PIN not in sentence
    assert sentence.strip()
    assert "\n" not in sentence


# Known by their errno or their notes, which a class name and a text do not carry.
WHOLE_EXCEPTION_ONLY = {"not-found-empty", "not-found-two", "permission-oserror", "vanished", "interrupt"}


@pytest.mark.parametrize("exc", [case.values[0] for case in CASES if case.id not in WHOLE_EXCEPTION_ONLY])
def test_class_name_and_text_sort_as_the_exception_does(exc):
    """A port given up is known in the search's records by class name and text alone; the result matches."""
    text = "" if not exc.args or exc.args == (None,) else str(exc)
    if isinstance(exc, TimeoutException) and exc.data:
        text = exc.data[0]
    kind, sentence = _failures.describe_port(type(exc).__name__, text)
    assert kind == _failures.classify(exc)
    assert sentence == _failures.describe(exc)


def test_every_kind_is_reachable():
    assert {case.values[1] for case in CASES} == set(_failures.KINDS)


def test_stand_ins_are_sorted_by_class_name():
    """A look-alike of the driver's class (a fake, a fork) is recognised without importing the driver."""

    class IncorrectPinError(Exception):
        pass

    class Renamed(IncorrectPinError):
        pass

    assert _failures.classify(Renamed("CME 16")) == "pin-rejected"


def test_an_exception_whose_str_fails_still_gets_a_sentence():
    class Broken(Exception):
        def __str__(self):
            raise ValueError("no")

    assert _failures.describe(Broken("x")) == "The call failed with Broken, which gave no reason."
    assert _failures.classify(Broken("x")) == "transient"
