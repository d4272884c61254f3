"""Tests of `pelloran simulate`: a simulated modem run as a program, sent to with `pelloran send --port`."""

import argparse
import json
import re
import select
import signal
import subprocess
import sys
import time

import pytest
import serial

from conftest import SCRIPT, run_program
from pelloran import cli
from pelloran.simulator import decode_status_report_pdu, program as simulator_program

NUMBER = "+4917612345678"

# Runs the program in-process through cli.main, then reports what the process
# still holds once it has returned: its threads and its pseudo-terminal ends.
REPORTING = """
import json, os, sys, threading
from pelloran import cli
from pelloran.simulator import decode_status_report_pdu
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

    def start(args, *, how="script", stdin=None):
        # "module" is `python -m pelloran.simulator`, the same program, which also stops at the end of its input.
        command = {
            "script": [SCRIPT, "simulate"],
            "reporting": [sys.executable, "-c", REPORTING, "simulate"],
            "module": [sys.executable, "-m", "pelloran.simulator"],
        }[how]
        if stdin is None:
            stdin = subprocess.PIPE if how == "module" else subprocess.DEVNULL
        program = subprocess.Popen(
            command + args,
            stdin=stdin,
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
        for stream in (program.stdin, program.stdout, program.stderr):
            if stream is not None:
                stream.close()


def send(port, text, env=None):
    return run_program(["send", "--port", port, NUMBER, text], env=env)


GREETING, GREETING_UCS2 = "Grüße aus Zürich", "Grüße, Zoë\nzweite Zeile"


@pytest.mark.parametrize(
    "how, args, env, text, encoding, stop",
    [
        ("reporting", [], None, GREETING, "gsm7", signal.SIGTERM),
        ("script", ["--scenario", "pin", "--pin", "4321"], {"PELLORAN_PIN": "4321"}, GREETING, "gsm7", signal.SIGTERM),
        ("reporting", ["--no-echo", "--delay", "0.01", "--signal", "9"], None, GREETING, "gsm7", signal.SIGINT),
        ("module", ["--scenario", "healthy"], None, GREETING_UCS2, "ucs2", "eof"),
        (
            "module",
            ["--scenario", "pin", "--pin", "4321"],
            {"PELLORAN_PIN": "4321"},
            GREETING_UCS2,
            "ucs2",
            signal.SIGTERM,
        ),
        ("module", ["--delay", "0.01", "--no-echo"], None, GREETING_UCS2, "ucs2", signal.SIGINT),
    ],
)
def test_prints_the_port_then_each_message_and_stops_cleanly(simulate, how, args, env, text, encoding, stop):
    program = simulate(args, how=how)
    port = read_line(program.stdout)
    assert port.startswith("/dev/")
    # `pelloran simulate` keeps running at the end of its input, which it has from the start.
    sent = send(port, text, env)
    assert (sent.returncode, sent.stdout, sent.stderr) == (0, "ENROUTE\n", "")
    record = json.loads(read_line(program.stdout))
    assert set(record) == {"number", "text", "mode", "encoding", "parts", "references", "status_report"}
    assert {key: record[key] for key in ("number", "text", "parts", "encoding")} == {
        "number": NUMBER,
        "text": text,
        "parts": 1,
        "encoding": encoding,
    }

    if stop == "eof":
        program.stdin.close()
    else:
        program.send_signal(stop)
    assert program.wait(timeout=10) == 0, program.stderr.read().decode()
    if how == "reporting":
        assert json.loads(read_line(program.stdout)) == {"status": 0, "threads": ["MainThread"], "ptys": []}
    assert program.stdout.read() == b""
    assert program.stderr.read() == b""


def test_stick_prints_its_three_ports_the_at_line_last(simulate):
    program = simulate(["--stick", "--scenario", "roaming"], how="reporting")
    ports = read_line(program.stdout).split(" ")
    assert len(ports) == 3 and len(set(ports)) == 3 and all(port.startswith("/dev/") for port in ports)
    sent = send(ports[-1], "on the AT line")
    assert (sent.returncode, sent.stdout) == (0, "ENROUTE\n"), sent.stderr
    assert json.loads(read_line(program.stdout))["text"] == "on the AT line"
    program.send_signal(signal.SIGTERM)
    assert program.wait(timeout=10) == 0, program.stderr.read().decode()
    assert json.loads(read_line(program.stdout)) == {"status": 0, "threads": ["MainThread"], "ptys": []}


@pytest.mark.parametrize("loudness", ["-q", "-v"])
def test_quiet_prints_the_port_alone_and_verbose_the_dialogue(simulate, loudness):
    program = simulate([loudness])
    port = read_line(program.stdout)
    sent = send(port, "heard or not")
    assert (sent.returncode, sent.stdout) == (0, "ENROUTE\n"), sent.stderr
    program.send_signal(signal.SIGTERM)
    assert program.wait(timeout=30) == 0
    out, err = program.stdout.read().decode(), program.stderr.read().decode()
    if loudness == "-q":
        assert (out, err) == ("", "")
    else:
        assert json.loads(out)["text"] == "heard or not"
        assert "'ATZ' -> '\\r\\nOK\\r\\n'" in err.splitlines() and any("AT+CMGS" in line for line in err.splitlines())


@pytest.mark.parametrize("before", [None, "/dev/ttyUSB7"], ids=["no-memory", "a-port-remembered"])
def test_probe_and_send_find_the_running_simulator_without_a_port(simulate, state_folder, before):
    """The README's first lines work as written: the search never opens a pseudo-terminal (it could be a person's
    terminal), so simulate puts its port in the port memory while it runs, and gives the memory back after."""
    from pelloran._cli import port_memory

    if before is not None:
        port_memory.remember(before)
    program = simulate([])
    port = read_line(program.stdout)
    probed = run_program(["probe", "--json", "--timeout", "5"])
    assert probed.returncode == 0, probed.stderr
    assert json.loads(probed.stdout)["send_port"] == port
    sent = run_program(["send", NUMBER, "found without --port"])
    assert (sent.returncode, sent.stdout) == (0, "ENROUTE\n"), sent.stderr
    assert json.loads(read_line(program.stdout))["text"] == "found without --port"
    program.send_signal(signal.SIGTERM)
    assert program.wait(timeout=30) == 0
    assert port_memory.recall() == before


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
        (["--prompt-timeout", "never"], {"prompt_timeout": None}),
        (["--prompt-timeout", "5"], {"prompt_timeout": 5.0}),
        (["--cnmi", "2,1,0,2,0", "--store-size", "3"], {"cnmi": "2,1,0,2,0", "store_size": 3}),
        (
            ["--report-delay", "0", "--report-outcome", "failed", "--report-storage", "SR"],
            {"report_delay": 0.0, "report_outcome": "failed", "report_storage": "SR"},
        ),
        (["--report-storage", "received"], {}),
        (
            ["--prefill", "5", "--report-outcome", "delivered,rejected,66", "--report-final", "delivered"],
            {"prefill": 5, "report_outcome": ("delivered", "rejected", 66), "report_final": "delivered"},
        ),
        (["--report-outcome", "96", "--prefill", "0"], {"report_outcome": 96, "prefill": 0}),
        (
            ["--no-voice", "--call-outcome", "no-answer", "--call-delay", "4", "--call-length", "2"],
            {"voice": False, "call_outcome": "no-answer", "call_delay": 4.0, "call_length": 2.0},
        ),
        (
            ["--hang-after", "5", "--stuck-unregistered", "--restart-delay", "1", "--technology", "lte", "--no-ims"],
            {"hang_after": 5, "stuck_unregistered": True, "restart_delay": 1.0, "technology": "lte", "ims": False},
        ),
        (
            ["--ussd", "*101#=Hi = there", "--ussd", "*102#=", "--ussd-ucs2", "--ussd-menu"],
            {"ussd": {"*101#": "Hi = there", "*102#": ""}, "ussd_ucs2": True, "ussd_menu": True},
        ),
    ],
)
def test_options_override_the_scenario(args, settings):
    parser = argparse.ArgumentParser()
    simulator_program.add_arguments(parser)
    assert simulator_program.settings(parser.parse_args(args)) == settings


@pytest.mark.parametrize(
    "args, complaint",
    [
        (["--prompt-timeout", "0"], "invalid duration '0': it must be above 0"),
        (["--store-size", "0"], "invalid positive integer"),
        (["--report-outcome", "lost"], "invalid choice"),
        (["--report-outcome", "delivered,256"], "invalid choice"),
        (["--report-final", "soon"], "invalid choice"),
        (["--prefill", "-1"], "invalid count"),
        (["--ussd", "*100#"], "invalid USSD answer"),
        (["--technology", "5g"], "invalid choice"),
        (["--delay", "inf"], "invalid duration 'inf': it must be finite"),
    ],
)
def test_bad_knobs_are_usage_errors(capsys, args, complaint):
    with pytest.raises(SystemExit) as stopped:
        cli.main(["simulate"] + args)
    assert stopped.value.code == 2
    assert complaint in capsys.readouterr().err


def test_a_bad_cnmi_profile_is_a_usage_error(capsys):
    assert cli.main(["simulate", "--cnmi", "9,9"]) == 2
    assert "cnmi must be five +CNMI values" in capsys.readouterr().err


def test_messages_on_standard_input_reach_the_modem(simulate, tmp_path):
    """--receive: a client on the port gets them as from the network, concatenated and UCS-2 ones too."""
    program = simulate(["--receive", "--no-echo"], stdin=subprocess.PIPE)
    port = read_line(program.stdout)
    long_text = "".join("%03d " % i for i in range(60))
    lines = [
        {"from": NUMBER, "text": "plain"},
        "not json",
        {"from": "call me", "text": "x"},
        {"from": NUMBER, "text": "Grüße 😀"},
        {"from": NUMBER, "text": long_text},
    ]
    for line in lines:
        program.stdin.write((line if isinstance(line, str) else json.dumps(line)).encode() + b"\n")
    program.stdin.flush()
    deadline = time.monotonic() + 30
    while stored_count(port) < 4:  # the text, the UCS-2 one and the long one's two parts
        assert time.monotonic() < deadline, "the messages never reached the modem's store"
        time.sleep(0.2)
    program.stdin.close()
    program.send_signal(signal.SIGTERM)
    assert program.wait(timeout=10) == 0
    complaints = program.stderr.read().decode()
    assert complaints.count("pelloran simulate: ") == 2
    assert "not a message: 'not json'" in complaints and "'call me' holds 'c', a letter" in complaints


def test_reports_on_standard_input_reach_the_modem(simulate):
    """--receive: a report line has the network report on a part sent before; bad ones are told apart."""
    program = simulate(["--receive", "--scenario", "reports", "--report-delay", "600"], stdin=subprocess.PIPE)
    port = read_line(program.stdout)
    sent = send(port, "report on demand")
    assert (sent.returncode, sent.stdout) == (0, "ENROUTE\n"), sent.stderr
    [reference] = json.loads(read_line(program.stdout))["references"]
    lines = [
        {"report": reference, "outcome": 300},
        {"report": reference + 1},
        {"report": 256},
        {"report": reference, "outcome": "failed"},
    ]
    for line in lines:
        program.stdin.write(json.dumps(line).encode() + b"\n")
    program.stdin.flush()
    deadline = time.monotonic() + 30
    while stored_count(port, "SR") < 1:
        assert time.monotonic() < deadline, "the report never reached the modem's store"
        time.sleep(0.2)
    with serial.Serial(port, 115200, timeout=0.2) as line:
        line.write(b'AT+CPMS="SR";+CMGL=4\r')
        answer = b""
        while b"OK\r\n" not in answer:
            assert time.monotonic() < deadline, "no answer to AT+CMGL: %r" % answer
            answer += line.read(100)
    found = re.findall(rb"\+CMGL: 1,0,,\d+\r\n\r\n(\w+)", answer)
    assert len(found) == 1, answer
    [pdu] = found
    report = decode_status_report_pdu(pdu.decode())
    assert (report.reference, report.number, report.status) == (reference, NUMBER, 0x46)
    program.stdin.close()
    program.send_signal(signal.SIGTERM)
    assert program.wait(timeout=10) == 0
    complaints = program.stderr.read().decode().splitlines()
    assert [complaint.split(": ", 1)[0] for complaint in complaints] == ["pelloran simulate"] * 3
    assert "a TP-ST number 0-255, not 300" in complaints[0]
    assert "no message was sent with reference %d" % (reference + 1) in complaints[1]
    assert "the reference 256 is not a number 0-255" in complaints[2]


@pytest.mark.parametrize(
    "args, outcome, ended_by",
    [(["--call-outcome", "busy"], "busy", "network"), (["--no-voice"], "refused", "modem")],
    ids=["busy", "voice-off"],
)
def test_each_call_placed_is_printed(simulate, args, outcome, ended_by):
    program = simulate(args + ["--call-delay", "1", "--no-echo"])
    port = read_line(program.stdout)
    with serial.Serial(port, 115200, timeout=0.2) as line:
        line.write(b"ATD%s;\r" % NUMBER.encode())
        assert json.loads(read_line(program.stdout, timeout=30)) == {
            "call": NUMBER,
            "outcome": outcome,
            "ended_by": ended_by,
        }
    program.send_signal(signal.SIGTERM)
    assert program.wait(timeout=10) == 0
    assert program.stdout.read() == b""


def stored_count(port, storage="SM"):
    """How many messages the modem on `port` holds in `storage`, as AT+CPMS counts them."""
    with serial.Serial(port, 115200, timeout=0.2) as line:
        line.write(b'AT+CPMS="%s"\r' % storage.encode())
        answer = b""
        deadline = time.monotonic() + 10
        while b"OK\r\n" not in answer:
            assert time.monotonic() < deadline, "no answer to AT+CPMS?: %r" % answer
            answer += line.read(100)
    return int(re.search(rb"\+CPMS: (\d+),", answer).group(1))
