"""The modem's stored messages and status reports: read, handed to their keeper, and deleted once kept.

Between the sessions of the long-running senders the modem keeps what
arrives in its storages (AT+CNMI=2,1,0,2,0: messages announced with +CMTI,
reports with +CDSI, both stored). A session of the program's modem class
(pelloran._modem.Modem) made while a `Keeper` is set on the calling thread
reads every storage the modem offers, hands what it found to the keeper, and
deletes exactly the indexes the keeper kept: never with AT+CMGD's delete
flags, which would take messages that no one read, and never a message stored
for sending (the stat of +CMGL says which is which). A session made without a
keeper (the library's send_sms(), a one-shot send) reads nothing and deletes
nothing.
"""

from __future__ import annotations

import contextlib
import logging
import re
import threading
import time
from collections.abc import Iterator, Sequence
from typing import Any, Callable, NamedTuple

# The driver ships no types.
from gsmmodem.exceptions import CommandError, TimeoutException  # type: ignore[import-untyped]
from gsmmodem.pdu import decodeSmsPdu  # type: ignore[import-untyped]

from pelloran import _delivery_reports

_log = logging.getLogger("pelloran.modem")

# What a modem is asked to do with what arrives while no session runs: store messages and announce them (+CMTI),
# store reports and announce them (+CDSI), and keep the announcements it could not give while the line was busy.
STORE_WHAT_ARRIVES = "AT+CNMI=2,1,0,2,0"
# +CMGL's stat: 0 received unread, 1 received read; 2 and 3 are messages stored for sending, never touched here.
_RECEIVED = (0, 1)
_LISTED = re.compile(r"^\+CMGL:\s*(\d+),\s*(\d+),")
_STORAGES = re.compile(r'"([A-Z]{2})"')
# How often a session that waits for status reports looks at the storages when no +CDSI tells it to sooner.
WAIT_POLL = 5.0


class Found(NamedTuple):
    """One stored message or report: where it is, and its PDU as the driver's decoder reads it."""

    storage: str
    slot: int  # its index in that storage
    decoded: dict[str, Any]


class Keeper:
    """What a session does with the modem's stored messages.

    `save(found)` keeps what it can (in the outbox's store) and returns those it kept, which the session then
    deletes from the modem; what it does not return stays on the modem. A `read_only` session sends nothing.
    `wait` (seconds), for a session that sends: after the send, the session stays open until every part has a
    final report or the time is out, and the reports on its parts are set on the sent message as `reports`
    (TP-MR -> TP-ST).
    """

    def __init__(
        self,
        save: Callable[[Sequence[Found]], Sequence[Found]],
        *,
        read_only: bool = False,
        wait: float | None = None,
    ) -> None:
        self.save = save
        self.read_only = read_only
        self.wait = wait
        # Whether a session read the modem's storages for this keeper.
        self.visited = False
        # The references of the parts of the latest message a session sent for this keeper.
        self.references: list[int] | None = None
        # With `wait`: the reports on those parts that came while the session waited, TP-MR -> TP-ST.
        self.reports: dict[int, int] = {}


_local = threading.local()


@contextlib.contextmanager
def keeping(keeper: Keeper) -> Iterator[None]:
    """Sessions of the program's modem class made on this thread inside the block work for `keeper`."""
    saved = getattr(_local, "keeper", None)
    _local.keeper = keeper
    try:
        yield
    finally:
        _local.keeper = saved


def current() -> Keeper | None:
    """The keeper set on this thread, if any."""
    keeper = getattr(_local, "keeper", None)
    return keeper if isinstance(keeper, Keeper) else None


def store_what_arrives(modem: Any) -> None:
    """Asks the modem to store what arrives (a modem that refuses keeps its own setting, which is only logged)."""
    try:
        modem.write(STORE_WHAT_ARRIVES)
    except (CommandError, TimeoutException) as exc:
        _log.info("the modem keeps its own +CNMI setting (it answered %s to %s)", exc, STORE_WHAT_ARRIVES)


