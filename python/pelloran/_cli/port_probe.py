"""`pelloran probe`: what is on each candidate serial port, asked with read-only AT commands, every port at once.

The probe talks plain AT over pyserial rather than through the modem driver.
The driver's connect() is a set-up, not a look: it resets the modem (ATZ),
switches the radio on when it is off (AT+CFUN=1), rewrites the SMS mode,
parameters, storage and notifications, and stops at a locked SIM before
anything else can be read. The probe only asks (identity, SIM, registration,
operator, signal, SMS centre), each question with its own short wait, so a
modem that answers AT but not some question still shows what it did answer,
and it never offers a PIN. Every port is examined on a thread of its own, so
any number of silent lines cost one answer timeout together.

JSON output (`--json`), version 1 of the schema; new keys may be added, the
meaning of existing ones does not change without a new version:

    {
      "schema": 1,
      "ports": [ PORT, ... ],          one object per candidate port, in discovery order
      "send_port": str or null,        the port `pelloran send` would use now
      "remembered_port": str or null,  the port the last send went out through
      "ready": bool                    some port has a modem ready to send
    }

    PORT = {
      "port": "/dev/ttyUSB2",
      "opens": bool,
      "open_error": null | "absent" | "permission-denied" | "busy" | "error",
      "open_detail": str or null,      the operating system's words when it did not open
      "at": null | "ok" | "no-answer" | "error",
                                       null when the port did not open; "error" when the
                                       line answered AT with ERROR (not a modem)
      "nmea": bool,                    NMEA sentences ($GPGGA, ...) came over the line
      "manufacturer", "model", "revision", "imei": str or null,
      "sim": null | "ready" | "pin-required" | "puk-required" | "absent" | "unknown",
      "sim_detail": str or null,       the modem's own words (+CPIN: ..., +CME ERROR: ...)
      "registration": null | "home" | "roaming" | "searching" | "denied" | "not-registered" | "unknown",
      "registration_code": int or null,  the +CREG status number
      "operator": str or null,
      "signal": null | {"csq": int, "dbm": int or null, "bars": int 0-5},
      "smsc": str or null,
      "ready": bool,                   answers AT, SIM ready, registered, signal above 0
      "send_choice": bool,             this is the port `send` would use
      "usb": null | {"vid": "12d1", "pid": "1506", "serial_number": str or null,
                     "interface": str or null, "interface_number": int or null,
                     "location": str or null, "manufacturer": str or null,
                     "product": str or null, "device": str}
                                       "device" is the same for every port of one stick
    }
"""

import errno
import json
import os
import re
import threading
import time
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from types import ModuleType
from typing import Any, Callable, Optional

from pelloran._cli.status import ExitStatus
from pelloran._device_lock import DeviceLock

SCHEMA_VERSION = 1

# How long a line may stay silent after AT before it counts as "no answer":
# the driver's own wait for an answer to a command, so a modem slow enough to
# miss it would also be given up by `send`.
ANSWER_TIMEOUT = 10.0
# Some modems drop the first characters after the port opens; AT is repeated
# at this interval until the line answers or the answer timeout runs out.
RESEND_INTERVAL = 2.0
# After an AT that had to be repeated, how long to wait for the late answers to the repeats.
SETTLE = 0.3
# A modem that has answered AT answers each further question within this, or
# is taken to have stopped answering (the questions after it are not asked).
QUERY_TIMEOUT = 5.0
# pyserial's read timeout: how often a waiting reader looks at the clock.
POLL = 0.05
# Writes to a line whose flow control never lets them out give up after this.
WRITE_TIMEOUT = 2.0

# Candidate names, as serial_ports() builds them from sys.platform and glob.
LINUX_PATTERN = "/dev/tty[A-Za-z]*"
DARWIN_PATTERN = "/dev/tty.*"

_FINAL = re.compile(r"^(OK|ERROR|NO CARRIER|COMMAND NOT SUPPORT|\+CM[ES] ERROR:.*)$")
# An NMEA 0183 sentence: talker and sentence type, then fields ($GPGGA,..., $GNRMC,...).
_NMEA = re.compile(r"^\$[A-Z]{2}[A-Z]{3},")
_PREFIX = re.compile(r"^\+[A-Z]+:\s*")

