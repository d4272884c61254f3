"""Tests of the `pelloran` program: run as its own process against the simulated modem, and in-process against the scriptable driver."""

import getpass
import io
import os
import re
import sys
import threading
import time

import pytest
import serial

from conftest import needs_linux
from fakes import LINUX_PATTERN
from pelloran._driver import coverage_timers

NUMBER = "+4917612345678"
MISSING_PORT = "/dev/pelloran-no-such-port"
# Without the timer cleanup the program would linger for the driver's 30 s.
RUN_BUDGET = 15.0
AFTER_SEND_BUDGET = 5.0


def one_line(stderr):
    lines = [line for line in stderr.splitlines() if line.strip()]
    assert len(lines) == 1, "expected one line on stderr, got:\n" + stderr
    assert "Traceback" not in stderr
    return lines[0]


# ---------------------------------------------------------------------------
# Help and usage
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [
        pytest.param([], ["usage: pelloran", "ports", "send"], id="program"),
        pytest.param(["ports"], ["usage: pelloran ports"], id="ports"),
        pytest.param(
            ["send"],
            ["usage: pelloran send", "NUMBER", "TEXT", "--port", "--baudrate", "--ask-pin", "PELLORAN_PIN", "'-'"],
            id="send",
        ),
    ],
)
def test_help(run, args, expected):
    result = run(args + ["--help"])
    assert (result.returncode, result.stderr) == (0, "")
    for word in expected:
        assert word in result.stdout


# The statuses each command can end with: only send and deliver hand a message to a modem and return while its fate
# is unknown (serve keeps what it has not sent in the outbox).
GIVES = {
    None: (0, 1, 2, 3, 130),
    "send": (0, 1, 2, 3, 130),
    "deliver": (0, 1, 2, 3, 130),
    "ports": (0, 1, 2, 130),
    "probe": (0, 1, 2, 130),
    "simulate": (0, 1, 2, 130),
    "outbox": (0, 1, 2, 130),
    "inbox": (0, 1, 2, 130),
    "serve": (0, 1, 2, 130),
}


@pytest.mark.parametrize("name", GIVES)
def test_every_command_lists_the_exit_statuses_it_can_give_in_its_help(capsys, name):
    from pelloran import cli
    from pelloran._cli import status

    with pytest.raises(SystemExit) as exit:
        cli.main(([name] if name else []) + ["--help"])
    shown = " ".join(capsys.readouterr().out.split())
    assert exit.value.code == status.ExitStatus.OK
    footer = shown[shown.index("Exit status: ") :]
    # deliver's statuses say whether everything due went out.
    meanings = status.meanings(status.DELIVER_MEANINGS if name == "deliver" else None)
    for code in status.ExitStatus:
        listed = "%d %s" % (code, meanings[code])
        assert (listed in footer) == (code in GIVES[name]), (name, code)
    # The rule for several messages stands where a message may be left uncertain, and nowhere else.
    assert (status.RULE in footer) == (3 in GIVES[name])


def test_every_command_has_its_statuses_decided():
    from pelloran import cli

    assert set(GIVES) == {None} | {command.name for command in cli.COMMANDS}


def test_the_help_names_the_baudrate_the_module_binds(module):
    from pelloran._cli import options

    assert options.DEFAULT_BAUDRATE == module.BAUDRATE


@pytest.mark.parametrize("args", [["--help"], ["--version"], ["send", "--help"]])
def test_only_the_command_that_runs_is_imported(fresh, args):
    imported = fresh(
        """
        import contextlib, io
        from pelloran import cli
        with contextlib.redirect_stdout(io.StringIO()):
            try:
                cli.main(%r)
            except SystemExit:
                pass
        print(json.dumps(sorted(name for name in sys.modules if name.startswith("pelloran._cli.commands."))))
        """
        % (args,)
    )
    assert imported == ["pelloran._cli.commands.%s" % word for word in args if not word.startswith("-")]


