"""Port memory of `pelloran send`: the last port tried first, not twice, --port and --no-memory; in-process against the scriptable driver."""

import faulthandler
import fcntl
import json
import os
import threading
import time
import types

import pytest

from pelloran import cli
from pelloran._cli import port_memory

NUMBER = "+4917612345678"
PORTS = ["/dev/ttyFAKE0", "/dev/ttyFAKE1", "/dev/ttyFAKE2"]
FAILS = {"connect": OSError("no answer")}


@pytest.fixture
def discovery(module, monkeypatch):
    """Discovery finds PORTS; `calls` counts how often it ran."""
    calls = []

    def serial_ports():
        calls.append(1)
        return list(PORTS)

    monkeypatch.setattr(module, "serial_ports", serial_ports)
    return calls


def tried(fake_driver):
    return [entry[1] for entry in fake_driver.log if entry[0] == "GsmModem"]


def sent_through(fake_driver):
    return [entry[1] for entry in fake_driver.log if entry[0] == "sendSms"]


def remembered_file(state_folder):
    path = state_folder / port_memory.FILE_NAME
    return json.loads(path.read_text()) if path.exists() else None


@pytest.mark.parametrize(
    "remembered, failing, options, order, searched, kept",
    [
        pytest.param(None, [], [], PORTS[:1], 1, PORTS[0], id="no-memory-yet"),
        pytest.param(None, PORTS[:2], [], PORTS, 1, PORTS[2], id="no-memory-search-finds-third"),
        pytest.param(PORTS[2], [], [], PORTS[2:], 0, PORTS[2], id="remembered-works-no-discovery"),
        pytest.param(PORTS[2], [PORTS[2]], [], [PORTS[2], PORTS[0]], 1, PORTS[0], id="remembered-fails-not-twice"),
        pytest.param(
            PORTS[1], PORTS[:2], [], [PORTS[1], PORTS[0], PORTS[2]], 1, PORTS[2], id="remembered-fails-search-skips-it"
        ),
        pytest.param("/dev/ttyGONE", [], [], ["/dev/ttyGONE", PORTS[0]], 1, PORTS[0], id="remembered-not-discovered"),
        pytest.param(PORTS[2], [], ["--no-memory"], PORTS[:1], 1, PORTS[2], id="no-memory-option"),
        pytest.param(PORTS[2], [], ["--port", PORTS[1]], PORTS[1:2], 0, PORTS[1], id="port-option-wins"),
        pytest.param(PORTS[2], [], ["--port", PORTS[1], "--no-memory"], PORTS[1:2], 0, PORTS[2], id="port-no-memory"),
    ],
)
def test_search_order_and_what_is_kept(
    module, fake_driver, discovery, state_folder, capsys, remembered, failing, options, order, searched, kept
):
    if remembered is not None:
        port_memory.remember(remembered)
    for port in failing:
        fake_driver.script[port] = FAILS
    fake_driver.script["/dev/ttyGONE"] = FAILS

    assert cli.main(["send"] + options + [NUMBER, "hi"]) == 0

    assert capsys.readouterr() == ("ENROUTE\n", "")
    assert tried(fake_driver) == order
    assert sent_through(fake_driver) == order[-1:]
    assert len(discovery) == searched
    assert remembered_file(state_folder)["port"] == kept
    # The library's own names are back as they were.
    assert module.serial_ports.__name__ == "serial_ports"