_REGISTRATION = {0: "not-registered", 1: "home", 2: "searching", 3: "denied", 4: "unknown", 5: "roaming"}
# +CME ERROR codes (numeric with AT+CMEE=1, words with AT+CMEE=2) that say what the SIM is doing.
_SIM_ERRORS = {
    "10": "absent",
    "SIM NOT INSERTED": "absent",
    "11": "pin-required",
    "SIM PIN REQUIRED": "pin-required",
    "12": "puk-required",
    "SIM PUK REQUIRED": "puk-required",
}
_CPIN = {"READY": "ready", "SIM PIN": "pin-required", "SIM PUK": "puk-required"}


# ---------------------------------------------------------------------------
# What one port showed
# ---------------------------------------------------------------------------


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
        usb = None
        if self.usb is not None:
            usb = {
                "vid": self.usb.vid,
                "pid": self.usb.pid,
                "serial_number": self.usb.serial_number,
                "interface": self.usb.interface,
                "interface_number": self.usb.interface_number,
                "location": self.usb.location,
                "manufacturer": self.usb.manufacturer,
                "product": self.usb.product,
                "device": self.usb.device,
            }
        signal = None
        if self.signal is not None:
            signal = {"csq": self.signal.csq, "dbm": self.signal.dbm, "bars": self.signal.bars}
        return {
            "port": self.port,
            "opens": self.opens,
            "open_error": self.open_error,
            "open_detail": self.open_detail,
            "at": self.at,
            "nmea": self.nmea,
            "manufacturer": self.manufacturer,
            "model": self.model,
            "revision": self.revision,
            "imei": self.imei,
            "sim": self.sim,
            "sim_detail": self.sim_detail,
            "registration": self.registration,
            "registration_code": self.registration_code,
            "operator": self.operator,
            "signal": signal,
            "smsc": self.smsc,
            "ready": self.ready,
            "send_choice": self.send_choice,
            "usb": usb,
        }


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
        return {
            "schema": SCHEMA_VERSION,
            "ports": [report.as_json() for report in self.ports],
            "send_port": self.send_port,
            "remembered_port": self.remembered_port,
            "ready": self.ready,
        }


# ---------------------------------------------------------------------------
# Signal
# ---------------------------------------------------------------------------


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


# ---------------------------------------------------------------------------
# Candidates, memory, USB details
# ---------------------------------------------------------------------------


def candidate_ports(module: ModuleType) -> list[str]:
    """Every name serial_ports() would try to open, opening none of them.

    The rules are serial_ports()'s own, read through the same names of the
    submodule's namespace (`sys`, `glob`), so a caller that rebinds them there
    moves the probe with discovery.
    """
    platform = module.sys.platform
    if platform.startswith("win"):
        return ["COM%d" % number for number in range(1, 257)]
    if platform.startswith("linux") or platform.startswith("cygwin"):
        return list(module.glob.glob(LINUX_PATTERN))
    if platform.startswith("darwin"):
        return list(module.glob.glob(DARWIN_PATTERN))
    raise OSError("Unsupported platform")


def _interface_number(location: Optional[str]) -> Optional[int]:
    # pyserial gives a multi-interface device's location as "bus-port:config.interface".
    if location and ":" in location:
        try:
            return int(location.rsplit(".", 1)[1])
        except (IndexError, ValueError):
            return None
    return None


def usb_details() -> dict[str, UsbInfo]:
    """USB details of the serial ports pyserial's list_ports knows, by device path (and by the path links resolve to)."""
    try:
        from serial.tools import list_ports  # type: ignore[import-untyped]

        infos = list_ports.comports()
    except Exception:
        # No listing on this platform, or sysfs unreadable: the probe goes on without USB details.
        return {}
    details: dict[str, UsbInfo] = {}
    for info in infos:
        if getattr(info, "vid", None) is None or getattr(info, "pid", None) is None:
            continue
        location = getattr(info, "location", None)
        usb = UsbInfo(
            vid="%04x" % info.vid,
            pid="%04x" % info.pid,
            serial_number=getattr(info, "serial_number", None) or None,
            interface=getattr(info, "interface", None) or None,
            interface_number=_interface_number(location),
            location=location,
            manufacturer=getattr(info, "manufacturer", None) or None,
            product=getattr(info, "product", None) or None,
        )
        details[info.device] = usb
        details.setdefault(os.path.realpath(info.device), usb)
    return details


# ---------------------------------------------------------------------------
# The dialogue on one line
# ---------------------------------------------------------------------------


