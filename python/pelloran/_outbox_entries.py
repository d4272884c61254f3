"""The outbox's entries: a message as the store holds it, the retry policy, what a delivery did, and the errors.

Both stores hand over plain field mappings; they are checked here, in one place, and read into `Message`. An entry
this module cannot read is never guessed at: it is listed as corrupt, with the reason.
"""

from __future__ import annotations

import dataclasses
import math
import random
from typing import Any

from pelloran import _durations
from pelloran._outbox_store import (
    CORRUPT,
    DELIVERED,
    FORMAT,
    PENDING,
    SENDING,
    SENT,
    STATES,
    UNDELIVERED,
    Entry,
    Fields,
    OutboxError,
)


class RejectedPin(OutboxError):
    """A SIM rejected this PIN on an earlier run: it is not offered again, and nothing was claimed."""


class UnknownMessage(OutboxError, LookupError):
    """No message has that id in the store."""


class CorruptEntry(OutboxError):
    """An entry in the store that this module did not write or cannot read; it is set aside, never sent."""

    def __init__(self, id: object, reason: str) -> None:
        super().__init__("entry %s cannot be read: %s" % (id, reason))
        self.id = id
        self.reason = reason


@dataclasses.dataclass(frozen=True)
class Message:
    """One message as the store holds it. Times are seconds since the epoch."""

    id: int
    state: str
    number: str | None
    text: str | None
    attempts: int = 0
    created: float | None = None
    since: float | None = None  # when the age limit started counting: the put, or the latest retry by hand
    due: float | None = None  # next attempt, while pending
    lease: float | None = None  # end of the current claim, while sending
    tried: float | None = None  # start of the latest attempt
    status: str | None = None  # the driver's status name once sent: ENROUTE, DELIVERED or FAILED
    sent_at: float | None = None
    error: str | None = None  # the last failure in plain words, or why a corrupt entry cannot be read
    kind: str | None = None  # how the last failure was classified
    references: tuple[int, ...] = ()  # the message reference (TP-MR) of each part the modem took
    reports: tuple[int | None, ...] = ()  # the latest status report's TP-ST of each part, None before one came
    report_status: int | None = None  # the TP-ST of the report that decided the state, or of the latest one
    reported_at: float | None = None  # when the latest status report was recorded
    delivered_at: float | None = None  # when the last part was reported delivered

    def as_dict(self) -> dict[str, Any]:
        # Every field is a number, text or None: no deep copy (dataclasses.asdict's) is needed.
        return {name: getattr(self, name) for name in _MESSAGE_FIELDS}


_MESSAGE_FIELDS = tuple(field.name for field in dataclasses.fields(Message))

# How long a message sent or given up is kept by default: a week. A status report may come as late as the longest
# validity period a message is sent with (a week on most networks), and a person looks back at what went out over
# the last few days; a week of a busy gateway's messages (10,000 a day) is about 12 MB.
RETENTION = 7 * 86400.0
# Never shorter: an entry is what tells a repeated put within a day from a new one, and what a report of the day
# before is recorded against.
RETENTION_FLOOR = 86400.0


def short_retention(seconds: float) -> str | None:
    """Why a retention period is refused (shorter than RETENTION_FLOOR), else None."""
    if seconds < RETENTION_FLOOR:
        return "entries are kept at least 24h, not %gs" % seconds
    return None


