"""Tests of the simulated GSM modem, driven by the real gsmmodem driver and by raw serial I/O."""

import os
import re
import time
from datetime import datetime, timedelta, timezone

import pytest
import serial
from gsmmodem.exceptions import (
    CmsError,
    CommandError,
    IncorrectPinError,
    InvalidStateException,
    PinRequiredError,
    SmscNumberUnknownError,
    TimeoutException,
)
from gsmmodem.modem import GsmModem, SentSms
from gsmmodem.pdu import decodeSmsPdu, encodeSmsSubmitPdu
from gsmmodem.util import SimpleOffsetTzInfo
from hypothesis import given, settings, strategies as st

from pelloran._driver import coverage_timers
from pelloran.simulator import (
    Concatenation,
    Message,
    ModemSimulator,
    PduError,
    StoreFull,
    UsbStick,
    decode_gsm7,
    decode_status_report_pdu,
    decode_submit_pdu,
    encode_deliver_parts,
)

NUMBER = "+4917612345678"
# Prefix of a hand-built SMS-SUBMIT: no SMSC, UDHI set, MR 0, destination NUMBER, PID 0.
UDH_SUBMIT_TO_NUMBER = "0041000D91947116325476F800"


# ---------------------------------------------------------------------------
# Fixtures and helpers
# ---------------------------------------------------------------------------


@pytest.fixture(autouse=True)
def cancel_driver_timers():
    """The tests call waitForNetworkCoverage directly, whose timer would keep the interpreter alive at exit."""
    yield
    for timer in coverage_timers():
        timer.cancel()
        timer.join(5)


@pytest.fixture
def sim(request):
    """A started simulator; parameters come from indirect parametrization."""
    with ModemSimulator(**getattr(request, "param", {})) as simulator:
        yield simulator
    assert simulator.errors == []


def close_modem(modem):
    """Close the driver without sitting out its reader's 1 s read timeout."""
    port = getattr(modem, "serial", None)
    if port is None:
        # The driver's close() raises AttributeError when connect never opened the line.
        return
    modem.alive = False
    port.cancel_read()
    modem.close()


@pytest.fixture
def open_modem():
    """Factory for driver instances on a simulator; all are closed afterwards."""
    modems = []

    def _open(device, pin=None, text_mode=False):
        """`device` is a simulator or a device path."""
        modem = GsmModem(getattr(device, "path", device), 115200)
        modem.smsTextMode = text_mode
        modems.append(modem)
        modem.connect(pin)
        return modem

    yield _open
    for modem in modems:
        close_modem(modem)


@pytest.fixture
def port(sim):
    """A plain serial port on the simulator, for speaking AT by hand."""
    with serial.Serial(sim.path, 115200, timeout=0.05) as line:
        yield line


FINAL_REPLY = re.compile(r"\r\n(OK|ERROR|\+CM[ES] ERROR: [^\r]*)\r\n$|\r\n> $")


def exchange(line, data, timeout=2.0):
    """Send one command line (CR added to str) or raw bytes; return the whole reply."""
    line.write(data.encode() + b"\r" if isinstance(data, str) else data)
    received = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        received += line.read(max(1, line.in_waiting))
        if FINAL_REPLY.search(received.decode("utf-8", "replace")):
            return received.decode("utf-8")
    raise AssertionError("no final result code within %.1f s, got %r" % (timeout, received))


def reply(*lines, final="OK"):
    return "".join("\r\n%s\r\n" % text for text in lines) + "\r\n%s\r\n" % final


def is_subsequence(wanted, commands):
    remaining = iter(commands)
    return all(any(command == item for command in remaining) for item in wanted)


def pdu_hex(*args, **kwargs):
    return [str(pdu) for pdu in encodeSmsSubmitPdu(*args, **kwargs)]


def open_fds():
    return set(os.listdir("/proc/self/fd"))


# ---------------------------------------------------------------------------
# The real driver against the simulator
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("sim", [{"first_reference": 42, "signal": 23}], indirect=True)
def test_healthy_send_is_enroute_and_recorded(sim, open_modem):
    text = "Hello from the test bench"
    modem = open_modem(sim)
    assert modem.waitForNetworkCoverage(5) == 23
    sent = modem.sendSms(NUMBER, text)

    assert isinstance(sent, SentSms)
    assert sent.status == SentSms.ENROUTE
    assert sent.reference == 42
    assert sim.wait_for_messages(1) == [Message(NUMBER, text, "pdu", "gsm7", 1, (42,), True)]
    assert is_subsequence(
        [
            "ATZ",
            "ATE0",
            "AT+CFUN?",
            "AT+CMEE=1",
            "AT+CPIN?",
            "AT+CMGF=0",
            "AT+CSMP=49,167,0,0",
            "AT+CREG?",
            "AT+CSQ",
            'AT+CSCS="GSM"',
            "AT+CMGS=%d" % encodeSmsSubmitPdu(NUMBER, text)[0].tpduLength,
        ],
        sim.commands,
    ), sim.commands


LONG_GSM = ("The quick brown fox jumps over the lazy dog. " * 9)[:400]
LONG_EXTENDED = "Price {EUR}: 5€ [approx] | " * 8
LONG_CYRILLIC = "Съешь же ещё этих мягких французских булок, да выпей чаю. " * 3


@pytest.mark.parametrize(
    "text, text_mode, mode, encoding, parts",
    [
        ("Hello world", False, "pdu", "gsm7", 1),
        ("Grüße {€} [~] |^\\ Ñoño", False, "pdu", "gsm7", 1),
        # ë is outside GSM-7, so the driver falls back to UCS-2.
        ("Grüße, Zoë", False, "pdu", "ucs2", 1),
        ("Привет, мир! 世界", False, "pdu", "ucs2", 1),
        (LONG_GSM, False, "pdu", "gsm7", 3),
        (LONG_EXTENDED, False, "pdu", "gsm7", 2),
        (LONG_CYRILLIC[:150], False, "pdu", "ucs2", 3),
        ("Hello, text mode.", True, "text", "GSM", 1),
        # Text mode cannot carry ü; the driver switches to PDU mode for it.
        ("Grüße", True, "pdu", "gsm7", 1),
    ],
)
def test_text_arrives_intact(sim, open_modem, text, text_mode, mode, encoding, parts):
    modem = open_modem(sim, text_mode=text_mode)
    sent = modem.sendSms(NUMBER, text)

    [message] = sim.wait_for_messages(1)
    assert (message.number, message.text) == (NUMBER, text)
    assert (message.mode, message.encoding, message.parts) == (mode, encoding, parts)
    assert len(set(message.references)) == parts
    assert sent.reference == message.references[-1]


@pytest.mark.parametrize("sim", [{"first_reference": 254}], indirect=True)
def test_references_increment_and_wrap(sim, open_modem):
    modem = open_modem(sim)
    references = [modem.sendSms(NUMBER, "message %d" % i).reference for i in range(3)]
    assert references == [254, 255, 0]
    assert [m.text for m in sim.wait_for_messages(3)] == ["message 0", "message 1", "message 2"]