def test_module_entry_matches_console_script(run):
    by_script = run(["send", "--help"])
    by_module = run(["send", "--help"], command=[sys.executable, "-m", "pelloran.cli"])
    assert by_module.returncode == by_script.returncode == 0
    assert by_module.stdout == by_script.stdout


def test_version_is_the_installed_distributions(run):
    # The program knows its version without the metadata; the metadata pip recorded must agree with it.
    import importlib.metadata

    result = run(["--version"])
    assert (result.returncode, result.stdout, result.stderr) == (
        0,
        "pelloran %s\n" % importlib.metadata.version("pelloran"),
        "",
    )


def test_version_reads_no_distribution_metadata(fresh):
    imported = fresh(
        """
        import contextlib, io
        from pelloran import cli
        with contextlib.redirect_stdout(io.StringIO()) as out:
            try:
                cli.main(["--version"])
            except SystemExit as exit:
                code = exit.code
        print(json.dumps([code, out.getvalue().split()[0], "importlib.metadata" in sys.modules]))
        """
    )
    assert imported == [0, "pelloran", False]


@pytest.mark.parametrize(
    "args",
    [
        pytest.param([], id="no-command"),
        pytest.param(["dial"], id="unknown-command"),
        pytest.param(["ports", "extra"], id="ports-extra-argument"),
        pytest.param(["send"], id="send-no-arguments"),
        pytest.param(["send", NUMBER], id="send-no-text"),
        pytest.param(["send", NUMBER, "hi", "more"], id="send-extra-argument"),
        pytest.param(["send", "--baudrate", "fast", NUMBER, "hi"], id="baudrate-not-a-number"),
        pytest.param(["send", "--baudrate", "0", NUMBER, "hi"], id="baudrate-zero"),
        pytest.param(["send", "--port", MISSING_PORT], id="port-without-message"),
        pytest.param(["send", "--pin", "1234", NUMBER, "hi"], id="pin-on-command-line"),
        pytest.param(["send", "--wait", "soon", NUMBER, "hi"], id="wait-not-a-number"),
        pytest.param(["send", "--wait", "-1", NUMBER, "hi"], id="wait-negative"),
        pytest.param(["send", "--wait", "nan", NUMBER, "hi"], id="wait-nan"),
        pytest.param(["probe", "extra"], id="probe-extra-argument"),
        pytest.param(["probe", "--port"], id="probe-port-without-value"),
        pytest.param(["probe", "--timeout", "0"], id="probe-timeout-zero"),
        pytest.param(["probe", "--timeout", "soon"], id="probe-timeout-not-a-number"),
        pytest.param(["probe", "--timeout", "nan"], id="probe-timeout-nan"),
        pytest.param(["probe", "--pin", "1234"], id="probe-no-pin-option"),
        pytest.param(["deliver", "--retry-delay", "0"], id="deliver-retry-delay-zero"),
        pytest.param(["deliver", "--max-delay", "0"], id="deliver-max-delay-zero"),
        pytest.param(["deliver", "--max-age", "0"], id="deliver-max-age-zero"),
        pytest.param(["deliver", "--lease", "0"], id="deliver-lease-zero"),
        pytest.param(["deliver", "--poll", "0"], id="deliver-poll-zero"),
        pytest.param(["deliver", "--lease", "inf"], id="deliver-lease-infinite"),
        pytest.param(["deliver", "--poll", "-1"], id="deliver-poll-negative"),
        pytest.param(["deliver", "--lease", "5x"], id="deliver-lease-unknown-unit"),
        pytest.param(["deliver", "--max-attempts", "0"], id="deliver-max-attempts-zero"),
        pytest.param(["outbox", "retry"], id="outbox-retry-without-id"),
        pytest.param(["outbox", "--state", "lost"], id="outbox-unknown-state"),
        pytest.param(["simulate", "--scenario", "no-such-thing"], id="simulate-unknown-scenario"),
    ],
)
def test_wrong_usage_exits_2(cli, capsys, args):
    # In-process: the parser is the program's, whichever way it is started (test_module_entry_matches_console_script).
    # Some usage errors are found by argparse (SystemExit), some by the command once parsed (returned).
    try:
        status = cli.main(args)
    except SystemExit as exit:
        status = exit.code
    out, err = capsys.readouterr()
    assert (status, out) == (2, "")
    assert "usage: pelloran" in err
    assert "Traceback" not in err


