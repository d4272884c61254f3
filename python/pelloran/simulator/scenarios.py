"""Named presets of the simulator's settings.

Each entry maps a scenario name to keyword arguments of AtEngine (and so of
ModemSimulator); ModemSimulator.scenario(name, **overrides) builds from one.
"""

from collections.abc import Mapping
from typing import Any

__all__ = ["SCENARIOS", "scenario_settings"]

SCENARIOS: dict[str, dict[str, object]] = {
    "healthy": {},
    "pin": {"pin": "1234"},
    "no-coverage": {"registration": 0, "signal": 99},
    "dead": {"line": "dead"},
    "garbage": {"line": "garbage"},
    "reject": {"reject": 21},
    "slow": {"delay": 0.5},
    "puk": {"sim": "puk"},
    "no-sim": {"sim": "absent"},
    "roaming": {"registration": 5, "operator": "VISITNET"},
    "denied": {"registration": 3},
    "weak-signal": {"signal": 3},
    "vanish": {"break_off": "vanish"},
    "ack-then-vanish": {"break_off": "after-ack"},
}


def scenario_settings(name: str, overrides: Mapping[str, Any]) -> dict[str, Any]:
    """The settings of the preset `name` with `overrides` applied; ValueError for an unknown name."""
    try:
        settings: dict[str, Any] = dict(SCENARIOS[name])
    except KeyError:
        raise ValueError("unknown scenario %r (known: %s)" % (name, ", ".join(SCENARIOS))) from None
    settings.update(overrides)
    return settings
