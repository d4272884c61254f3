"""The simulator's broken sends: a modem unplugged when asked to send, and one unplugged right after acknowledging."""

import time

import pytest
import serial

from pelloran.simulator import ModemSimulator

NUMBER = "+4917612345678"


def read_until_gone(line, timeout=3.0):
    """Everything the modem sends until the line fails as an unplugged device's does; fails the test if it never does."""
    received = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            received += line.read(max(1, line.in_waiting))
        except (serial.SerialException, OSError):  # in_waiting's ioctl fails with a bare EIO
            return received.decode("ascii")
    raise AssertionError("the line did not go away within %.1f s; got %r" % (timeout, received))


def command(line, text):
    line.write(text.encode("ascii") + b"\r")


def settle(line, text, timeout=3.0):
    """Sends a set-up command and reads its answer through the final OK, so no late answer reaches the next read."""
    command(line, text)
    received = b""
    deadline = time.monotonic() + timeout
    while not received.endswith(b"OK\r\n") and time.monotonic() < deadline:
        received += line.read(1)
    assert received.endswith(b"OK\r\n"), "no OK to %s within %.1f s; got %r" % (text, timeout, received)


@pytest.mark.parametrize(
    "scenario, before_body, after_body, arrived",
    [
        # Asked to send, the modem goes before its "> " prompt: nothing was sent.
        pytest.param("vanish", "", None, 0, id="vanish"),
        # The message goes out and is acknowledged; the closing OK never comes.
        pytest.param("ack-then-vanish", "\r\n> ", "\r\n+CMGS: 0\r\n", 1, id="ack-then-vanish"),
    ],
)
def test_a_send_breaks_off(scenario, before_body, after_body, arrived):
    with ModemSimulator.scenario(scenario) as sim, serial.Serial(sim.path, 115200, timeout=0.05) as line:
        settle(line, "ATE0")
        settle(line, "AT+CMGF=1")
        command(line, 'AT+CMGS="%s"' % NUMBER)
        if after_body is None:
            assert read_until_gone(line) == before_body
        else:
            deadline = time.monotonic() + 3
            prompt = b""
            while not prompt.endswith(b"> ") and time.monotonic() < deadline:
                prompt += line.read(1)
            assert prompt.decode("ascii") == before_body
            line.write(b"sent, but was it?\x1a")
            assert read_until_gone(line) == after_body
        assert [message.text for message in sim.messages] == ["sent, but was it?"] * arrived
        deadline = time.monotonic() + 3
        while sim.running and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not sim.running
    assert sim.errors == []


def test_an_unknown_way_to_break_off_is_refused():
    with pytest.raises(ValueError, match="break_off"):
        ModemSimulator(break_off="explode")
