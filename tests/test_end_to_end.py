"""End-to-end sends through pelloran.send_sms, the real pyserial and driver, and simulated modems on pseudo-terminals."""

import json
import os
import select
import subprocess
import sys
import textwrap
import threading
import time

import gsmmodem
import pytest
from gsmmodem.exceptions import CmsError, IncorrectPinError
from gsmmodem.modem import SentSms

from pelloran._driver import coverage_timers
from pelloran.simulator import ModemSimulator

NUMBER = "+4917612345678"
NOT_FOUND = ("Gsm Device Not Found",)
DRIVER_DIR = os.path.dirname(os.path.abspath(gsmmodem.__file__))

# Kinds of port, as (simulator preset, overrides). Every failing kind fails
# fast except "dead", which costs the driver's 10 s command timeout.
KINDS = {
    "healthy": ("healthy", {}),
    "garbage": ("garbage", {}),
    "dead": ("dead", {}),
    "denied": ("no-coverage", {"registration": 3}),
    "not-searching": ("no-coverage", {}),
    "locked": ("pin", {"pin_attempts": 1000}),
    "rejecting": ("reject", {}),
}


# ---------------------------------------------------------------------------
# Fixtures and helpers
# ---------------------------------------------------------------------------


# Past this budget (seconds) a wedged dialogue fails the run with every thread's stack (pytest-timeout).
pytestmark = [pytest.mark.timeout(45), pytest.mark.usefixtures("quick_reader")]


@pytest.fixture(autouse=True)
def no_coverage_timer_left():
    """send_sms cancels the driver's coverage timer once the wait is over: none outlives a test."""
    yield
    assert coverage_timers() == []


def held(path):
    """How many descriptors of this process are open on the device `path`."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink("/proc/self/fd/" + fd) == path
        except OSError:  # the descriptor listdir itself used
            pass
    return count


def opened_by_host(sim):
    """Descriptors on the simulator's device besides the one it keeps itself."""
    return held(sim.path) - 1


@pytest.fixture
def modems():
    """Starts simulators of the given kinds, in order; all are closed afterwards."""
    started = []

    def start(*kinds):
        sims = []
        for kind in kinds:
            preset, overrides = KINDS[kind]
            sim = ModemSimulator.scenario(preset, **overrides)
            started.append(sim)
            sims.append(sim.start())
            assert opened_by_host(sim) == 0
        return sims

    yield start
    for sim in started:
        sim.close()
    for sim in started:
        assert sim.errors == []


def stray_threads(before):
    """Threads alive now that were not before, the driver's coverage timers aside."""
    timers = coverage_timers()
    return [thread for thread in threading.enumerate() if thread not in before and thread not in timers]


def assert_released(sims, threads_before):
    assert [opened_by_host(sim) for sim in sims] == [0] * len(sims)
    assert stray_threads(threads_before) == []


def submitted(sim):
    return [command for command in sim.commands if command.startswith("AT+CMGS")]


def raised_in_driver(excinfo):
    """True when the innermost frame of the traceback lies in the driver package."""
    return os.path.dirname(os.path.abspath(excinfo.traceback[-1].path)) == DRIVER_DIR


class HeldWhenReached:
    """Counts, in the background, the host's descriptors on `others` at the
    moment `sim` first hears `command` (bounded by `timeout`)."""

    def __init__(self, sim, command, others, timeout):
        self.result = None
        self._thread = threading.Thread(target=self._watch, args=(sim, command, others, timeout), daemon=True)
        self._thread.start()

    def _watch(self, sim, command, others, timeout):
        try:
            sim.wait_for_command(command, timeout=timeout)
        except TimeoutError as error:
            self.result = error
        else:
            self.result = [opened_by_host(other) for other in others]

    def join(self):
        self._thread.join(timeout=30)
        assert not self._thread.is_alive()
        return self.result


