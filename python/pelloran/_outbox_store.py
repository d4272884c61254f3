"""What the outbox and its stores share: the message states, the stored entry's format, the errors and the Store protocol.

This module sits below both `pelloran.outbox` (which uses a store) and the two
stores (`_outbox_sqlite`, `_outbox_redis`, which implement one), so that
neither imports the other's module.
"""

from __future__ import annotations

import re
import urllib.parse
from collections.abc import Iterator, Sequence
from typing import Protocol, Union

# The states a message goes through. "sending" is a claimed message whose lease has not run out yet; "sent" is one the
# network took and has not reported on yet, "delivered" and "undelivered" one it has made a final report on.
PENDING, SENDING, SENT, GIVEN_UP, UNCERTAIN = "pending", "sending", "sent", "given-up", "uncertain"
DELIVERED, UNDELIVERED = "delivered", "undelivered"
STATES = (PENDING, SENDING, SENT, GIVEN_UP, UNCERTAIN, DELIVERED, UNDELIVERED)
# The states nothing more happens in: an entry in one of them is removed once it is older than the retention period.
# An uncertain message is not among them, since a person has yet to settle it.
FINAL = (
    SENT,
    GIVEN_UP,
    DELIVERED,
    UNDELIVERED,
)
# Listed, never stored: an entry the outbox cannot read (foreign, damaged, or from a newer format).
CORRUPT = "corrupt"

# The layout of one stored message; an entry of another format is reported as foreign, never guessed at.
FORMAT = 1
# The store the outbox opens when none is named.
STORE_VARIABLE = "PELLORAN_STORE"
# A Redis store's password, for a URL that holds none.
PASSWORD_VARIABLE = "PELLORAN_STORE_PASSWORD"
# What a password reads as wherever a store URL is shown.
MASK = "****"
# A password given as a query argument, up to the next argument: a # in it is the password's, not a fragment.
_QUERY_PASSWORD = re.compile(r"([?&]password=)[^&]*", re.IGNORECASE)

# A stored entry as a store hands it over: field name -> value (text, number or bytes, as stored), or, for an entry
# set aside, the reason it cannot be read.
Fields = dict[str, object]
Entry = Union[Fields, str]
# An event as a store hands it to its sender: id, name, payload (JSON text), when it happened, and the attempts made
# to send it to the receiver that claimed it, this one included.
EventClaim = tuple[int, str, str, float, int]
# What an idempotency key holds (Store.hold_key): the fingerprint of the request that took it, and that request's
# answer once it was given (None while the request is still being served).
KeyHeld = tuple[str, Union[str, None]]


class OutboxError(Exception):
    """Something the outbox cannot do; the message says what and why in plain words."""


class StoreError(OutboxError):
    """The store cannot be opened or used: a bad URL, a file that is not an outbox, a server that does not answer."""


def credentials(url: str) -> tuple[str, str | None, str | None]:
    """The store URL without its user part, and the user name and the password that part held (None if not there).

    The user part runs from `://` to the last `@`, whatever it holds: a password may carry `#`, `?`, `/`, `[` or
    `@` unencoded, which a URL parser would take for the start of a fragment, a query, a path, an IPv6 address or
    the host. Both are percent-decoded, as the Redis client decodes them.
    """
    scheme, separator, rest = url.partition("://")
    user, at, after = rest.rpartition("@")
    if not (separator and at) or _is_file(scheme):
        return url, None, None
    name, colon, password = user.partition(":")
    return (
        scheme + separator + after,
        urllib.parse.unquote(name) or None,
        urllib.parse.unquote(password) if colon and password else None,
    )


def redacted(url: str) -> str:
    """The store URL as it may be shown: its user part (`user:password@`) and a `?password=` read ****."""
    scheme, separator, rest = url.partition("://")
    if not separator or _is_file(scheme):
        return url
    user, at, after = rest.rpartition("@")
    if at:
        rest = MASK + at + after
    return scheme + separator + _QUERY_PASSWORD.sub(r"\1" + MASK, rest)


def _is_file(scheme: str) -> bool:
    # A SQLite URL is a path, which may hold an @ of its own, and never a password.
    return scheme.lower() == "sqlite"


