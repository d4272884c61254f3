"""What `pelloran probe` found on each port, and the two ways it is shown: a table, and JSON.

The JSON (`--json`) is version 1 of its schema; new keys may be added, the
meaning of existing ones does not change without a new version. Its keys are
defined once, below: `DOCUMENT_KEYS` for the whole, `PORT_KEYS` for each port
(in output order, each with what it holds), `SIGNAL_KEYS` and `USB_KEYS` for
the two nested objects. The output follows them, the README's table lists
them, and the tests hold both to them.
"""

import json
from dataclasses import dataclass
from typing import Optional

from pelloran._cli.terminal import shown

SCHEMA_VERSION = 1

DOCUMENT_KEYS = {
    "schema": "the schema's version, 1",
    "ports": "one object per candidate port, in discovery order",
    "send_port": "the port `pelloran send` would use now, or null",
    "remembered_port": "the port the last send went out through, or null",
    "ready": "some port has a modem ready to send",
}
PORT_KEYS = {
    "port": "the port name",
    "opens": "whether the port opened",
    "open_error": 'null, or why it did not open: "absent", "permission-denied", "busy" or "error"',
    "open_detail": "the operating system's words when it did not open, or null",
    "at": '"ok", "no-answer", "error" (answered AT with ERROR: not a modem), or null when it did not open',
    "nmea": "NMEA sentences ($GPGGA, ...) came over the line",
    "manufacturer": "the modem's answer to AT+CGMI, or null",
    "model": "the modem's answer to AT+CGMM, or null",
    "revision": "the modem's answer to AT+CGMR, or null",
    "imei": "the modem's answer to AT+CGSN, or null",
    "sim": 'null, "ready", "pin-required", "puk-required", "absent" or "unknown"',
    "sim_detail": "the modem's own words (+CPIN: ..., +CME ERROR: ...), or null",
    "registration": 'null, "home", "roaming", "searching", "denied", "not-registered" or "unknown"',
    "registration_code": "the +CREG status number, or null",
    "operator": "the operator's name as the modem gives it, or null",
    "signal": "null, or the signal: SIGNAL_KEYS",
    "smsc": "the SMS centre number, or null",
    "ready": "answers AT, SIM ready, registered, signal above 0",
    "send_choice": "this is the port `send` would use",
    "usb": "null, or the USB device: USB_KEYS",
}
SIGNAL_KEYS = ("csq", "dbm", "bars")
# "device" is the same for every port of one USB device.
USB_KEYS = (
    "vid",
    "pid",
    "serial_number",
    "interface",
    "interface_number",
    "location",
    "manufacturer",
    "product",
    "device",
)


def _json(value: object) -> object:
    """A field's value as JSON: the nested objects by their keys, everything else as it is."""
    if isinstance(value, Signal):
        return {key: getattr(value, key) for key in SIGNAL_KEYS}
    if isinstance(value, UsbInfo):
        return {key: getattr(value, key) for key in USB_KEYS}
    return value


@dataclass
class Signal:
    csq: int
    dbm: Optional[int]
    bars: int


@dataclass
class UsbInfo:
    vid: str
    pid: str
    serial_number: Optional[str]
    interface: Optional[str]
    interface_number: Optional[int]
    location: Optional[str]
    manufacturer: Optional[str]
    product: Optional[str]

    @property
    def device(self) -> str:
        """One name for the USB device, shared by the serial ports of its interfaces."""
        ident = "%s:%s" % (self.vid, self.pid)
        if self.serial_number:
            return "%s %s" % (ident, self.serial_number)
        if self.location:
            return "%s @%s" % (ident, self.location.split(":")[0])
        return ident


@dataclass
class PortReport:
    port: str
    opens: bool = False
    open_error: Optional[str] = None
    open_detail: Optional[str] = None
    at: Optional[str] = None
    nmea: bool = False
    manufacturer: Optional[str] = None
    model: Optional[str] = None
    revision: Optional[str] = None
    imei: Optional[str] = None
    sim: Optional[str] = None
    sim_detail: Optional[str] = None
    registration: Optional[str] = None
    registration_code: Optional[int] = None
    operator: Optional[str] = None
    signal: Optional[Signal] = None
    smsc: Optional[str] = None
    usb: Optional[UsbInfo] = None
    send_choice: bool = False

    @property
    def ready(self) -> bool:
        """What send's connect and coverage wait need: an answer, a ready SIM, registration and some signal."""
        return (
            self.at == "ok"
            and self.sim == "ready"
            and self.registration in ("home", "roaming")
            and self.signal is not None
            and self.signal.dbm is not None
            and self.signal.csq > 0
        )

    def as_json(self) -> dict[str, object]:
        return {key: _json(getattr(self, key)) for key in PORT_KEYS}