# ---------------------------------------------------------------------------
# Finding the modem
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "failing",
    [
        pytest.param(["garbage"], id="garbage-first"),
        pytest.param(["denied"], id="registration-denied-first"),
        pytest.param(["garbage", "locked", "denied", "not-searching"], id="four-failing-first"),
        pytest.param(["dead"], id="silent-line-first"),
    ],
)
def test_finds_the_modem_behind_failing_ports(module, ports, modems, failing):
    *given_up, modem, spare = modems(*failing, "healthy", "healthy")
    ports([sim.path for sim in given_up + [modem, spare]])
    threads_before = set(threading.enumerate())
    # Each port given up is closed before the next one is opened.
    watcher = HeldWhenReached(modem, "ATZ", given_up, timeout=25)
    text = "Meet at the station, 18:30"

    started = time.monotonic()
    status = module.send_sms(NUMBER, text)
    elapsed = time.monotonic() - started

    assert status == SentSms.ENROUTE and type(status) is int
    [message] = modem.wait_for_messages(1, timeout=5)
    assert (message.number, message.text) == (NUMBER, text)
    assert watcher.join() == [0] * len(given_up)
    for sim in given_up:
        # The line reset's AT, then the driver's first command.
        assert sim.commands[:2] == ["AT", "ATZ"]
        assert submitted(sim) == [] and sim.messages == []
    assert spare.transcript == []
    assert_released(given_up + [modem, spare], threads_before)
    if "dead" in failing:
        assert 9.0 <= elapsed < 25.0  # the driver's own 10 s answer timeout
    else:
        assert elapsed < 8.0


@pytest.mark.parametrize(
    "pin, kinds, sender",
    [
        pytest.param("1234", ["locked"], 0, id="right-pin"),
        pytest.param("0000", ["locked"], None, id="wrong-pin-only-port"),
        pytest.param(None, ["locked"], None, id="no-pin-only-port"),
        # A rejected PIN ends the search: no other port is offered it.
        pytest.param("0000", ["locked", "healthy"], None, id="wrong-pin-then-unlocked-modem"),
    ],
)
def test_sim_pin_from_the_namespace(module, ports, modems, monkeypatch, pin, kinds, sender):
    sims = modems(*kinds)
    ports([sim.path for sim in sims])
    monkeypatch.setattr(module, "PIN", pin)
    threads_before = set(threading.enumerate())

    if sender is None and pin is not None:
        with pytest.raises(IncorrectPinError):
            module.send_sms(NUMBER, "unlock me")
        for sim in sims[1:]:
            assert sim.transcript == []
    elif sender is None:
        with pytest.raises(Exception) as excinfo:
            module.send_sms(NUMBER, "unlock me")
        assert type(excinfo.value) is Exception and excinfo.value.args == NOT_FOUND
    else:
        assert module.send_sms(NUMBER, "unlock me") == SentSms.ENROUTE
        [message] = sims[sender].wait_for_messages(1, timeout=5)
        assert (message.number, message.text) == (NUMBER, "unlock me")

    locked = sims[0]
    entered = [command for command in locked.commands if command.startswith("AT+CPIN=")]
    assert entered == ([] if pin is None else ['AT+CPIN="%s"' % pin])
    if sender != 0:
        assert submitted(locked) == []
    assert_released(sims, threads_before)


@pytest.mark.parametrize(
    "kinds",
    [
        pytest.param(["denied"], id="registration-denied"),
        pytest.param(["not-searching"], id="not-searching"),
        pytest.param(["denied", "garbage", "not-searching", "locked"], id="every-port-failing"),
        pytest.param([], id="no-port"),
    ],
)
def test_no_usable_modem_is_device_not_found(module, ports, modems, kinds):
    sims = modems(*kinds)
    ports([sim.path for sim in sims])
    threads_before = set(threading.enumerate())

    with pytest.raises(Exception) as excinfo:
        module.send_sms(NUMBER, "nobody listens")

    assert type(excinfo.value) is Exception and excinfo.value.args == NOT_FOUND
    for sim, kind in zip(sims, kinds):
        # The line reset's AT, then the driver's first command.
        assert sim.commands[:2] == ["AT", "ATZ"]
        assert ("AT+CREG?" in sim.commands) == (kind in ("denied", "not-searching"))
        assert submitted(sim) == [] and sim.messages == []
    assert_released(sims, threads_before)


# ---------------------------------------------------------------------------
# Failures of the send itself
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, text, error",
    [
        pytest.param("rejecting", "Grüße, Zoë", CmsError, id="network-rejects"),
        # The driver packs UCS-2 two bytes per code point and fails beyond the BMP.
        pytest.param("healthy", "Hi 😀", ValueError, id="unencodable-text"),
    ],
)
def test_driver_error_while_sending_propagates_after_close(module, ports, modems, kind, text, error):
    [sim] = modems(kind)
    ports([sim.path])
    threads_before = set(threading.enumerate())

    with pytest.raises(error) as excinfo:
        module.send_sms(NUMBER, text)

    assert type(excinfo.value) is error
    assert raised_in_driver(excinfo)
    assert sim.messages == []
    if error is CmsError:
        assert excinfo.value.code == 21
        [submission] = sim.submissions
        assert (submission.number, submission.text, submission.accepted) == (NUMBER, text, False)
        assert submission.reply == "+CMS ERROR: 21"
    else:
        assert submitted(sim) == []
    # The chosen modem was closed: its line is released and its reader is gone.
    assert_released([sim], threads_before)