class Store(Protocol):
    """What the outbox needs of a store (pelloran._outbox_sqlite.SQLiteStore, pelloran._outbox_redis.RedisStore).

    Every change is atomic: it happens whole or not at all, whatever another
    process does to the same store at the same time. A method that returns a
    bool returns False, having changed nothing, when its condition did not hold.
    """

    url: str  # as shown to people: a password in it masked

    def close(self) -> None:
        """Let go of the store's connections; the store is not used again."""

    def add(self, number: str, text: str, now: float) -> int:
        """Store a new pending message due at `now`; returns its id, greater than every id handed out before."""

    def get(self, id: int) -> Entry | None:
        """The entry with this id (its fields, or the reason it was set aside); None when there is none."""

    def entries(self) -> list[tuple[int | str, Entry]]:
        """Every entry, oldest first, those this module cannot read included (their key in place of an id)."""

    def newest(self, states: Sequence[str] | None = None) -> Iterator[tuple[int | str, Entry]]:
        """Entries newest first (the highest id first), read a page at a time as the caller goes on, so that a
        listing holds one page, however many there are. With `states` (CORRUPT not among them), only entries stored
        in one of those states, in this format. Entries set aside come in their place by id, or last when their
        id is not a number."""

    def counts(self) -> dict[str, int]:
        """How many entries are in each state (CORRUPT for those of a foreign format or state, or set aside), asked
        in one query; a state with none may be left out. Entries are counted by their stored state and format alone,
        without the checks a listing makes of every field."""

    def claim(
        self, *, now: float, lease_until: float, token: str, started: float, ignore_due: bool, only: int | None
    ) -> tuple[tuple[int, Fields] | None, list[tuple[int | str, str]]]:
        """Take one claimable message for `token` until `lease_until`, counting an attempt; None when none is.

        Claimable: pending and due (any pending one with `ignore_due`), or sending with its lease run out, and not
        tried since `started`; only the message `only` when given; and no earlier message to the same number is
        pending or sending, so that one recipient's messages go out in order. Also returns the entries set aside on
        the way.
        """

    def set_aside(self, id: int, reason: str) -> None:
        """Mark the entry unreadable for `reason`, so that nothing claims it again."""

    def renew(self, id: int, token: str, lease_until: float) -> bool:
        """True: `token` still holds the claim, now until `lease_until`; False: the claim is lost."""

    def finish(
        self,
        id: int,
        token: str,
        state: str,
        now: float,
        *,
        status: str | None = None,
        error: str | None = None,
        kind: str | None = None,
        due: float | None = None,
        sent: bool = False,
        references: str | None = None,
    ) -> bool:
        """True: the message is now in `state` with these details. False: `token` no longer held it.

        `references`, with `sent`: the message reference of each part the modem took, in order, comma-separated;
        the network's status reports name them (see `awaiting_reports`).

        With `sent` (the message went out) the outcome is recorded also when the claim has run out and another
        deliverer took the message and let it go again (it is pending): it must not go out once more. While another
        deliverer holds the message, its outcome is the one to record, and this one is refused.
        """

    def release(self, id: int, token: str, now: float, attempts: int) -> bool:
        """True: the claim of `token` is handed back untouched, the message pending, due at `now`, with `attempts`
        (those before the claim); False: not held."""

    def retry(self, id: int, now: float) -> bool:
        """True: the pending, given-up or uncertain message is due at `now`, attempts and age afresh; False otherwise."""

    def drop(self, id: int) -> bool:
        """True: the entry was removed; False: there was none with this id."""

    def prune(self, before: float, limit: int) -> int:
        """Removes at most `limit` entries in a FINAL state put (or last retried) before `before`, the oldest first,
        and returns how many went. Nothing else is removed: uncertain entries, and entries set aside, stay."""

    def writable(self) -> str | None:
        """None when the store can take a message now; else why not, in a sentence (a full disk, a read-only file or
        file system, a server that refuses writes). It changes no message."""

    def next_due(self) -> float | None:
        """The earliest time at which something may become claimable (a due time or a lease's end), else None."""

    def wait_for_change(self, timeout: float) -> bool:
        """Waits at most `timeout` seconds for a change made by another connection or by another thread through this
        store: True when one came (a put, a retry), False when the time ran out. It may answer True for a change that makes nothing claimable, and
        answers True at once on a thread's first call, when it has nothing yet to compare with."""

    # -- idempotency keys (the gateway's Idempotency-Key): a request served once, however often it is sent -------

    def hold_key(
        self, key: str, fingerprint: str, now: float, forget_before: float, stale_before: float
    ) -> KeyHeld | None:
        """Take `key` for a request with this `fingerprint`, made at `now`, and return None; or, when the key is
        already held, return what it holds and change nothing.

        A key taken before `forget_before` is forgotten, as if it had never been; one whose request gave no answer
        and that was taken before `stale_before` (its server died on the way) is taken over."""

    def settle_key(self, key: str, answer: str | None) -> None:
        """Keep `answer` (JSON text) for the request that holds `key`; None lets the key go (the request stored
        nothing), so that the request may be sent again."""

    # -- status reports (pelloran._delivery_reports) -------------------------------------------------------------

    def awaiting_reports(self, since: float) -> list[tuple[int, Fields]]:
        """Every message in state SENT with part references, sent at `since` or later, oldest first: those a status
        report may be about."""

    def record_report(
        self,
        id: int,
        before: str | None,
        reports: str,
        state: str,
        now: float,
        *,
        status: int,
        error: str | None,
    ) -> bool:
        """True: the status reports of the SENT message `id` read `reports` now (a TP-ST per part, comma-separated,
        empty for a part not yet reported), its state is `state` (SENT, DELIVERED or UNDELIVERED), `status` the
        TP-ST of the report that decided it and `error` the sentence of a failure; a delivered message gets its
        `delivered_at`. False, having changed nothing, when the message is no longer SENT or its reports no longer
        read `before` (another reader recorded one meanwhile: read it again)."""

    # -- the inbox (pelloran._inbox): messages received, and the parts of long ones still waiting for the rest ----

    def add_incoming(self, number: str, text: str, received: float, now: float, parts: int, complete: bool) -> int:
        """Keep a message received from `number` at `received` (`parts` parts, all there unless not `complete`),
        saved at `now`; returns its inbox id, greater than every inbox id handed out before."""

    def add_part(
        self, number: str, reference: int, total: int, sequence: int, text: str, received: float, now: float
    ) -> list[tuple[int, str, float]]:
        """Keep part `sequence` of `total` of the long message `reference` from `number` (a part kept already stays
        as it was); returns every part of that message now kept: (sequence, text, received), by sequence."""

    def take_parts(
        self, number: str, reference: int, total: int, text: str, received: float, now: float, complete: bool
    ) -> int | None:
        """Removes the kept parts of that message and keeps `text` in the inbox in their place, in one change;
        returns its inbox id. None, having changed nothing, when no part of it is kept (another reader took them)."""

    def stale_parts(self, before: float) -> list[tuple[str, int, int, list[tuple[int, str, float]]]]:
        """The long messages whose first part kept was saved before `before`: (number, reference, total, and the
        parts kept, as add_part returns them)."""

    def incoming(self, since: int, limit: int | None) -> list[tuple[int, Fields]]:
        """The inbox's messages with an id greater than `since`, oldest first, at most `limit` of them."""

    def incoming_count(self) -> int:
        """How many messages the inbox holds."""

    # -- events (pelloran._events): kept beside the messages, sent to each receiver on its own ---------------------

    def add_event(self, name: str, payload: str, now: float, forget_before: float) -> int:
        """Store the event `name` with its `payload` (JSON text), made at `now`; returns its id, greater than every
        event id handed out before. Events made before `forget_before` are removed in the same change, with what
        was left to send of them."""

    def claim_event(
        self, receiver: str, names: Sequence[str], *, now: float, lease_until: float, token: str
    ) -> EventClaim | None:
        """Take the event due earliest to `receiver` for `token` until `lease_until`, counting an attempt; None when
        none is due by `now`.

        First, every event stored since this receiver's last claim whose name is in `names` becomes due to it at
        `now` (each receiver keeps its own place in the events, from the first event kept); the others are passed
        over for good. An event whose claim ran out is due again.
        """

    def finish_event(self, receiver: str, id: int, token: str, due: float | None) -> bool:
        """True: the event is done with for `receiver` (sent, or given up) when `due` is None, else due to it again
        at `due`. False, having changed nothing, when `token` no longer holds the claim."""

    def next_event_due(self, receiver: str) -> float | None:
        """The earliest time at which an event already given to `receiver` comes due (a retry, or a claim's end);
        None when none is waiting for it. Events stored since its last claim are not counted."""
