"""pytest plugin: the `sms_modem` fixture, a simulated GSM modem that `send_sms` finds during one test.

Installed with pelloran and loaded by pytest through the `pytest11` entry
point, so a test suite needs no set-up to use it::

    def test_alert_reaches_the_phone(sms_modem):
        send_alert("disk full")
        [message] = sms_modem.wait_for_messages(1)
        assert message.text == "ALERT: disk full"

During the test, discovery in `pelloran.send_sms` lists this modem's port and
nothing else: the namespace's `glob` is a stand-in that answers every pattern
with the modem's device path, so the real `serial_ports` probes the simulator
and `send_sms` sends through it with the real pyserial and driver. Afterwards
the fixture puts back `glob` and `serial_ports` as they were, also when the
test failed, and stops the modem.

The scenario and its settings come from the `sms_modem` marker, or from
parameters of the fixture (indirect parametrization, a scenario name or a
dict)::

    @pytest.mark.sms_modem("pin", pin="0000")      # a SIM that needs a PIN
    @pytest.mark.sms_modem(registration=0)        # no coverage
    @pytest.mark.sms_modem(reject=21)             # the network rejects every message
    @pytest.mark.sms_modem("garbage")             # a serial device that is no modem
    @pytest.mark.sms_modem(stick=True)            # a USB stick: silent line, GPS line, AT line
    @pytest.mark.sms_modem(cnmi="2,1,0,2", report_outcome="failed")  # notices on; reports say "failed"
    @pytest.mark.sms_modem("late-reports")        # reports stored (+CDSI) 3 s after each part
    @pytest.mark.sms_modem("full-storage")        # every slot taken: incoming messages are refused
    @pytest.mark.sms_modem("call-busy")           # a voice call (ATD) meets BUSY; "voice-off" refuses it
    @pytest.mark.sms_modem(hang_after=40)         # answers 40 command lines, then nothing until a CFUN cycle
    @pytest.mark.sms_modem(prompt_timeout=None)   # waits at the "> " prompt for ESC or Ctrl-Z for ever
    @pytest.mark.parametrize("sms_modem", ["healthy", {"reject": 38}], indirect=True)

The failure paths, as `send_sms` meets them: a port without a modem (the
"garbage" scenario, or "dead" for one that never answers, which takes the
driver about 10 s) or a SIM that needs a PIN nobody gave, makes `send_sms`
raise Exception("Gsm Device Not Found"); a rejection by the network
(`reject=CODE`) comes out of the driver as gsmmodem.exceptions.CmsError with
`.code` CODE, and the modem's `messages` stay empty.

The modem also receives: `sms_modem.receive(number, text)` stores a message
from the network (UCS-2 and concatenated as the text needs) and announces it
as the modem's +CNMI setting says; `sms_modem.send_report(reference,
outcome)` has the network report on a part sent before, now;
`sms_modem.stored` and `sms_modem.reports` show its storages and the status
reports the network sent back; `sms_modem.calls` the voice calls it placed.
"""

from collections.abc import Iterator
from typing import Any, Callable, Union

import pytest

from pelloran._rebinding import rebound
from pelloran.simulator import SCENARIOS, ModemSimulator, UsbStick

__all__ = ["sms_modem"]


class _OnlyThese:
    """Stands in for the glob module: every pattern matches exactly the given device paths, or those a
    function gives at each call (a device's paths now: none while it restarts, its new one after)."""

    def __init__(self, paths: Union[list[str], Callable[[], list[str]]]) -> None:
        if callable(paths):
            self._paths = paths
        else:
            fixed = list(paths)
            self._paths = lambda: list(fixed)

    def glob(self, pattern: str, **keywords: Any) -> list[str]:
        return self._paths()

    def __repr__(self) -> str:
        return "<glob stand-in: %s>" % ", ".join(self._paths())


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        "sms_modem(scenario='healthy', **settings): the scenario of the sms_modem fixture "
        "(%s) and ModemSimulator settings that override it (pin, registration, signal, reject, "
        "line, delay, prompt_timeout, cnmi, store_size, prefill, report_delay, report_outcome, report_final, voice, call_outcome, call_delay, call_length, hang_after, stuck_unregistered, restart_delay, ussd, technology, ims, ...); stick=True puts the modem on a USB stick's AT line, behind a silent "
        "diagnostic line and a GPS line" % ", ".join(sorted(SCENARIOS)),
    )


def _choice(request: pytest.FixtureRequest) -> tuple[str, dict[str, Any]]:
    """The scenario and settings the test asked for: the marker first, then the fixture's parameter."""
    settings: dict[str, Any] = {}
    marker = request.node.get_closest_marker("sms_modem")
    if marker is not None:
        if len(marker.args) > 1:
            raise TypeError("the sms_modem marker takes one scenario name, then settings by keyword")
        if marker.args:
            settings["scenario"] = marker.args[0]
        settings.update(marker.kwargs)
    param = getattr(request, "param", None)
    if isinstance(param, str):
        settings["scenario"] = param
    elif isinstance(param, dict):
        settings.update(param)
    elif param is not None:
        raise TypeError("sms_modem takes a scenario name or a dict of settings, not %r" % (param,))
    scenario = settings.pop("scenario", "healthy")
    return scenario, settings


@pytest.fixture
def sms_modem(request: pytest.FixtureRequest) -> Iterator[ModemSimulator]:
    """A started simulated modem that send_sms finds, and only it, for the length of one test."""
    import pelloran.send_sms as module

    scenario, settings = _choice(request)
    device: Union[ModemSimulator, UsbStick]
    if settings.pop("stick", False):
        device = UsbStick.scenario(scenario, **settings)
        modem = device.modem
    else:
        device = modem = ModemSimulator.scenario(scenario, **settings)
    with device:

        def paths() -> list[str]:
            found = device.paths if isinstance(device, UsbStick) else [modem.path]
            return [str(path) for path in found if path is not None]

        # serial_ports is bound to itself so that it, too, gets back what it
        # had, whatever the test bound there.
        discovery = {"glob": _OnlyThese(paths), "serial_ports": module.serial_ports}
        with rebound(module, discovery):
            yield modem
    if device.errors:
        pytest.fail("the simulated modem failed:\n" + "\n".join(device.errors), pytrace=False)
