"""`pelloran probe`'s work: every candidate port opened under its lock and asked what is on it, all at once.

Every port is examined on a thread of its own, so any number of silent lines
cost one answer timeout together. The AT dialogue on one line is in
`at_dialogue`; what was found, and how it is shown, in `probe_report`.
"""

import errno
import os
import threading
import time
from collections.abc import Sequence
from types import ModuleType
from typing import Any, Optional

from pelloran._cli import at_dialogue
from pelloran._cli.probe_report import PortReport, ProbeResult, UsbInfo, render_json, render_table
from pelloran._cli.status import ExitStatus
from pelloran._device_lock import DeviceLock
from pelloran._rebinding import rebound

# How long a line may stay silent after AT before it counts as "no answer":
# the driver's own wait for an answer to a command, so a modem slow enough to
# miss it would also be given up by `send`.
ANSWER_TIMEOUT = 10.0
# pyserial's read timeout: how often a waiting reader looks at the clock.
POLL = 0.05
# Writes to a line whose flow control never lets them out give up after this.
WRITE_TIMEOUT = 2.0


class _OpensNothing:
    """Stands in for pyserial while serial_ports() names its candidates: every port opens, and none is touched."""

    class SerialException(Exception):
        pass

    class Serial:
        def __init__(self, port: str, *args: Any, **kwargs: Any) -> None:
            pass

        def close(self) -> None:
            pass


def candidate_ports(module: ModuleType) -> list[str]:
    """Every name serial_ports() would try to open, opening none of them.

    serial_ports() itself is asked, with `serial` in the submodule's namespace
    bound for that one call to a stand-in under which every port opens and
    none is touched: the candidates come from the library's own rule, through
    the same names of the namespace (`sys`, `glob`), so a caller that rebinds
    those moves the probe with discovery. As every rebinding of the
    namespace, it is meant for a process that sends nothing meanwhile.
    """
    with rebound(module, {"serial": _OpensNothing}):
        return list(module.serial_ports())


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
    query_timeout: float = at_dialogue.QUERY_TIMEOUT,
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
    try:
        at_dialogue.examine(handle, report, answer_timeout, query_timeout)
    except (OSError, serial_module.SerialException):
        # The line went away under the dialogue (unplugged, or a write that
        # flow control never let out): what was learnt so far stands.
        if report.at is None:
            report.at = "no-answer"
    finally:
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
    deadline = started + answer_timeout + at_dialogue.QUERY_TIMEOUT * 2 + 1.0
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


def _ports(module: ModuleType, port: Optional[str], remembered: Optional[str]) -> list[str]:
    if port is not None:
        return [port]
    found = candidate_ports(module)
    # send tries the remembered port before it searches, so the probe looks at it too where the search does not
    # (a simulated modem's pseudo-terminal, which the search never opens); one that has gone is left out.
    if remembered is None or remembered in found or not os.path.exists(remembered):
        return found
    return [remembered] + found


def probe_ports(
    module: ModuleType, port: Optional[str], remembered: Optional[str], answer_timeout: float
) -> ProbeResult:
    """probe() over `port` alone, or over the remembered port and every candidate port when it is None."""
    return probe(module, _ports(module, port, remembered), remembered, answer_timeout)


def run(
    module: ModuleType, port: Optional[str], as_json: bool, answer_timeout: float, remembered: Optional[str]
) -> tuple[str, int]:
    """The output and the exit status of `pelloran probe`: OK when some port is ready to send, else FAILED."""
    result = probe_ports(module, port, remembered, answer_timeout)
    text = render_json(result) if as_json else render_table(result)
    return text, ExitStatus.OK if result.ready else ExitStatus.FAILED