@dataclasses.dataclass(frozen=True, init=False)
class Policy:
    """When to try again, when to give up, and how long a claim lasts.

    The n-th retry waits `first_delay * 2**(n-1)` seconds, at most `max_delay`, of which a random half is taken off
    (so that messages that failed together do not all come back together). A transient failure gives the message up
    once it has had `max_attempts` attempts or is older than `max_age` seconds. A deliverer holds a claimed message for
    `lease` seconds and renews the claim while the send runs; when a deliverer dies, another may take the message once
    the lease has run out. A message sent or given up is removed once it was put (or last retried) more than
    `retention` seconds ago, never less than a day (RETENTION_FLOOR). Each duration is given in seconds, or as text with a unit: "30s", "5m", "24h", "7d".
    """

    first_delay: float
    max_delay: float
    max_attempts: int
    max_age: float
    lease: float
    retention: float

    def __init__(
        self,
        first_delay: float | str = 30.0,
        max_delay: float | str = 3600.0,
        max_attempts: int = 10,
        max_age: float | str = 86400.0,
        lease: float | str = 120.0,
        retention: float | str = RETENTION,
    ) -> None:
        given = {
            "first_delay": first_delay,
            "max_delay": max_delay,
            "max_age": max_age,
            "lease": lease,
            "retention": retention,
        }
        for name, value in given.items():
            try:
                object.__setattr__(self, name, _durations.seconds(value))
            except _durations.BadDuration as exc:
                raise ValueError("%s: %s" % (name, exc)) from None
        problem = short_retention(self.retention)
        if problem:
            raise ValueError("retention: " + problem)
        if not isinstance(max_attempts, int) or max_attempts < 1:
            raise ValueError("max_attempts must be a positive integer, not %r" % (max_attempts,))
        object.__setattr__(self, "max_attempts", max_attempts)

    def delay(self, attempts: int, rng: random.Random) -> float:
        """Seconds to wait after the `attempts`-th failed attempt."""
        full = min(self.max_delay, self.first_delay * 2.0 ** min(max(attempts - 1, 0), 64))
        return full / 2 + rng.uniform(0, full / 2)


@dataclasses.dataclass
class Summary:
    """What one call of `deliver` did."""

    sent: list[Any] = dataclasses.field(default_factory=list)
    retrying: list[Any] = dataclasses.field(default_factory=list)
    given_up: list[Any] = dataclasses.field(default_factory=list)
    uncertain: list[Any] = dataclasses.field(default_factory=list)
    corrupt: list[Any] = dataclasses.field(default_factory=list)
    lost_claims: list[Any] = dataclasses.field(default_factory=list)
    stopped: str | None = None  # why the run ended early (the SIM's PIN), else None

    @property
    def ok(self) -> bool:
        """True when nothing was given up, left uncertain or found corrupt, and the run was not cut short."""
        return not (self.given_up or self.uncertain or self.corrupt or self.stopped)


# ---------------------------------------------------------------------------
# Reading stored entries: both stores hand over plain field mappings, checked here in one place.
# ---------------------------------------------------------------------------


# How an entry's fields are named in the errors that say what is wrong with one.
_LABELS = {
    "attempts": "attempts count",
    "created": "time of creation",
    "since": "start of its age limit",
    "due": "due time",
    "lease": "claim's end",
    "tried": "time of last attempt",
    "sent_at": "time of sending",
    "report_status": "report's status",
    "reported_at": "time of its report",
    "delivered_at": "time of delivery",
}


def text_field(fields: Fields, name: str, required: bool) -> str | None:
    value = fields.get(name)
    if type(value) is str:
        return value  # as the stores mostly hand it over: a listing of many entries takes this path
    if value is None:
        if required:
            raise ValueError("it has no %s" % name)
        return None
    if isinstance(value, bytes):
        try:
            value = value.decode("utf-8")
        except UnicodeDecodeError:
            raise ValueError("its %s is not UTF-8 text" % name) from None
    if not isinstance(value, str):
        raise ValueError("its %s is %s, not text" % (name, type(value).__name__))
    return value


def number_field(fields: Fields, name: str, required: bool) -> float | None:
    value = fields.get(name)
    if (type(value) is float or type(value) is int) and value == value:
        return float(value)  # SQLite's numbers: a listing of many entries takes this path (NaN goes the long way)
    if value is None or value == b"" or value == "":
        if required:
            raise ValueError("it has no %s" % _LABELS.get(name, name))
        return None
    if isinstance(value, (bytes, str)):
        try:
            value = float(value)
        except ValueError:
            raise ValueError("its %s is not a number" % _LABELS.get(name, name)) from None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or math.isnan(value):
        raise ValueError("its %s is not a number" % _LABELS.get(name, name))
    return float(value)


