"""Tests of the simulated modem's faults and what ends them, USSD and LTE without SMS, through the real driver."""

import re
import time

import pytest
import serial
from gsmmodem.exceptions import CmsError, TimeoutException
from gsmmodem.modem import GsmModem

import pelloran.send_sms
from pelloran._driver import coverage_timers
from pelloran.simulator import ModemSimulator

NUMBER = "+4917612345678"


@pytest.fixture(autouse=True)
def cancel_driver_timers():
    """connect() starts the driver's coverage timer, which would keep the interpreter alive at exit."""
    yield
    for timer in coverage_timers():
        timer.cancel()
        timer.join(5)


@pytest.fixture
def driver():
    """Connects the real driver to a port; closes every one it connected after the test."""
    opened = []

    def connect(port, pin=None):
        modem = GsmModem(port, 115200)
        opened.append(modem)
        modem.connect(pin)
        return modem

    yield connect
    for modem in opened:
        modem.alive = False
        if modem.serial is not None:
            modem.serial.cancel_read()
            modem.close()


FINAL = re.compile(rb"\r\n(OK|ERROR|\+CM[ES] ERROR: \d+)\r\n")


def exchange(line, command, timeout=10.0):
    """One command line; what came back up to its final result code (notices after it included, if there)."""
    line.write(command.encode() + b"\r")
    answer = b""
    deadline = time.monotonic() + timeout
    while not FINAL.search(answer):
        assert time.monotonic() < deadline, "no final result code to %s: %r" % (command, answer)
        answer += line.read(max(1, line.in_waiting))
    return answer.decode()


def unanswered(sim, line, command):
    """Send `command` and wait for the modem to have read it; what it answered (recorded: "" for nothing)."""
    before = len(sim.transcript)
    line.write(command.encode() + b"\r")
    deadline = time.monotonic() + 10
    while len(sim.transcript) == before:
        assert time.monotonic() < deadline, "the modem never read %s" % command
        time.sleep(0.05)
    return sim.transcript[-1]


@pytest.fixture
def sim(request):
    with ModemSimulator(echo=False, **getattr(request, "param", {})) as simulator:
        yield simulator
    assert simulator.errors == []


@pytest.fixture
def line(sim):
    with serial.Serial(sim.port, 115200, timeout=0.05) as port:
        yield port


# ---------------------------------------------------------------------------
# A hang, a stuck radio
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("sim", [{"hang_after": 2}], indirect=True)
def test_a_hung_modem_answers_nothing_until_a_cfun_cycle(sim, line):
    assert exchange(line, "AT") == "\r\nOK\r\n"
    assert exchange(line, "AT+CSQ").endswith("\r\nOK\r\n")
    assert unanswered(sim, line, "AT+CSQ") == ("AT+CSQ", "")
    assert sim.hung
    # AT+CFUN still gets through; only the whole cycle, off and on again, ends the hang.
    assert exchange(line, "AT+CFUN=4") == "\r\nOK\r\n"
    assert unanswered(sim, line, "AT") == ("AT", "")
    assert exchange(line, "AT+CFUN=1") == "\r\nOK\r\n"
    assert exchange(line, "AT") == "\r\nOK\r\n"
    assert (sim.hung, sim.recoveries) == (False, ["cfun-cycle"])


def test_the_driver_meets_the_hang_and_gets_past_it_with_a_cfun_cycle(sms_modem, driver):
    modem = driver(sms_modem.port)
    sms_modem.hang_after = len(sms_modem.commands)  # as many as the connect took: the next one hangs
    with pytest.raises(TimeoutException):
        modem.write("AT+CSQ", timeout=3)
    modem.write("AT+CFUN=4")
    modem.write("AT+CFUN=1")
    assert modem.signalStrength == 20
    modem.sendSms(NUMBER, "after the hang")
    assert [message.text for message in sms_modem.wait_for_messages(1)] == ["after the hang"]
    assert sms_modem.recoveries == ["cfun-cycle"]


@pytest.mark.parametrize("sim", [{"stuck_unregistered": True}], indirect=True)
def test_a_stuck_radio_registers_after_a_cfun_cycle(sim, line):
    assert "+CREG: 0,2" in exchange(line, "AT+CREG?")
    assert "+CREG: 0,2" in exchange(line, "AT+CFUN=1;+CREG?")  # on without off first is no cycle
    exchange(line, "AT+CFUN=0")
    assert "+CREG: 0,1" in exchange(line, "AT+CFUN=1;+CREG?")
    assert sim.recoveries == ["cfun-cycle"]


# ---------------------------------------------------------------------------
# A restart
# ---------------------------------------------------------------------------


