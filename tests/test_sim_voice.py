"""Tests of the simulated modem's voice calls: the real driver's dial() against each scenario, and ATD, AT+CLCC, ATH by hand."""

import queue
import re
import threading
import time

import pytest
import serial
from gsmmodem.exceptions import CmeError
from gsmmodem.modem import GsmModem

from pelloran._driver import coverage_timers
from pelloran.simulator import ModemSimulator, PlacedCall

NUMBER = "+4917612345678"


@pytest.fixture(autouse=True)
def cancel_driver_timers():
    """connect() starts the driver's coverage timer, which would keep the interpreter alive at exit."""
    yield
    for timer in coverage_timers():
        timer.cancel()
        timer.join(5)


@pytest.fixture
def driver(sms_modem):
    """The real driver connected to the sms_modem fixture's modem; closed after the test."""
    modem = GsmModem(sms_modem.port, 115200)
    modem.connect()
    yield modem
    modem.alive = False
    # The driver polls AT+CLCC from a thread of its own, which sees `alive` only between two polls.
    for thread in threading.enumerate():
        if getattr(thread, "_target", None) == modem._pollCallStatus:
            thread.join(10)
    modem.serial.cancel_read()
    modem.close()


def dial(driver):
    """dial() through the driver, which polls AT+CLCC (the simulator is a generic modem to it); the call and
    a queue of (answered, active) the driver's call updates give."""
    updates = queue.Queue()
    call = driver.dial(NUMBER, timeout=10, callStatusUpdateCallbackFunc=lambda c: updates.put(c.answered))
    return call, updates


@pytest.mark.parametrize(
    "sms_modem, updates, record",
    [
        ({"call_delay": 5.0, "call_length": 1.0}, [True, False], PlacedCall(NUMBER, "answered", "remote")),
        ("call-busy", [False], PlacedCall(NUMBER, "busy", "network")),
        ({"scenario": "call-unanswered", "call_delay": 5.0}, [False], PlacedCall(NUMBER, "no-answer", "network")),
    ],
    indirect=["sms_modem"],
    ids=["answered-then-hung-up", "busy", "no-answer"],
)
def test_dial_through_the_driver_follows_the_scenario(sms_modem, driver, updates, record):
    call, seen = dial(driver)
    assert [seen.get(timeout=30) for _ in updates] == updates
    assert sms_modem.wait_for_calls(1, timeout=30) == [record]
    assert sms_modem.wait_for_command("AT+CLCC") and sms_modem.call_state is None
    assert sms_modem.wait_for_command("ATD%s;" % NUMBER)


@pytest.mark.sms_modem(call_delay=5.0)
def test_an_answered_call_stays_up_until_the_driver_hangs_up(sms_modem, driver):
    call, seen = dial(driver)
    assert seen.get(timeout=30) is True
    assert sms_modem.call_state == "active"
    call.hangup()
    assert sms_modem.wait_for_calls(1) == [PlacedCall(NUMBER, "answered", "host")]
    assert sms_modem.call_state is None


@pytest.mark.parametrize(
    "sms_modem, code, outcome",
    [("voice-off", 4, "refused"), ("no-coverage", 30, "refused")],
    indirect=["sms_modem"],
    ids=["voice-off", "no-network"],
)
def test_dial_is_refused_where_no_call_can_go(sms_modem, driver, code, outcome):
    with pytest.raises(CmeError) as refused:
        driver.dial(NUMBER, timeout=10)
    assert refused.value.code == code
    assert sms_modem.calls == [PlacedCall(NUMBER, outcome, "modem")]


# ---------------------------------------------------------------------------
# By hand
# ---------------------------------------------------------------------------

FINAL = re.compile(rb"\r\n(OK|ERROR|\+CME ERROR: \d+)\r\n$")


def exchange(line, command, timeout=10.0):
    line.write(command.encode() + b"\r")
    answer = b""
    deadline = time.monotonic() + timeout
    while not FINAL.search(answer):
        assert time.monotonic() < deadline, "no final result code to %s: %r" % (command, answer)
        answer += line.read(max(1, line.in_waiting))
    return answer.decode()


def read_until(line, pattern, timeout=20.0):
    seen = b""
    deadline = time.monotonic() + timeout
    while not re.search(pattern, seen):
        assert time.monotonic() < deadline, "no %r within %.0f s: %r" % (pattern, timeout, seen)
        seen += line.read(max(1, line.in_waiting))
    return seen.decode()


def call_states(line):
    """The <stat> of each call AT+CLCC lists."""
    return [int(stat) for stat in re.findall(r'\+CLCC: 1,0,(\d),0,0,"\+4917612345678",145', exchange(line, "AT+CLCC"))]


@pytest.fixture
def line():
    """A simulator with a slow call (3 s dialling, 3 s alerting) and echo off, and a plain serial line to it."""
    with ModemSimulator(echo=False, alerting_after=3.0, call_delay=6.0, call_length=3.0) as sim:
        with serial.Serial(sim.port, 115200, timeout=0.05) as port:
            exchange(port, "AT+CMEE=1")
            port.sim = sim
            yield port
    assert sim.errors == []


def test_clcc_shows_dialling_alerting_active_and_the_end(line):
    assert exchange(line, "ATD%s;" % NUMBER) == "\r\nOK\r\n"
    seen = [call_states(line)]
    deadline = time.monotonic() + 30
    while seen[-1] != [0]:
        assert time.monotonic() < deadline, "the call never became active: %r" % seen
        states = call_states(line)
        if states != seen[-1]:
            seen.append(states)
    assert seen == [[2], [3], [0]]
    assert exchange(line, "ATD+15555550123;") == "\r\n+CME ERROR: 3\r\n"  # one call at a time
    read_until(line, rb"\r\nNO CARRIER\r\n")
    assert call_states(line) == []
    assert [call.ended_by for call in line.sim.calls] == ["modem", "remote"]


@pytest.mark.parametrize(
    "command, reply",
    [
        ("ATD%s" % NUMBER, "\r\n+CME ERROR: 4\r\n"),  # no ";": a data call
        ("ATD;", "\r\n+CME ERROR: 3\r\n"),  # no number
        ("ATH", "\r\nOK\r\n"),  # no call to hang up
        ("AT+CHUP", "\r\nOK\r\n"),
    ],
    ids=["data-call", "no-number", "ath-idle", "chup-idle"],
)
def test_odd_dialling_commands(line, command, reply):
    assert exchange(line, command) == reply
    assert call_states(line) == []


@pytest.mark.parametrize("hang_up", ["ATH", "AT+CHUP"])
def test_the_host_hangs_up_a_ringing_call(line, hang_up):
    exchange(line, "ATD%s;" % NUMBER)
    assert exchange(line, hang_up) == "\r\nOK\r\n"
    assert call_states(line) == []
    assert line.sim.calls == [PlacedCall(NUMBER, "cancelled", "host")]