class _Line:
    """Commands and answers on an open port: lines in, echo and NMEA sentences set aside."""

    def __init__(self, handle: Any) -> None:
        self._handle = handle
        self._pending = bytearray()
        self.nmea = False

    def _write(self, command: str) -> None:
        self._handle.write(command.encode("ascii") + b"\r")

    def _next_line(self, until: float) -> Optional[str]:
        """The next non-empty line, or None when `until` (a monotonic time) passes first."""
        while True:
            match = re.search(rb"[\r\n]", self._pending)
            if match:
                raw = bytes(self._pending[: match.start()])
                del self._pending[: match.end()]
                line = raw.decode("latin-1").strip()
                if line:
                    return line
                continue
            if time.monotonic() >= until:
                return None
            waiting = getattr(self._handle, "in_waiting", 0) or 0
            self._pending += self._handle.read(max(1, waiting))

    def ask(self, command: str, timeout: float, resend: Optional[float] = None) -> tuple[Optional[str], list[str]]:
        """Send `command`; returns (final result code, information lines), or (None, lines) on silence.

        With `resend`, the command is sent again at that interval while the line stays silent.
        """
        self._pending.clear()
        self._handle.reset_input_buffer()
        self._write(command)
        now = time.monotonic()
        deadline = now + timeout
        next_send = now + resend if resend else deadline
        information: list[str] = []
        sent = 1
        while True:
            line = self._next_line(min(deadline, next_send))
            if line is None:
                now = time.monotonic()
                if now >= deadline:
                    return None, information
                self._write(command)
                sent += 1
                next_send = now + (resend or timeout)
                continue
            if _NMEA.match(line):
                self.nmea = True
            elif line.upper() == command.upper():
                continue  # the modem's echo of the command
            elif _FINAL.match(line):
                if sent > 1:
                    # Answers to the repeats may still be on their way; let
                    # them arrive and drop them, or the next question would
                    # take one of them for its own answer.
                    settled = time.monotonic() + SETTLE
                    while self._next_line(settled) is not None:
                        pass
                return line, information
            else:
                information.append(line)


def _value(lines: Iterable[str]) -> Optional[str]:
    """The first information line, without a +XXXX: prefix and quotes."""
    for line in lines:
        text = _PREFIX.sub("", line).strip().strip('"').strip()
        if text:
            return text
    return None


def _split(text: str) -> list[str]:
    """Comma-separated fields, commas inside quotes kept, the quotes removed."""
    fields: list[str] = []
    current: list[str] = []
    quoted = False
    for char in text:
        if char == '"':
            quoted = not quoted
        elif char == "," and not quoted:
            fields.append("".join(current).strip())
            current = []
        else:
            current.append(char)
    fields.append("".join(current).strip())
    return fields


def _fields(lines: Iterable[str], prefix: str) -> Optional[list[str]]:
    """The fields of the first line that starts with `prefix`."""
    for line in lines:
        if line.upper().startswith(prefix):
            return _split(line[len(prefix) :])
    return None


def _sim_from_error(final: str) -> Optional[str]:
    if final.upper().startswith("+CME ERROR:"):
        return _SIM_ERRORS.get(final.split(":", 1)[1].strip().upper())
    return None


class _Stopped(Exception):
    """The modem answered AT, then fell silent; the questions after it are not asked."""


class _Questions:
    def __init__(self, line: _Line, timeout: float) -> None:
        self._line = line
        self._timeout = timeout

    def __call__(self, command: str) -> tuple[str, list[str]]:
        final, lines = self._line.ask(command, self._timeout)
        if final is None:
            raise _Stopped(command)
        return final, lines


def _ask_sim(ask: Callable[[str], tuple[str, list[str]]], report: PortReport) -> None:
    final, lines = ask("AT+CPIN?")
    if final == "ERROR":
        # Errors are plain ERROR while verbose errors are off, which hides a
        # missing SIM; switch them on for this one question and back again.
        final_cmee, cmee = ask("AT+CMEE?")
        fields = _fields(cmee, "+CMEE:")
        if final_cmee == "OK" and fields and fields[0] == "0":
            if ask("AT+CMEE=1")[0] == "OK":
                try:
                    final, lines = ask("AT+CPIN?")
                finally:
                    ask("AT+CMEE=0")
    if final == "OK":
        state = _value(line for line in lines if line.upper().startswith("+CPIN"))
        report.sim_detail = "+CPIN: %s" % state if state else None
        report.sim = _CPIN.get((state or "").upper(), "unknown")
    else:
        report.sim_detail = final
        report.sim = _sim_from_error(final) or "unknown"


