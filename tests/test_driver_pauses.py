"""The driver's fixed pauses, out of the package's way, and nothing else changed; through the simulator.

- send_sms shortens the read timeout of the line the driver opens, which is
  how long the driver's close() waits for its reader thread;
- the program's modem class (pelloran._modem.Modem) drops the pause of the
  coverage wait, and must change nothing else: the same AT dialogue, command
  for command, the same result and the same exceptions;
- its close() wakes the driver's reader thread instead of waiting out the
  read in progress.

The pauses are counted by recording time.sleep or read from the line's
settings, not by timing.
"""

import time

import pytest
import serial
from gsmmodem.exceptions import TimeoutException
from gsmmodem.modem import GsmModem
from gsmmodem.serial_comms import SerialComms

from pelloran import _modem_storage
from pelloran._driver import coverage_timers
from pelloran._modem import Modem
from pelloran._rebinding import rebound


def session(modem_class, port, sleeps):
    """connect, the coverage wait and close, as send_sms makes them; (outcome, sleeps made during the wait)."""
    modem = modem_class(port, 115200)
    modem.connect(None)
    del sleeps[:]
    try:
        outcome = ("returned", modem.waitForNetworkCoverage(30))
    except Exception as exc:
        outcome = (type(exc).__name__, str(exc))
    finally:
        waited = list(sleeps)
        modem.close()
        for timer in coverage_timers():
            timer.cancel()
            timer.join()
    return outcome, waited


@pytest.fixture
def sleeps(monkeypatch):
    """Every time.sleep call, recorded and not slept: the driver's pauses cost nothing and can be counted."""
    made = []
    monkeypatch.setattr(time, "sleep", made.append)
    return made


@pytest.mark.parametrize("scenario", ["healthy", "roaming", "weak-signal", "no-coverage", "denied"])
def test_same_dialogue_and_outcome_as_the_driver(simulators, sleeps, scenario):
    driver_sim, ours_sim = simulators(scenario), simulators(scenario)
    driver_outcome, driver_sleeps = session(GsmModem, driver_sim.port, sleeps)
    ours_outcome, ours_sleeps = session(Modem, ours_sim.port, sleeps)
    # The same dialogue, but for the one line that asks the modem to store what arrives, right after connect's.
    stored = ours_sim.commands.index(_modem_storage.STORE_WHAT_ARRIVES)
    assert ours_sim.commands[:stored] + ours_sim.commands[stored + 1 :] == driver_sim.commands
    assert ours_outcome == driver_outcome
    assert ours_sleeps == []
    if driver_outcome[0] == "returned":
        # The driver's pause after the check that found the modem registered.
        assert driver_sleeps == [1]


def test_a_modem_that_finds_no_signal_times_out_at_the_deadline_as_the_driver_does(simulators):
    sim = simulators("healthy", signal=99)
    modem = Modem(sim.port, 115200)
    modem.connect(None)
    try:
        with pytest.raises(TimeoutException):
            modem.waitForNetworkCoverage(1.5)
    finally:
        modem.close()
    # The signal is asked for again after each pause, never faster than the driver asks.
    assert 1 <= sim.commands.count("AT+CSQ") <= 3
    assert coverage_timers() == []


def test_a_modem_still_searching_is_asked_again_after_the_drivers_pause(simulators, sleeps, monkeypatch):
    sim = simulators("healthy", registration=2)
    modem = Modem(sim.port, 115200)
    modem.connect(None)
    try:
        # Registration comes while the modem waits: the engine's setting is
        # changed from within the recorded pause.
        def register(seconds):
            sleeps.append(seconds)
            sim.registration = 1

        monkeypatch.setattr(time, "sleep", register)
        assert modem.waitForNetworkCoverage(30) == 20
    finally:
        modem.close()
    assert sleeps == [1.0]
    assert sim.commands[-3:] == ["AT+CREG?", "AT+CREG?", "AT+CSQ"]


def test_send_sms_opens_the_line_with_a_short_read_timeout_for_a_prompt_close(simulators, module):
    sim = simulators("healthy")
    timeouts = []

    class Noting(GsmModem):
        def connect(self, *args):
            super().connect(*args)
            timeouts.append(self.serial.timeout)

    with rebound(module, {"serial_ports": lambda: [sim.port], "GsmModem": Noting}):
        module.send_sms("+15551234567", "hello")
    assert timeouts == [0.05]
    assert len(sim.messages) == 1
    # Set on the modem object alone: the driver's class keeps its own.
    assert SerialComms.timeout == 1


@pytest.mark.parametrize(
    "command",
    [
        pytest.param(["send", "--port", "{port}", "+15551234567", "hello"], id="send"),
        pytest.param(["send", "--queue", "--store", "{store}", "--port", "{port}", "+15551234567", "hi"], id="queue"),
        pytest.param(["deliver", "--store", "{store}", "--port", "{port}"], id="deliver"),
    ],
)
def test_the_program_sends_through_the_modem_class_without_the_pause(simulators, sleeps, tmp_path, capsys, command):
    from pelloran import cli
    from pelloran.outbox import Outbox

    sim = simulators("healthy")
    store = "sqlite:///%s" % (tmp_path / "outbox.db")
    if command[0] == "deliver":
        with Outbox(store) as box:
            box.put("+15551234567", "queued")
    assert cli.main([part.format(port=sim.path, store=store) for part in command]) == 0
    assert len(sim.messages) == 1
    # Neither the driver's second in the coverage wait nor any other whole-second pause.
    assert [seconds for seconds in sleeps if seconds >= 1] == []
    assert coverage_timers() == []


@pytest.mark.parametrize("modem_class", [GsmModem, Modem], ids=["driver", "ours"])
def test_close_after_a_failed_open_fails_as_the_drivers(modem_class, tmp_path):
    modem = modem_class(str(tmp_path / "no-such-port"), 115200)
    with pytest.raises(serial.SerialException):
        modem.connect(None)
    # The driver's close on a modem whose line never opened raises AttributeError (no reader thread); ours too.
    with pytest.raises(AttributeError):
        modem.close()


@pytest.mark.parametrize("session", ["connected", "after-a-send"])
def test_close_wakes_the_reader_instead_of_waiting_out_its_read(simulators, session):
    sim = simulators("healthy")
    modem = Modem(sim.port, 115200)
    # A read that would outlast the test's own time limit: close() must cut it short, not wait it out.
    modem.timeout = 600
    modem.connect(None)
    if session == "after-a-send":
        modem.waitForNetworkCoverage(30)
        modem.sendSms("+15551234567", "then closed", waitForDeliveryReport=False)
    reader = modem.rxThread
    modem.close()
    assert not reader.is_alive()
    assert not modem.serial.is_open
    assert modem.alive is False