# ---------------------------------------------------------------------------
# ports
# ---------------------------------------------------------------------------


# The program, with the submodule's glob answering the paths given as arguments.
# `ports` with the options in PELLORAN_TEST_OPTIONS, over the nodes named as arguments as if /dev held them.
PORTS_WITH_GLOB_FROM_ARGV = (
    """
import os, sys, types
import pelloran.send_sms
from pelloran.cli import main
pelloran.send_sms.glob = types.SimpleNamespace(glob=lambda pattern: sys.argv[1:] if pattern == %r else [])
sys.exit(main(["ports"] + os.environ.get("PELLORAN_TEST_OPTIONS", "").split()))
"""
    % LINUX_PATTERN
)


@needs_linux
@pytest.mark.parametrize("options", ["", "-q", "-v"])
def test_ports_prints_the_nodes_that_open(run, device_nodes, options):
    paths = [device_nodes(kind) for kind in ("pty", "missing", "file", "pty", "directory")]
    result = run(
        paths, command=[sys.executable, "-c", PORTS_WITH_GLOB_FROM_ARGV], env={"PELLORAN_TEST_OPTIONS": options}
    )
    assert result.returncode == 0
    assert result.stdout == ("" if options == "-q" else paths[0] + "\n" + paths[3] + "\n")
    # -v says what happened on each port, the ones that did not open among them; without it, nothing.
    said = [line.split(": ", 1)[1] for line in result.stderr.splitlines()]
    if options != "-v":
        assert said == []
        return
    assert [line for line in said if line.endswith("opened and closed")] == [
        "%s: opened and closed" % path for path in (paths[0], paths[3])
    ]
    assert [line.split(": ")[0] for line in said if "not usable" in line] == [paths[1], paths[2], paths[4]]


@pytest.mark.parametrize("command", ["ports", "probe"])
def test_unsupported_platform_is_one_line_and_exit_1(module, platform, capsys, command):
    from pelloran import cli

    platform("plan9")
    assert cli.main([command]) == 1
    out, err = capsys.readouterr()
    assert (out, err) == ("", "pelloran: Unsupported platform\n")