@pytest.mark.parametrize("sim", [{"pin": "1234"}], indirect=True)
@pytest.mark.parametrize(
    "pin, error",
    [("1234", None), ("0000", IncorrectPinError), (None, PinRequiredError)],
)
def test_sim_pin(sim, open_modem, pin, error):
    if error is None:
        modem = open_modem(sim, pin=pin)
        modem.sendSms(NUMBER, "unlocked")
        assert [m.text for m in sim.wait_for_messages(1)] == ["unlocked"]
        assert 'AT+CPIN="1234"' in sim.commands
    else:
        with pytest.raises(error):
            open_modem(sim, pin=pin)
        assert not any(command.startswith("AT+CMGS") for command in sim.commands)
        assert sim.messages == []


def test_emoji_is_refused_by_the_driver_before_any_submission(sim, open_modem):
    modem = open_modem(sim)
    # The driver's UCS-2 encoder packs each code point into two bytes and
    # cannot represent characters beyond the Basic Multilingual Plane.
    with pytest.raises(ValueError):
        modem.sendSms(NUMBER, "Hi 😀")
    assert not any(command.startswith("AT+CMGS") for command in sim.commands)
    assert sim.messages == []


@pytest.mark.parametrize(
    "sim, error",
    [
        ({"registration": 0, "signal": 99}, InvalidStateException),
        ({"registration": 3}, InvalidStateException),
        ({"registration": 2}, TimeoutException),
        ({"registration": 1, "signal": 99}, TimeoutException),
    ],
    indirect=["sim"],
)
def test_no_coverage_makes_wait_for_network_coverage_raise(sim, open_modem, error):
    modem = open_modem(sim)
    with pytest.raises(error):
        modem.waitForNetworkCoverage(timeout=1)
    assert "AT+CREG?" in sim.commands


@pytest.mark.parametrize(
    "sim, code, error",
    [
        ({"reject": 21}, 21, CmsError),
        ({"reject": 500}, 500, CmsError),
        ({"registration": 0}, 331, CmsError),
        ({"smsc": None}, 330, SmscNumberUnknownError),
    ],
    indirect=["sim"],
)
def test_network_rejection_raises_cms_error(sim, open_modem, code, error):
    modem = open_modem(sim)
    with pytest.raises(error) as raised:
        modem.sendSms(NUMBER, "Grüße, Zoë")
    assert raised.value.code == code
    assert sim.messages == []
    [submission] = sim.submissions
    assert not submission.accepted
    assert submission.reply == "+CMS ERROR: %d" % code
    assert submission.number == NUMBER


@pytest.mark.parametrize("pin", [None, "1234"])
@pytest.mark.parametrize("sim", [{"line": "garbage"}], indirect=True)
def test_garbage_line_makes_connect_fail_fast(sim, pin):
    modem = GsmModem(sim.path, 115200)
    started = time.monotonic()
    try:
        with pytest.raises(CommandError):
            modem.connect(pin)
        assert time.monotonic() - started < 2.0
        assert sim.commands[0] == "ATZ"
    finally:
        close_modem(modem)


@pytest.mark.timeout(40)
@pytest.mark.parametrize("sim", [{"line": "dead"}, {"line": "nmea"}], indirect=True, ids=["silent", "nmea"])
def test_dead_line_makes_connect_time_out(sim):
    """The driver gives up after its own 10 s command timeout, on a silent line and on a GPS line alike."""
    modem = GsmModem(sim.path, 115200)
    started = time.monotonic()
    try:
        with pytest.raises(TimeoutException):
            modem.connect()
        assert 9.0 <= time.monotonic() - started < 20.0
        assert sim.commands == ["ATZ"]
    finally:
        close_modem(modem)


NMEA_SENTENCE = re.compile(r"^\$(GP(?:GGA|RMC),[^*]*)\*([0-9A-F]{2})$")


@pytest.mark.parametrize("sim", [{"line": "nmea", "nmea_interval": 0.05}], indirect=True)
def test_nmea_line_sends_fixes_and_never_answers(sim, port):
    port.write(b"AT\r")
    received = b""
    deadline = time.monotonic() + 0.6
    while time.monotonic() < deadline:
        received += port.read(max(1, port.in_waiting))
    lines = received.decode("ascii").split("\r\n")
    # The last piece may be a sentence cut short by the end of the read.
    sentences = [line for line in lines[:-1] if line]
    assert len(sentences) >= 6
    for line in sentences:
        body, checksum = NMEA_SENTENCE.match(line).groups()
        expected = 0
        for char in body.encode("ascii"):
            expected ^= char
        assert int(checksum, 16) == expected
    assert "OK" not in lines and "ERROR" not in lines
    assert sim.commands == ["AT"]


def test_usb_stick_has_a_silent_line_a_gps_line_and_the_modem():
    before = open_fds()
    with UsbStick(signal=7, nmea_interval=0.05) as stick:
        assert len(set(stick.paths)) == 3
        heard = []
        for path in stick.paths:
            with serial.Serial(path, 115200, timeout=0.05) as line:
                line.write(b"AT+CSQ\r")
                received = b""
                deadline = time.monotonic() + 0.5
                while time.monotonic() < deadline:
                    received += line.read(max(1, line.in_waiting))
                heard.append(received.decode("ascii"))
        diagnostic, gps, modem = heard
        assert diagnostic == ""
        assert "$GPGGA," in gps and "OK" not in gps
        assert modem == "AT+CSQ\r" + reply("+CSQ: 7,99")
        assert [line.commands for line in stick.lines] == [["AT+CSQ"]] * 3
    assert stick.errors == []
    assert open_fds() == before


@pytest.mark.parametrize("sim", [{"delay": 0.03}], indirect=True)
def test_slow_modem_delays_every_answer_yet_delivers(sim, open_modem):
    started = time.monotonic()
    modem = open_modem(sim)
    modem.sendSms(NUMBER, "patience")
    elapsed = time.monotonic() - started
    assert elapsed >= 0.03 * len(sim.transcript)
    assert [m.text for m in sim.wait_for_messages(1)] == ["patience"]


@pytest.mark.parametrize("text_mode", [False, True], ids=["pdu", "text"])
def test_received_message_is_announced_and_stays_until_deleted(sim, open_modem, text_mode):
    """The driver, left with its own handler, reads an announced message and deletes it."""
    modem = open_modem(sim, text_mode=text_mode)
    received = []
    modem.smsReceivedCallback = received.append
    index = sim.receive(NUMBER, "Meet at noon @ gate 4", after="AT+CSQ")
    assert [(m.index, m.text, m.read) for m in sim.stored] == [(index, "Meet at noon @ gate 4", False)]
    modem.write("AT+CSQ")
    deadline = time.monotonic() + 5
    while (not received or sim.stored) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert [(sms.number, sms.text) for sms in received] == [(NUMBER, "Meet at noon @ gate 4")]
    assert sim.stored == []
    assert is_subsequence(["AT+CMGR=%d" % index, "AT+CMGD=%d,0" % index], sim.commands)


