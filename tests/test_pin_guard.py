"""The PIN in a session of the package: offered only to a SIM that asks for its PIN, and never shown by the driver.

Through the real pyserial and driver against the simulator: a SIM that wants
its PUK must see no AT+CPIN="..." at all (it would spend one of its ten PUK
tries on it), whichever way the send is made; and a user who turns DEBUG on
for the root logger sees no PIN in any record.
"""

import logging
import os
import subprocess
import sys

import pytest
from gsmmodem.exceptions import CmeError, IncorrectPinError, PukRequiredError
from gsmmodem.modem import GsmModem

from pelloran._rebinding import rebound

PIN = "7391"
NUMBER = "+4917612345678"


def pin_offers(sim):
    return [command for command in sim.commands if command.upper().startswith("AT+CPIN=")]


@pytest.fixture
def send(module):
    """send_sms through one simulated modem, with `pin` bound as the module's PIN."""

    def send_through(sim, pin):
        with rebound(module, {"serial_ports": lambda: [sim.port], "PIN": pin}):
            return module.send_sms(NUMBER, "hello")

    return send_through


@pytest.fixture
def records():
    """Every record of every logger, at DEBUG, as a user who turns DEBUG on for the root logger gets them."""
    caught = []

    class Keep(logging.Handler):
        def emit(self, record):
            caught.append((record.name, self.format(record)))

    root = logging.getLogger()
    handler = Keep(logging.DEBUG)
    saved = root.level
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    yield caught
    root.removeHandler(handler)
    root.setLevel(saved)


def driver_logger():
    return GsmModem.log


@pytest.mark.parametrize("pin", [PIN, None], ids=["pin-set", "no-pin"])
def test_a_sim_that_wants_its_puk_is_offered_nothing_and_the_port_is_given_up(simulators, send, pin):
    sim = simulators("puk")
    with pytest.raises(Exception, match="^Gsm Device Not Found") as raised:
        send(sim, pin)
    assert pin_offers(sim) == []
    [note] = raised.value.__notes__
    assert note.startswith("%s: PukRequiredError after " % sim.port)
    assert "PUK" in note


def test_the_puk_ends_that_port_alone_and_the_next_one_sends(simulators, module):
    locked, healthy = simulators("puk"), simulators("healthy")
    with rebound(module, {"serial_ports": lambda: [locked.port, healthy.port], "PIN": PIN}):
        module.send_sms(NUMBER, "hello")
    assert pin_offers(locked) == []
    assert len(healthy.messages) == 1


class LockedModem(GsmModem):
    """The driver's modem whose SIM answers AT+CPIN? with `answer`; every other command reaches the simulator."""

    answer = "+CPIN: READY"

    def write(self, data, *args, **kwargs):
        if data == "AT+CPIN?":
            self.log.debug("write: %s", data)
            return [self.answer, "OK"]
        return super().write(data, *args, **kwargs)


@pytest.mark.parametrize(
    "answer, error, code",
    [
        pytest.param("+CPIN: SIM PUK", PukRequiredError, 12, id="puk"),
        pytest.param("+CPIN: SIM PIN2", None, 17, id="pin2"),
        pytest.param("+CPIN: SIM PUK2", None, 18, id="puk2"),
        pytest.param("+CPIN: PH-SIM PIN", None, 5, id="ph-sim-pin"),
        pytest.param("+CPIN: PH-NET PUK", None, 41, id="ph-net-puk"),
    ],
)
def test_each_lock_but_the_pin_ends_the_connect_with_its_own_error(
    simulators, module, monkeypatch, answer, error, code
):
    sim = simulators("healthy")
    monkeypatch.setattr(LockedModem, "answer", answer)
    with rebound(module, {"serial_ports": lambda: [sim.port], "PIN": PIN, "GsmModem": LockedModem}):
        with pytest.raises(Exception, match="^Gsm Device Not Found") as raised:
            module.send_sms(NUMBER, "hello")
    assert pin_offers(sim) == []
    [note] = raised.value.__notes__
    assert "CME %d" % code in note
    assert note.startswith("%s: %s after " % (sim.port, (error or CmeError).__name__))


@pytest.mark.parametrize("answer", ["+CPIN: SOMETHING NEW", None], ids=["unknown-state", "no-cpin-line"])
def test_a_sim_state_the_modem_does_not_name_gets_no_pin_either(simulators, module, monkeypatch, answer):
    sim = simulators("healthy")
    monkeypatch.setattr(LockedModem, "answer", answer or "")
    with rebound(module, {"serial_ports": lambda: [sim.port], "PIN": PIN, "GsmModem": LockedModem}):
        with pytest.raises(Exception, match="^Gsm Device Not Found") as raised:
            module.send_sms(NUMBER, "hello")
    assert pin_offers(sim) == []
    [note] = raised.value.__notes__
    assert "InvalidStateException" in note and "no PIN offered" in note