@pytest.mark.sms_modem(pin="1234", restart_delay=2.0)
def test_a_restart_comes_back_on_a_new_line_with_the_same_imei(sms_modem, monkeypatch):
    old = sms_modem.port
    with serial.Serial(old, 115200, timeout=0.05) as line:
        exchange(line, 'AT+CPIN="1234"')
        assert exchange(line, "AT+CFUN=1,1") == "AT+CFUN=1,1\r\r\nOK\r\n"
        with pytest.raises(serial.SerialException):
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                line.write(b"AT\r")
                line.read(100)
    assert pelloran.send_sms.serial_ports() == []  # away: discovery finds nothing
    new = sms_modem.wait_until_back(timeout=30)
    assert new != old and pelloran.send_sms.serial_ports() == [new]
    with serial.Serial(new, 115200, timeout=0.05) as line:
        assert "\r\n356938035643809\r\n" in exchange(line, "AT+CGSN")
        assert "+CPIN: SIM PIN" in exchange(line, "AT+CPIN?")  # as at power-on
    assert sms_modem.restarts == 1
    # The real send_sms finds it on its new line and sends through it.
    monkeypatch.setattr(pelloran.send_sms, "PIN", "1234")
    pelloran.send_sms.send_sms(NUMBER, "back again")
    assert [message.text for message in sms_modem.wait_for_messages(1)] == ["back again"]


def test_a_modem_closed_while_away_stays_closed():
    sim = ModemSimulator(restart_delay=60.0).start()
    with serial.Serial(sim.port, 115200, timeout=0.05) as line:
        exchange(line, "AT+CFUN=1,1")
    deadline = time.monotonic() + 10
    while sim.restarts == 0:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    sim.close()
    assert sim.path is None and not sim.running
    with pytest.raises(RuntimeError, match="has been closed"):
        assert sim.port


# ---------------------------------------------------------------------------
# USSD, LTE without SMS
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "sms_modem, message, open_after",
    [
        ("healthy", "Balance 3.50 EUR", False),
        ("ussd-ucs2", "Balance 3.50 EUR".encode("utf-16-be").hex().upper(), False),
        ("ussd-menu", "Balance 3.50 EUR", True),
        (
            {"ussd": {"*100#": "Guthaben: 3,50 €"}, "ussd_ucs2": True},
            "Guthaben: 3,50 €".encode("utf-16-be").hex().upper(),
            False,
        ),
    ],
    indirect=["sms_modem"],
    ids=["gsm7", "ucs2", "menu", "own-answer"],
)
def test_ussd_through_the_driver(sms_modem, driver, message, open_after):
    modem = driver(sms_modem.port)
    answer = modem.sendUssd("*100#", responseTimeout=30)
    assert (answer.message, answer.sessionActive) == (message, open_after)
    assert sms_modem.ussd_open is open_after
    answer.cancel()
    assert sms_modem.ussd_open is False
    assert sms_modem.ussd_sent == ["*100#"]
    assert sms_modem.wait_for_command('AT+CUSD=1,"*100#",15')


@pytest.mark.parametrize(
    "sim, command, answer",
    [
        ({}, 'AT+CUSD=1,"*999#",15', "\r\nOK\r\n\r\n+CUSD: 4\r\n"),
        (
            {"ussd_ucs2": True},
            'AT+CUSD=1,"*100#",15',
            '\r\nOK\r\n\r\n+CUSD: 0,"%s",72\r\n' % "Balance 3.50 EUR".encode("utf-16-be").hex().upper(),
        ),
        ({}, "AT+CUSD=?", "\r\n+CUSD: (0-2)\r\n\r\nOK\r\n"),
        ({"registration": 0}, 'AT+CUSD=1,"*100#",15', "\r\nERROR\r\n"),
    ],
    indirect=["sim"],
    ids=["unknown-code", "ucs2", "test", "no-network"],
)
def test_ussd_by_hand(sim, line, command, answer):
    got = exchange(line, command)
    deadline = time.monotonic() + 10
    # The network's answer comes after the OK.
    while answer.startswith(got) and got != answer:
        assert time.monotonic() < deadline, got
        got += line.read(100).decode()
    assert got == answer


@pytest.mark.sms_modem("lte-no-sms")
def test_lte_without_ims_refuses_messages_while_registered(sms_modem, driver):
    modem = driver(sms_modem.port)
    assert modem.signalStrength == 20
    with pytest.raises(CmsError) as refused:
        modem.sendSms(NUMBER, "nowhere to go")
    assert refused.value.code == 500
    assert modem.write("AT+CIREG?")[0] == "+CIREG: 0,0"
    assert modem.write("AT+CEREG=2;+CEREG?")[0] == '+CEREG: 2,1,"00A1","01A2B3C4",7'
    assert modem.write("AT+CREG=2;+CREG?")[0] == '+CREG: 2,1,"00A1","1B2C",7'
    assert sms_modem.messages == []


@pytest.mark.parametrize(
    "sim, cireg",
    [({"technology": "lte"}, "+CIREG: 0,1"), ({}, "+CIREG: 0,0")],
    indirect=["sim"],
    ids=["lte-with-ims", "gsm"],
)
def test_ims_registration_shows_where_it_exists(sim, line, cireg):
    assert exchange(line, "AT+CIREG?") == "\r\n%s\r\n\r\nOK\r\n" % cireg
