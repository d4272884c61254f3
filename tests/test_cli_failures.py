"""The program's account of a run: progress on a terminal, -v/-vv, failures as sentences with a hint per port, checks
before any port is touched, the exit status of an uncertain send, and a rejected PIN never offered twice."""

import json
import os
import pty
import select
import subprocess
import sys
import threading
import time
from typing import Optional

import pytest
from gsmmodem.serial_comms import SerialComms

from conftest import Run, program_environment, without_root_rights
from pelloran import _rejected_pins as rejected_pins
from pelloran._masking import mask

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NUMBER = "+4917612345678"
PIN, WRONG_PIN = "1234", "0000"

# The program with discovery pointed at the given device paths: the real
# serial_ports() probes them, as it would probe /dev/tty*.
LAUNCH = (
    "import sys, types\n"
    "import pelloran.send_sms as module\n"
    "module.glob = types.SimpleNamespace(glob=lambda pattern: [p for p in sys.argv[1].split(',') if p])\n"
    "from pelloran.cli import main\n"
    "sys.exit(main(sys.argv[2:]))\n"
)


def run(args, *, ports=(), stdin: Optional[bytes] = b"", env=None, stdout=subprocess.PIPE, prefix=(), timeout=90):
    """Runs the program (discovery finding `ports`) in a new session without a terminal."""
    command = list(prefix) + [sys.executable, "-c", LAUNCH, ",".join(ports)] + list(args)
    started = time.monotonic()
    process = subprocess.Popen(
        command,
        stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
        stdout=stdout,
        stderr=subprocess.PIPE,
        env=program_environment(env),
        cwd=ROOT,
        start_new_session=True,
    )
    out, err = process.communicate(stdin, timeout=timeout)
    ended = time.monotonic()
    return Run(process.returncode, (out or b"").decode("utf-8"), err.decode("utf-8"), ended - started, ended)


def run_on_terminal(args, *, ports=(), env=None, timeout=90):
    """Runs the program with standard error on a pseudo-terminal; returns (status, stdout, what the terminal got)."""
    master, slave = pty.openpty()
    process = subprocess.Popen(
        [sys.executable, "-c", LAUNCH, ",".join(ports)] + list(args),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=slave,
        env=program_environment(env),
        cwd=ROOT,
    )
    os.close(slave)
    shown = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        readable, _, _ = select.select([master], [], [], 0.1)
        if readable:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        elif process.poll() is not None:
            break
    out = process.stdout.read().decode("utf-8")
    process.stdout.close()
    os.close(master)
    return process.wait(timeout), out, shown.decode("utf-8")


def lines_of(stderr):
    assert "Traceback" not in stderr
    return [line for line in stderr.splitlines() if line.strip()]


# ---------------------------------------------------------------------------
# Progress and verbosity
# ---------------------------------------------------------------------------


def test_progress_is_shown_on_a_terminal(simulators):
    garbage, healthy = simulators("garbage"), simulators("healthy")
    status, out, shown = run_on_terminal(["send", NUMBER, "hi"], ports=[garbage.path, healthy.path])
    assert status == 0, shown
    assert out == "ENROUTE\n"
    assert "\r\x1b[K  %s: trying... " % garbage.path in shown
    outcome = [
        line for line in shown.replace("\r\n", "\n").split("\n") if line.startswith("\r\x1b[K  %s: " % garbage.path)
    ]
    assert any("(after " in line and "trying" not in line.rsplit("\r", 1)[-1] for line in outcome), shown
    assert "  %s: modem ready (" % healthy.path in shown
    assert "Hint" not in shown


def test_nothing_extra_without_a_terminal(simulators):
    garbage, healthy = simulators("garbage"), simulators("healthy")
    result = run(["send", NUMBER, "hi"], ports=[garbage.path, healthy.path])
    assert (result.returncode, result.stdout, result.stderr) == (0, "ENROUTE\n", "")


