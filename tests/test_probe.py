"""`pelloran probe` against simulated modems: every field, both output forms, exit statuses, open failures, timing."""

import dataclasses
import errno
import fcntl
import inspect
import json
import os
import re
import subprocess
import sys
import termios
import threading

import pytest
from gsmmodem.modem import GsmModem
from serial.tools import list_ports, list_ports_common

import fakes
from conftest import without_root_rights
from fakes import DARWIN_PATTERN, LINUX_PATTERN
from pelloran import cli
from pelloran._cli import port_memory, port_probe, probe_report

MISSING_PORT = "/dev/pelloran-no-such-port"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# How long the driver waits for an answer to a command before it gives a port up.
DRIVER_TIMEOUT = inspect.signature(GsmModem.write).parameters["timeout"].default
# A short wait for silent lines where the test is not about time.
QUICK = "1"

# What the probe may send: questions, and the verbose-errors switch it puts back.
READ_ONLY = {
    "AT",
    "AT+CGMI",
    "AT+CGMM",
    "AT+CGMR",
    "AT+CGSN",
    "AT+CPIN?",
    "AT+CMEE?",
    "AT+CMEE=1",
    "AT+CMEE=0",
    "AT+CREG?",
    "AT+COPS?",
    "AT+CSQ",
    "AT+CSCA?",
}

# What docs/probe.md documents and the tests expect of each port's JSON: the one definition of the keys.
PORT_KEYS = set(probe_report.PORT_KEYS)
MODEM = {
    "opens": True,
    "open_error": None,
    "at": "ok",
    "nmea": False,
    "manufacturer": "SIMULATED",
    "model": "ModemSim 900",
    "revision": "MS900R01",
    "imei": "356938035643809",
    "sim": "ready",
    "registration": "home",
    "registration_code": 1,
    "operator": "SIMNET",
    "signal": {"csq": 20, "dbm": -73, "bars": 5},
    "smsc": "+447700900000",
    "ready": True,
}
LOCKED = dict(MODEM, registration="not-registered", registration_code=0, operator=None, smsc=None, ready=False,
              signal={"csq": 99, "dbm": None, "bars": 0})  # fmt: skip
NOT_A_MODEM = {key: None for key in ("manufacturer", "model", "revision", "imei", "sim", "registration", "operator",
                                     "signal", "smsc")}  # fmt: skip


# Past this budget (seconds) a wedged dialogue fails the run with every thread's stack (pytest-timeout).
pytestmark = pytest.mark.timeout(90)


def probe_json(capsys, *options):
    status = cli.main(["probe", "--json", *options])
    out, err = capsys.readouterr()
    assert err == ""
    return status, json.loads(out)


def assert_untouched(sim):
    """The probe asked questions only: no set-up, no PIN, no message."""
    assert set(sim.commands) <= READ_ONLY, sim.commands
    assert sim.submissions == []