def _ask_network(ask: Callable[[str], tuple[str, list[str]]], report: PortReport) -> None:
    final, lines = ask("AT+CREG?")
    fields = _fields(lines, "+CREG:") if final == "OK" else None
    if fields and len(fields) >= 2 and fields[1].isdigit():
        report.registration_code = int(fields[1])
        report.registration = _REGISTRATION.get(report.registration_code, "unknown")
    final, lines = ask("AT+COPS?")
    fields = _fields(lines, "+COPS:") if final == "OK" else None
    if fields and len(fields) >= 3 and fields[2]:
        report.operator = fields[2]
    final, lines = ask("AT+CSQ")
    fields = _fields(lines, "+CSQ:") if final == "OK" else None
    if fields and fields[0].isdigit():
        report.signal = signal_from_csq(int(fields[0]))
    final, lines = ask("AT+CSCA?")
    fields = _fields(lines, "+CSCA:") if final == "OK" else None
    if fields and fields[0]:
        report.smsc = fields[0]


def _open_error(exc: BaseException) -> str:
    code = getattr(exc, "errno", None)
    if code in (errno.ENOENT, errno.ENODEV, errno.ENXIO):
        return "absent"
    if code in (errno.EACCES, errno.EPERM):
        return "permission-denied"
    if code in (errno.EBUSY, errno.EWOULDBLOCK):
        return "busy"
    return "error"


def probe_port(
    serial_module: ModuleType,
    port: str,
    baudrate: int,
    answer_timeout: float = ANSWER_TIMEOUT,
    query_timeout: float = QUERY_TIMEOUT,
    report: Optional[PortReport] = None,
) -> PortReport:
    """Open `port`, ask what is on it, close it; every failure becomes part of the report.

    The report (`report`, or a new one) is filled in as the answers come, so
    a caller that stops waiting still has what was learnt by then.
    """
    report = report if report is not None else PortReport(port)
    # A line another sender holds is left alone: opening it would set its
    # speed and control lines under that sender's dialogue. Held by us, the
    # line is left alone by senders (they wait) until the probe is done.
    lock = DeviceLock()
    holder = lock.try_lock(port)
    if holder is not None:
        report.open_error = "busy"
        report.open_detail = holder
        return report
    try:
        # A sender killed at the "> " prompt left the modem reading a message
        # body, where the first question would only add to the text: the
        # lock ends it with ESC before the line is opened.
        lock.cancel_text_entry(baudrate)
        return _probe_open(serial_module, port, baudrate, answer_timeout, query_timeout, report)
    finally:
        lock.release()


def _probe_open(
    serial_module: ModuleType,
    port: str,
    baudrate: int,
    answer_timeout: float,
    query_timeout: float,
    report: PortReport,
) -> PortReport:
    """probe_port's work once the line's lock is ours."""
    try:
        # The line settings the driver opens the port with, so the probe sees
        # what send will see; reads poll the clock, writes cannot hang.
        handle = serial_module.Serial(
            port, baudrate, timeout=POLL, write_timeout=WRITE_TIMEOUT, dsrdtr=True, rtscts=True
        )
    except (OSError, serial_module.SerialException, ValueError) as exc:
        report.open_error = _open_error(exc)
        report.open_detail = str(exc).strip() or type(exc).__name__
        return report
    report.opens = True
    line = _Line(handle)
    try:
        final, _ = line.ask("AT", answer_timeout, resend=RESEND_INTERVAL)
        if final is None:
            report.at = "no-answer"
        elif final != "OK":
            report.at = "error"
        else:
            report.at = "ok"
            ask = _Questions(line, query_timeout)
            try:
                for attribute, command in (
                    ("manufacturer", "AT+CGMI"),
                    ("model", "AT+CGMM"),
                    ("revision", "AT+CGMR"),
                    ("imei", "AT+CGSN"),
                ):
                    final, lines = ask(command)
                    if final == "OK":
                        setattr(report, attribute, _value(lines))
                _ask_sim(ask, report)
                _ask_network(ask, report)
            except _Stopped:
                pass
    except (OSError, serial_module.SerialException):
        # The line went away under the dialogue (unplugged, or a write that
        # flow control never let out): what was learnt so far stands.
        if report.at is None:
            report.at = "no-answer"
    finally:
        report.nmea = line.nmea
        try:
            handle.close()
        except (OSError, serial_module.SerialException):
            pass
    return report


