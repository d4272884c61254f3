"""`pelloran probe --check`: the probe's findings as one line and a status in the monitoring-plugin convention.

Nagios, Icinga, Zabbix and Checkmk all run a check program and read its
first line and its exit status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN. The
line is `SMS <STATE> - <text> | <performance data>`, the data as
`label=value;warn;crit;min;max` where a threshold is a range, and `-95:` means
"alert below -95". These statuses are the convention's, not the program's own
(see _cli/status.py): a check's caller knows no other table.
"""

from dataclasses import dataclass
from typing import Optional

from pelloran._cli.probe_report import PortReport, ProbeResult
from pelloran._failures import one_line

OK, WARNING, CRITICAL, UNKNOWN = 0, 1, 2, 3
STATE_NAMES = {OK: "OK", WARNING: "WARNING", CRITICAL: "CRITICAL", UNKNOWN: "UNKNOWN"}
# What +CSQ can say: -113 dBm (rssi 0) to -51 (rssi 31).
SIGNAL_MIN, SIGNAL_MAX = -113, -51


@dataclass(frozen=True)
class Thresholds:
    """Signal levels in dBm: WARNING below `warning`, CRITICAL below `critical`."""

    warning: int = -95
    critical: int = -105

    def __post_init__(self) -> None:
        if self.critical > self.warning:
            raise ValueError(
                "the critical signal level (%d dBm) must not be above the warning level (%d dBm)"
                % (self.critical, self.warning)
            )


@dataclass(frozen=True)
class PinState:
    """What the check knows of the PIN without offering it: whether one is configured, and rejected before."""

    configured: bool = False
    rejected: bool = False


def _line(state: int, text: str, perfdata: str = "") -> tuple[int, str]:
    line = "SMS %s - %s" % (STATE_NAMES[state], text)
    return state, line + (" | " + perfdata if perfdata else "")


def _perfdata(report: PortReport, thresholds: Thresholds) -> str:
    if report.signal is None or report.signal.dbm is None:
        return ""
    return "signal_dbm=%d;%d:;%d:;%d;%d" % (
        report.signal.dbm,
        thresholds.warning,
        thresholds.critical,
        SIGNAL_MIN,
        SIGNAL_MAX,
    )


def _ready(report: PortReport, thresholds: Thresholds) -> tuple[int, str]:
    assert report.signal is not None and report.signal.dbm is not None
    dbm = report.signal.dbm
    network = report.registration or "?"
    if report.registration == "roaming" and report.operator:
        network = "roaming (%s)" % report.operator
    text = "%s ready, %s, %d dBm" % (report.port, network, dbm)
    state = OK
    if dbm < thresholds.critical:
        state, text = CRITICAL, text + ": very weak signal (below %d dBm)" % thresholds.critical
    elif dbm < thresholds.warning:
        state, text = WARNING, text + ": weak signal (below %d dBm)" % thresholds.warning
    if report.registration == "roaming":
        state = max(state, WARNING)
    return state, text


def _not_ready(report: PortReport, pin: PinState) -> tuple[int, str]:
    """Why a port that answered AT cannot send now."""
    port = report.port
    if report.sim == "pin-required":
        if pin.configured and not pin.rejected:
            return WARNING, "%s SIM waits for its PIN, which the next send gives (a PIN is configured)" % port
        if pin.rejected:
            return CRITICAL, "%s SIM needs its PIN, and the configured PIN was rejected on an earlier run" % port
        return CRITICAL, "%s SIM needs a PIN and none is configured" % port
    if report.sim == "puk-required":
        return CRITICAL, "%s SIM locked: it needs its PUK" % port
    if report.sim == "absent":
        return CRITICAL, "%s no SIM" % port
    if report.sim != "ready":
        return CRITICAL, "%s SIM state unknown (%s)" % (port, report.sim_detail or "no answer to AT+CPIN?")
    if report.registration == "denied":
        return CRITICAL, "%s registration denied by the network" % port
    if report.registration not in ("home", "roaming"):
        return CRITICAL, "%s no coverage (%s)" % (port, report.registration or "registration unknown")
    return CRITICAL, "%s no coverage (no signal)" % port


def verdict(result: ProbeResult, thresholds: Thresholds, pin: PinState) -> tuple[int, str]:
    """(plugin state, the line to print) for what the probe found."""
    by_port = {report.port: report for report in result.ports}
    if result.send_port is not None:
        report = by_port[result.send_port]
        state, text = _ready(report, thresholds)
        return _line(state, text, _perfdata(report, thresholds))
    modems = [report for report in result.ports if report.at == "ok"]
    if modems:
        # The modem closest to sending speaks for the machine: a WARNING beats a CRITICAL, then discovery order.
        found = [(_not_ready(report, pin), index, report) for index, report in enumerate(modems)]
        (state, text), _, report = min(found, key=lambda entry: (entry[0][0], entry[1]))
        return _line(state, text, _perfdata(report, thresholds))
    busy = [report for report in result.ports if report.open_error == "busy"]
    if busy:
        held = busy[0]
        detail = ": %s" % held.open_detail if held.open_detail else ""
        return _line(WARNING, "%s busy, in use by another sender or program%s" % (held.port, detail))
    if not result.ports:
        return _line(CRITICAL, "no serial port found")
    opened = [report for report in result.ports if report.opens]
    if opened:
        return _line(CRITICAL, "no answer: no modem answered AT on %s" % _count(len(opened), "open serial port"))
    return _line(CRITICAL, "no serial port opens (%s)" % _count(len(result.ports), "candidate"))


def _count(number: int, noun: str) -> str:
    return "%d %s%s" % (number, noun, "" if number == 1 else "s")


def unknown(reason: Optional[str]) -> tuple[int, str]:
    """The line for a check that could not look: wrong usage, or an error of its own."""
    return _line(UNKNOWN, one_line(reason or "the check failed"))
