"""The program as cron, systemd and monitoring systems run it: quiet and verbose runs, journal priorities, a pipe
closed early, deliver's exit statuses, probe --check, and the hints when no modem is found."""

import os
import signal
import subprocess
import sys
import time

import pytest
from gsmmodem.serial_comms import SerialComms

from conftest import wait_for_handler
from pelloran import _rejected_pins as rejected_pins, cli
from pelloran._cli import hints
from pelloran.outbox import Outbox

NUMBER = "+4917612345678"
MISSING_PORT = "/dev/pelloran-no-such-port"

pytestmark = pytest.mark.timeout(120)


@pytest.fixture(autouse=True)
def quick_reader(monkeypatch, tmp_path):
    # The driver's reader polls every second and close() waits for it; a shorter poll keeps each send short.
    monkeypatch.setattr(SerialComms, "timeout", 0.05)
    folder = tmp_path / "lock"
    folder.mkdir()
    monkeypatch.setenv("PELLORAN_LOCK_DIR", str(folder))
    monkeypatch.delenv("PELLORAN_PIN", raising=False)
    monkeypatch.delenv("JOURNAL_STREAM", raising=False)


@pytest.fixture
def store(tmp_path):
    return "sqlite:///%s" % (tmp_path / "outbox.sqlite3")


@pytest.fixture
def queued(store):
    """Puts messages into the test's outbox; returns their ids."""

    def put(*texts):
        with Outbox(store) as box:
            return [box.put(NUMBER, text) for text in texts]

    return put


def main(capsys, *arguments):
    status = cli.main(list(arguments))
    out, err = capsys.readouterr()
    return status, out, err


def script():
    return os.path.join(os.path.dirname(sys.executable), "pelloran")


# ---------------------------------------------------------------------------
# Quiet and verbose
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("quiet", [False, True], ids=["plain", "quiet"])
def test_send_quiet_prints_nothing_on_success_and_still_fails_aloud(simulators, capsys, quiet):
    sim = simulators("healthy")
    flag = ["-q"] if quiet else []
    assert main(capsys, "send", *flag, "--port", sim.port, NUMBER, "hi") == (0, "" if quiet else "ENROUTE\n", "")
    status, out, err = main(capsys, "send", *flag, "--port", MISSING_PORT, NUMBER, "hi")
    assert (status, out) == (1, "") and err.startswith("pelloran: No GSM modem was found")


def test_send_queue_quiet_and_outbox_quiet(simulators, capsys, store):
    sim = simulators("reject")  # the message is stored and given up, so that it can be retried
    # Given up is not sent: quiet or not, it fails aloud.
    status, out, err = main(capsys, "send", "--queue", "-q", "--store", store, "--port", sim.port, NUMBER, "hi")
    assert (status, err) == (1, "") and out.startswith("message 1 stored; given up: ")
    assert main(capsys, "outbox", "-q", "--store", store) == (0, "", "")
    assert main(capsys, "outbox", "retry", "1", "-q", "--store", store) == (0, "", "")
    assert main(capsys, "outbox", "--store", store, "drop", "-q", "1") == (0, "", "")
    status, out, err = main(capsys, "outbox", "-q", "--store", store, "drop", "1")
    assert (status, out) == (1, "") and "1" in err


def test_quiet_and_verbose_do_not_go_together(capsys):
    for command in (["send", NUMBER, "hi"], ["deliver"]):
        with pytest.raises(SystemExit) as exit:
            cli.main(command[:1] + ["-q", "-v"] + command[1:])
        assert exit.value.code == 2
        assert "not allowed with argument" in capsys.readouterr().err


# ---------------------------------------------------------------------------
# deliver's exit statuses
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "scenario, due, options, status, lines",
    [
        (None, 0, [], 0, []),  # nothing queued
        ("healthy", 1, [], 0, []),
        ("healthy", 1, ["-v"], 0, ["pelloran: message 1 to %s sent: ENROUTE" % NUMBER]),
        ("missing", 1, ["--now"], 1, ["pelloran: message 1 to %s not sent, to retry: No GSM modem was found" % NUMBER]),
        ("missing", 1, ["--now", "-q"], 1, ["pelloran: message 1 to %s not sent, to retry: " % NUMBER]),
        ("reject", 1, [], 1, ["pelloran: message 1 given up: "]),
        ("ack-then-vanish", 1, [], 3, ["pelloran: message 1 uncertain: "]),
        # The modem takes the first message and vanishes, so the second finds no modem: a failure wins.
        (
            "ack-then-vanish",
            2,
            [],
            1,
            ["pelloran: message 1 uncertain: ", "pelloran: message 2 to %s not sent, to retry: " % NUMBER],
        ),
    ],
    ids=[
        "empty",
        "sent",
        "sent-verbose",
        "no-modem",
        "no-modem-quiet",
        "given-up",
        "uncertain",
        "uncertain-and-failed",
    ],
)
def test_deliver_says_whether_everything_due_went_out(
    simulators, capsys, store, queued, scenario, due, options, status, lines
):
    port = MISSING_PORT
    queued(*["due %d" % index for index in range(due)])
    if scenario not in (None, "missing"):
        port = simulators(scenario).port
    got, out, err = main(capsys, "deliver", "--store", store, "--port", port, *options)
    assert (got, out) == (status, "")
    shown = err.splitlines()
    assert len(shown) == len(lines), err
    for line, start in zip(shown, lines):
        assert line.startswith(start), err


