"""Named presets of the simulator's settings.

Each entry maps a scenario name to keyword arguments of AtEngine (and so of
ModemSimulator); ModemSimulator.scenario(name, **overrides) builds from one.
"""

from collections.abc import Mapping
from typing import Any

__all__ = ["SCENARIOS", "scenario_settings"]

_STORED_REPORTS: dict[str, object] = {"cnmi": "2,1,0,2,0", "report_storage": "SR"}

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
    # Status reports stored in an SR storage and announced with +CDSI, whatever
    # the host set: the modem's saved +CNMI asks for it, so ATZ keeps it.
    "reports": _STORED_REPORTS,
    # The same, the report coming 3 s after the part: after a quick sender has closed the line.
    "late-reports": dict(_STORED_REPORTS, report_delay=3.0),
    # A permanent failure (TP-ST 0x46, validity period expired).
    "undelivered": dict(_STORED_REPORTS, report_outcome="failed"),
    # A temporary failure (0x20, congestion), then "delivered" one report delay later.
    "delivery-delayed": dict(_STORED_REPORTS, report_outcome="pending", report_final="delivered"),
    # A long message whose second part is refused by the phone (0x42), the others delivered.
    "part-undelivered": dict(_STORED_REPORTS, report_outcome=("delivered", "rejected", "delivered")),
    # A SIM whose five slots are all taken: incoming messages and stored reports are lost.
    "full-storage": {"store_size": 5, "prefill": 5},
    # Voice calls (every other scenario answers a call after 3 s and keeps it up until ATH).
    "voice-off": {"voice": False},
    "call-busy": {"call_outcome": "busy"},
    "call-unanswered": {"call_outcome": "no-answer", "call_delay": 5.0},
    "call-hung-up": {"call_length": 3.0},
    # Recovery: 60 command lines answered (a driver's connect takes about 30), then nothing but AT+CFUN
    # until a CFUN cycle; a radio that never registers until a CFUN cycle. AT+CFUN=1,1
    # restarts the modem in every scenario (back after restart_delay, 5 s, on a new line).
    "hangs": {"hang_after": 60},
    "stuck-unregistered": {"stuck_unregistered": True},
    # USSD answers in UCS-2 (<dcs> 72), or as a menu left open until AT+CUSD=2.
    "ussd-ucs2": {"ussd_ucs2": True},
    "ussd-menu": {"ussd_menu": True},
    # Registered on LTE without IMS: the registration looks fine, every message is refused.
    "lte-no-sms": {"technology": "lte", "ims": False},
}


def scenario_settings(name: str, overrides: Mapping[str, Any]) -> dict[str, Any]:
    """The settings of the preset `name` with `overrides` applied; ValueError for an unknown name."""
    try:
        settings: dict[str, Any] = dict(SCENARIOS[name])
    except KeyError:
        raise ValueError("unknown scenario %r (known: %s)" % (name, ", ".join(SCENARIOS))) from None
    settings.update(overrides)
    return settings