# ---------------------------------------------------------------------------
# Every port at once
# ---------------------------------------------------------------------------


def probe(
    module: ModuleType,
    ports: Sequence[str],
    remembered: Optional[str] = None,
    answer_timeout: float = ANSWER_TIMEOUT,
) -> ProbeResult:
    """Probe `ports` side by side, each on its own thread; returns their reports in the order given.

    The threads are daemons: a port whose open or close hangs in the
    operating system is reported as not answering once the others are done
    and the probe's own deadline has passed, and does not keep the program alive.
    """
    started = time.monotonic()
    serial_module = module.serial
    baudrate = module.BAUDRATE
    usb: dict[str, UsbInfo] = {}

    reports = {index: PortReport(port) for index, port in enumerate(ports)}

    def examine(index: int, port: str) -> None:
        report = reports[index]
        try:
            probe_port(serial_module, port, baudrate, answer_timeout, report=report)
        except Exception as exc:
            # Whatever the port did, the probe of the others goes on.
            if not report.opens:
                report.open_error = "error"
            report.open_detail = str(exc) or type(exc).__name__

    def list_usb() -> None:
        usb.update(usb_details())

    threads = [threading.Thread(target=list_usb, name="probe usb", daemon=True)]
    threads += [
        threading.Thread(target=examine, args=(index, port), name="probe %s" % port, daemon=True)
        for index, port in enumerate(ports)
    ]
    for thread in threads:
        thread.start()
    # Every question after AT is bounded too; this is the whole probe's limit.
    deadline = started + answer_timeout + QUERY_TIMEOUT * 2 + 1.0
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))

    result: list[PortReport] = []
    for index, port in enumerate(ports):
        report = reports[index]
        if report.opens and report.at is None:
            # Still waiting for the line at the probe's deadline.
            report.at = "no-answer"
        report.usb = usb.get(port) or usb.get(os.path.realpath(port))
        result.append(report)
    send_port = _send_choice(result, remembered)
    for report in result:
        report.send_choice = report.port == send_port
    return ProbeResult(result, remembered, send_port, time.monotonic() - started)


def _send_choice(reports: Sequence[PortReport], remembered: Optional[str]) -> Optional[str]:
    """The port send would use: the remembered one when it is ready, else the first ready one in discovery order."""
    ready = [report.port for report in reports if report.ready]
    if remembered in ready:
        return remembered
    return ready[0] if ready else None


# ---------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------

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
    rows = [header]
    for report in result.ports:
        rows.append(
            (
                report.port + (" *" if report.send_choice else ""),
                _status(report),
                report.sim or "",
                _network(report),
                _signal(report),
                report.smsc or "",
                _usb(report),
            )
        )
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
        out.append("%s: %s" % (report.port, identity))
    out.append("")
    if not result.ports:
        out.append("no candidate serial ports")
    if result.send_port is not None:
        how = " (remembered from the last send)" if result.send_port == result.remembered_port else ""
        out.append("* send would use %s%s" % (result.send_port, how))
    else:
        out.append("no port has a modem ready to send")
    return "\n".join(out) + "\n"


def render_json(result: ProbeResult) -> str:
    return json.dumps(result.as_json(), indent=2) + "\n"


def _ports(module: ModuleType, port: Optional[str]) -> list[str]:
    return [port] if port is not None else candidate_ports(module)


def probe_ports(
    module: ModuleType, port: Optional[str], remembered: Optional[str], answer_timeout: float
) -> ProbeResult:
    """probe() over `port` alone, or over every candidate port when it is None."""
    return probe(module, _ports(module, port), remembered, answer_timeout)


def run(
    module: ModuleType, port: Optional[str], as_json: bool, answer_timeout: float, remembered: Optional[str]
) -> tuple[str, int]:
    """The output and the exit status of `pelloran probe`: OK when some port is ready to send, else FAILED."""
    result = probe_ports(module, port, remembered, answer_timeout)
    text = render_json(result) if as_json else render_table(result)
    return text, ExitStatus.OK if result.ready else ExitStatus.FAILED