@pytest.mark.parametrize(
    "flag, wanted, unwanted",
    [
        pytest.param(
            "-v",
            ["pelloran: %(port)s: trying", "pelloran: %(port)s: chosen", "pelloran: %(port)s: sent in"],
            ["write:", "opened and closed"],
            id="v",
        ),
        pytest.param(
            "-vv",
            ["pelloran: %(port)s: trying", "opened and closed", 'write: AT+CPIN="****"', "gsmmodem."],
            [],
            id="vv",
        ),
    ],
)
def test_verbose_lines_mask_the_pin(simulators, flag, wanted, unwanted):
    locked = simulators("pin", pin=PIN)
    result = run(["send", flag, NUMBER, "hi"], ports=[locked.path], env={"PELLORAN_PIN": PIN})
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ENROUTE\n"
    for text in wanted:
        assert text % {"port": locked.path} in result.stderr
    for text in unwanted:
        assert text not in result.stderr
    assert PIN not in result.stderr.replace(locked.path, "")
    assert 'AT+CPIN="%s"' % PIN in locked.commands


# ---------------------------------------------------------------------------
# Failures: one sentence, then a line per port with a reason and a hint
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "scenario, overrides, env, first, reason, hint",
    [
        pytest.param(
            "dead",
            {},
            {},
            "No GSM modem was found on the 1 serial port tried.",
            "Nothing answered in time",
            "not a modem, wrong speed, or another program holds it",
            id="silent-line",
        ),
        pytest.param(
            "pin",
            {"pin": PIN},
            {},
            "No GSM modem was found on the 1 serial port tried.",
            "The SIM needs a PIN",
            "PELLORAN_PIN",
            id="pin-required",
        ),
        pytest.param(
            "pin",
            {"pin": PIN},
            {"PELLORAN_PIN": WRONG_PIN},
            "The SIM rejected the PIN.",
            "The SIM rejected the PIN",
            "not offered again",
            id="pin-rejected",
        ),
        pytest.param(
            "denied",
            {},
            {},
            "No GSM modem was found on the 1 serial port tried.",
            "denied the modem's registration",
            "antenna, the SIM and the signal",
            id="no-coverage",
        ),
    ],
)
def test_failure_lines_and_hints(simulators, scenario, overrides, env, first, reason, hint):
    sim = simulators(scenario, **overrides)
    result = run(["send", "--port", sim.path, NUMBER, "hi"], env=env)
    assert result.returncode == 1
    assert result.stdout == ""
    error, *ports = lines_of(result.stderr)
    assert error == "pelloran: " + first
    [line] = ports
    assert line.startswith("  %s: " % sim.path) and reason in line
    assert "Hint: " in line and hint in line.split("Hint: ", 1)[1]
    assert WRONG_PIN not in result.stderr
    assert sim.messages == []


def test_missing_permission_is_reported_with_the_dialout_hint(simulators):
    sim = simulators("healthy")
    os.chmod(sim.path, 0)
    # Root passes every permission check by its capabilities: it runs without them.
    result = run(["send", "--port", sim.path, NUMBER, "hi"], prefix=without_root_rights([]))
    assert result.returncode == 1, result.stderr
    error, line = lines_of(result.stderr)
    assert error == "pelloran: No GSM modem was found on the 1 serial port tried."
    assert line.startswith("  %s: Permission to open the serial port was denied" % sim.path)
    assert "'dialout' group" in line and "udev rule" in line
    assert sim.transcript == []


def test_a_port_discovery_could_not_open_for_lack_of_permission_is_named(simulators):
    sim = simulators("healthy")
    os.chmod(sim.path, 0)
    result = run(["send", NUMBER, "hi"], ports=[sim.path, "/dev/pelloran-missing"], prefix=without_root_rights([]))
    assert result.returncode == 1
    error, *rest = lines_of(result.stderr)
    assert error == "pelloran: No GSM modem was found: no serial port could be opened."
    assert rest[0].startswith("  %s: Permission" % sim.path)
    assert rest[1] == "  1 other serial port did not open: no device behind it."


def test_a_modem_that_vanishes_mid_send_gives_a_sentence(simulators):
    sim = simulators("vanish")
    result = run(["send", "--port", sim.path, NUMBER, "hi"])
    assert result.returncode == 1
    assert result.stdout == ""
    [error] = lines_of(result.stderr)
    assert error == "pelloran: The modem did not answer in time."
    assert sim.messages == []


@pytest.fixture
def quick_driver(monkeypatch):
    """The driver's 35 s wait for the end of a send cut to 2 s, and its reader's poll to 0.05 s."""
    write = SerialComms.write

    def quick_write(self, data, waitForResponse=True, timeout=5, expectedResponseTermSeq=None):
        return write(self, data, waitForResponse, min(timeout, 2), expectedResponseTermSeq)

    monkeypatch.setattr(SerialComms, "write", quick_write)
    monkeypatch.setattr(SerialComms, "timeout", 0.05)


