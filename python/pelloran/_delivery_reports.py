"""Status reports: what the network's TP-ST values mean, which sent message a report is about, and its recording.

A report names the part it is about by the message reference (TP-MR) the
modem gave the part, the recipient's number, and when the service centre took
the part. References count to 255 and start again at 0, so a reference alone
may name several messages: a report goes to the message to that number whose
part has that reference and no final report yet, sent nearest to the time the
report gives, and sent no longer than REPORT_WINDOW ago. A report that comes
later than that, or that names no message sent from here, is dropped (logged).

A message is delivered once every part is reported delivered (0x00-0x02), and
undelivered as soon as one part gets a final failure (0x40-0x7F). A temporary
status (0x20-0x3F: the centre is still trying) is recorded and changes nothing.
"""

from __future__ import annotations

import datetime
import logging
from collections.abc import Sequence
from typing import NamedTuple

from pelloran._outbox_entries import Message, numbers_text, parse
from pelloran._outbox_store import DELIVERED, SENT, UNDELIVERED, Store

# How long after a message was sent a report on it is still matched: service centres keep trying for days (the
# validity period the driver asks for is the network's default, often several days).
REPORT_WINDOW = 7 * 24 * 3600.0
# How far the service centre's clock (its time stamps in a report) and this host's may disagree when a report is
# matched to its part, after time zones are accounted for.
CLOCK_SLACK = 15 * 60.0

_log = logging.getLogger("pelloran.reports")

# TP-ST values and their meaning, as the network states them.
_SENTENCES = {
    0x00: "the phone received it",
    0x01: "the service centre forwarded it; the phone's receipt is not confirmed",
    0x02: "the service centre replaced it with a later message",
    0x20: "the network is congested; the service centre is still trying",
    0x21: "the phone is busy; the service centre is still trying",
    0x22: "the phone does not answer; the service centre is still trying",
    0x23: "the service was refused for now; the service centre is still trying",
    0x24: "the quality of service asked for is not available now; the service centre is still trying",
    0x25: "the phone reported an error; the service centre is still trying",
    0x40: "a network procedure failed",
    0x41: "the destination cannot take this kind of message",
    0x42: "the phone refused the connection",
    0x43: "the number cannot be reached",
    0x44: "the quality of service asked for is not available",
    0x45: "the network has no route to the destination",
    0x46: "its validity period ran out before the phone could be reached",
    0x47: "it was deleted by its sender",
    0x48: "it was deleted by the service centre's administration",
    0x49: "the service centre no longer has it",
    0x60: "the network stayed congested, and the service centre gave up",
    0x61: "the phone stayed busy, and the service centre gave up",
    0x62: "the phone did not answer, and the service centre gave up",
    0x63: "the service was refused, and the service centre gave up",
    0x64: "the quality of service asked for stayed unavailable, and the service centre gave up",
    0x65: "the phone reported an error, and the service centre gave up",
}


def delivered(status: int) -> bool:
    return 0x00 <= status <= 0x02


def temporary(status: int) -> bool:
    return 0x20 <= status <= 0x3F


def failed(status: int) -> bool:
    return 0x40 <= status <= 0x7F


def sentence(status: int) -> str:
    """What a TP-ST value says, in words, with the value itself."""
    words = _SENTENCES.get(status)
    if words is None:
        if failed(status):
            words = "the network reports a failure it does not name"
        elif temporary(status):
            words = "the network reports a temporary failure it does not name; the service centre is still trying"
        else:
            words = "the network reports a status this program does not know"
    return "%s (status 0x%02X)" % (words, status)


class Report(NamedTuple):
    """A status report as read from the modem."""

    reference: int  # TP-MR of the part
    number: str  # the recipient's, as the network writes it
    status: int  # TP-ST
    submitted: float | None  # when the service centre took the part (seconds since the epoch), if the report says


def from_decoded(decoded: dict[str, object]) -> Report | None:
    """The report in a PDU as `gsmmodem.pdu.decodeSmsPdu` reads it; None for anything but a status report."""
    if decoded.get("type") != "SMS-STATUS-REPORT":
        return None
    reference, number, status = decoded.get("reference"), decoded.get("number"), decoded.get("status")
    if not isinstance(reference, int) or not isinstance(status, int) or not isinstance(number, str):
        return None
    moment = decoded.get("time")
    submitted = moment.timestamp() if isinstance(moment, datetime.datetime) and moment.tzinfo else None
    return Report(reference % 256, number, status, submitted)


def state_of(statuses: Sequence[int | None]) -> str:
    """The state that the parts' latest reports give a sent message."""
    if any(status is not None and failed(status) for status in statuses):
        return UNDELIVERED
    if statuses and all(status is not None and delivered(status) for status in statuses):
        return DELIVERED
    return SENT


def same_number(reported: str, sent: str) -> bool:
    """The report's number and the one sent to name the same phone: a network may write it national, or without +.

    Compared on the last nine digits (a national significant number's length in most plans), or all of them when
    either is shorter.
    """
    a = "".join(c for c in reported if c.isdigit())
    b = "".join(c for c in sent if c.isdigit())
    if not a or not b:
        return False
    width = min(9, len(a), len(b))
    return a[-width:] == b[-width:] and (width == 9 or a == b)


def _final(status: int | None) -> bool:
    return status is not None and (delivered(status) or failed(status))


def match(report: Report, candidates: Sequence[Message]) -> tuple[Message, int] | None:
    """The message and the part index that `report` is about, among messages awaiting reports; None if none is."""
    best: tuple[float, Message, int] | None = None
    for message in candidates:
        if not same_number(report.number, message.number or ""):
            continue
        for index, reference in enumerate(message.references):
            reports = message.reports
            if reference != report.reference or (index < len(reports) and _final(reports[index])):
                continue
            sent = message.sent_at or 0.0
            if report.submitted is None:
                distance = -sent  # no time given: the latest such message
            elif report.submitted < sent - CLOCK_SLACK:
                continue  # the centre took that part before this message was sent: it is an older message's
            else:
                distance = abs(report.submitted - sent)
            if best is None or distance < best[0]:
                best = (distance, message, index)
    return None if best is None else (best[1], best[2])


class Recorded(NamedTuple):
    """A report recorded on a message: the message as it was before, and the state it is now in."""

    message: Message
    state: str
    status: int


def record(store: Store, report: Report, now: float) -> Recorded | None:
    """Records `report` on the message it is about; None when it is about none sent from here within the window."""
    for _ in range(5):
        candidates = []
        for id, fields in store.awaiting_reports(now - REPORT_WINDOW):
            try:
                candidates.append(parse(id, fields))
            except ValueError:
                continue
        found = match(report, candidates)
        if found is None:
            _log.info(
                "a status report on reference %d to %s (%s) matches no message awaiting one; dropped",
                report.reference,
                report.number,
                sentence(report.status),
            )
            return None
        message, index = found
        statuses: list[int | None] = list(message.reports) + [None] * (len(message.references) - len(message.reports))
        statuses[index] = report.status
        state = state_of(statuses)
        deciding = report.status
        if state == UNDELIVERED:
            deciding = next(status for status in statuses if status is not None and failed(status))
        before = numbers_text(message.reports) if message.reports else None
        error = "the network reports it undelivered: %s" % sentence(deciding) if state == UNDELIVERED else None
        if store.record_report(message.id, before, numbers_text(statuses), state, now, status=deciding, error=error):
            _log.info("message %d: part %d reported: %s", message.id, index + 1, sentence(report.status))
            return Recorded(message, state, deciding)
        # Another reader recorded a report on it meanwhile: read it again.
    return None