@pytest.mark.parametrize(
    "commands, left",
    [
        (["AT+CMGR=1"], [(1, True), (2, False)]),
        (["AT+CMGD=2"], [(1, False)]),
        (["AT+CMGR=1", "AT+CMGD=1,1"], [(2, False)]),
        (["AT+CMGD=1,4"], []),
    ],
    ids=["read-marks-it", "delete-one", "delete-read", "delete-all"],
)
def test_stored_messages_by_hand(sim, port, commands, left):
    # Their notices wait for a command that never comes: only storage is tested here.
    sim.receive(NUMBER, "one", after="AT+NEVER")
    sim.receive(NUMBER, "two", after="AT+NEVER")
    exchange(port, "ATE0")
    for command in commands:
        assert exchange(port, command).endswith("\r\nOK\r\n")
    assert [(m.index, m.read) for m in sim.stored] == left
    assert exchange(port, "AT+CMGR=3") == "\r\n+CMS ERROR: 321\r\n"


# ---------------------------------------------------------------------------
# AT dialogue by hand
# ---------------------------------------------------------------------------

QUIET = {"echo": False}
LOCKED = {"echo": False, "pin": "1234", "pin_attempts": 2}


@pytest.mark.parametrize(
    "sim, commands, expected",
    [
        ({}, ["AT"], "AT\r" + reply()),
        (QUIET, ["AT"], reply()),
        (QUIET, ["ATE1", "AT"], "AT\r" + reply()),
        ({}, ["ATE0", "AT+CGMI"], reply("SIMULATED")),
        (QUIET, ["at+cgmm"], reply("ModemSim 900")),
        (QUIET, ["AT+CGMR"], reply("MS900R01")),
        (QUIET, ["ATI"], reply("SIMULATED", "ModemSim 900", "Revision: MS900R01")),
        (dict(QUIET, imei="490154203237518"), ["AT+CGSN"], reply("490154203237518")),
        (dict(QUIET, imsi="001019876543210"), ["AT+CIMI"], reply("001019876543210")),
        (QUIET, ["AT+CGMX\x08I"], reply("SIMULATED")),
        (dict(QUIET, signal=17), ["AT+CSQ"], reply("+CSQ: 17,99")),
        (dict(QUIET, registration=0), ["AT+CSQ"], reply("+CSQ: 99,99")),
        (dict(QUIET, registration=5), ["AT+CREG?"], reply("+CREG: 0,5")),
        (QUIET, ["AT+CREG=2", "AT+CREG?"], reply('+CREG: 2,1,"00A1","1B2C"')),
        (QUIET, ["AT+COPS?"], reply('+COPS: 0,0,"SIMNET",0')),
        (QUIET, ["AT+CMGF=1;+CMGF?"], reply("+CMGF: 1")),
        (QUIET, ["AT+XYZZY=1"], reply(final="ERROR")),
        (QUIET, ["AT+CMEE=1", "AT+MODE=2"], reply(final="+CME ERROR: 4")),
        (QUIET, ["AT+CMEE=2", "AT$TSSPCSW=?"], reply(final="+CME ERROR: operation not supported")),
        (QUIET, ["AT+SYNCML=?"], reply(final="ERROR")),
        (QUIET, ["ATV1Q0X4&C1&D2"], reply()),
        (QUIET, ["ATS0=2", "ATS0?"], reply("002")),
        (QUIET, ["AT+CLIP=1", "AT+CLIP?"], reply("+CLIP: 1,2")),
        (QUIET, ["AT+CRC=?"], reply("+CRC: (0,1)")),
        (QUIET, ["AT+CLIP=7"], reply(final="ERROR")),
        (QUIET, ["AT+CNMI=?"], reply("+CNMI: (0,1,2),(0,1,2,3),(0,2),(0,1,2),(0,1)")),
        (QUIET, ["AT+CNMI?"], reply("+CNMI: 0,0,0,0,0")),
        (QUIET, ["AT+CNMI=2,1,0,2", "AT+CNMI?"], reply("+CNMI: 2,1,0,2,0")),
        (QUIET, ["AT+CNMI=2,1,0,2", "ATZ", "AT+CNMI?"], reply("+CNMI: 0,0,0,0,0")),
        (dict(QUIET, cnmi="1,1,0,2,0"), ["AT+CNMI=0", "ATZ", "AT+CNMI?"], reply("+CNMI: 1,1,0,2,0")),
        (QUIET, ["AT+CNMI=9"], reply(final="+CMS ERROR: 303")),
        (QUIET, ["AT+CSMS=?"], reply("+CSMS: (0,1)")),
        (QUIET, ["AT+CSMS?"], reply("+CSMS: 0,1,1,1")),
        (QUIET, ["AT+CSMS=1"], reply("+CSMS: 1,1,1")),
        (QUIET, ["AT+CNMA"], reply(final="+CMS ERROR: 340")),
        (QUIET, ["AT+CMGS=?"], reply()),
        (QUIET, ["AT+CMGF=?"], reply("+CMGF: (0,1)")),
        (QUIET, ['AT+CSCS="UCS2"', "AT+CSCS?"], reply('+CSCS: "UCS2"')),
        (QUIET, ["AT+CPMS=?"], reply('+CPMS: ("ME","SM"),("ME","SM"),("ME","SM")')),
        (dict(QUIET, report_storage="SR"), ["AT+CPMS=?"], reply('+CPMS: ("ME","SM","SR"),("ME","SM"),("ME","SM")')),
        (QUIET, ["AT+CPMS?"], reply('+CPMS: "SM",0,20,"SM",0,20,"SM",0,20')),
        (QUIET, ['AT+CPMS="ME","ME","ME"'], reply("+CPMS: 0,20,0,20,0,20")),
        (dict(QUIET, report_storage="SR"), ['AT+CPMS="SR"', "AT+CPMS?"], reply('+CPMS: "SR",0,20,"SM",0,20,"SM",0,20')),
        (QUIET, ['AT+CPMS="SR"'], reply(final="+CMS ERROR: 302")),
        (QUIET, ['AT+CPMS="SM","SR"'], reply(final="+CMS ERROR: 302")),
        (QUIET, ['AT+CPMS="XX"'], reply(final="+CMS ERROR: 302")),
        (dict(QUIET, store_size=5), ["AT+CMGD=?"], reply("+CMGD: (1-5),(0-4)")),
        (QUIET, ["AT+CMGL=?"], reply("+CMGL: (0-4)")),
        (QUIET, ["AT+CMGF=1", "AT+CMGL=?"], reply('+CMGL: ("REC UNREAD","REC READ","STO UNSENT","STO SENT","ALL")')),
        (QUIET, ["AT+CMGL=7"], reply(final="+CMS ERROR: 302")),
        (QUIET, ["AT+CGREG?"], reply("+CGREG: 0,1")),
        (QUIET, ["AT+CGREG=2", "AT+CGREG?"], reply('+CGREG: 2,1,"00A1","1B2C"')),
        (QUIET, ["AT+CEREG=?"], reply("+CEREG: (0-2)")),
        (QUIET, ["AT+CEREG=2", "AT+CEREG?"], reply('+CEREG: 2,1,"00A1","01A2B3C4",7')),
        (dict(QUIET, registration=0), ["AT+CEREG?"], reply("+CEREG: 0,0")),
        (QUIET, ["AT+CGATT?"], reply("+CGATT: 1")),
        (QUIET, ["AT+CGATT=?"], reply("+CGATT: (0,1)")),
        (QUIET, ["AT+CGATT=0", "AT+CGATT?"], reply("+CGATT: 0")),
        (dict(QUIET, registration=0), ["AT+CGATT?"], reply("+CGATT: 0")),
        (dict(QUIET, registration=0), ["AT+CMEE=1", "AT+CGATT=1"], reply(final="+CME ERROR: 30")),
        (QUIET, ["AT+CBC"], reply("+CBC: 0,100")),
        (QUIET, ["AT+CBC=?"], reply("+CBC: (0-3),(0-100)")),
        (QUIET, ["AT+CSQ=?"], reply("+CSQ: (0-31,99),(0-7,99)")),
        (QUIET, ["AT+CREG=?"], reply("+CREG: (0-2)")),
        (QUIET, ["AT+COPS=?"], reply('+COPS: (2,"SIMNET","SIMNET","00101"),,(0-4),(0-2)')),
        (QUIET, ["AT+CLCK=?"], reply('+CLCK: ("SC","FD")')),
        (QUIET, ['AT+CLCK="SC",2'], reply("+CLCK: 0")),
        (LOCKED, ['AT+CPIN="1234"', 'AT+CLCK="SC",2'], reply("+CLCK: 1")),
        (LOCKED, ['AT+CPIN="1234"', 'AT+CLCK="SC",0,"1234"', 'AT+CLCK="SC",2'], reply("+CLCK: 0")),
        (QUIET, ['AT+CLCK="SC",1,"0000"', 'AT+CLCK="SC",2'], reply("+CLCK: 1")),
        (QUIET, ["AT+CMEE=1", 'AT+CLCK="SC",1,"9999"'], reply(final="+CME ERROR: 16")),
        (QUIET, ['AT+CLCK="FD",2'], reply("+CLCK: 0")),
        (LOCKED, ["AT+CMEE=1", 'AT+CLCK="SC",2'], reply(final="+CME ERROR: 11")),
        (
            QUIET,
            ["AT+CPINR"],
            reply("+CPINR: SIM PIN,3,3", "+CPINR: SIM PUK,10,10", "+CPINR: SIM PIN2,3,3", "+CPINR: SIM PUK2,10,10"),
        ),
        (QUIET, ['AT+CPINR="SIM PUK"'], reply("+CPINR: SIM PUK,10,10")),
        (QUIET, ['AT+CPINR="SIM PIN*"'], reply("+CPINR: SIM PIN,3,3", "+CPINR: SIM PIN2,3,3")),
        (LOCKED, ['AT+CPIN="1"', 'AT+CPINR="SIM PIN"'], reply("+CPINR: SIM PIN,1,2")),
        (LOCKED, ['AT+CPIN="1"', 'AT+CPIN="1234"', 'AT+CPINR="SIM PIN"'], reply("+CPINR: SIM PIN,2,2")),
        (
            LOCKED,
            ['AT+CPIN="1"', 'AT+CPIN="2"', 'AT+CPINR="SIM P??"'],
            reply("+CPINR: SIM PIN,0,2", "+CPINR: SIM PUK,10,10"),
        ),
        (
            QUIET,
            ["AT+CMEE=1", 'AT+CLCK="SC",0,"1"', 'AT+CLCK="SC",0,"2"', 'AT+CLCK="SC",0,"3"', "AT+CPIN?"],
            reply("+CPIN: SIM PUK"),
        ),
        (
            dict(QUIET, sim="puk", puk_attempts=2),
            ['AT+CPIN="1","1"', 'AT+CPINR="SIM PUK"'],
            reply("+CPINR: SIM PUK,1,2"),
        ),
        (
            dict(QUIET, sim="puk", puk_attempts=2),
            ["AT+CMEE=1", 'AT+CPIN="1","1"', 'AT+CPIN="1","1"', "AT+CPIN?"],
            reply(final="+CME ERROR: 13"),
        ),
        (
            dict(QUIET, sim="puk", puk_attempts=2),
            ['AT+CPIN="1","1"', 'AT+CPIN="1","1"', "AT+CMGL=4"],
            reply(final="+CMS ERROR: 313"),
        ),
        (
            dict(QUIET, sim="puk", puk_attempts=2),
            ['AT+CPIN="1","1"', 'AT+CPIN="12345678","9"', 'AT+CPINR="SIM PUK"'],
            reply("+CPINR: SIM PUK,2,2"),
        ),
        (QUIET, ["AT+ZPAS?"], reply(final="ERROR")),
        (QUIET, ["AT@"], reply(final="ERROR")),
        (QUIET, ['AT+CPIN="1234"'], reply(final="ERROR")),
        (QUIET, ["AT+CMEE=1", 'AT+CPIN="1234"'], reply(final="+CME ERROR: 3")),
        (QUIET, ["AT+CMEE=2", 'AT+CPIN="1234"'], reply(final="+CME ERROR: operation not allowed")),
        ({}, ["ATE0", "AT+CMEE=1", "ATZ", 'AT+CPIN="1"'], 'AT+CPIN="1"\r' + reply(final="ERROR")),
        (dict(QUIET, smsc=None), ["AT+CSCA?"], reply(final="+CMS ERROR: 330")),
        (QUIET, ["AT+CMGS=abc"], reply(final="+CMS ERROR: 304")),
        (LOCKED, ["AT+CPIN?"], reply("+CPIN: SIM PIN")),
        (LOCKED, ["AT+CMEE=1", "AT+CIMI"], reply(final="+CME ERROR: 11")),
        (LOCKED, ["AT+CMGS=20"], reply(final="+CMS ERROR: 311")),
        (LOCKED, ["AT+CREG?"], reply("+CREG: 0,0")),
        (LOCKED, ['AT+CPIN="1234"', "AT+CPIN?"], reply("+CPIN: READY")),
        (LOCKED, ["AT+CMEE=1", 'AT+CPIN="1111"'], reply(final="+CME ERROR: 16")),
        (LOCKED, ['AT+CPIN="1"', 'AT+CPIN="2"', "AT+CPIN?"], reply("+CPIN: SIM PUK")),
        (LOCKED, ['AT+CPIN="1"', 'AT+CPIN="2"', 'AT+CPIN="12345678","4321"', "AT+CPIN?"], reply("+CPIN: READY")),
        (dict(QUIET, sim="puk"), ["AT+CPIN?"], reply("+CPIN: SIM PUK")),
        (dict(QUIET, sim="puk"), ["AT+CMEE=1", "AT+COPS?"], reply(final="+CME ERROR: 12")),
        (dict(QUIET, sim="puk"), ['AT+CPIN="12345678","4321"', "AT+CPIN?"], reply("+CPIN: READY")),
        (dict(QUIET, sim="absent"), ["AT+CPIN?"], reply(final="ERROR")),
        (dict(QUIET, sim="absent"), ["AT+CMEE=1", "AT+CPIN?"], reply(final="+CME ERROR: 10")),
        (dict(QUIET, sim="absent"), ["AT+CMEE=2", "AT+CPIN?"], reply(final="+CME ERROR: SIM not inserted")),
        (dict(QUIET, sim="absent"), ["AT+CMEE=1", 'AT+CPIN="1234"'], reply(final="+CME ERROR: 10")),
        (dict(QUIET, sim="absent"), ["AT+CSCA?"], reply(final="+CMS ERROR: 310")),
        (dict(QUIET, sim="absent"), ["AT+CREG?"], reply("+CREG: 0,0")),
        (dict(QUIET, sim="absent"), ["AT+CGSN"], reply("356938035643809")),
    ],
    indirect=["sim"],
)
def test_at_dialogue(sim, port, commands, expected):
    for command in commands[:-1]:
        exchange(port, command)
    assert exchange(port, commands[-1]) == expected


