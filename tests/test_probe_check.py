"""`pelloran probe --check`: the real probe against each simulator scenario, read in the monitoring-plugin convention."""

import pytest

from pelloran._cli import monitoring_check, port_probe as _probe
from pelloran._cli.monitoring_check import CRITICAL, OK, UNKNOWN, WARNING, PinState, Thresholds

pytestmark = pytest.mark.timeout(90)

NO_PIN = PinState()
PIN = PinState(configured=True)
REJECTED = PinState(configured=True, rejected=True)


@pytest.fixture(autouse=True)
def lock_folder(tmp_path, monkeypatch):
    folder = tmp_path / "lock"
    folder.mkdir()
    monkeypatch.setenv("PELLORAN_LOCK_DIR", str(folder))


def probed(module, ports, timeout=2.0):
    return _probe.probe(module, ports, None, timeout)


@pytest.mark.parametrize(
    "scenario, overrides, pin, state, text",
    [
        ("healthy", {}, NO_PIN, OK, "{port} ready, home, -73 dBm"),
        ("roaming", {}, NO_PIN, WARNING, "{port} ready, roaming (VISITNET), -73 dBm"),
        ("weak-signal", {}, NO_PIN, CRITICAL, "{port} ready, home, -107 dBm: very weak signal (below -105 dBm)"),
        ("healthy", {"signal": 8}, NO_PIN, WARNING, "{port} ready, home, -97 dBm: weak signal (below -95 dBm)"),
        ("pin", {}, PIN, WARNING, "{port} SIM waits for its PIN, which the next send gives (a PIN is configured)"),
        ("pin", {}, NO_PIN, CRITICAL, "{port} SIM needs a PIN and none is configured"),
        (
            "pin",
            {},
            REJECTED,
            CRITICAL,
            "{port} SIM needs its PIN, and the configured PIN was rejected on an earlier run",
        ),
        ("puk", {}, PIN, CRITICAL, "{port} SIM locked: it needs its PUK"),
        ("no-sim", {}, NO_PIN, CRITICAL, "{port} no SIM"),
        ("no-coverage", {}, NO_PIN, CRITICAL, "{port} no coverage (not-registered)"),
        ("healthy", {"registration": 2}, NO_PIN, CRITICAL, "{port} no coverage (searching)"),
        ("denied", {}, NO_PIN, CRITICAL, "{port} registration denied by the network"),
        ("dead", {}, NO_PIN, CRITICAL, "no answer: no modem answered AT on 1 open serial port"),
    ],
    ids=lambda value: value if isinstance(value, str) and "{" not in value else None,
)
def test_each_scenario_has_its_state_and_reason(module, simulators, scenario, overrides, pin, state, text):
    sim = simulators(scenario, **overrides)
    status, line = monitoring_check.verdict(probed(module, [sim.port]), Thresholds(), pin)
    assert (status, line.split(" | ")[0]) == (
        state,
        "SMS %s - %s" % (monitoring_check.STATE_NAMES[state], text.format(port=sim.port)),
    )


@pytest.mark.parametrize(
    "scenario, perfdata",
    [
        ("healthy", "signal_dbm=-73;-95:;-105:;-113;-51"),
        ("weak-signal", "signal_dbm=-107;-95:;-105:;-113;-51"),
        ("puk", None),  # the probe stops at the SIM: no signal to report
        ("dead", None),
    ],
)
def test_performance_data_follow_the_plugin_guidelines(module, simulators, scenario, perfdata):
    sim = simulators(scenario)
    _, line = monitoring_check.verdict(probed(module, [sim.port]), Thresholds(), NO_PIN)
    assert line.count("\n") == 0
    assert (line.split(" | ")[1] if " | " in line else None) == perfdata


def test_thresholds_move_the_state(module, simulators):
    sim = simulators("healthy", signal=8)  # -97 dBm
    result = probed(module, [sim.port])
    assert monitoring_check.verdict(result, Thresholds(warning=-100, critical=-110), NO_PIN)[0] == OK
    assert monitoring_check.verdict(result, Thresholds(warning=-90, critical=-96), NO_PIN)[0] == CRITICAL
    with pytest.raises(ValueError, match="must not be above"):
        Thresholds(warning=-100, critical=-90)


def test_the_modem_closest_to_sending_speaks_and_the_ready_one_wins(module, simulators):
    puk, pin = simulators("puk"), simulators("pin")
    status, line = monitoring_check.verdict(probed(module, [puk.port, pin.port]), Thresholds(), PIN)
    assert (status, line) == (WARNING, "SMS WARNING - %s SIM waits for its PIN, which the next send gives "
                                       "(a PIN is configured)" % pin.port)  # fmt: skip
    healthy = simulators("healthy")
    status, line = monitoring_check.verdict(probed(module, [puk.port, healthy.port]), Thresholds(), NO_PIN)
    assert status == OK and line.startswith("SMS OK - %s ready" % healthy.port)


def test_no_port_and_ports_that_do_not_open(module, tmp_path):
    assert monitoring_check.verdict(probed(module, []), Thresholds(), NO_PIN) == (
        CRITICAL,
        "SMS CRITICAL - no serial port found",
    )
    missing = str(tmp_path / "ttyUSB9")
    assert monitoring_check.verdict(probed(module, [missing]), Thresholds(), NO_PIN) == (
        CRITICAL,
        "SMS CRITICAL - no serial port opens (1 candidate)",
    )


def test_a_line_another_sender_holds_is_a_warning(module, simulators):
    from pelloran._device_lock import DeviceLock

    sim = simulators("healthy")
    holder = DeviceLock()
    assert holder.try_lock(sim.port) is None
    try:
        status, line = monitoring_check.verdict(probed(module, [sim.port]), Thresholds(), NO_PIN)
    finally:
        holder.release()
    assert status == WARNING and line.startswith("SMS WARNING - %s busy" % sim.port)


def test_unknown_is_one_line():
    assert monitoring_check.unknown("bad\n usage") == (UNKNOWN, "SMS UNKNOWN - bad usage")