# ---------------------------------------------------------------------------
# Every field against what the simulated modem was set to
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "scenario, overrides, expected",
    [
        pytest.param("healthy", {}, MODEM, id="healthy"),
        pytest.param(
            "healthy",
            {"manufacturer": "ACME", "model": "X1 LTE", "revision": "R2.0", "imei": "490154203237518"},
            dict(MODEM, manufacturer="ACME", model="X1 LTE", revision="R2.0", imei="490154203237518"),
            id="identity",
        ),  # fmt: skip
        pytest.param("pin", {}, dict(LOCKED, sim="pin-required", sim_detail="+CPIN: SIM PIN"), id="pin-required"),
        pytest.param("puk", {}, dict(LOCKED, sim="puk-required", sim_detail="+CPIN: SIM PUK"), id="puk-required"),
        pytest.param("no-sim", {}, dict(LOCKED, sim="absent", sim_detail="+CME ERROR: 10"), id="sim-absent"),
        pytest.param(
            "denied",
            {},
            dict(
                MODEM,
                registration="denied",
                registration_code=3,
                operator=None,
                ready=False,
                signal={"csq": 99, "dbm": None, "bars": 0},
            ),
            id="registration-denied",
        ),  # fmt: skip
        pytest.param(
            "no-coverage",
            {},
            dict(
                MODEM,
                registration="not-registered",
                registration_code=0,
                operator=None,
                ready=False,
                signal={"csq": 99, "dbm": None, "bars": 0},
            ),
            id="not-registered",
        ),  # fmt: skip
        pytest.param(
            "healthy",
            {"registration": 2},
            dict(
                MODEM,
                registration="searching",
                registration_code=2,
                operator=None,
                ready=False,
                signal={"csq": 99, "dbm": None, "bars": 0},
            ),
            id="searching",
        ),  # fmt: skip
        pytest.param(
            "roaming", {}, dict(MODEM, registration="roaming", registration_code=5, operator="VISITNET"), id="roaming"
        ),  # fmt: skip
        pytest.param("weak-signal", {}, dict(MODEM, signal={"csq": 3, "dbm": -107, "bars": 1}), id="weak-signal"),
        pytest.param(
            "healthy", {"signal": 28}, dict(MODEM, signal={"csq": 28, "dbm": -57, "bars": 5}), id="strong-signal"
        ),  # fmt: skip
        pytest.param(
            "healthy", {"signal": 12}, dict(MODEM, signal={"csq": 12, "dbm": -89, "bars": 3}), id="middling-signal"
        ),  # fmt: skip
        pytest.param(
            "healthy",
            {"signal": 0},
            dict(MODEM, signal={"csq": 0, "dbm": -113, "bars": 0}, ready=False),
            id="no-signal",
        ),  # fmt: skip
        pytest.param("healthy", {"smsc": "+31653131313"}, dict(MODEM, smsc="+31653131313"), id="sms-centre"),
        pytest.param("healthy", {"smsc": None}, dict(MODEM, smsc=None), id="no-sms-centre"),
        pytest.param("healthy", {"echo": False}, MODEM, id="echo-off"),
        pytest.param("garbage", {}, dict(NOT_A_MODEM, opens=True, at="error", ready=False), id="answers-error"),
        pytest.param(
            "dead", {}, dict(NOT_A_MODEM, opens=True, at="no-answer", nmea=False, ready=False), id="silent-line"
        ),  # fmt: skip
        pytest.param(
            "healthy",
            {"line": "nmea"},
            dict(NOT_A_MODEM, opens=True, at="no-answer", nmea=True, ready=False),
            id="nmea-line",
        ),  # fmt: skip
    ],
)
def test_fields_match_the_simulated_modem(simulators, discovered, capsys, scenario, overrides, expected):
    sim = simulators(scenario, **overrides)
    discovered([sim.path])

    status, document = probe_json(capsys, "--timeout", QUICK)

    [report] = document["ports"]
    assert set(report) == PORT_KEYS
    assert report["port"] == sim.path
    assert {key: report[key] for key in expected} == expected
    assert status == (0 if expected["ready"] else 1)
    assert document["ready"] is expected["ready"]
    assert document["send_port"] == (sim.path if expected["ready"] else None)
    assert report["send_choice"] is expected["ready"]
    assert report["usb"] is None  # a pseudo-terminal is no USB device
    assert_untouched(sim)


def test_verbose_errors_are_put_back(simulators, discovered, capsys):
    # Plain ERROR hides the reason for a missing SIM; the probe switches
    # verbose errors on for that question and off again.
    sim = simulators("no-sim", echo=False)
    discovered([sim.path])
    probe_json(capsys, "--timeout", QUICK)
    commands = sim.commands
    cpin = [index for index, command in enumerate(commands) if command == "AT+CPIN?"]
    assert commands[cpin[0] + 1 : cpin[1] + 2] == ["AT+CMEE?", "AT+CMEE=1", "AT+CPIN?", "AT+CMEE=0"]
    assert [command for command in commands if command.startswith("AT+CMEE=")][-1] == "AT+CMEE=0"


# ---------------------------------------------------------------------------
# Ports that do not open
# ---------------------------------------------------------------------------


def test_missing_device(capsys):
    status, document = probe_json(capsys, "--port", MISSING_PORT)
    [report] = document["ports"]
    assert status == 1
    assert (report["opens"], report["open_error"], report["at"]) == (False, "absent", None)
    assert "No such file or directory" in report["open_detail"]