@pytest.mark.parametrize("sim", [QUIET], indirect=True)
@pytest.mark.parametrize(
    "prompt, body, expected, recorded",
    [
        ("AT+CMGS={length}", "{pdu}\x1a", reply("+CMGS: 0"), ["Grüße, Zoë"]),
        ("AT+CMGS={length}", "{pdu}\x1b", reply(), []),
        ("AT+CMGS={length}", "{pdu}00\x1a", reply(final="+CMS ERROR: 304"), []),
        ("AT+CMGS={length}", "ZZ{pdu}\x1a", reply(final="+CMS ERROR: 304"), []),
        ("AT+CMGS=99", "{pdu}\x1a", reply(final="+CMS ERROR: 304"), []),
    ],
)
def test_pdu_submission_by_hand(sim, port, prompt, body, expected, recorded):
    [pdu] = encodeSmsSubmitPdu(NUMBER, "Grüße, Zoë")
    assert exchange(port, prompt.format(length=pdu.tpduLength)) == "\r\n> "
    assert exchange(port, body.format(pdu=pdu).encode()) == expected
    assert [m.text for m in sim.messages] == recorded


@pytest.mark.parametrize("sim", [QUIET], indirect=True)
@pytest.mark.parametrize(
    "setup, number, body, message",
    [
        (
            [],
            '"+4930123456"',
            b"Hello, world!\x1a",
            Message("+4930123456", "Hello, world!", "text", "GSM", 1, (0,), False),
        ),
        (
            ["AT+CSMP=49,167,0,0"],
            '"030123"',
            b"Report me\x1a",
            Message("030123", "Report me", "text", "GSM", 1, (0,), True),
        ),
        (
            ['AT+CSCS="UCS2"'],
            '"002B0034003900330030"',
            "Zoë ✓".encode("utf-16-be").hex().encode() + b"\x1a",
            Message("+4930", "Zoë ✓", "text", "UCS2", 1, (0,), False),
        ),
    ],
)
def test_text_mode_submission_by_hand(sim, port, setup, number, body, message):
    for command in ["AT+CMGF=1"] + setup:
        assert exchange(port, command) == reply()
    assert exchange(port, "AT+CMGS=" + number) == "\r\n> "
    assert exchange(port, body) == reply("+CMGS: 0")
    assert sim.wait_for_messages(1) == [message]