@pytest.mark.parametrize(
    "remembered, script, status, kept",
    [
        pytest.param(None, {port: FAILS for port in PORTS}, 1, None, id="no-modem"),
        pytest.param(PORTS[1], {port: FAILS for port in PORTS}, 1, PORTS[1], id="no-modem-memory-stays"),
        pytest.param(None, {PORTS[0]: {"send": RuntimeError("modem went away")}}, 1, None, id="send-raises"),
        pytest.param(
            PORTS[1],
            {PORTS[0]: FAILS, PORTS[1]: FAILS, PORTS[2]: {"send": RuntimeError("gone")}},
            1,
            PORTS[1],
            id="send-raises-on-another-port",
        ),
        # The network's verdict comes after the modem took the message: the port works.
        pytest.param(None, {PORTS[0]: {"status": 2}}, 1, PORTS[0], id="network-reports-failed"),
    ],
)
def test_memory_after_a_failed_send(
    module, fake_driver, discovery, state_folder, capsys, remembered, script, status, kept
):
    fake_driver.script.update(script)
    if remembered is not None:
        port_memory.remember(remembered)

    assert cli.main(["send", NUMBER, "hi"]) == status

    capsys.readouterr()
    assert (remembered_file(state_folder) or {}).get("port") == kept


@pytest.mark.parametrize(
    "content",
    [
        pytest.param("", id="empty"),
        pytest.param("{not json", id="not-json"),
        pytest.param('["/dev/ttyFAKE2"]', id="not-an-object"),
        pytest.param('{"port": 7}', id="port-not-text"),
        pytest.param('{"port": ""}', id="port-empty"),
    ],
)
def test_unreadable_memory_is_no_memory(module, fake_driver, discovery, state_folder, capsys, content):
    (state_folder / port_memory.FILE_NAME).write_text(content)
    assert port_memory.recall() is None

    assert cli.main(["send", NUMBER, "hi"]) == 0

    assert capsys.readouterr() == ("ENROUTE\n", "")
    assert tried(fake_driver) == PORTS[:1]
    assert remembered_file(state_folder)["port"] == PORTS[0]


def test_memory_that_cannot_be_written_does_not_fail_the_send(
    module, fake_driver, discovery, tmp_path, monkeypatch, capsys
):
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("")
    monkeypatch.setenv("PELLORAN_STATE_DIR", str(blocker / "state"))

    assert cli.main(["send", NUMBER, "hi"]) == 0

    out, err = capsys.readouterr()
    assert out == "ENROUTE\n"
    assert err.startswith("pelloran: warning: cannot remember the port: ")
    assert len(err.splitlines()) == 1
    assert sent_through(fake_driver) == PORTS[:1]


def test_remember_recall_forget(state_folder):
    assert port_memory.recall() is None
    assert port_memory.forget() is False
    port_memory.remember("/dev/ttyUSB2")
    port_memory.remember("/dev/ttyUSB3")
    assert port_memory.recall() == "/dev/ttyUSB3"
    assert port_memory.memory_path() == os.path.join(str(state_folder), "last-port.json")
    # Written whole through a temporary file that is renamed into place.
    assert sorted(os.listdir(state_folder)) == ["last-port.json"]
    assert port_memory.forget() is True
    assert port_memory.recall() is None


def test_send_help_names_no_memory(capsys):
    with pytest.raises(SystemExit) as exit:
        cli.main(["send", "--help"])
    assert exit.value.code == 0
    assert "--no-memory" in capsys.readouterr().out


# ---------------------------------------------------------------------------
# Through the real driver, on a simulated USB modem stick
# ---------------------------------------------------------------------------


@pytest.fixture
def stick(discovered):
    """A started UsbStick (silent line, NMEA line, AT line) that discovery finds, in that order."""
    from pelloran.simulator import UsbStick

    with UsbStick() as usb_stick:
        discovered(usb_stick.paths)
        yield usb_stick
    assert usb_stick.errors == []