@pytest.mark.parametrize("block, reason", [("permission", "permission-denied"), ("exclusive", "busy")])
def test_device_that_refuses_the_open(simulators, run, block, reason):
    sim = simulators("healthy")
    holder = None
    if block == "permission":
        os.chmod(sim.path, 0)
    else:
        # Another program holds the line in exclusive mode, as terminal programs do.
        holder = os.open(sim.path, os.O_RDWR | os.O_NOCTTY)
        fcntl.ioctl(holder, termios.TIOCEXCL)
    try:
        status, out, err, _, _ = run(["probe", "--port", sim.path, "--json"], wrap=without_root_rights)
    finally:
        if holder is not None:
            os.close(holder)
    assert (status, err) == (1, "")
    [report] = json.loads(out)["ports"]
    assert (report["opens"], report["open_error"], report["at"]) == (False, reason, None)
    expected = os.strerror(errno.EACCES if reason == "permission-denied" else errno.EBUSY)
    assert expected in report["open_detail"]
    assert sim.commands == []


# ---------------------------------------------------------------------------
# Lines that another sender holds
# ---------------------------------------------------------------------------


@pytest.fixture
def other_process():
    """A process that lives for the test, to own a lock file."""
    process = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    yield process
    process.kill()
    process.wait()


def lock_file_of(folder, sim):
    return folder / ("LCK.." + os.path.basename(os.path.realpath(sim.path)))


