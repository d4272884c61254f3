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
    @pytest.mark.parametrize("sms_modem", ["healthy", {"reject": 38}], indirect=True)

The failure paths, as `send_sms` meets them: a port without a modem (the
"garbage" scenario, or "dead" for one that never answers, which takes the
driver about 10 s) or a SIM that needs a PIN nobody gave, makes `send_sms`
raise Exception("Gsm Device Not Found"); a rejection by the network
(`reject=CODE`) comes out of the driver as gsmmodem.exceptions.CmsError with
`.code` CODE, and the modem's `messages` stay empty.
"""

from collections.abc import Iterator
from typing import Any

import pytest

from pelloran.simulator import SCENARIOS, ModemSimulator

__all__ = ["sms_modem"]

# The names of pelloran.send_sms that decide which ports send_sms tries.
_DISCOVERY = ("glob", "serial_ports")


class _OnlyThese:
    """Stands in for the glob module: every pattern matches exactly the given device paths."""

    def __init__(self, paths: list[str]) -> None:
        self._paths = list(paths)

    def glob(self, pattern: str, **keywords: Any) -> list[str]:
        return list(self._paths)

    def __repr__(self) -> str:
        return "<glob stand-in: %s>" % ", ".join(self._paths)


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        "sms_modem(scenario='healthy', **settings): the scenario of the sms_modem fixture "
        "(%s) and ModemSimulator settings that override it (pin, registration, signal, reject, "
        "line, delay, ...)" % ", ".join(sorted(SCENARIOS)),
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


def _cancel_coverage_timers() -> None:
    # The driver's coverage wait leaves a 30 s non-daemon timer behind, which
    # would hold the test run open at exit.
    from pelloran.cli import cancel_coverage_timers

    cancel_coverage_timers()


@pytest.fixture
def sms_modem(request: pytest.FixtureRequest) -> Iterator[ModemSimulator]:
    """A started simulated modem that send_sms finds, and only it, for the length of one test."""
    import pelloran.send_sms as module

    scenario, settings = _choice(request)
    namespace = vars(module)
    saved = {name: namespace[name] for name in _DISCOVERY}
    with ModemSimulator.scenario(scenario, **settings) as modem:
        try:
            module.glob = _OnlyThese([modem.port])  # type: ignore[assignment]
            yield modem
        finally:
            for name, value in saved.items():
                setattr(module, name, value)
            _cancel_coverage_timers()
    if modem.errors:
        pytest.fail("the simulated modem failed:\n" + "\n".join(modem.errors), pytrace=False)
