"""Status reports: the network telling the modem what became of a message it sent, per part, now or much later.

A report goes where AT+CNMI's <ds> says: straight to the host as +CDS, or
stored (in the received messages' storage, or an SR storage of its own) and
announced as +CDSI, also when no host has the line open, so that a host that
comes back later finds it with AT+CMGL. A test can also have the network send
one at any time with `send_report()`.
"""

from collections.abc import Sequence
from datetime import datetime, timezone
from typing import Any, NamedTuple, Optional, Union

from .codec import encode_status_report_pdu
from .messaging import Messaging
from .store import StoredMessage, StoreFull

__all__ = ["REPORT_OUTCOMES", "Outcome", "StatusReport", "StatusReports", "report_status"]

# Named outcomes and their TP-ST values. 0x00-0x1F: the message reached the
# phone; 0x20-0x3F: a temporary failure, the service centre keeps trying;
# 0x40-0x7F: a permanent failure, or a temporary one the centre gave up on.
REPORT_OUTCOMES = {
    "delivered": 0x00,
    "pending": 0x20,  # congestion, still trying
    "busy": 0x21,  # the phone is busy, still trying
    "rejected": 0x42,  # the phone refused the connection
    "failed": 0x46,  # the validity period expired
    "gave-up": 0x60,  # congestion, and no more attempts
}

# An outcome as a setting gives it: a name of REPORT_OUTCOMES or a TP-ST number.
Outcome = Union[str, int]


def report_status(outcome: Outcome) -> int:
    """The TP-ST value of `outcome`: a name of REPORT_OUTCOMES, or a number 0-255; ValueError otherwise."""
    if isinstance(outcome, str) and outcome in REPORT_OUTCOMES:
        return REPORT_OUTCOMES[outcome]
    if isinstance(outcome, int) and not isinstance(outcome, bool) and 0 <= outcome <= 255:
        return outcome
    raise ValueError(
        "a report outcome is one of %s or a TP-ST number 0-255, not %r" % (", ".join(REPORT_OUTCOMES), outcome)
    )


class StatusReport(NamedTuple):
    """A status report the simulated network sent back for a message that asked for one."""

    reference: int  # the +CMGS reference of the message (or part) it reports on
    number: str
    status: int  # TP-ST: 0 delivered, 0x20.. still trying, 0x40.. failed
    # How it reached the host: "+CDS" (routed), "+CDSI" (stored and announced),
    # "stored" (stored, not announced), "full" (lost: the storage was full) or
    # "" (AT+CNMI asks for none).
    route: str


class StatusReports(Messaging):
    """The network's status reports on the parts the modem sent.

    report_delay  seconds between accepting a part that asks for a status
                  report and the report.
    report_outcome  what the reports say: a name of REPORT_OUTCOMES
                  ("delivered", "pending", "busy", "rejected", "failed",
                  "gave-up") or a TP-ST number; or a list of them, taken one
                  per part in the order the network accepts them, the last
                  one for every part after.
    report_final  what a second report says, `report_delay` after a report
                  with a temporary status (0x20-0x3F), or None for no second
                  report.
    """

    def __init__(
        self,
        *,
        report_delay: float = 1.0,
        report_outcome: Union[Outcome, Sequence[Outcome]] = "delivered",
        report_final: Optional[Outcome] = None,
        **settings: Any,
    ) -> None:
        outcomes = [report_outcome] if isinstance(report_outcome, (str, int)) else list(report_outcome)
        if not outcomes:
            raise ValueError("report_outcome needs at least one outcome")
        self._report_statuses = [report_status(outcome) for outcome in outcomes]
        self._final_status = None if report_final is None else report_status(report_final)
        super().__init__(**settings)
        self.report_delay = report_delay
        self._reports: list[StatusReport] = []
        # Reports planned so far: which outcome the next part gets.
        self._planned = 0

    @property
    def reports(self) -> list[StatusReport]:
        """The status reports the network has sent so far, in order."""
        with self._lock:
            return list(self._reports)

    def wait_for_reports(self, count: int = 1, timeout: float = 5.0) -> list[StatusReport]:
        """Block until at least `count` reports have been sent; TimeoutError after `timeout` s."""
        return self._wait(
            lambda: len(self._reports) >= count, timeout, "%d report(s)" % count, lambda: list(self._reports)
        )

    def send_report(
        self,
        reference: int,
        outcome: Outcome = "delivered",
        *,
        number: Optional[str] = None,
        after: Optional[str] = None,
    ) -> StatusReport:
        """The network sends a status report on the part with +CMGS reference `reference`, now.

        `number` is the recipient's (by default that of the last message sent
        with that reference; ValueError if there is none). The report is
        stored or routed as AT+CNMI says; its notice goes out at once, or,
        given `after`, right after the modem's answer to the next command
        line that starts with `after`.
        """
        status = report_status(outcome)
        if number is None:
            number = self._recipient_of(reference)
            if number is None:
                raise ValueError("no message was sent with reference %d; give its number" % reference)
        submitted = datetime.now(timezone.utc).replace(microsecond=0)
        return self._status_report(reference % 256, number, submitted, status, after)

    def _recipient_of(self, reference: int) -> Optional[str]:
        """The number the last part with `reference` went to, or None; sending supplies it."""
        return None

    def _report_later(self, reference: int, number: str) -> None:
        """A part that asks for a report was accepted: plan its report (and the final one after a temporary)."""
        with self._lock:
            status = self._report_statuses[min(self._planned, len(self._report_statuses) - 1)]
            self._planned += 1
        submitted = datetime.now(timezone.utc).replace(microsecond=0)
        self._schedule(self.report_delay, lambda: self._status_report(reference, number, submitted, status))
        final = self._final_status
        if final is not None and 0x20 <= status <= 0x3F:
            self._schedule(2 * self.report_delay, lambda: self._status_report(reference, number, submitted, final))

    def _status_report(
        self, reference: int, number: str, submitted: datetime, status: int, after: Optional[str] = None
    ) -> StatusReport:
        """The network's status report on part `reference`, routed as AT+CNMI's <ds> says."""
        done = datetime.now(timezone.utc).replace(microsecond=0)
        tpdu = encode_status_report_pdu(reference, number, submitted, done, status)
        notice = None
        with self._lock:
            mode, ds = self._cnmi[0], self._cnmi[3]
            routed = mode in (1, 2)
            route = ""
            if ds == 1 and routed:
                route = "+CDS"
                notice = self._routed_report(tpdu)
            elif ds == 2:
                storage = self.report_storage or self._cpms[2]
                entry = StoredMessage(0, number, "", done, False, kind="report", pdu=self._smsc_octets() + tpdu)
                try:
                    stored = self._store.add(storage, entry)
                except StoreFull:
                    route = "full"
                else:
                    route = "stored"
                    if routed:
                        route = "+CDSI"
                        notice = '+CDSI: "%s",%d' % (storage, stored.index)
            report = StatusReport(reference, number, status, route)
            self._reports.append(report)
            self._changed.notify_all()
        if notice is not None:
            self._notify(notice, after)
        return report