@pytest.mark.parametrize("holder", ["flock", "lock-file"])
def test_line_held_by_another_sender_is_busy_and_untouched(
    simulators, discovered, capsys, lock_folder, other_process, holder
):
    held, free = simulators("healthy"), simulators("healthy")
    discovered([held.path, free.path])
    descriptor = os.open(held.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        if holder == "flock":
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        else:
            lock_file_of(lock_folder, held).write_text("%10d\n" % other_process.pid)

        status, document = probe_json(capsys, "--timeout", QUICK)
    finally:
        os.close(descriptor)

    busy, other = document["ports"]
    assert (busy["opens"], busy["open_error"], busy["at"]) == (False, "busy", None)
    expected = "flock" if holder == "flock" else "process %d" % other_process.pid
    assert expected in busy["open_detail"]
    assert held.commands == []
    # The rest of the probe goes on, and the holder's lock file stays.
    assert (status, other["ready"], document["send_port"]) == (0, True, free.path)
    assert lock_file_of(lock_folder, held).exists() == (holder == "lock-file")


def test_line_a_send_is_using_is_busy(simulators, capsys, module):
    # The extension's own lock, taken by send_sms for the whole session.
    sim = simulators("healthy", delay=0.05)
    outcome = {}

    def send():
        outcome["status"] = cli.main(["send", "--port", sim.path, "+4917612345678", "probe meets send"])

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    sim.wait_for_command("ATZ", timeout=10)
    status, document = probe_json(capsys, "--port", sim.path, "--timeout", QUICK)
    sender.join(30)
    capsys.readouterr()

    assert status == 1
    [report] = document["ports"]
    assert (report["open_error"], report["at"]) == ("busy", None)
    assert outcome == {"status": 0}
    assert [message.text for message in sim.wait_for_messages(1)] == ["probe meets send"]
    # The probe's first question, a bare AT (which the driver never sends), never reached the line: the one AT is
    # the send's own line reset, before the driver's first command.
    assert sim.commands[:2] == ["AT", "ATZ"] and sim.commands.count("AT") == 1


def test_stale_lock_file_is_no_holder(simulators, discovered, capsys, lock_folder):
    sim = simulators("healthy")
    discovered([sim.path])
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    lock_file_of(lock_folder, sim).write_text("%10d\n" % gone.pid)

    status, document = probe_json(capsys, "--timeout", QUICK)

    assert (status, document["ports"][0]["at"]) == (0, "ok")
    # Replaced by the probe's own while it worked, and removed after.
    assert os.listdir(lock_folder) == []


def test_probe_holds_the_line_while_it_asks(simulators, discovered, capsys, lock_folder):
    sim = simulators("healthy", delay=0.2)
    discovered([sim.path])
    seen = {}

    def watch():
        sim.wait_for_command("AT+CGMM", timeout=20)
        seen["lock file"] = lock_file_of(lock_folder, sim).read_text()
        descriptor = os.open(sim.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            seen["flock"] = "free"
        except BlockingIOError:
            seen["flock"] = "held"
        finally:
            os.close(descriptor)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    status, _ = probe_json(capsys)
    watcher.join(5)

    assert status == 0
    assert seen == {"lock file": "%10d\n" % os.getpid(), "flock": "held"}
    assert os.listdir(lock_folder) == []
    descriptor = os.open(sim.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)  # free again
    finally:
        os.close(descriptor)


# ---------------------------------------------------------------------------
# The table, the JSON document, exit statuses
# ---------------------------------------------------------------------------


def test_table(simulators, discovered, capsys):
    silent = simulators("dead")
    locked = simulators("pin")
    modem = simulators("roaming", signal=12, smsc="+31653131313")
    discovered([silent.path, locked.path, modem.path, MISSING_PORT])

    status = cli.main(["probe", "--timeout", QUICK])

    out, err = capsys.readouterr()
    assert (status, err) == (0, "")
    lines = out.splitlines()
    header = lines[0].split()
    assert header == ["PORT", "STATUS", "SIM", "NETWORK", "SIGNAL", "SMS", "CENTRE", "USB"]
    rows = {line.split()[0]: " ".join(line.split()) for line in lines[1:5]}
    assert rows[silent.path] == "%s no answer - - - - -" % silent.path
    assert rows[locked.path] == "%s modem pin-required not-registered unknown (CSQ 99) - -" % locked.path
    assert rows[modem.path] == "%s * modem, ready ready roaming, VISITNET -89 dBm ###.. (CSQ 12) +31653131313 -" % (
        modem.path
    )
    assert rows[MISSING_PORT] == "%s no such device - - - - -" % MISSING_PORT
    identity = "SIMULATED ModemSim 900, revision MS900R01, IMEI 356938035643809"
    assert "%s: %s" % (locked.path, identity) in lines
    assert "%s: %s" % (modem.path, identity) in lines
    assert lines[-1] == "* send would use %s" % modem.path


@pytest.mark.parametrize(
    "scenarios, status, last_line",
    [
        pytest.param(["pin", "garbage"], 1, "no port has a modem ready to send", id="no-ready-modem"),
        pytest.param([], 1, "no port has a modem ready to send", id="no-candidates"),
        pytest.param(["denied", "healthy"], 0, "* send would use {1}", id="second-port-ready"),
    ],
)
def test_exit_status_says_whether_a_modem_is_ready(simulators, discovered, capsys, scenarios, status, last_line):
    sims = [simulators(name) for name in scenarios]
    discovered([sim.path for sim in sims])
    assert cli.main(["probe", "--timeout", QUICK]) == status
    out, err = capsys.readouterr()
    assert err == ""
    assert out.splitlines()[-1] == last_line.format(*(sim.path for sim in sims))
    if not sims:
        assert "no candidate serial ports" in out


@pytest.mark.parametrize("scenario, status", [("healthy", 0), ("pin", 1)])
def test_quiet_says_it_by_the_exit_status_alone_and_verbose_tells_the_dialogue(
    simulators, discovered, capsys, scenario, status
):
    sim = simulators(scenario)
    discovered([sim.path])
    assert cli.main(["probe", "-q", "--timeout", QUICK]) == status
    assert capsys.readouterr().out == ""
    assert cli.main(["probe", "-vv", "--timeout", QUICK]) == status
    out, err = capsys.readouterr()
    assert "%s: answers AT" % sim.path in err and "%s: AT+CPIN? -> +CPIN: " % sim.path in err
    assert out.splitlines()[-1] == (
        "* send would use %s" % sim.path if status == 0 else "no port has a modem ready to send"
    )


@pytest.mark.parametrize(
    "platform_name, matches, candidates",
    [
        pytest.param("linux", {LINUX_PATTERN: ["/dev/ttyPELLORAN1", "/dev/ttyPELLORAN0"]}, None, id="linux"),
        pytest.param("cygwin", {LINUX_PATTERN: ["/dev/ttyPELLORAN0"]}, None, id="cygwin"),
        pytest.param("darwin", {DARWIN_PATTERN: ["/dev/tty.PELLORAN0"]}, None, id="darwin"),
        pytest.param("win32", {}, ["COM%d" % number for number in range(1, 257)], id="windows"),
    ],
)
def test_the_probe_asks_serial_ports_for_its_candidates(
    module, platform, monkeypatch, lock_folder, platform_name, matches, candidates
):
    # The glob stand-in answers only the patterns serial_ports() asks for, and
    # raises KeyError for any other: a probe with a candidate rule of its own
    # (a wider pattern, another platform test) fails here.
    platform(platform_name)
    monkeypatch.setattr(module, "glob", fakes.glob(matches))
    real_serial = module.serial
    expected = candidates or [name for names in matches.values() for name in names]
    assert port_probe.candidate_ports(module) == expected
    # Nothing was opened, no lock is left, and the namespace has its own pyserial back.
    assert module.serial is real_serial
    assert os.listdir(lock_folder) == []


def test_json_document(simulators, discovered, capsys):
    modem = simulators("healthy")
    silent = simulators("dead")
    discovered([silent.path, modem.path, MISSING_PORT])
    status, document = probe_json(capsys, "--timeout", QUICK)
    assert status == 0
    assert set(document) == {"schema", "ports", "send_port", "remembered_port", "ready"}
    assert (document["schema"], document["send_port"], document["remembered_port"], document["ready"]) == (
        1,
        modem.path,
        None,
        True,
    )
    assert [report["port"] for report in document["ports"]] == [silent.path, modem.path, MISSING_PORT]
    assert all(set(report) == PORT_KEYS for report in document["ports"])
    assert [report["send_choice"] for report in document["ports"]] == [False, True, False]


@pytest.mark.parametrize(
    "remembered, chosen",
    [
        pytest.param(None, 0, id="no-memory-first-ready"),
        pytest.param(1, 1, id="remembered-ready-wins"),
        pytest.param(2, 0, id="remembered-not-ready"),
        pytest.param("/dev/ttyGONE", 0, id="remembered-not-listed"),
    ],
)
def test_send_choice_follows_the_port_memory(simulators, discovered, capsys, state_folder, remembered, chosen):
    sims = [simulators("healthy"), simulators("healthy"), simulators("pin")]
    discovered([sim.path for sim in sims])
    if remembered is not None:
        port_memory.remember(sims[remembered].path if isinstance(remembered, int) else remembered)
    memory_before = sorted(os.listdir(state_folder)), port_memory.recall()

    status, document = probe_json(capsys)

    assert status == 0
    assert document["send_port"] == sims[chosen].path
    assert document["remembered_port"] == memory_before[1]
    # The probe reads the memory and never writes it.
    assert (sorted(os.listdir(state_folder)), port_memory.recall()) == memory_before


def _usb_port(device, serial_number, interface_number):
    info = list_ports_common.ListPortInfo(device, skip_link_detection=True)
    info.vid, info.pid, info.serial_number = 0x12D1, 0x1506, serial_number
    info.location = "1-1.4:1.%d" % interface_number
    info.manufacturer, info.product, info.interface = "HUAWEI", "HUAWEI Mobile", "Interface %d" % interface_number
    info.apply_usb_info()
    return info


def test_usb_details_group_the_ports_of_one_stick(simulators, discovered, capsys, monkeypatch):
    # No USB device can be plugged in here: pyserial's listing is handed
    # entries for the simulated ports, as it would build them from sysfs.
    silent, modem, other = simulators("dead"), simulators("healthy"), simulators("garbage")
    listing = [_usb_port(silent.path, "0123456789", 0), _usb_port(modem.path, "0123456789", 2)]
    monkeypatch.setattr(list_ports, "comports", lambda *args, **kwargs: listing)
    discovered([silent.path, modem.path, other.path])

    status, document = probe_json(capsys, "--timeout", QUICK)

    assert status == 0
    first, second, third = (report["usb"] for report in document["ports"])
    assert first == {
        "vid": "12d1",
        "pid": "1506",
        "serial_number": "0123456789",
        "interface": "Interface 0",
        "interface_number": 0,
        "location": "1-1.4:1.0",
        "manufacturer": "HUAWEI",
        "product": "HUAWEI Mobile",
        "device": "12d1:1506 0123456789",
    }
    assert second["device"] == first["device"] and second["interface_number"] == 2
    assert third is None

    assert cli.main(["probe", "--timeout", QUICK]) == 0
    rows = capsys.readouterr().out.splitlines()
    assert rows[1].endswith("12d1:1506 0123456789 if 0")
    assert rows[2].endswith("12d1:1506 0123456789 if 2")


def test_listing_failure_leaves_usb_details_out(simulators, discovered, capsys, monkeypatch):
    def broken(*args, **kwargs):
        raise OSError("sysfs unreadable")

    monkeypatch.setattr(list_ports, "comports", broken)
    sim = simulators("healthy")
    discovered([sim.path])
    status, document = probe_json(capsys)
    assert status == 0
    assert document["ports"][0]["usb"] is None


# ---------------------------------------------------------------------------
# Side by side: silent lines cost one timeout together
# ---------------------------------------------------------------------------


def test_four_silent_lines_cost_one_timeout(simulators, run, module):
    silent = [simulators("dead"), simulators("dead"), simulators("healthy", line="nmea"), simulators("dead")]
    modem = simulators("healthy")
    paths = [sim.path for sim in silent] + [modem.path]
    # The program as a user runs it, with discovery pointed at the simulators.
    launcher = (
        "import sys, types\n"
        "import pelloran.send_sms as module\n"
        "module.glob = types.SimpleNamespace(glob=lambda pattern: %r)\n"
        "from pelloran.cli import main\n"
        "sys.exit(main(sys.argv[1:]))\n" % paths
    )

    status, out, err, seconds, _ = run(["probe", "--json"], command=[sys.executable, "-c", launcher])

    assert (status, err) == (0, "")
    document = json.loads(out)
    assert [report["at"] for report in document["ports"]] == ["no-answer"] * 4 + ["ok"]
    assert document["send_port"] == modem.path
    # Each silent line was given the whole timeout, all of them at once.
    assert DRIVER_TIMEOUT <= seconds < 1.5 * DRIVER_TIMEOUT, seconds
    for sim in silent:
        # AT, repeated while the line stays silent, and no question after it.
        # (Only the probe's own commands are looked at: a pseudo-terminal's
        # number is reused, and a test elsewhere may still write to an old one.)
        assert "AT" in sim.commands
        assert not set(sim.commands) & (READ_ONLY - {"AT"})


def test_signal_bars_cover_every_csq():
    bars = [probe_report.signal_from_csq(csq).bars for csq in range(32)]
    assert bars == [0] + [1] * 4 + [2] * 5 + [3] * 5 + [4] * 5 + [5] * 12
    assert [probe_report.signal_from_csq(csq).dbm for csq in (0, 1, 31, 99)] == [-113, -111, -51, None]


def test_the_json_keys_are_defined_once_and_documented():
    # Every field of a port's report (and its one computed value) has a documented key, and the table in docs/probe.md
    # lists exactly the keys of the definition: a field added without them fails here.
    fields = {field.name for field in dataclasses.fields(probe_report.PortReport)} | {"ready"}
    assert set(probe_report.PORT_KEYS) == fields
    assert set(probe_report.USB_KEYS) == {field.name for field in dataclasses.fields(probe_report.UsbInfo)} | {"device"}
    with open(os.path.join(ROOT, "docs", "probe.md"), encoding="utf-8") as file:
        page = file.read()
    table = page[page.index("| `schema` |") :]
    table = table[: table.index("\n\n")]
    documented = set()
    for row in table.splitlines():
        first_cell = row.split("|")[1]
        documented.update(name.replace("ports[].", "ports.") for name in re.findall(r"`([^`]+)`", first_cell))
    expected = set(probe_report.DOCUMENT_KEYS) | {"ports." + key for key in probe_report.PORT_KEYS}
    # The page writes a row's further keys without the prefix: `ports[].sim`, `sim_detail`.
    assert {name if name in expected else "ports." + name for name in documented} == expected