# ---------------------------------------------------------------------------
# send, through the simulated modem
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "scenario, args, stdin, env, text",
    [
        pytest.param("healthy", [NUMBER, "hello from pelloran"], "", {}, "hello from pelloran", id="text-argument"),
        pytest.param(
            "healthy", [NUMBER, "-"], "first line\nsecond line\n", {}, "first line\nsecond line", id="text-from-stdin"
        ),
        pytest.param("healthy", [NUMBER, "-"], "no line end", {}, "no line end", id="stdin-without-line-end"),
        pytest.param("healthy", [NUMBER, "-"], "Grüße, Привет\n", {}, "Grüße, Привет", id="stdin-unicode"),
        pytest.param("healthy", ["--baudrate", "9600", NUMBER, "at 9600"], "", {}, "at 9600", id="baudrate"),
        pytest.param("pin", [NUMBER, "unlocked"], "", {"PELLORAN_PIN": "1234"}, "unlocked", id="pin-from-environment"),
        pytest.param(
            "pin", ["--ask-pin", NUMBER, "asked"], "1234\n", {"PELLORAN_PIN": "9999"}, "asked", id="pin-from-prompt"
        ),
    ],
)
def test_send_through_the_modem(run, simulators, scenario, args, stdin, env, text):
    sim = simulators(scenario)
    result = run(["send", "--port", sim.path] + args, stdin=stdin, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ENROUTE\n"
    assert "Traceback" not in result.stderr
    if "--ask-pin" not in args:
        assert result.stderr == ""
    for pin in ("1234", "9999"):
        assert pin not in result.stdout + result.stderr
    [message] = sim.wait_for_messages(1, timeout=5)
    assert (message.number, message.text) == (NUMBER, text)
    assert result.seconds < RUN_BUDGET


def test_program_ends_promptly_after_the_send(run, simulators):
    sim = simulators("healthy")
    result = run(["send", "--port", sim.path, NUMBER, "quick"])
    assert result.returncode == 0, result.stderr
    [(arrived, _)] = sim.arrivals
    assert result.ended - arrived < AFTER_SEND_BUDGET


NOT_FOUND_ON_ONE = "pelloran: No GSM modem was found on the 1 serial port tried."


@pytest.mark.parametrize(
    "scenario, env, expected, hint",
    [
        pytest.param("garbage", {}, NOT_FOUND_ON_ONE, None, id="garbage-on-the-line"),
        pytest.param(None, {}, NOT_FOUND_ON_ONE, None, id="port-does-not-exist"),
        pytest.param("no-coverage", {}, NOT_FOUND_ON_ONE, "antenna", id="no-coverage"),
        pytest.param("pin", {}, NOT_FOUND_ON_ONE, "PELLORAN_PIN", id="pin-missing"),
        # A rejected PIN ends the search with the driver's IncorrectPinError, not "Gsm Device Not Found".
        pytest.param(
            "pin", {"PELLORAN_PIN": "0000"}, "pelloran: The SIM rejected the PIN.", "not offered again", id="pin-wrong"
        ),
        pytest.param("reject", {}, None, None, id="message-rejected"),
    ],
)
def test_send_failure_is_a_sentence_then_a_line_per_port_and_exit_1(run, simulators, scenario, env, expected, hint):
    sim = simulators(scenario) if scenario else None
    port = sim.path if sim else MISSING_PORT
    result = run(["send", "--port", port, NUMBER, "not to be delivered"], env=env)
    assert result.returncode == 1
    assert result.stdout == ""
    assert "Traceback" not in result.stderr
    line, *port_lines = [line for line in result.stderr.splitlines() if line.strip()]
    assert line.startswith("pelloran: ")
    if expected is not None:
        assert line == expected
        # The one port tried, with its reason.
        [port_line] = port_lines
        assert port_line.startswith("  %s: " % port)
        if hint is not None:
            assert "Hint: " in port_line and hint in port_line
    else:
        assert port_lines == []
    assert "0000" not in result.stderr
    if sim is not None:
        assert sim.messages == []
    assert result.seconds < RUN_BUDGET


# ---------------------------------------------------------------------------
# send, in-process: what reaches the driver, and what is left behind
# ---------------------------------------------------------------------------


@pytest.fixture
def cli(module):
    from pelloran import cli

    return cli


@pytest.fixture
def two_ports(ports):
    """serial_ports() returns two ports."""
    ports(["/dev/ttyFAKE0", "/dev/ttyFAKE1"])


@pytest.mark.parametrize(
    "options, env, prompt, port, baudrate, pin",
    [
        pytest.param([], {}, None, "/dev/ttyFAKE0", 115200, None, id="defaults"),
        pytest.param(["--port", "/dev/ttyUSB7"], {}, None, "/dev/ttyUSB7", 115200, None, id="port"),
        pytest.param(["--baudrate", "9600"], {}, None, "/dev/ttyFAKE0", 9600, None, id="baudrate"),
        pytest.param([], {"PELLORAN_PIN": "4321"}, None, "/dev/ttyFAKE0", 115200, "4321", id="pin-environment"),
        pytest.param([], {"PELLORAN_PIN": ""}, None, "/dev/ttyFAKE0", 115200, None, id="pin-environment-empty"),
        pytest.param(
            ["--ask-pin"], {"PELLORAN_PIN": "1111"}, "2222", "/dev/ttyFAKE0", 115200, "2222", id="pin-prompt-wins"
        ),
    ],
)
def test_settings_reach_the_driver_and_are_restored(
    cli, module, fake_driver, two_ports, monkeypatch, capsys, options, env, prompt, port, baudrate, pin
):
    monkeypatch.delenv("PELLORAN_PIN", raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    prompts = []
    monkeypatch.setattr(getpass, "getpass", lambda text: prompts.append(text) or prompt)
    before = {name: getattr(module, name) for name in ("serial_ports", "BAUDRATE", "PIN")}

    assert cli.main(["send"] + options + [NUMBER, "hi"]) == 0

    out, err = capsys.readouterr()
    assert (out, err) == ("ENROUTE\n", "")
    assert fake_driver.log[0] == ("GsmModem", port, baudrate)
    assert fake_driver.log[1] == ("connect", port, pin)
    assert [entry[:4] for entry in fake_driver.log if entry[0] == "sendSms"] == [("sendSms", port, NUMBER, "hi")]
    assert len(prompts) == (1 if prompt is not None else 0)
    assert {name: getattr(module, name) for name in before} == before


@pytest.mark.parametrize(
    "script, env, status, stdout, message",
    [
        pytest.param(
            {"/dev/ttyFAKE0": {"connect": OSError("no answer")}, "/dev/ttyFAKE1": {"wait": RuntimeError("no network")}},
            {},
            1,
            "",
            "pelloran: No GSM modem was found on the 2 serial ports tried.\n"
            "  /dev/ttyFAKE0: no answer (after 0.0 s).\n"
            "  /dev/ttyFAKE1: no network (after 0.0 s).",
            id="no-modem",
        ),
        pytest.param(
            {"/dev/ttyFAKE0": {"send": RuntimeError("modem went away\nwhile sending")}},
            {},
            1,
            "",
            "pelloran: modem went away while sending",
            id="send-raises",
        ),
        pytest.param(
            {"/dev/ttyFAKE0": {"send": Exception()}},
            {},
            1,
            "",
            "pelloran: The call failed with Exception, which gave no reason.",
            id="send-raises-bare",
        ),
        pytest.param(
            {"/dev/ttyFAKE0": {"send": Exception('AT+CPIN="4321" refused')}},
            {"PELLORAN_PIN": "4321"},
            1,
            "",
            'pelloran: AT+CPIN="****" refused',
            id="pin-kept-out-of-message",
        ),
        pytest.param({"/dev/ttyFAKE0": {"status": 0}}, {}, 0, "ENROUTE\n", None, id="enroute"),
        pytest.param({"/dev/ttyFAKE0": {"status": 1}}, {}, 0, "DELIVERED\n", None, id="delivered"),
        pytest.param(
            {"/dev/ttyFAKE0": {"status": 2}},
            {},
            1,
            "FAILED\n",
            "pelloran: the network reports that the message was not delivered",
            id="failed",
        ),
        pytest.param({"/dev/ttyFAKE0": {"status": 7}}, {}, 0, "7\n", None, id="unknown-status"),
    ],
)
def test_outcomes(cli, module, fake_driver, two_ports, monkeypatch, capsys, script, env, status, stdout, message):
    monkeypatch.delenv("PELLORAN_PIN", raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    fake_driver.script.update(script)
    before = {name: getattr(module, name) for name in ("serial_ports", "BAUDRATE", "PIN")}

    assert cli.main(["send", "--baudrate", "4800", NUMBER, "hi"]) == status

    out, err = capsys.readouterr()
    assert out == stdout
    if message is None:
        assert err == ""
    else:
        assert "Traceback" not in err
        assert err.rstrip("\n") == message
    assert {name: getattr(module, name) for name in before} == before


@pytest.mark.parametrize(
    "scenario, status",
    [
        pytest.param("healthy", 0, id="sent"),
        pytest.param("reject", 1, id="rejected-after-coverage"),
    ],
)
def test_only_the_drivers_coverage_timers_are_cancelled(cli, simulators, capsys, scenario, status):
    sim = simulators(scenario)
    bystander = threading.Timer(60, lambda: None)
    bystander.start()
    try:
        assert cli.main(["send", "--port", sim.path, NUMBER, "hi"]) == status
        # A cancelled timer's thread ends at once; the bound is there for one that is not cancelled.
        deadline = time.monotonic() + 20
        while coverage_timers() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert coverage_timers() == []
        assert bystander.is_alive()
    finally:
        bystander.cancel()
        bystander.join(5)
    capsys.readouterr()


def test_text_dash_reads_standard_input(cli, fake_driver, two_ports, monkeypatch, capsys):
    monkeypatch.setattr(sys, "stdin", io.StringIO("windows line end\r\n"))
    assert cli.main(["send", NUMBER, "-"]) == 0
    assert [entry[3] for entry in fake_driver.log if entry[0] == "sendSms"] == ["windows line end"]
    capsys.readouterr()


# ---------------------------------------------------------------------------
# send --wait: the bound on the wait for a port another program holds
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "wait, hold, returncode, stdout",
    [
        pytest.param("1", 8.0, 1, "", id="gives-up-after-its-bound"),
        pytest.param("30", 2.0, 0, "ENROUTE\n", id="waits-for-the-holder"),
    ],
)
def test_wait_bounds_the_wait_for_a_held_port(run, simulators, wait, hold, returncode, stdout):
    sim = simulators("healthy")
    holder = serial.Serial(sim.path, 9600, exclusive=True)
    # The environment's bound is the one --wait replaces.
    env = {"PELLORAN_LOCK_TIMEOUT": "0"}
    releaser = threading.Timer(hold, holder.close)
    releaser.start()
    try:
        result = run(["send", "--port", sim.path, "--wait", wait, NUMBER, "waited"], env=env)
    finally:
        releaser.cancel()
        holder.close()
    assert (result.returncode, result.stdout) == (returncode, stdout), result.stderr
    if returncode:
        error, held = [line for line in result.stderr.splitlines() if line.strip()]
        assert error == "pelloran: No GSM modem was found on the 1 serial port tried."
        assert held.startswith("  %s: Another sender or program held the port for the whole wait" % sim.path)
        assert float(wait) <= result.seconds < hold
        assert sim.messages == []
    else:
        assert result.seconds >= hold
        assert [message.text for message in sim.wait_for_messages(1)] == ["waited"]


def test_wait_is_set_for_the_call_alone(cli, fake_driver, two_ports, monkeypatch, capsys):
    from pelloran import _device_lock

    monkeypatch.setenv("PELLORAN_LOCK_TIMEOUT", "7")
    seen = []

    def note(modem):
        seen.append((_device_lock.wait_bound(), os.environ["PELLORAN_LOCK_TIMEOUT"]))

    fake_driver.script["/dev/ttyFAKE0"] = {"connect": note}
    assert cli.main(["send", "--wait", "2.5", NUMBER, "hi"]) == 0
    # The bound reaches the lock as an argument; the environment, which child processes inherit, is left alone.
    assert seen == [(2.5, "7")]
    assert _device_lock.wait_bound() == 7.0
    capsys.readouterr()


def test_serve_without_its_extra_names_the_install_that_adds_it(fresh):
    """A pipx install has no pip of its own to add the extra with: the sentence names the pipx way too."""
    result = fresh(
        """
        import contextlib, io
        sys.modules["aiohttp"] = None  # as in an install without the serve extra
        from pelloran import cli
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            status = cli.main(["serve"])
        print(json.dumps([status, err.getvalue()]))
        """
    )
    status, err = result
    assert status == 1
    assert "aiohttp is missing" in err
    # The packages come from the installed metadata, the one list of the extra.
    assert re.search(r"pipx inject pelloran aiohttp prometheus-client \S", err), err
    assert "pip install 'pelloran[serve]'" in err
