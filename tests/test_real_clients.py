"""Independent SMS programs against the simulated modem: gammu, gammu-smsd and smstools' smsd send, receive and get
their delivery reports through it as through a modem.

Each program runs with its configuration and spool folders in the test's temporary folder, every run and every wait
is bounded, and a daemon is stopped by its PID (SIGTERM, then SIGKILL if it lingers).
"""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

import outside
from pelloran.simulator import ModemSimulator

NUMBER = "+4917612345678"
# How long one program run, or one wait for a program's work, may take. The
# programs poll on their own clocks (about a second each) and CI is busy.
CLIENT_TIMEOUT = 60.0
LONG_TEXT = "".join("%03d " % i for i in range(60))  # 240 characters: two parts


def program(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip("%s is not installed (scripts/setup.sh installs it)" % name)
    return path


@pytest.fixture
def sim(request):
    with ModemSimulator(**getattr(request, "param", {})) as simulator:
        yield simulator
    assert simulator.errors == []


def wait_until(found, what, timeout=CLIENT_TIMEOUT):
    """Poll `found` until it returns something true; that value, or a failure naming `what`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = found()
        if value:
            return value
        time.sleep(0.2)
    pytest.fail("no %s within %.0f s" % (what, timeout))


def files_in(folder, containing=""):
    """The files of `folder` whose text contains `containing`."""
    return [path for path in sorted(Path(folder).iterdir()) if containing in path.read_text(errors="replace")]


@contextlib.contextmanager
def daemon(args, log):
    """A program started in the background, its output in `log`, stopped by its PID at the end."""
    with open(log, "wb") as output:
        process = subprocess.Popen(
            args, stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=outside.environment()
        )
    try:
        yield process
    finally:
        os.kill(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=CLIENT_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait(timeout=CLIENT_TIMEOUT)


# ---------------------------------------------------------------------------
# gammu
# ---------------------------------------------------------------------------


@pytest.fixture
def gammu(sim, tmp_path):
    """Runs `gammu` with a configuration that points at the simulator; returns its standard output."""
    executable = program("gammu")
    config = tmp_path / "gammurc"
    config.write_text("[gammu]\ndevice = %s\nconnection = at\nlogfile = %s\n" % (sim.port, tmp_path / "gammu.log"))

    def run(*args):
        done = subprocess.run(
            [executable, "-c", str(config), *args],
            capture_output=True,
            text=True,
            timeout=CLIENT_TIMEOUT,
            env=outside.environment(),
        )
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout

    return run


def test_gammu_identifies_the_modem(sim, gammu):
    shown = dict(re.findall(r"^(\w[\w ]*?)\s+: (.*)$", gammu("identify"), re.MULTILINE))
    assert shown["Manufacturer"] == "SIMULATED"
    assert shown["Firmware"] == "MS900R01"
    assert shown["IMEI"] == "356938035643809"
    assert shown["SIM IMSI"] == "001010123456789"


@pytest.mark.parametrize(
    "options, text, encoding, parts",
    [
        ([], "Hello from gammu", "gsm7", 1),
        (["-unicode"], "Grüße aus Köln 😀", "ucs2", 1),
        (["-len", "400"], LONG_TEXT, "gsm7", 2),
    ],
    ids=["gsm7", "ucs2-emoji", "long"],
)
def test_gammu_sends(sim, gammu, options, text, encoding, parts):
    output = gammu("sendsms", "TEXT", NUMBER, *options, "-text", text)
    assert output.count("OK, message reference=") == parts
    [message] = sim.wait_for_messages(1)
    assert (message.number, message.text, message.encoding, message.parts) == (NUMBER, text, encoding, parts)


@pytest.mark.parametrize(
    "text, parts",
    [("Meet at noon @ gate 4", 1), ("Привет 😀", 1), (LONG_TEXT, 2), ("😀" * 40, 2)],
    ids=["gsm7", "ucs2-emoji", "concatenated", "concatenated-ucs2"],
)
def test_gammu_lists_an_injected_message(sim, gammu, text, parts):
    sim.receive(NUMBER, text)
    output = gammu("getallsms")
    stored = sim.stored
    assert len(stored) == parts and "".join(part.text for part in stored) == text
    for part in stored:
        assert part.text in output
    assert output.count('Remote number        : "%s"' % NUMBER) == parts
    assert "%d SMS parts in" % parts in output


# ---------------------------------------------------------------------------
# gammu-smsd
# ---------------------------------------------------------------------------


GAMMU_SMSD_CONFIG = """\
[gammu]
device = {port}
connection = at

[smsd]
service = files
logfile = {spool}/smsd.log
debuglevel = 1
inboxpath = {spool}/inbox/
outboxpath = {spool}/outbox/
sentsmspath = {spool}/sent/
errorsmspath = {spool}/error/
deliveryreport = sms
commtimeout = 1
receivefrequency = 1
loopsleep = 1
"""


def test_gammu_smsd_sends_receives_and_records_the_report(sim, tmp_path):
    daemon_program, inject = program("gammu-smsd"), program("gammu-smsd-inject")
    spool = tmp_path / "spool"
    for folder in ("inbox", "outbox", "sent", "error"):
        (spool / folder).mkdir(parents=True)
    config = tmp_path / "smsdrc"
    config.write_text(GAMMU_SMSD_CONFIG.format(port=sim.port, spool=spool))
    subprocess.run(
        [inject, "-c", str(config), "TEXT", NUMBER, "-report", "-text", "queued by gammu-smsd"],
        check=True,
        capture_output=True,
        timeout=CLIENT_TIMEOUT,
        env=outside.environment(),
    )
    with daemon([daemon_program, "-c", str(config)], tmp_path / "daemon.out"):
        [message] = sim.wait_for_messages(1, timeout=CLIENT_TIMEOUT)
        assert (message.number, message.text, message.status_report) == (NUMBER, "queued by gammu-smsd", True)
        wait_until(lambda: files_in(spool / "sent", "queued by gammu-smsd"), "message moved to sent/")
        wait_until(lambda: files_in(spool / "inbox", "Delivered"), "delivery report in inbox/")
        sim.receive(NUMBER, "a reply to gammu-smsd")
        wait_until(lambda: files_in(spool / "inbox", "a reply to gammu-smsd"), "received message in inbox/")
    assert list((spool / "error").iterdir()) == []
    assert [report.status for report in sim.reports] == [0]


# ---------------------------------------------------------------------------
# smstools
# ---------------------------------------------------------------------------


SMSTOOLS_CONFIG = """\
devices = GSM1
outgoing = {spool}/outgoing
checked = {spool}/checked
incoming = {spool}/incoming
failed = {spool}/failed
sent = {spool}/sent
report = {spool}/report
logfile = {spool}/smsd.log
loglevel = 6
delaytime = 1
sleeptime_mainprocess = 1

[GSM1]
device = {port}
baudrate = 115200
incoming = yes
report = yes
# Reports are kept in the storage smsd reads: <ds>=2, stored; new messages are only stored (<mt>=0).
init = AT+CNMI=2,0,0,2,1
"""


def test_smstools_sends_receives_and_writes_the_report(sim, tmp_path):
    smsd = program("smsd")
    spool = tmp_path / "spool"
    for folder in ("outgoing", "checked", "incoming", "failed", "sent", "report"):
        (spool / folder).mkdir(parents=True)
    config = tmp_path / "smsd.conf"
    config.write_text(SMSTOOLS_CONFIG.format(port=sim.port, spool=spool))
    # smsd picks up only complete files: write elsewhere, then move in.
    draft = tmp_path / "draft"
    draft.write_text("To: %s\nReport: yes\n\nsent by smstools\n" % NUMBER.lstrip("+"))
    draft.rename(spool / "outgoing" / "message")
    args = [smsd, "-t", "-c", str(config), "-p", str(tmp_path / "smsd.pid"), "-i", str(tmp_path / "smsd.info")]
    with daemon(args, tmp_path / "daemon.out"):
        [message] = sim.wait_for_messages(1, timeout=CLIENT_TIMEOUT)
        assert (message.number, message.text, message.status_report) == (NUMBER, "sent by smstools", True)
        wait_until(lambda: files_in(spool / "sent", "sent by smstools"), "message moved to sent/")
        [report] = wait_until(lambda: files_in(spool / "report", "SMS STATUS REPORT"), "report in report/")
        assert "Status: 0,Ok" in report.read_text()
        sim.receive(NUMBER, "a reply to smstools")
        wait_until(lambda: files_in(spool / "incoming", "a reply to smstools"), "received message in incoming/")
    assert list((spool / "failed").iterdir()) == []