@pytest.fixture
def watchdog():
    """Dump every thread's stack and abort rather than hang CI if a dialogue wedges."""
    faulthandler.dump_traceback_later(150, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def timed_send(capsys, *options):
    started = time.monotonic()
    status = cli.main(["send", *options, NUMBER, "disk full on backup-01"])
    seconds = time.monotonic() - started
    assert (status, capsys.readouterr()) == (0, ("ENROUTE\n", ""))
    return seconds


@pytest.fixture
def probed(module, monkeypatch):
    """The ports serial_ports() opened to list them, in order: pyserial in the submodule's namespace notes each
    Serial() it is asked for (the driver opens its port through its own import, which stays as it is)."""
    import serial

    opened = []

    def open_to_probe(port, *args, **keywords):
        opened.append(port)
        return serial.Serial(port, *args, **keywords)

    monkeypatch.setattr(
        module, "serial", types.SimpleNamespace(Serial=open_to_probe, **{"SerialException": serial.SerialException})
    )
    return opened


def test_second_send_on_a_stick_skips_the_search(stick, probed, watchdog, capsys):
    silent, gps, modem = stick.lines

    first = timed_send(capsys)
    # The search listed the three lines, and both before the modem were given up: the silent one after the driver's
    # timeout; the GPS line, whose chatter the driver may take for a wrong answer, sometimes sooner (seen on a busy
    # machine).
    assert probed == stick.paths
    # The line reset, then the driver's first command, on each line that answers neither. The reset's AT goes to the
    # silent line; the GPS line, which talks unasked, may get ESC alone (said unread, its last session may have been
    # cut off), so the AT is not required of it.
    assert silent.commands == ["AT", "ATZ"] and gps.commands in (["AT", "ATZ"], ["ATZ"])
    assert first >= 9.0
    assert port_memory.recall() == modem.path

    # Each later send, through the memory or with --port: what it opened to search, and the AT dialogue on each line.
    def traces(*options):
        before = len(probed), [len(line.commands) for line in stick.lines]
        timed_send(capsys, *options)
        return probed[before[0] :], [line.commands[count:] for line, count in zip(stick.lines, before[1])]

    remembered, port_alone = [], []
    for _ in range(2):
        remembered.append(traces())
        port_alone.append(traces("--port", modem.path))

    # Through the memory no port is opened to be listed and only the modem is spoken to, as with --port.
    assert remembered == port_alone
    for searched, (silent_dialogue, gps_dialogue, modem_dialogue) in remembered:
        assert searched == silent_dialogue == gps_dialogue == []
        assert sum(command.startswith("AT+CMGS") for command in modem_dialogue) == 1, modem_dialogue
    assert len(modem.wait_for_messages(5, timeout=5)) == 5


@pytest.mark.parametrize(
    "remembered, silent_listed, silent_commands",
    [
        # Unplugged: the device node is no more.
        pytest.param("gone", False, [], id="remembered-port-gone"),
        # Still there but silent (the stick came back with its ports renumbered):
        # tried once, first, and not again in the search.
        pytest.param("silent", True, ["AT", "ATZ"], id="remembered-port-silent"),
    ],
)
def test_send_goes_out_through_the_search_when_the_remembered_port_stops_answering(
    discovered, watchdog, capsys, remembered, silent_listed, silent_commands
):
    from pelloran.simulator import ModemSimulator

    with ModemSimulator(line="dead") as silent, ModemSimulator() as modem:
        port_memory.remember(silent.path if remembered == "silent" else "/dev/pelloran-unplugged")
        discovered([silent.path, modem.path] if silent_listed else [modem.path])

        timed_send(capsys)

        [message] = modem.wait_for_messages(1, timeout=5)
        assert message.number == NUMBER
        assert silent.commands == silent_commands
        assert port_memory.recall() == modem.path
    assert silent.errors == modem.errors == []


def test_memory_names_the_port_used_when_a_held_port_is_come_back_to(discovered, watchdog, capsys):
    # send_sms sets a port that another sender holds aside, tries the later
    # ones, and comes back to it: the message then goes out through a port
    # that is not the last one the search handed out.
    from pelloran.simulator import ModemSimulator

    with ModemSimulator() as modem, ModemSimulator(line="dead") as silent:
        port_memory.remember(modem.path)
        discovered([modem.path, silent.path])
        holder = os.open(modem.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        # The other sender lets go while the search waits on the silent line.
        threading.Timer(1.0, os.close, [holder]).start()

        timed_send(capsys)

        [message] = modem.wait_for_messages(1, timeout=5)
        assert message.number == NUMBER
        assert silent.commands == ["AT", "ATZ"]
        assert port_memory.recall() == modem.path
    assert silent.errors == modem.errors == []