@pytest.mark.parametrize(
    "options, state, earliest, latest",
    [
        # The n-th retry waits a random half or more of its delay: 2 h gives 1 to 2 h.
        (["--retry-delay", "2h", "--max-delay", "3h"], "pending", 3600, 7200),
        # A first retry past the longest wait (1 h by default) raises the longest wait.
        (["--retry-delay", "7200"], "pending", 3600, 7200),
        (["--retry-delay", "10m", "--max-delay", "10m"], "pending", 300, 600),
        (["--max-attempts", "1"], "given-up", None, None),
    ],
    ids=["retry-delay", "retry-delay-over-max-delay", "max-delay", "max-attempts"],
)
def test_deliver_hands_its_policy_options_to_the_outbox(capsys, store, queued, options, state, earliest, latest):
    [id] = queued("due")
    began = time.time()
    main(capsys, "deliver", "--store", store, "--port", MISSING_PORT, *options)
    with Outbox(store) as box:
        message = box.get(id)
    assert message.state == state
    if earliest is not None:
        assert began + earliest <= message.due <= time.time() + latest


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_follow_stopped_by_a_signal_exits_0(store, signum):
    deliverer = subprocess.Popen(
        [script(), "deliver", "--follow", "--store", store, "--port", MISSING_PORT, "--poll", "30"],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    try:
        # Signalled once it has set up to stop on a signal (SIGTERM's handler, set just before SIGINT's).
        wait_for_handler(deliverer, signal.SIGTERM)
        deliverer.send_signal(signum)
        out, err = deliverer.communicate(timeout=30)
    finally:
        if deliverer.poll() is None:
            deliverer.kill()
    assert (deliverer.returncode, out, err) == (0, b"", b"")


# ---------------------------------------------------------------------------
# Standard output closed early, standard error as the journal
# ---------------------------------------------------------------------------


def test_a_reader_that_goes_away_ends_the_listing_quietly(store, queued):
    # Well over a pipe's 64 KiB of JSON, so that the writer meets the closed pipe.
    queued(*["message %d, long enough to fill the pipe quickly: %s" % (n, "x" * 200) for n in range(600)])
    lister = subprocess.Popen(
        [script(), "outbox", "--json", "--all", "--store", store],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        # The array's first line; the rest, one long line per batch, is well past what the pipe holds.
        head = [lister.stdout.readline()]
        lister.stdout.close()
        err = lister.stderr.read()
        lister.stderr.close()
        lister.wait(timeout=60)
    finally:
        if lister.poll() is None:
            lister.kill()
    assert head[0] == b"[\n"
    assert (lister.returncode, err) == (1, b"")


def journal_run(arguments, *, journal=True, env=None):
    """Runs the program with standard error on a pipe that JOURNAL_STREAM names (or, `journal` False, does not)."""
    reader, writer = os.pipe()
    try:
        status = os.fstat(writer)
        named = "%d:%d" % (status.st_dev, status.st_ino + (0 if journal else 1))
        environment = dict(os.environ, JOURNAL_STREAM=named, **(env or {}))
        process = subprocess.Popen(
            [script(), *arguments], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=writer, env=environment
        )
    finally:
        os.close(writer)
    with os.fdopen(reader, "rb") as stream:
        err = stream.read().decode()
    out, _ = process.communicate(timeout=60)
    return process.returncode, out.decode(), err


@pytest.mark.parametrize("journal", [True, False], ids=["journal", "elsewhere"])
def test_lines_carry_their_priority_when_standard_error_is_the_journal(store, queued, journal):
    queued("due")
    status, _, err = journal_run(["deliver", "--now", "--store", store, "--port", MISSING_PORT], journal=journal)
    assert status == 1
    assert err.startswith("<4>pelloran: message 1" if journal else "pelloran: message 1"), err
    status, _, err = journal_run(["send", "--port", MISSING_PORT, NUMBER, "hi"], journal=journal)
    lines = err.splitlines()
    assert status == 1 and len(lines) >= 2
    if journal:
        assert all(line.startswith("<3>") for line in lines), err
    else:
        assert not any(line.startswith("<") for line in lines), err
    # -v: the log records at their own level (INFO for the port tried), the failure as errors.
    status, _, err = journal_run(["send", "-v", "--port", MISSING_PORT, NUMBER, "hi"], journal=journal)
    assert status == 1
    if journal:
        assert {line[:3] for line in err.splitlines()} == {"<6>", "<3>"}, err
    else:
        assert not any(line.startswith("<") for line in err.splitlines()), err


# ---------------------------------------------------------------------------
# probe --check, run as a monitoring system runs it
# ---------------------------------------------------------------------------


# The configuration a check run as its own user can read: it names no PIN, only that the service has one.
SAYS_A_PIN_IS_CONFIGURED = "pin_configured = true\n"


@pytest.mark.parametrize(
    "scenario, pin, remembered, configuration, status, start",
    [
        ("healthy", None, False, None, 0, "SMS OK - {port} ready, home, -73 dBm | signal_dbm=-73;-95:;-105:;-113;-51"),
        ("roaming", None, False, None, 1, "SMS WARNING - {port} ready, roaming (VISITNET)"),
        ("pin", "1234", False, None, 1, "SMS WARNING - {port} SIM waits for its PIN"),
        ("pin", None, False, None, 2, "SMS CRITICAL - {port} SIM needs a PIN and none is configured"),
        ("pin", None, False, SAYS_A_PIN_IS_CONFIGURED, 1, "SMS WARNING - {port} SIM waits for its PIN"),
        ("pin", None, False, "pin_configured = false\n", 2, "SMS CRITICAL - {port} SIM needs a PIN and none is"),
        ("pin", "1234", True, None, 2, "SMS CRITICAL - {port} SIM needs its PIN, and the configured PIN was rejected"),
        ("no-sim", "1234", False, None, 2, "SMS CRITICAL - {port} no SIM"),
    ],
    ids=[
        "ok",
        "roaming",
        "pin-configured",
        "pin-missing",
        "pin-said-configured",
        "pin-said-not",
        "pin-rejected",
        "no-sim",
    ],
)
def test_probe_check(
    simulators, capsys, monkeypatch, tmp_path, scenario, pin, remembered, configuration, status, start
):
    sim = simulators(scenario)
    if pin is not None:
        monkeypatch.setenv("PELLORAN_PIN", pin)
        if remembered:
            rejected_pins.remember(pin, sim.port)
    if configuration is not None:
        path = tmp_path / "config.toml"
        path.write_text(configuration)
        monkeypatch.setenv("PELLORAN_CONFIG", str(path))
    got, out, err = main(capsys, "probe", "--check", "--port", sim.port, "--timeout", "2")
    assert (got, err) == (status, "")
    assert out.count("\n") == 1 and out.startswith(start.format(port=sim.port)), out
    # The check only looks: the PIN is never offered to the SIM.
    assert not any(command.upper().startswith("AT+CPIN=") for command in sim.commands)


@pytest.mark.parametrize(
    "arguments",
    [["--json"], ["--warning", "loud"], ["--warning", "-110"], ["--no-such-option"]],
    ids=["json", "not-a-number", "warning-below-critical", "unknown-option"],
)
def test_wrong_usage_under_check_is_unknown(capsys, arguments):
    status, out, _ = main(capsys, "probe", "--check", *arguments)
    assert status == 3 and out.startswith("SMS UNKNOWN - wrong usage: ") and out.count("\n") == 1


# ---------------------------------------------------------------------------
# Hints where no modem is found
# ---------------------------------------------------------------------------


@pytest.fixture
def stuck_machine(tmp_path, monkeypatch):
    """A machine with a Huawei stick in storage mode and ModemManager running, as fake sysfs and /proc trees."""
    sysfs = tmp_path / "devices"
    (sysfs / "1-1").mkdir(parents=True)
    (sysfs / "1-1" / "idVendor").write_text("12d1\n")
    (sysfs / "1-1" / "idProduct").write_text("1f01\n")
    (sysfs / "1-1:1.0").mkdir()
    (sysfs / "1-1:1.0" / "bInterfaceClass").write_text("08\n")
    proc = tmp_path / "proc"
    (proc / "733").mkdir(parents=True)
    (proc / "733" / "comm").write_text("ModemManager\n")
    monkeypatch.setattr(hints, "SYSFS_USB", str(sysfs))
    monkeypatch.setattr(hints, "PROC", str(proc))


@pytest.mark.parametrize(
    "arguments",
    [["send", "--port", MISSING_PORT, NUMBER, "hi"], ["probe", "--port", MISSING_PORT, "--timeout", "1"]],
    ids=["send", "probe"],
)
def test_hints_follow_a_search_that_found_no_modem(stuck_machine, capsys, arguments):
    status, _, err = main(capsys, *arguments)
    assert status == 1
    assert "  Hint: USB device 12d1:1f01 looks like a modem but offers no serial port" in err
    assert "usb_modeswitch" in err
    assert "  Hint: ModemManager is running (PID 733)" in err and 'ENV{ID_MM_DEVICE_IGNORE}="1"' in err


def test_no_hint_when_the_modem_is_found(stuck_machine, simulators, capsys):
    sim = simulators("healthy")
    assert main(capsys, "send", "--port", sim.port, NUMBER, "hi") == (0, "ENROUTE\n", "")