@dataclass
class ProbeResult:
    ports: list[PortReport]
    remembered_port: Optional[str] = None
    send_port: Optional[str] = None
    seconds: float = 0.0

    @property
    def ready(self) -> bool:
        return any(report.ready for report in self.ports)

    def as_json(self) -> dict[str, object]:
        values = {
            "schema": SCHEMA_VERSION,
            "ports": [report.as_json() for report in self.ports],
            "send_port": self.send_port,
            "remembered_port": self.remembered_port,
            "ready": self.ready,
        }
        return {key: values[key] for key in DOCUMENT_KEYS}


def signal_from_csq(csq: int) -> Signal:
    """The +CSQ rssi as dBm (27.007: 0 is -113 dBm or less, 31 is -51 or more, 99 unknown) and as 0-5 bars.

    Bars: none for 0 or unknown; 1 for -111 to -105 dBm (rssi 1-4), 2 for -103
    to -95 (5-9), 3 for -93 to -85 (10-14), 4 for -83 to -75 (15-19), 5 from
    -73 up (20-31).
    """
    if not 0 <= csq <= 31:
        return Signal(csq, None, 0)
    bars = 0 if csq == 0 else min(5, csq // 5 + 1)
    return Signal(csq, -113 + 2 * csq, bars)


_OPEN_ERRORS = {
    "absent": "no such device",
    "permission-denied": "permission denied",
    "busy": "busy",
    "error": "cannot open",
}


def _status(report: PortReport) -> str:
    if not report.opens:
        return _OPEN_ERRORS.get(report.open_error or "error", "cannot open")
    if report.at == "no-answer":
        return "no answer (NMEA)" if report.nmea else "no answer"
    if report.at == "error":
        return "ERROR to AT"
    return "modem, ready" if report.ready else "modem"


def _network(report: PortReport) -> str:
    if report.registration is None:
        return ""
    if report.operator and report.registration in ("home", "roaming"):
        return "%s, %s" % (report.registration, report.operator)
    return report.registration


def _signal(report: PortReport) -> str:
    signal = report.signal
    if signal is None:
        return ""
    if signal.dbm is None:
        return "unknown (CSQ %d)" % signal.csq
    return "%d dBm %s (CSQ %d)" % (signal.dbm, "#" * signal.bars + "." * (5 - signal.bars), signal.csq)


def _usb(report: PortReport) -> str:
    usb = report.usb
    if usb is None:
        return ""
    if usb.interface_number is not None:
        return "%s if %d" % (usb.device, usb.interface_number)
    return usb.device


def render_table(result: ProbeResult) -> str:
    """The report as a table, a row a port, then each modem's identity and the port send would use."""
    header = ("PORT", "STATUS", "SIM", "NETWORK", "SIGNAL", "SMS CENTRE", "USB")
    rows: list[tuple[str, ...]] = [header]
    for report in result.ports:
        found = (
            report.port + (" *" if report.send_choice else ""),
            _status(report),
            report.sim or "",
            _network(report),
            _signal(report),
            report.smsc or "",
            _usb(report),
        )
        # Every string a modem or the system gave is shown escaped: a terminal must show it, not act on it.
        rows.append(tuple(shown(cell) for cell in found))
    widths = [max(len(row[column]) for row in rows) for column in range(len(header))]
    out = []
    for row in rows:
        cells = [
            (cell or ("-" if row is not header and column > 1 else "")).ljust(widths[column])
            for column, cell in enumerate(row)
        ]
        out.append("  ".join(cells).rstrip())
    modems = [report for report in result.ports if report.at == "ok"]
    if modems:
        out.append("")
    for report in modems:
        identity = " ".join(part for part in (report.manufacturer, report.model) if part) or "unknown modem"
        if report.revision:
            identity += ", revision %s" % report.revision
        if report.imei:
            identity += ", IMEI %s" % report.imei
        out.append(shown("%s: %s" % (report.port, identity)))
    out.append("")
    if not result.ports:
        out.append("no candidate serial ports")
    if result.send_port is not None:
        how = " (remembered from the last send)" if result.send_port == result.remembered_port else ""
        out.append("* send would use %s%s" % (shown(result.send_port), how))
    else:
        out.append("no port has a modem ready to send")
    return "\n".join(out) + "\n"


def render_json(result: ProbeResult) -> str:
    return json.dumps(result.as_json(), indent=2) + "\n"