def test_the_right_pin_is_offered_once_to_a_sim_that_asks_for_it(simulators, send):
    sim = simulators("pin", pin=PIN)
    send(sim, PIN)
    assert pin_offers(sim) == ['AT+CPIN="%s"' % PIN]
    assert len(sim.messages) == 1


def test_a_sim_that_asks_for_its_pin_without_one_given_raises_the_drivers_pin_required(simulators, send):
    sim = simulators("pin", pin=PIN)
    with pytest.raises(Exception, match="^Gsm Device Not Found") as raised:
        send(sim, None)
    [note] = raised.value.__notes__
    assert note.startswith("%s: PinRequiredError after " % sim.port)
    assert pin_offers(sim) == []


def test_a_wrong_pin_is_rejected_and_its_command_is_masked_in_the_exception(simulators, send):
    sim = simulators("pin", pin="1234")
    with pytest.raises(IncorrectPinError) as raised:
        send(sim, PIN)
    assert pin_offers(sim) == ['AT+CPIN="%s"' % PIN]
    assert raised.value.command == 'AT+CPIN="****"'
    assert PIN not in repr(raised.value.args) + str(raised.value) + "".join(raised.value.__notes__)


@pytest.mark.parametrize(
    "scenario, settings, pin",
    [
        pytest.param("pin", {"pin": PIN}, PIN, id="right-pin"),
        pytest.param("pin", {"pin": "1234"}, PIN, id="wrong-pin"),
        # An echo of the command comes back in the driver's "response" records.
        pytest.param("pin", {"pin": PIN, "echo": True}, PIN, id="right-pin-echoed"),
    ],
)
def test_no_record_shows_the_pin_with_debug_on_for_the_root_logger(simulators, send, records, scenario, settings, pin):
    sim = simulators(scenario, **settings)
    try:
        send(sim, pin)
    except Exception:
        pass
    assert pin_offers(sim) == ['AT+CPIN="%s"' % pin]
    driver = [text for name, text in records if name.startswith("gsmmodem")]
    assert any('write: AT+CPIN="****"' in text for text in driver), driver
    assert [text for _, text in records if pin in text] == []
    # The mask was the session's: the user's logger is as it was.
    assert driver_logger().filters == []


def test_the_driver_used_directly_is_left_as_it_is(simulators, records):
    """Outside a session of the package the driver's records are its own: the filter is not left behind."""
    sim = simulators("pin", pin=PIN)
    modem = GsmModem(sim.port, 115200)
    modem.connect(PIN)
    modem.close()
    assert any(PIN in text for name, text in records if name.startswith("gsmmodem"))


def run_program(args, env, timeout=60):
    environment = {key: value for key, value in os.environ.items() if key != "PELLORAN_PIN"}
    environment.update(env)
    script = os.path.join(os.path.dirname(sys.executable), "pelloran")
    return subprocess.run(
        [script] + args, capture_output=True, text=True, env=environment, timeout=timeout, stdin=subprocess.DEVNULL
    )


def test_pelloran_send_offers_nothing_to_a_puk_locked_sim_and_remembers_no_pin(simulators, state_folder):
    sim = simulators("puk")
    for _ in range(2):
        result = run_program(["send", "--port", sim.path, NUMBER, "hello"], {"PELLORAN_PIN": PIN})
        assert result.returncode == 1
        [port_line] = [line for line in result.stderr.splitlines() if line.startswith("  %s: " % sim.path)]
        assert "The SIM is locked and needs its PUK" in port_line
        assert "Hint: unlock it with the code from your operator (the PUK for a PUK)" in port_line
        assert PIN not in result.stderr + result.stdout
    assert pin_offers(sim) == []
    assert not os.path.exists(os.path.join(str(state_folder), "rejected-pins.json"))


def test_pelloran_deliver_offers_nothing_to_a_puk_locked_sim_and_keeps_the_message(simulators, tmp_path, state_folder):
    from pelloran.outbox import Outbox

    sim = simulators("puk")
    store = "sqlite:///%s" % (tmp_path / "outbox.db")
    with Outbox(store) as box:
        box.put(NUMBER, "hello")
    result = run_program(["deliver", "--store", store, "--port", sim.path], {"PELLORAN_PIN": PIN})
    assert PIN not in result.stderr + result.stdout
    assert pin_offers(sim) == []
    assert not os.path.exists(os.path.join(str(state_folder), "rejected-pins.json"))
    # Kept for a later try, as when no modem is found: the tries cost the SIM nothing.
    with Outbox(store) as box:
        [message] = box.messages()
    assert message.state == "pending" and sim.messages == []
