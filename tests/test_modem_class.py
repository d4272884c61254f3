"""The program's modem class (pelloran._modem.Modem) against the driver's own, both through the simulator.

The class exists to drop the driver's fixed pauses, and must change nothing
else: the same AT dialogue, command for command, the same result and the same
exceptions. The pauses are counted by recording time.sleep, not by timing.
"""

import time

import pytest
from gsmmodem.exceptions import TimeoutException
from gsmmodem.modem import GsmModem

from pelloran._driver import coverage_timers
from pelloran._modem import Modem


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
    assert ours_sim.commands == driver_sim.commands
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