@pytest.mark.parametrize("sim", [QUIET], indirect=True)
def test_parts_are_joined_before_decoding(sim, port):
    """A surrogate pair split over two parts must come out as one character."""
    # UDH: 16-bit concatenation, reference 0x1234, 2 parts; UCS-2 payload "A\ud83d" then "\ude00B".
    parts = ["060804123402010041D83D", "06080412340202DE000042"]
    for part in reversed(parts):  # arrival order must not matter
        pdu = UDH_SUBMIT_TO_NUMBER + "08" + "%02X" % (len(part) // 2) + part
        assert exchange(port, "AT+CMGS=%d" % (len(pdu) // 2 - 1)) == "\r\n> "
        assert "+CMGS:" in exchange(port, pdu.encode() + b"\x1a")
    [message] = sim.wait_for_messages(1)
    assert (message.text, message.parts, message.encoding) == ("A😀B", 2, "ucs2")
    assert message.references == (1, 0)  # ordered by part number, not arrival


# ---------------------------------------------------------------------------
# The message store, notices of new messages, status reports
# ---------------------------------------------------------------------------


def read_until(line, pattern, timeout=10.0):
    """What the modem writes until `pattern` (a regular expression) matches it; a failure after `timeout` s."""
    received = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        received += line.read(max(1, line.in_waiting))
        match = re.search(pattern, received.decode("utf-8", "replace"))
        if match:
            return match
    raise AssertionError("no %r within %.1f s, got %r" % (pattern, timeout, received))


def driver_text(pdu):
    """The text of a PDU as the driver decodes it (it leaves UTF-16 surrogates unpaired: pair them)."""
    return decodeSmsPdu(pdu)["text"].encode("utf-16-be", "surrogatepass").decode("utf-16-be")


def listed(answer):
    """(index, status) of each +CMGL entry in a PDU-mode answer."""
    return [(int(i), int(s)) for i, s in re.findall(r"\+CMGL: (\d+),(\d),", answer)]


@pytest.mark.parametrize("sim", [QUIET], indirect=True)
def test_store_counts_lists_reads_and_deletes_the_same_messages(sim, port):
    for text in ("one", "two", "three"):
        sim.receive(NUMBER, text)
    assert exchange(port, "AT+CPMS?") == reply('+CPMS: "SM",3,20,"SM",3,20,"SM",3,20')
    assert exchange(port, "AT+CMGR=2").startswith("\r\n+CMGR: 0,,")
    assert listed(exchange(port, "AT+CMGL")) == [(1, 0), (3, 0)]  # unread only, by default
    assert listed(exchange(port, "AT+CMGL=0")) == []  # listing marked them read
    answer = exchange(port, "AT+CMGL=4")
    assert listed(answer) == [(1, 1), (2, 1), (3, 1)]
    assert [driver_text(pdu) for pdu in re.findall(r"\r\n([0-9A-F]{20,})\r\n", answer)] == ["one", "two", "three"]
    assert exchange(port, "AT+CMGD=2") == reply()
    assert exchange(port, "AT+CMGR=2") == reply(final="+CMS ERROR: 321")
    assert exchange(port, "AT+CMGD=21") == reply(final="+CMS ERROR: 321")
    assert exchange(port, 'AT+CPMS="ME"') == reply("+CPMS: 0,20,2,20,2,20")
    assert exchange(port, "AT+CMGL=4") == reply()  # another storage
    assert [(m.storage, m.index, m.text) for m in sim.stored] == [("SM", 1, "one"), ("SM", 3, "three")]


@pytest.mark.parametrize("sim", [QUIET], indirect=True)
def test_text_mode_lists_with_every_filter(sim, port):
    sim.receive(NUMBER, "hello")
    sim.receive(NUMBER, "Привет")
    for command in ("AT+CMGF=1", 'AT+CMGW="+4930123"', "draft\x1a", "AT+CMGR=1"):
        exchange(port, command if not command.endswith("\x1a") else command.encode())
    stamp = r'"\d\d/\d\d/\d\d,\d\d:\d\d:\d\d\+00"'
    entry = r'\r\n\+CMGL: %d,"%s","' + re.escape(NUMBER) + '",,' + stamp + r"\r\n\r\n%s\r\n"
    # The text that needs UCS-2 comes as its hex, whatever the character set.
    unread = entry % (2, "REC UNREAD", "041F04400438043204350442")
    assert re.fullmatch(unread + r"\r\nOK\r\n", exchange(port, 'AT+CMGL="REC UNREAD"'))
    # Listing marked it read.
    read = entry % (1, "REC READ", "hello") + entry % (2, "REC READ", "041F04400438043204350442")
    assert re.fullmatch(read + r"\r\nOK\r\n", exchange(port, 'AT+CMGL="REC READ"'))
    assert exchange(port, 'AT+CMGL="STO UNSENT"') == reply('+CMGL: 3,"STO UNSENT","+4930123",', "draft")
    assert exchange(port, 'AT+CMGL="STO SENT"') == reply()
    assert exchange(port, 'AT+CMGL="ALL"').count("+CMGL:") == 3
    assert exchange(port, "AT+CMGL=4") == reply(final="+CMS ERROR: 302")


@pytest.mark.parametrize("sim", [QUIET], indirect=True)
@pytest.mark.parametrize("text_mode", [False, True], ids=["pdu", "text"])
def test_written_message_is_sent_from_the_store(sim, port, text_mode):
    if text_mode:
        exchange(port, "AT+CMGF=1")
        assert exchange(port, 'AT+CMGW="+4930123"') == "\r\n> "
        assert exchange(port, b"from the store\x1a") == reply("+CMGW: 1")
    else:
        [pdu] = encodeSmsSubmitPdu("+4930123", "from the store")
        assert exchange(port, "AT+CMGW=%d" % pdu.tpduLength) == "\r\n> "
        assert exchange(port, str(pdu).encode() + b"\x1a") == reply("+CMGW: 1")
    assert [(m.kind, m.status, m.text) for m in sim.stored] == [("submit", 2, "from the store")]
    assert sim.messages == []
    assert exchange(port, "AT+CMSS=1") == reply("+CMSS: 0")
    assert exchange(port, 'AT+CMSS=1,"+4930999"') == reply("+CMSS: 1")
    assert [(m.number, m.text) for m in sim.wait_for_messages(2)] == [
        ("+4930123", "from the store"),
        ("+4930999", "from the store"),
    ]
    assert [m.status for m in sim.stored] == [3]
    assert exchange(port, "AT+CMSS=2") == reply(final="+CMS ERROR: 321")
    # Delete flags: 2 takes sent ones (and read ones), 3 unsent ones too.
    exchange(port, "AT+CMGF=1")
    exchange(port, 'AT+CMGW="+4930123"')
    exchange(port, b"unsent\x1a")
    assert exchange(port, "AT+CMGD=1,2") == reply()
    assert [m.text for m in sim.stored] == ["unsent"]
    assert exchange(port, "AT+CMGD=1,3") == reply()
    assert sim.stored == []


@pytest.mark.parametrize("sim", [dict(QUIET, store_size=2)], indirect=True)
def test_a_full_store_refuses_what_would_go_in(sim, port):
    sim.receive(NUMBER, "one")
    with pytest.raises(StoreFull):
        sim.receive(NUMBER, "".join("%03d " % i for i in range(60)))  # two parts, one slot
    sim.receive(NUMBER, "two")
    assert exchange(port, "AT+CPMS?") == reply('+CPMS: "SM",2,2,"SM",2,2,"SM",2,2')
    with pytest.raises(StoreFull):
        sim.receive(NUMBER, "three")
    exchange(port, "AT+CMGF=1")
    assert exchange(port, 'AT+CMGW="+4930123"') == "\r\n> "
    assert exchange(port, b"no room\x1a") == reply(final="+CMS ERROR: 322")
    assert exchange(port, "AT+CMGD=1,4") == reply()
    assert sim.receive(NUMBER, "three") == 1


@pytest.mark.parametrize("sim", [QUIET], indirect=True)
def test_a_fresh_modem_stores_without_telling(sim, port):
    assert sim.receive(NUMBER, "quietly") == 1
    assert read_for(port, 2.0) == b""
    assert [m.text for m in sim.stored] == ["quietly"]


@pytest.mark.parametrize("sim", [QUIET], indirect=True)
@pytest.mark.parametrize(
    "setup, notice",
    [
        (["AT+CNMI=2,1"], r'\r\n\+CMTI: "SM",1\r\n'),
        (['AT+CPMS="ME","ME","ME"', "AT+CNMI=1,1"], r'\r\n\+CMTI: "ME",1\r\n'),
        (["AT+CNMI=2,2"], r"\r\n\+CMT: ,(\d+)\r\n(\w+)\r\n"),
        (["AT+CMGF=1", "AT+CNMI=2,2"], r'\r\n\+CMT: "\+4917612345678",,"[^"]+"\r\n(the text)\r\n'),
    ],
    ids=["cmti", "cmti-me", "cmt-pdu", "cmt-text"],
)
def test_new_messages_are_announced_as_cnmi_says(sim, port, setup, notice):
    for command in setup:
        assert exchange(port, command).endswith("OK\r\n")
    index = sim.receive(NUMBER, "the text")
    match = read_until(port, notice)
    if "CMT:" in notice:
        assert index is None and sim.stored == []
        if match.lastindex == 2:
            assert int(match.group(1)) == len(match.group(2)) // 2 - 8  # without the SMSC's 8 octets
            assert driver_text(match.group(2)) == "the text"
    else:
        assert [m.text for m in sim.stored] == ["the text"]


@pytest.mark.parametrize("sim", [QUIET], indirect=True)
def test_routed_messages_want_an_acknowledgement_where_csms_asks(sim, port):
    assert exchange(port, "AT+CSMS=1") == reply("+CSMS: 1,1,1")
    exchange(port, "AT+CNMI=2,2")
    sim.receive(NUMBER, "ack me")
    read_until(port, r"\+CMT: ,\d+\r\n\w+\r\n")
    assert exchange(port, "AT+CNMA") == reply()
    assert exchange(port, "AT+CNMA") == reply(final="+CMS ERROR: 340")


def send_with_report(port, text="report me"):
    [pdu] = encodeSmsSubmitPdu(NUMBER, text, requestStatusReport=True)
    exchange(port, "AT+CMGS=%d" % pdu.tpduLength)
    return int(re.search(r"\+CMGS: (\d+)", exchange(port, str(pdu).encode() + b"\x1a")).group(1))


@pytest.mark.parametrize(
    "sim, status",
    [(QUIET, 0), (dict(QUIET, report_outcome="pending"), 0x20), (dict(QUIET, report_outcome="failed"), 0x46)],
    indirect=["sim"],
    ids=["delivered", "pending", "failed"],
)
def test_status_report_routed_as_cds(sim, port, status):
    exchange(port, "AT+CNMI=2,1,0,1")
    reference = send_with_report(port)
    match = read_until(port, r"\r\n\+CDS: (\d+)\r\n(\w+)\r\n")
    report = decode_status_report_pdu(match.group(2))
    assert (report.reference, report.number, report.status) == (reference, NUMBER, status)
    assert int(match.group(1)) == len(match.group(2)) // 2 - 8
    assert [(r.reference, r.status, r.route) for r in sim.reports] == [(reference, status, "+CDS")]


@pytest.mark.parametrize(
    "sim, storage",
    [(QUIET, "SM"), (dict(QUIET, report_storage="SR"), "SR")],
    indirect=["sim"],
    ids=["with-messages", "own-storage"],
)
def test_status_report_stored_and_announced_as_cdsi(sim, port, storage):
    exchange(port, "AT+CNMI=2,1,0,2")
    reference = send_with_report(port)
    read_until(port, r'\r\n\+CDSI: "%s",1\r\n' % storage)
    exchange(port, 'AT+CPMS="%s"' % storage)
    pdu = re.search(r"\+CMGR: 0,,\d+\r\n\r\n(\w+)", exchange(port, "AT+CMGR=1")).group(1)
    assert decode_status_report_pdu(pdu).reference == reference
    exchange(port, "AT+CMGF=1")
    assert re.fullmatch(
        r'\r\n\+CMGR: "REC READ",6,%d,"%s",145,"[^"]+","[^"]+",0\r\n\r\nOK\r\n' % (reference, re.escape(NUMBER)),
        exchange(port, "AT+CMGR=1"),
    )
    assert [(m.storage, m.kind) for m in sim.stored] == [(storage, "report")]


@pytest.mark.parametrize("sim", [QUIET], indirect=True)
def test_no_report_goes_out_until_cnmi_asks(sim, port):
    send_with_report(port)
    assert read_for(port, 3.0) == b""
    assert [r.route for r in sim.reports] == [""] and sim.stored == []


@pytest.mark.parametrize(
    "text, parts",
    [("plain", 1), ("x" * 160, 1), ("x" * 161, 2), ("€" * 80, 1), ("€" * 81, 2), ("😀" * 35, 1), ("😀" * 36, 2)],
)
def test_delivered_parts_read_back_with_the_driver(text, parts):
    when = datetime(2026, 1, 2, 3, 4, 5, tzinfo=timezone.utc)
    delivered = encode_deliver_parts(NUMBER, text, when, reference=9)
    assert len(delivered) == parts and "".join(part.text for part in delivered) == text
    for sequence, part in enumerate(delivered, 1):
        decoded = decodeSmsPdu("00" + part.pdu)
        assert (decoded["number"], decoded["time"], driver_text("00" + part.pdu)) == (NUMBER, when, part.text)
        if parts > 1:
            [header] = decoded["udh"]
            assert (header.reference, header.number, header.parts) == (9, sequence, parts)


# ---------------------------------------------------------------------------
# Text entry at the "> " prompt
# ---------------------------------------------------------------------------


def read_for(line, seconds):
    """Everything the modem writes within `seconds`."""
    received = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        received += line.read(max(1, line.in_waiting))
    return received


@pytest.mark.parametrize("sim", [dict(QUIET, prompt_timeout=1.0)], indirect=True)
def test_prompt_gives_a_body_up_after_its_timeout(sim, port):
    assert exchange(port, "AT+CMGS=20") == "\r\n> "
    assert sim.at_prompt
    # A byte starts the clock again; silence then ends the body.
    assert exchange(port, b"0011", timeout=10) == reply(final="+CMS ERROR: 500")
    assert not sim.at_prompt
    assert exchange(port, "AT") == reply()
    assert sim.submissions == [] and sim.transcript[-2][0] == "<body>0011<TIMEOUT>"


@pytest.mark.parametrize("sim", [dict(QUIET, prompt_timeout=None)], indirect=True)
def test_prompt_without_timeout_waits_for_esc(sim, port):
    assert exchange(port, "AT+CMGS=20") == "\r\n> "
    # A host that thinks the modem is in command state: its line is taken as text.
    port.write(b"AT\r")
    assert read_for(port, 2.0) == b""
    assert sim.at_prompt
    assert exchange(port, b"\x1b") == reply()
    assert exchange(port, "AT") == reply()
    assert sim.transcript[-2][0] == "<body>AT\r<ESC>"


@pytest.mark.parametrize("sim", [dict(QUIET, prompt_timeout=None)], indirect=True)
def test_a_session_after_a_killed_sender_sends_esc_first(sim):
    sim.leave_at_prompt()
    assert sim.at_prompt
    with serial.Serial(sim.path, 115200, timeout=0.05) as line:
        line.write(b"AT\r")
        assert read_for(line, 2.0) == b""
        # ESC closes the body (OK); in command state it is ignored.
        assert exchange(line, b"\x1b") == reply()
        assert exchange(line, b"\x1bAT\r") == reply()
    assert not sim.at_prompt and sim.submissions == []


@pytest.mark.parametrize("timeout", [0, -1.0])
def test_prompt_timeout_must_be_positive(timeout):
    with pytest.raises(ValueError, match="prompt_timeout"):
        ModemSimulator(prompt_timeout=timeout)


# ---------------------------------------------------------------------------
# Life cycle
# ---------------------------------------------------------------------------


def test_close_releases_everything():
    before = open_fds()
    simulator = ModemSimulator().start()
    path = simulator.path
    assert simulator.running and os.path.exists(path)
    made = os.stat(path).st_ctime_ns
    simulator.close()
    simulator.close()  # a second close is harmless
    assert not simulator.running
    assert open_fds() == before
    # The node goes with the terminal. Other test jobs open terminals too, and the kernel hands a freed number out
    # again at once: a node of that name made since is another terminal, not this one left open.
    try:
        again = os.stat(path).st_ctime_ns
    except FileNotFoundError:
        return
    assert again != made, "the simulator's terminal is still there"


def test_device_stays_usable_before_the_host_opens_it():
    with ModemSimulator(echo=False) as simulator:
        time.sleep(0.2)  # the answering thread runs with no host attached
        with serial.Serial(simulator.path, 115200, timeout=0.05) as line:
            assert exchange(line, "AT") == reply()
        # ...and after the host has gone and come back.
        with serial.Serial(simulator.path, 115200, timeout=0.05) as line:
            assert exchange(line, "AT+CSQ") == reply("+CSQ: 20,99")
        assert simulator.errors == []


@pytest.mark.parametrize("sim", [QUIET], indirect=True)
def test_waits_return_what_arrived_or_time_out(sim, port):
    exchange(port, "AT+CSQ")
    assert sim.wait_for_command("at+csq", timeout=1) == "AT+CSQ"
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        sim.wait_for_messages(1, timeout=0.2)
    with pytest.raises(TimeoutError):
        sim.wait_for_command("AT+CMGS", timeout=0.2)
    assert time.monotonic() - started < 1.5


@pytest.mark.parametrize(
    "name, attribute, value",
    [
        ("pin", "_sim_state", "SIM PIN"),
        ("no-coverage", "registration", 0),
        ("dead", "line", "dead"),
        ("garbage", "line", "garbage"),
        ("reject", "reject", 21),
        ("slow", "delay", 0.5),
        ("puk", "_sim_state", "SIM PUK"),
        ("no-sim", "_sim_state", "ABSENT"),
        ("roaming", "registration", 5),
        ("denied", "registration", 3),
        ("weak-signal", "signal", 3),
    ],
)
def test_named_scenarios_and_overrides(name, attribute, value):
    assert getattr(ModemSimulator.scenario(name), attribute) == value
    assert ModemSimulator.scenario(name, delay=0.25).delay == 0.25
    with pytest.raises(ValueError):
        ModemSimulator.scenario("no-such-scenario")


def test_unknown_sim_setting_is_refused():
    with pytest.raises(ValueError, match="sim must be"):
        ModemSimulator(sim="missing")


# ---------------------------------------------------------------------------
# PDU decoding against the driver's encoder
# ---------------------------------------------------------------------------

MINUS_TWO = SimpleOffsetTzInfo(-2)


@pytest.mark.parametrize(
    "number, text, options, expected",
    [
        (NUMBER, "Hello", {}, dict(number=NUMBER, encoding="gsm7", status_report=True, smsc=None, validity=None)),
        ("0171234567", "Grüße {€} [~]", {"reference": 77}, dict(number="0171234567", encoding="gsm7", reference=77)),
        (
            "12345",
            "Zoë",
            {"requestStatusReport": False, "rejectDuplicates": True},
            dict(number="12345", encoding="ucs2", status_report=False, reject_duplicates=True),
        ),
        # 1+1+9 (header, reference, address) +1+1+1 (PID, DCS, validity) +1+2 (length, text):
        # the driver's own tpduLength wrongly counts the SMSC field as one octet here.
        (
            NUMBER,
            "hi",
            {"smsc": "+447700900123", "validity": timedelta(hours=5)},
            dict(smsc="+447700900123", validity=timedelta(hours=5), tpdu_length=17),
        ),
        (NUMBER, "hi", {"validity": timedelta(days=3)}, dict(validity=timedelta(days=3))),
        (
            NUMBER,
            "hi",
            {"validity": datetime(2024, 5, 6, 7, 8, 9, tzinfo=MINUS_TWO)},
            dict(validity=datetime(2024, 5, 6, 7, 8, 9, tzinfo=timezone(timedelta(hours=-2)))),
        ),
        (NUMBER, "flash!", {"sendFlash": True}, dict(message_class=0, encoding="gsm7")),
        (NUMBER, "блиц", {"sendFlash": True}, dict(message_class=0, encoding="ucs2")),
        ("Pelloran", "from a name", {}, dict(number="Pelloran")),
        ("*100#", "star and hash", {}, dict(number="*100#")),
    ],
)
def test_decoder_reads_driver_pdus(number, text, options, expected):
    [pdu] = encodeSmsSubmitPdu(number, text, **options)
    decoded = decode_submit_pdu(str(pdu))
    assert decoded.text == text
    if "smsc" not in options:
        assert decoded.tpdu_length == pdu.tpduLength
    assert decoded.concatenation is None
    for field, value in expected.items():
        assert getattr(decoded, field) == value, field


@pytest.mark.parametrize(
    "text, encoding, parts",
    [
        (LONG_GSM, "gsm7", 3),
        (LONG_EXTENDED, "gsm7", 2),
        (LONG_CYRILLIC, "ucs2", 3),
    ],
)
def test_decoder_reads_driver_multipart_headers(text, encoding, parts):
    pdus = encodeSmsSubmitPdu(NUMBER, text, reference=9)
    decoded = [decode_submit_pdu(str(pdu)) for pdu in pdus]
    assert [d.concatenation for d in decoded] == [Concatenation(9, parts, i + 1) for i in range(parts)]
    assert {d.encoding for d in decoded} == {encoding}
    assert "".join(d.text for d in decoded) == text


# Characters the driver itself mangles: it encodes ` as GSM 0x5F (which is §),
# crashes on ÿ, passes a literal ESC through, and cannot encode astral planes.
DRIVER_SAFE_TEXT = st.text(
    st.characters(max_codepoint=0xFFFF, blacklist_categories=("Cs",), blacklist_characters="`ÿ\x1b"),
    max_size=400,
)


@settings(max_examples=150, deadline=None)
@given(text=DRIVER_SAFE_TEXT)
def test_decoder_round_trips_anything_the_driver_encodes(text):
    decoded = [decode_submit_pdu(pdu) for pdu in pdu_hex(NUMBER, text)]
    assert "".join(d.text for d in decoded) == text
    assert all(d.number == NUMBER for d in decoded)


@pytest.mark.parametrize(
    "hex_pdu, text, encoding, concatenation",
    [
        # 16-bit concatenation reference with a UCS-2 payload.
        (UDH_SUBMIT_TO_NUMBER + "08" + "0B" + "06080412340201" + "00480069", "Hi", "ucs2", Concatenation(0x1234, 2, 1)),
        # 8-bit data.
        ("0001000D91947116325476F8000403616263", "abc", "8bit", None),
        # UTF-16 surrogate pair in UCS-2 user data.
        ("0001000D91947116325476F8000804D83DDE00", "😀", "ucs2", None),
        # Concatenation element with a zero part count is void.
        (UDH_SUBMIT_TO_NUMBER + "08" + "08" + "050003070000" + "0041", "A", "ucs2", None),
    ],
)
def test_decoder_reads_hand_built_pdus(hex_pdu, text, encoding, concatenation):
    decoded = decode_submit_pdu(hex_pdu)
    assert (decoded.text, decoded.encoding, decoded.concatenation) == (text, encoding, concatenation)
    assert decoded.number == NUMBER


HELLO = pdu_hex(NUMBER, "Hello world")[0]


@pytest.mark.parametrize(
    "hex_pdu",
    [
        "",
        "ZZ",
        HELLO[:-2],  # truncated user data
        HELLO[:16],  # truncated address
        "00" + "04" + HELLO[4:],  # SMS-DELIVER, not SMS-SUBMIT
        "0001000D91947116325476F8000803004100",  # odd UCS-2 length
        "0001000D91947116325476F800200141",  # compressed
        "0001000D91947116325476F80000A1" + "00" * 141,  # more than 160 septets
        UDH_SUBMIT_TO_NUMBER + "00" + "0A" + "0900030101",  # header longer than the data
    ],
)
def test_decoder_rejects_malformed_pdus(hex_pdu):
    with pytest.raises(PduError):
        decode_submit_pdu(hex_pdu)


@pytest.mark.parametrize(
    "septets, text",
    [
        ([0x00, 0x01, 0x1B, 0x65, 0x11], "@£€_"),
        ([0x1B, 0x14, 0x1B, 0x28, 0x1B, 0x29, 0x1B, 0x2F, 0x1B, 0x3C, 0x1B, 0x3D, 0x1B, 0x3E, 0x1B, 0x40], "^{}\\[~]|"),
        ([0x5F, 0x60, 0x7F, 0x1E], "§¿àß"),
        ([0x1B, 0x41], "A"),  # escape before an undefined code: the default character
        ([0x1B, 0x1B], " "),
    ],
)
def test_gsm7_decoding(septets, text):
    assert decode_gsm7(septets) == text