def storages(modem: Any) -> list[str]:
    """The storages the modem reads from (AT+CPMS=?'s first list), the SIM's first."""
    try:
        answer = modem.write("AT+CPMS=?")
    except (CommandError, TimeoutException):
        return ["SM"]
    line = next((line for line in answer if line.startswith("+CPMS:")), "")
    first = line.split(")", 1)[0]
    found = [name for name in _STORAGES.findall(first) if name in ("SM", "ME", "MT", "SR")]
    if "MT" in found:
        # MT is SM and ME seen as one: reading it too would list every message twice.
        found.remove("MT")
    return sorted(found, key=lambda name: ("SM", "ME", "SR").index(name)) or ["SM"]


def read(modem: Any) -> list[Found]:
    """Every received message and report in the modem's storages, decoded; what cannot be decoded is logged and
    left where it is."""
    found: list[Found] = []
    for storage in storages(modem):
        try:
            modem._setSmsMemory(readDelete=storage)
            lines = modem.write("AT+CMGL=4", timeout=30)
        except (CommandError, TimeoutException) as exc:
            _log.info("storage %s cannot be read: %s", storage, exc)
            continue
        pending: tuple[int, int] | None = None
        for line in lines:
            listed = _LISTED.match(line)
            if listed:
                pending = int(listed.group(1)), int(listed.group(2))
                continue
            if pending is None:
                continue
            index, stat = pending
            pending = None
            if stat not in _RECEIVED:
                continue
            try:
                decoded = decodeSmsPdu(line)
            except Exception as exc:  # the decoder raises whatever the bytes lead it to
                _log.warning("message %d in storage %s cannot be decoded (%s); left there", index, storage, exc)
                continue
            found.append(Found(storage, index, decoded))
    return found


def delete(modem: Any, found: Sequence[Found]) -> None:
    """Deletes each of `found` by its index, storage by storage."""
    for item in found:
        try:
            modem._setSmsMemory(readDelete=item.storage)
            modem.write("AT+CMGD=%d" % item.slot)
        except (CommandError, TimeoutException) as exc:
            _log.warning("message %d in storage %s could not be deleted: %s", item.slot, item.storage, exc)


def visit(modem: Any, keeper: Keeper, also: Callable[[Sequence[Found]], Sequence[Found]] | None = None) -> None:
    """Reads the storages, hands what is there to `keeper` (and to `also`), and deletes what they kept.

    A keeper that fails (its store does not answer) leaves everything on the modem for the next session.
    """
    keeper.visited = True
    found = read(modem)
    if not found:
        return
    try:
        kept = list(keeper.save(found))
    except Exception as exc:
        _log.warning("what the modem holds could not be saved, so it stays there: %s", exc)
        kept = []
    if also is not None:
        kept.extend(item for item in also(found) if item not in kept)
    delete(modem, kept)


def wait_for_reports(modem: Any, keeper: Keeper, sms: Any, number: str, news: threading.Event) -> None:
    """Keeps the session open until each part of `sms` has a final report, or `keeper.wait` seconds have passed.

    The reports on its parts are set on `sms.reports` (TP-MR -> TP-ST) and deleted from the modem; everything else
    goes to the keeper as in any session. A +CDSI (`news`) makes the next look come at once.
    """
    references: list[int] = list(getattr(sms, "references", ()) or [sms.reference])
    reports: dict[int, int] = {}
    sms.reports = keeper.reports = reports
    sent = time.time()
    deadline = time.monotonic() + (keeper.wait or 0.0)

    def ours(found: Sequence[Found]) -> list[Found]:
        mine = []
        for item in found:
            report = _delivery_reports.from_decoded(item.decoded)
            if report is None or report.reference not in references:
                continue
            if not _delivery_reports.same_number(report.number, number):
                continue
            if report.submitted is not None and report.submitted < sent - _delivery_reports.CLOCK_SLACK:
                continue
            reports[report.reference] = report.status
            mine.append(item)
        return mine

    def settled() -> bool:
        return all(
            reference in reports
            and (_delivery_reports.delivered(reports[reference]) or _delivery_reports.failed(reports[reference]))
            for reference in references
        )

    while True:
        news.clear()
        visit(modem, keeper, ours)
        left = deadline - time.monotonic()
        if settled() or left <= 0:
            return
        news.wait(min(WAIT_POLL, left))