@pytest.mark.parametrize("queue", [False, True], ids=["send", "send-queue"])
def test_an_acknowledged_send_that_breaks_off_exits_3(simulators, quick_driver, capsys, tmp_path, queue):
    from pelloran import cli

    sim = simulators("ack-then-vanish")
    stored = ["--queue", "--store", "sqlite:///%s" % (tmp_path / "outbox.sqlite3")] if queue else []
    assert cli.main(["send", *stored, "--port", sim.path, NUMBER, "probably sent"]) == 3
    out, err = capsys.readouterr()
    if queue:
        # Stored and left uncertain: nothing sends it again by itself, and the line says how to.
        assert err == ""
        assert out.startswith(
            "message 1 stored; uncertain, not retried unless you run `pelloran outbox retry 1`: The modem acknowledged"
        )
    else:
        assert out == ""
        error, advice = lines_of(err)
        assert error.startswith(
            "pelloran: The modem acknowledged the message (reference 0), then the exchange broke off"
        )
        assert "Do not send it again" in advice and "exit status 3" in advice
    assert [message.text for message in sim.messages] == ["probably sent"]


# ---------------------------------------------------------------------------
# A sent message is never reported as failed
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("target", ["full", "closed-pipe"])
def test_a_sent_message_whose_status_cannot_be_printed_exits_0(simulators, target):
    sim = simulators("healthy")
    if target == "full":
        if not os.path.exists("/dev/full"):
            pytest.skip("no /dev/full here")
        with open("/dev/full", "wb") as full:
            result = run(["send", "--port", sim.path, NUMBER, "hi"], stdout=full)
    else:
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = run(["send", "--port", sim.path, NUMBER, "hi"], stdout=write_end)
        finally:
            os.close(write_end)
    assert result.returncode == 0, result.stderr
    [line] = lines_of(result.stderr)
    assert line.startswith("pelloran: The message was sent (status ENROUTE), but the status could not be printed")
    assert [message.text for message in sim.messages] == ["hi"]


# ---------------------------------------------------------------------------
# Refused before any port is touched
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, stdin, env, status, words",
    [
        pytest.param(["", "hi"], b"", {}, 2, ["the phone number is empty"], id="empty-number"),
        pytest.param(["+49 176 I234", "hi"], b"", {}, 2, ["holds 'I', a letter"], id="number-with-a-letter"),
        pytest.param(["112", "hi"], b"", {}, 2, ["'112' is an emergency number"], id="emergency-number"),
        pytest.param(["--queue", "9 1 1", "hi"], b"", {}, 2, ["is an emergency number"], id="emergency-number-queued"),
        pytest.param(["88888", "hi"], b"", {}, 1, ["fewer than 7 digits", '[numbers] allow = ["88888"]'], id="short"),
        pytest.param(
            ["--baudrate", "2147483648", NUMBER, "hi"], b"", {}, 2, ["at most 2147483647"], id="baudrate-too-fast"
        ),
        pytest.param([NUMBER, b"caf\xe9"], b"", {}, 2, ["not valid utf-8", "0xe9"], id="undecodable-argument"),
        pytest.param(
            [NUMBER, "-"], b"caf\xe9\n", {}, 1, ["standard input is not valid utf-8", "0xe9"], id="undecodable-input"
        ),
        pytest.param([NUMBER, "-"], None, {}, 1, ["standard input is closed"], id="input-closed"),
        pytest.param(
            ["--ask-pin", NUMBER, "hi"],
            b"",
            {},
            1,
            ["--ask-pin", "no terminal", "PELLORAN_PIN"],
            id="ask-pin-without-terminal",
        ),
    ],
)
def test_bad_input_is_refused_before_any_port(simulators, args, stdin, env, status, words):
    sim = simulators("healthy")
    arguments = [arg if isinstance(arg, bytes) else arg.encode("utf-8") for arg in ["send", "--port", sim.path] + args]
    process = subprocess.run(
        [sys.executable.encode(), b"-c", LAUNCH.encode(), b""] + arguments,
        input=stdin,
        # No standard input at all: the interpreter starts with sys.stdin None.
        preexec_fn=(lambda: os.close(0)) if stdin is None else None,
        capture_output=True,
        env=program_environment(dict(env, LC_ALL="C.UTF-8")),
        cwd=ROOT,
        start_new_session=True,
        timeout=60,
    )
    err = process.stderr.decode("utf-8")
    assert process.returncode == status, err
    assert process.stdout == b""
    assert "Traceback" not in err and "Warning" not in err
    for word in words:
        assert word in err
    assert sim.transcript == []


