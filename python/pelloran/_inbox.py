"""The inbox: messages the modem received, kept in the outbox's store, long ones put together from their parts.

A long message comes as parts, each stored by the modem in a slot of its own,
often read in different sessions. Each part is kept in the store as it is read
(so that it may leave the modem at once); the message goes into the inbox, in
the same change that removes its parts, once the last part is there. A part
that is still alone PART_TIMEOUT seconds after the first of its message was
kept will not be joined by the others: the message goes into the inbox as it
is, a gap marked where each missing part belongs, and is flagged incomplete.
"""

from __future__ import annotations

import dataclasses
import datetime
import logging
from typing import Any

from pelloran._outbox_entries import number_field, text_field
from pelloran._outbox_store import Fields, Store

# How long the parts of a long message wait for the rest before it is kept without them.
PART_TIMEOUT = 3600.0
# Where a part that never came belongs, in the text of a message kept without it.
GAP = "[...]"

_log = logging.getLogger("pelloran.inbox")


@dataclasses.dataclass(frozen=True)
class Incoming:
    """A message in the inbox. Times are seconds since the epoch."""

    id: int
    number: str | None  # the sender's, as the network gives it
    text: str | None
    received: float | None  # when the service centre took it, as it says
    saved: float | None  # when it was read from the modem and kept here
    parts: int = 1
    complete: bool = True  # False: a part never came, and its place is marked in the text

    def as_dict(self) -> dict[str, Any]:
        return dataclasses.asdict(self)


def parse(id: int, fields: Fields) -> Incoming:
    """The message in a stored inbox entry; an entry that cannot be read is shown as far as it can be."""
    try:
        parts = int(number_field(fields, "parts", False) or 1)
    except ValueError:
        parts = 1
    complete = str(fields.get("complete", "1")) != "0"
    values: dict[str, Any] = {}
    for name in ("number", "text"):
        try:
            values[name] = text_field(fields, name, False)
        except ValueError:
            values[name] = None
    for name in ("received", "saved"):
        try:
            values[name] = number_field(fields, name, False)
        except ValueError:
            values[name] = None
    return Incoming(id=id, parts=parts, complete=complete, **values)


def _moment(decoded: dict[str, Any], now: float) -> float:
    stamp = decoded.get("time")
    if isinstance(stamp, datetime.datetime) and stamp.tzinfo is not None:
        return stamp.timestamp()
    return now


def _concatenation(decoded: dict[str, Any]) -> tuple[int, int, int] | None:
    """(reference, parts, sequence) of a part of a long message, from its user data header; None for a whole one."""
    for element in decoded.get("udh") or ():
        reference, parts, number = (getattr(element, name, None) for name in ("reference", "parts", "number"))
        if isinstance(reference, int) and isinstance(parts, int) and isinstance(number, int) and parts > 1:
            if 1 <= number <= parts:
                return reference, parts, number
    return None


def keep(store: Store, decoded: dict[str, Any], now: float) -> Incoming | None:
    """Keeps a received message (an SMS-DELIVER as `gsmmodem.pdu.decodeSmsPdu` reads it) or one of its parts;
    returns the inbox entry it completed, or None while the parts of a long one wait for the rest."""
    number = str(decoded.get("number") or "")
    text = str(decoded.get("text") or "")
    received = _moment(decoded, now)
    concatenated = _concatenation(decoded)
    if concatenated is None:
        return Incoming(store.add_incoming(number, text, received, now, 1, True), number, text, received, now)
    reference, total, sequence = concatenated
    held = store.add_part(number, reference, total, sequence, text, received, now)
    if len(held) < total:
        return None
    whole = "".join(part for _, part, _ in held)
    first = min(moment for _, _, moment in held)
    taken = store.take_parts(number, reference, total, whole, first, now, True)
    return None if taken is None else Incoming(taken, number, whole, first, now, total, True)


def expire(store: Store, now: float) -> list[Incoming]:
    """The long messages whose parts waited PART_TIMEOUT for the rest, kept in the inbox as they are."""
    kept = []
    for number, reference, total, held in store.stale_parts(now - PART_TIMEOUT):
        texts = dict((sequence, text) for sequence, text, _ in held)
        whole = "".join(texts.get(sequence, GAP) for sequence in range(1, total + 1))
        first = min((moment for _, _, moment in held), default=now)
        taken = store.take_parts(number, reference, total, whole, first, now, False)
        if taken is not None:
            _log.info("message from %s kept without %d of its %d parts", number, total - len(held), total)
            kept.append(Incoming(taken, number, whole, first, now, total, False))
    return kept