# ---------------------------------------------------------------------------
# What arrives
# ---------------------------------------------------------------------------

LONG_TEXT = ("The quick brown fox jumps over the lazy dog. " * 9)[:400]


@pytest.mark.parametrize(
    "text, encoding, parts",
    [
        pytest.param("Grüße, Zoë", "ucs2", 1, id="ucs2"),
        pytest.param("Preis {5€} [~] |^\\ Ñoño", "gsm7", 1, id="gsm7-extension"),
        pytest.param(LONG_TEXT, "gsm7", 3, id="400-characters"),
    ],
)
def test_text_arrives_intact(module, ports, modems, text, encoding, parts):
    [sim] = modems("healthy")
    ports([sim.path])
    threads_before = set(threading.enumerate())

    assert module.send_sms(NUMBER, text) == SentSms.ENROUTE

    [message] = sim.wait_for_messages(1, timeout=5)
    assert (message.number, message.text) == (NUMBER, text)
    assert (message.encoding, message.parts) == (encoding, parts)
    assert len(submitted(sim)) == parts
    assert_released([sim], threads_before)


# ---------------------------------------------------------------------------
# Resources
# ---------------------------------------------------------------------------


def test_nothing_left_open_after_many_rounds(module, ports, modems, monkeypatch):
    """Every round gives up three ports; every fourth then sends through a fourth one."""
    garbage, locked, denied, healthy = sims = modems("garbage", "locked", "denied", "healthy")
    # No PIN: the locked SIM asks for one and is given up (a wrong one would end the search there).
    monkeypatch.setattr(module, "PIN", None)

    def round_trip(index):
        with_modem = index % 4 == 0
        ports([sim.path for sim in (garbage, locked, denied) + ((healthy,) if with_modem else ())])
        if with_modem:
            assert module.send_sms(NUMBER, "round %d" % index) == SentSms.ENROUTE
        else:
            with pytest.raises(Exception) as excinfo:
                module.send_sms(NUMBER, "round %d" % index)
            assert excinfo.value.args == NOT_FOUND
        assert coverage_timers() == []  # the library left none behind

    round_trip(0)
    round_trip(1)  # warm-up: lazy imports and caches settle
    fds_before = sorted(os.listdir("/proc/self/fd"))
    threads_before = set(threading.enumerate())

    for index in range(2, 22):
        round_trip(index)

    assert sorted(os.listdir("/proc/self/fd")) == fds_before
    assert set(threading.enumerate()) == threads_before
    assert [m.text for m in healthy.wait_for_messages(6, timeout=5)] == ["round %d" % i for i in range(0, 22, 4)]
    assert [opened_by_host(sim) for sim in sims] == [0, 0, 0, 0]
    for sim in (garbage, locked, denied):
        assert sim.commands.count("ATZ") == 22 and submitted(sim) == []
    assert locked.commands.count("AT+CPIN?") == 22


PROGRAM = """
import json, sys
from pelloran.simulator import ModemSimulator
import pelloran.send_sms as module
from pelloran._driver import coverage_timers

with ModemSimulator() as sim:
    module.serial_ports = lambda: [sim.path]
    status = module.send_sms(%(number)r, "last words")
    [message] = sim.wait_for_messages(1, timeout=5)
print(json.dumps([status, message.text]), flush=True)
print(len(coverage_timers()), flush=True)
"""


def test_process_exits_promptly_after_the_send(tmp_path):
    code = textwrap.dedent(PROGRAM % {"number": NUMBER})
    program = subprocess.Popen(
        [sys.executable, "-c", code], cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    try:
        ready, _, _ = select.select([program.stdout], [], [], 30)
        assert ready, "no send within 30 s"
        sent = time.monotonic()
        assert json.loads(program.stdout.readline()) == [SentSms.ENROUTE, "last words"]
        returncode = program.wait(timeout=20)
        ended = time.monotonic()
        assert returncode == 0, program.stderr.read().decode()
        assert int(program.stdout.read()) == 0  # the driver's coverage timer did not outlive the send
        assert ended - sent < 5.0
    finally:
        if program.poll() is None:
            program.kill()
            program.wait(timeout=5)
        program.stdout.close()
        program.stderr.close()
