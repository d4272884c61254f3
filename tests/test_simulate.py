"""Tests of `pelloran simulate`: a simulated modem run as a program, sent to with `pelloran send --port`."""

import argparse
import json
import os
import select
import signal
import subprocess
import sys

import pytest

from pelloran import cli
from pelloran._cli.commands import simulate as simulate_command

NUMBER = "+4917612345678"
SCRIPT = os.path.join(os.path.dirname(sys.executable), "pelloran")

# Runs the program in-process through cli.main, then reports what the process
# still holds once it has returned: its threads and its pseudo-terminal ends.
REPORTING = """
import json, os, sys, threading
from pelloran import cli
status = cli.main(sys.argv[1:])
held = []
for fd in os.listdir("/proc/self/fd"):
    try:
        held.append(os.readlink("/proc/self/fd/" + fd))
    except OSError:  # the descriptor listdir itself used, closed by now
        pass
print(json.dumps({
    "status": status,
    "threads": [thread.name for thread in threading.enumerate()],
    "ptys": [path for path in held if path == "/dev/ptmx" or path.startswith("/dev/pts/")],
}), flush=True)
"""


def read_line(stream, timeout=10.0):
    ready, _, _ = select.select([stream], [], [], timeout)
    assert ready, "no output within %.1f s" % timeout
    return stream.readline().decode("utf-8").rstrip("\n")


@pytest.fixture
def simulate():
    """Starts `pelloran simulate` (the console script, or cli.main in a reporting interpreter)."""
    programs = []

    def start(args, *, reporting=False):
        command = [sys.executable, "-c", REPORTING] if reporting else [SCRIPT]
        program = subprocess.Popen(
            command + ["simulate"] + args,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        programs.append(program)
        return program

    yield start
    for program in programs:
        if program.poll() is None:
            program.kill()
            program.wait(timeout=10)
        program.stdout.close()
        program.stderr.close()


def send(port, text, env=None):
    environment = {k: v for k, v in os.environ.items() if k != "PELLORAN_PIN"}
    environment.update(env or {})
    return subprocess.run(
        [SCRIPT, "send", "--port", port, NUMBER, text], capture_output=True, text=True, env=environment, timeout=60
    )


@pytest.mark.parametrize(
    "args, env, stop, reporting",
    [
        ([], None, signal.SIGTERM, True),
        (["--scenario", "pin", "--pin", "4321"], {"PELLORAN_PIN": "4321"}, signal.SIGTERM, False),
        (["--no-echo", "--delay", "0.01", "--signal", "9"], None, signal.SIGINT, True),
    ],
)
def test_prints_the_port_then_each_message_and_stops_cleanly(simulate, args, env, stop, reporting):
    program = simulate(args, reporting=reporting)
    port = read_line(program.stdout)
    assert port.startswith("/dev/")
    # Stdin is at its end from the start: the command keeps running regardless.
    sent = send(port, "Grüße aus Zürich", env)
    assert (sent.returncode, sent.stdout, sent.stderr) == (0, "ENROUTE\n", "")
    record = json.loads(read_line(program.stdout))
    assert {key: record[key] for key in ("number", "text", "parts", "encoding")} == {
        "number": NUMBER,
        "text": "Grüße aus Zürich",
        "parts": 1,
        "encoding": "gsm7",
    }

    program.send_signal(stop)
    assert program.wait(timeout=10) == 0, program.stderr.read().decode()
    if reporting:
        assert json.loads(read_line(program.stdout)) == {"status": 0, "threads": ["MainThread"], "ptys": []}
    assert program.stdout.read() == b""
    assert program.stderr.read() == b""


def test_stick_prints_its_three_ports_the_at_line_last(simulate):
    program = simulate(["--stick", "--scenario", "roaming"], reporting=True)
    ports = read_line(program.stdout).split(" ")
    assert len(ports) == 3 and len(set(ports)) == 3 and all(port.startswith("/dev/") for port in ports)
    sent = send(ports[-1], "on the AT line")
    assert (sent.returncode, sent.stdout) == (0, "ENROUTE\n"), sent.stderr
    assert json.loads(read_line(program.stdout))["text"] == "on the AT line"
    program.send_signal(signal.SIGTERM)
    assert program.wait(timeout=10) == 0, program.stderr.read().decode()
    assert json.loads(read_line(program.stdout)) == {"status": 0, "threads": ["MainThread"], "ptys": []}


def test_a_rejected_message_prints_nothing(simulate):
    program = simulate(["--reject", "38"])
    port = read_line(program.stdout)
    sent = send(port, "never accepted")
    assert sent.returncode == 1 and "38" in sent.stderr
    program.send_signal(signal.SIGTERM)
    assert program.wait(timeout=10) == 0
    assert program.stdout.read() == b""


@pytest.mark.parametrize(
    "args, settings",
    [
        ([], {}),
        (["--scenario", "no-coverage"], {}),
        (["--pin", "0000", "--registration", "5", "--signal", "12"], {"pin": "0000", "registration": 5, "signal": 12}),
        (["--reject", "21", "--delay", "0.5"], {"reject": 21, "delay": 0.5}),
        (["--silent", "--no-echo"], {"line": "dead", "echo": False}),
    ],
)
def test_options_override_the_scenario(args, settings):
    parser = argparse.ArgumentParser()
    simulate_command.add_arguments(parser)
    assert simulate_command._settings(parser.parse_args(args)) == settings


def test_unknown_scenario_is_a_usage_error(capsys):
    with pytest.raises(SystemExit) as stopped:
        cli.main(["simulate", "--scenario", "no-such-thing"])
    assert stopped.value.code == 2
    assert "invalid choice: 'no-such-thing'" in capsys.readouterr().err