# ---------------------------------------------------------------------------
# A rejected PIN is remembered, as a short fingerprint, and refused next time
# ---------------------------------------------------------------------------


def test_a_rejected_pin_is_refused_on_the_next_run_and_another_accepted(simulators, state_folder):
    sim = simulators("pin", pin=PIN)
    first = run(["send", "--port", sim.path, NUMBER, "hi"], env={"PELLORAN_PIN": WRONG_PIN})
    assert first.returncode == 1
    tries = [command for command in sim.commands if command.startswith("AT+CPIN=")]
    assert tries == ['AT+CPIN="%s"' % WRONG_PIN]

    again = run(["send", "--port", sim.path, NUMBER, "hi"], env={"PELLORAN_PIN": WRONG_PIN})
    assert again.returncode == 1
    [line] = lines_of(again.stderr)
    assert "rejected this PIN on an earlier run" in line
    assert "rm " + os.path.join(str(state_folder), rejected_pins.FILE_NAME) in line
    assert WRONG_PIN not in line
    # Stopped before touching any port: the SIM saw no second try.
    assert [command for command in sim.commands if command.startswith("AT+CPIN=")] == tries

    with open(os.path.join(str(state_folder), rejected_pins.FILE_NAME), encoding="utf-8") as stream:
        stored = stream.read()
    [entry] = json.loads(stored)
    assert set(entry) == {"key", "fingerprint", "when", "port"}
    assert entry["port"] == sim.path
    # A right PIN goes through, unless it shares the wrong one's 6-bit fingerprint (one PIN in 64, the price of a
    # file that cannot name the PIN): the SIM of this run has a PIN that does not.
    key = bytes.fromhex(entry["key"])
    right = next(
        pin for pin in ("1234", "2580", "7391", "8642") if rejected_pins.fingerprint(pin, key) != entry["fingerprint"]
    )
    other = simulators("pin", pin=right)
    accepted = run(["send", "--port", other.path, NUMBER, "hi"], env={"PELLORAN_PIN": right})
    assert accepted.returncode == 0, accepted.stderr
    assert accepted.stdout == "ENROUTE\n"


# ---------------------------------------------------------------------------
# In-process pieces
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, pin, shown",
    [
        pytest.param('write: AT+CPIN="0000"', None, 'write: AT+CPIN="****"', id="cpin-quoted"),
        pytest.param("write: AT+CPIN=0000", None, 'write: AT+CPIN="****"', id="cpin-bare"),
        pytest.param(
            "response: ['AT+CPIN=\"12345678\",\"0000\"', 'OK']",
            None,
            "response: ['AT+CPIN=\"****\"', 'OK']",
            id="puk-and-new-pin",
        ),
        pytest.param("the PIN 4711 was echoed", "4711", "the PIN **** was echoed", id="pin-anywhere"),
        pytest.param("AT+CPIN?", "4711", "AT+CPIN?", id="query-untouched"),
        pytest.param("pin 4711, password s3cret", ["4711", "s3cret", ""], "pin ****, password ****", id="several"),
    ],
)
def test_mask(text, pin, shown):
    assert mask(text, pin) == shown


def test_other_threads_exceptions_go_to_the_log(fake_driver, ports, capsys):
    from pelloran import cli

    def raise_in_a_thread(modem):
        worker = threading.Thread(target=lambda: 1 / 0, name="driver-reader")
        worker.start()
        worker.join()

    ports(["/dev/ttyFAKE0"])
    fake_driver.script["/dev/ttyFAKE0"] = {"connect": raise_in_a_thread}
    assert cli.main(["send", NUMBER, "hi"]) == 0
    out, err = capsys.readouterr()
    assert (out, err) == ("ENROUTE\n", "")

    assert cli.main(["send", "-vv", NUMBER, "hi"]) == 0
    out, err = capsys.readouterr()
    assert "pelloran.threads: exception in thread driver-reader" in err
    assert "ZeroDivisionError" in err