def parse(id: int, fields: Fields) -> Message:
    """The message in a stored entry; ValueError saying what is wrong with an entry this module cannot use."""
    version = fields.get("format")
    if version is None:
        raise ValueError("it was not written by pelloran's outbox (it has no format field)")
    try:
        version_number = int(version)  # type: ignore[call-overload]  # a foreign entry's field may be anything
    except (TypeError, ValueError):
        raise ValueError("its format field is %r, not a number" % (version,)) from None
    if version_number != FORMAT:
        raise ValueError("it has format %d; this pelloran reads format %d" % (version_number, FORMAT))
    state = text_field(fields, "state", True)
    if state not in STATES:
        raise ValueError("its state %r is not one of %s" % (state, ", ".join(STATES)))
    number = text_field(fields, "number", True)
    if not number or not number.strip():
        raise ValueError("its number is empty")
    text = text_field(fields, "text", True)
    attempts = number_field(fields, "attempts", True)
    if attempts is None or attempts < 0 or attempts != int(attempts):
        raise ValueError("its attempts count is not a whole number")
    return Message(
        id=id,
        state=state,
        number=number,
        text=text,
        attempts=int(attempts),
        created=number_field(fields, "created", True),
        since=number_field(fields, "since", False),
        due=number_field(fields, "due", state == PENDING),
        lease=number_field(fields, "lease", state == SENDING),
        tried=number_field(fields, "tried", False),
        status=text_field(fields, "status", False),
        sent_at=number_field(fields, "sent_at", state in (SENT, DELIVERED, UNDELIVERED)),
        error=text_field(fields, "error", False),
        kind=text_field(fields, "kind", False),
        references=tuple(_numbers_list(fields, "references", "part references")),
        reports=tuple(_numbers_list(fields, "reports", "reports", blanks=True)),
        report_status=_whole(number_field(fields, "report_status", False), "report's status"),
        reported_at=number_field(fields, "reported_at", False),
        delivered_at=number_field(fields, "delivered_at", state == DELIVERED),
    )


def _whole(value: float | None, label: str) -> int | None:
    if value is None:
        return None
    if not math.isfinite(value) or value != int(value) or not 0 <= value <= 255:
        raise ValueError("its %s is not a whole number from 0 to 255" % label)
    return int(value)


def _numbers_list(fields: Fields, name: str, label: str, blanks: bool = False) -> list[Any]:
    """A stored list of numbers 0-255, comma-separated ("12,13"; with `blanks`, "0,,70" for one not known)."""
    text = text_field(fields, name, False)
    if not text:
        return []
    values: list[int | None] = []
    for item in text.split(","):
        if not item and blanks:
            values.append(None)
            continue
        try:
            values.append(_whole(float(item), label))
        except ValueError:
            raise ValueError("its %s are not numbers from 0 to 255" % label) from None
    return values


def numbers_text(values: Any) -> str:
    """A list of numbers (None for one not known) as the stores keep it: "12,13", "0,,70"."""
    return ",".join("" if value is None else str(int(value)) for value in values)


def corrupt(id: object, reason: str) -> Message:
    number = id if isinstance(id, int) else -1
    return Message(id=number, state=CORRUPT, number=None, text=None, error="entry %s cannot be read: %s" % (id, reason))


def listed(id: object, fields: Entry) -> Message:
    """A listing line: the message, or a corrupt placeholder saying why the entry cannot be read."""
    if isinstance(fields, str):
        return corrupt(id, fields)
    if not isinstance(id, int):
        return corrupt(id, "its id is not a whole number")
    try:
        return parse(id, fields)
    except ValueError as exc:
        return corrupt(id, str(exc))


def duration(seconds: float) -> str:
    """A length of time as the outbox words it in errors and listings: "4.5 s", "12 min", "1.5 h", "2.0 days"."""
    seconds = max(0.0, seconds)
    if seconds < 60:
        return "%.0f s" % seconds if seconds >= 10 else "%.1f s" % seconds
    if seconds < 3600:
        return "%.0f min" % (seconds / 60)
    if seconds < 86400:
        return "%.1f h" % (seconds / 3600)
    return "%.1f days" % (seconds / 86400)


# Both stores count ids in a signed 64-bit integer (SQLite's rowid, Redis's INCR).
_LAST_ID = 2**63 - 1


def message_id(id: object) -> int:
    """A message id as given (a whole number, or its text); UnknownMessage when it cannot be one."""
    if isinstance(id, bool) or not isinstance(id, (int, str)):
        raise TypeError("a message id is a whole number, not %s" % type(id).__name__)
    try:
        value = int(id)
    except ValueError:
        raise UnknownMessage("%r is not a message id (ids are whole numbers)" % (id,)) from None
    if value < 1:
        raise UnknownMessage("%r is not a message id (ids start at 1)" % (id,))
    if value > _LAST_ID:
        # Past what either store can hand out; SQLite would not even take it as a parameter (OverflowError).
        raise UnknownMessage("no message %s in the outbox" % value)
    return value
