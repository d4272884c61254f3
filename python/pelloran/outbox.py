"""The outbox: messages are handed over at once, kept in a store, and sent through send_sms with retries.

`put(number, text)` stores a message durably and returns its id. `deliver()` sends what is due through
`pelloran.send_sms.send_sms`, so every send takes the same road (and the same device locking) as a direct call.
A failure is sorted by `pelloran._failures.classify`:

- transient (no modem found, a timeout, no coverage, a busy line): tried again after an exponential back-off with
  jitter, until the policy's limit in attempts or in age is reached; then the message is given up;
- permanent (the network rejected the number, text the driver cannot encode): given up at once, never tried again;
- a PIN the SIM rejected: the run stops, and the message stays pending with the reason, due at once; the PIN is
  remembered and refused before any claim from then on, so the message waits for a run with another PIN;
- uncertain (the modem acknowledged with +CMGS, then the exchange broke off): marked uncertain and never sent again
  unless someone asks for it with `retry(id)` (`pelloran outbox retry ID`).

Delivery is at least once. A deliverer claims a message for a lease (the visibility timeout) that it renews while
the send runs; a deliverer that dies leaves the lease to run out, and the next deliverer sends the message again.
The one place where a message can go out twice is a crash between the modem's +CMGS answer and the commit that
records the message as sent: the commit is the first thing done after send_sms returns, one transaction (SQLite) or
one script (Redis). A store that fails at that commit is tried again while the claim is held; an outcome it still
cannot take is kept in a local journal (pelloran._outbox_journal) that the next deliverer records before it claims.

Messages to one number go out in the order they were put: a message is not claimed while an earlier one to the
same number is pending or being sent. `deliver` may be given one send per modem: it then sends through all of them
at once, a thread per modem, each claiming its next message from the store, one message per modem at a time. A
following deliverer waits for the store to say that something changed (a put, a retry), not for the next poll.

Two stores offer the same operations: SQLite in the user's state folder (the default, or `sqlite:///path`) and
Redis (`redis://host:port/db`), which lets several hosts hand in messages and several modem hosts deliver them.
"""

from __future__ import annotations

import os
import random
import threading
import time
from collections.abc import Collection, Iterator, Sequence
from typing import Any, Callable, TypeVar

from pelloran import _durations
from pelloran._inbox import Incoming

# Send, Report, BetweenPasses, NextPass and COMMIT_PATIENCE belong to the outbox's face: the types of deliver's
# arguments, and the patience of its commits.
from pelloran._outbox_delivery import (
    COMMIT_PATIENCE as COMMIT_PATIENCE,
    PRUNE_BATCH,
    BetweenPasses as BetweenPasses,
    Changes,
    DeliveryLoop,
    NextPass as NextPass,
    Report as Report,
    Send as Send,
    quiet,
)
from pelloran._outbox_entries import (
    CorruptEntry,
    Message,
    Policy,
    RejectedPin,
    Summary,
    UnknownMessage,
    listed,
    message_id,
    short_retention,
)
from pelloran._outbox_store import (
    CORRUPT,
    GIVEN_UP,
    PASSWORD_VARIABLE,
    PENDING,
    STATES,
    STORE_VARIABLE,
    UNCERTAIN,
    OutboxError,
    Store,
    StoreError,
    redacted,
)
from pelloran._state import state_dir

__all__ = [
    "STATES",
    "CorruptEntry",
    "Incoming",
    "Message",
    "Outbox",
    "OutboxError",
    "Policy",
    "RejectedPin",
    "StoreError",
    "Summary",
    "UnknownMessage",
    "deliver",
    "drop",
    "get",
    "messages",
    "open_store",
    "put",
    "redacted",
    "retry",
]


# ---------------------------------------------------------------------------
# Stores
# ---------------------------------------------------------------------------


def default_store_url() -> str:
    """PELLORAN_STORE when set, else the SQLite file in the user's state folder."""
    url = os.environ.get(STORE_VARIABLE)
    if url:
        return url
    return "sqlite:///" + os.path.join(state_dir(), "outbox.sqlite3")


def open_store(url: str | None = None, password: str | None = None, *, read_only: bool = False) -> Store:
    """The store a URL names: `sqlite:///path`, a plain file path, or `redis://host:port/db`.

    A Redis store takes its password from the URL, else from `password`, else from $PELLORAN_STORE_PASSWORD, so
    that it need not stand in a URL that `ps` shows. A SQLite store has none, and ignores it. With `read_only` (a
    listing) a SQLite store writes nothing, so that it can be read on a full disk or a read-only file system; a
    Redis store is only read by a listing anyway.
    """
    url = url or default_store_url()
    if url.startswith(("redis://", "rediss://", "unix://")):
        from pelloran._outbox_redis import RedisStore

        return RedisStore(url, password=password or os.environ.get(PASSWORD_VARIABLE) or None)
    if url.startswith("sqlite://"):
        path = url[len("sqlite://") :]
        if not path.startswith("/"):
            raise StoreError(
                "a SQLite store URL needs an absolute path: sqlite:///path/to/outbox.sqlite3, not %r" % redacted(url)
            )
    elif "://" in url:
        raise StoreError("unknown store %r: use sqlite:///path or redis://host:port/db" % redacted(url))
    else:
        path = os.path.abspath(url)
    from pelloran._outbox_sqlite import SQLiteStore

    return SQLiteStore(path, read_only=read_only)


class Outbox:
    """An outbox on one store, with one retry policy.

    `clock` (seconds since the epoch) and `rng` are there for tests and tools; hosts that share a Redis store read
    their own clocks, which are expected to agree to within a small part of the lease.
    """

    def __init__(
        self,
        store: str | Store | None = None,
        policy: Policy | None = None,
        *,
        clock: Callable[[], float] = time.time,
        rng: random.Random | None = None,
        poll: float = 1.0,
        commit_patience: float = COMMIT_PATIENCE,
    ) -> None:
        self.store: Store = open_store(store) if store is None or isinstance(store, str) else store
        self.policy = policy or Policy()
        self._clock = clock
        self._rng = rng or random.Random()
        self._poll = poll
        self._changes = Changes()
        self._commit_patience = commit_patience

    def close(self) -> None:
        self.store.close()

    def __enter__(self) -> Outbox:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    # -- handing in and looking up ----------------------------------------------------------------

    def put(
        self,
        number: str,
        text: str,
        *,
        max_parts: int | None = None,
        country: str | None = None,
        allow_empty: bool = False,
        allow: Collection[str] = (),
    ) -> int:
        """Store a message, due at once; returns its id once it is committed to the store.

        The number is taken as people write it, by the program's rule (spaces, dots, dashes and brackets dropped,
        a leading 00 read as +, a national number made international when `country`, two letters, is given). The
        text may hold any character; `max_parts` cuts a longer one as ``pelloran.text.cut`` does. What cannot be
        sent (a number that cannot be one, an unpaired surrogate, more than 255 parts) is refused here with a
        ValueError that says why, rather than stored and given up later; so is a text that is empty or white space
        alone (``pelloran.text.blank``), unless `allow_empty`. An emergency number is always refused, and a number
        of fewer than 7 digits unless `allow` lists it (as ``pelloran._numbers.allowed`` makes the configuration's
        `[numbers] allow`).
        """
        if not isinstance(number, str):
            raise TypeError("number must be str, not %s" % type(number).__name__)
        if not isinstance(text, str):
            raise TypeError("text must be str, not %s" % type(text).__name__)
        from pelloran import _numbers, text as sms_text

        recipient = _numbers.recipient(number, None if country is None else _numbers.country_code(country), allow)
        if not allow_empty and sms_text.blank(text):
            raise ValueError("the text is empty or white space alone (allow_empty=True stores it all the same)")
        if max_parts is not None:
            text = sms_text.cut(text, max_parts).text
        # Surrogate pairs are stored as the characters they stand for.
        whole = sms_text.measure(text).text
        id = self.store.add(recipient, whole, self._clock())
        self._changes.note()
        return id

    def get(self, id: int) -> Message:
        """The message with this id; UnknownMessage if there is none, CorruptEntry if it cannot be read."""
        key = message_id(id)
        fields = self.store.get(key)
        if fields is None:
            raise UnknownMessage("no message %s in the outbox" % id)
        message = listed(key, fields)
        if message.state == CORRUPT:
            raise CorruptEntry(id, (message.error or "").split(": ", 1)[-1])
        return message

    def messages(self, states: Sequence[str] | None = None) -> list[Message]:
        """Every entry, oldest first, optionally only those in the given states; corrupt entries are listed as such."""
        found = [listed(id, fields) for id, fields in self.store.entries()]
        if states is not None:
            found = [message for message in found if message.state in states]
        return found

    def newest(self, states: Sequence[str] | None = None, limit: int | None = None) -> Iterator[Message]:
        """The entries newest first, at most `limit` (all with None), optionally only those in the given states;
        read from the store a page at a time as the caller goes on."""
        given = 0
        for id, fields in self.store.newest(states):
            if limit is not None and given >= limit:
                return
            message = listed(id, fields)
            if states is None or message.state in states:
                given += 1
                yield message

    def inbox(self, since: int = 0, limit: int | None = None) -> list[Incoming]:
        """The messages received (read from the modem by a deliverer that reads it), oldest first: those with an id
        greater than `since`, at most `limit`."""
        if isinstance(since, bool) or not isinstance(since, int) or since < 0:
            raise ValueError("since must be a whole number of 0 or more, not %r" % (since,))
        if limit is not None and (isinstance(limit, bool) or not isinstance(limit, int) or limit < 1):
            raise ValueError("limit must be a whole number of 1 or more, not %r" % (limit,))
        from pelloran import _inbox

        return [_inbox.parse(id, fields) for id, fields in self.store.incoming(since, limit)]

    def retry(self, id: int) -> Message:
        """Make a given-up, uncertain or pending message due now, with its attempts and age counted afresh."""
        message = self.get(id)
        if message.state not in (PENDING, GIVEN_UP, UNCERTAIN):
            raise OutboxError(
                "message %s is %s; only pending, given-up and uncertain messages can be retried" % (id, message.state)
            )
        if not self.store.retry(message.id, self._clock()):
            raise OutboxError("message %s changed while it was being retried; look it up again" % id)
        self._changes.note()
        return self.get(id)

    def drop(self, id: int) -> Message:
        """Remove an entry, whatever its state or content; returns it as it was."""
        key = message_id(id)
        fields = self.store.get(key)
        if fields is None:
            raise UnknownMessage("no message %s in the outbox" % id)
        self.store.drop(key)
        return listed(key, fields)

    def prune(self, older_than: float | str | None = None) -> int:
        """Remove every entry sent or given up that was put (or last retried) more than `older_than` ago (the
        policy's retention when None; never less than a day), a batch at a time; returns how many went."""
        try:
            keep = self.policy.retention if older_than is None else _durations.seconds(older_than)
        except _durations.BadDuration as exc:
            raise OutboxError("older_than: %s" % exc) from None
        problem = short_retention(keep)
        if problem:
            raise OutboxError(problem)
        before = self._clock() - keep
        removed = 0
        while True:
            count = self.store.prune(before, PRUNE_BATCH)
            removed += count
            if count < PRUNE_BATCH:
                return removed

    # -- delivering --------------------------------------------------------------------------------

    def deliver(
        self,
        send: Send | Sequence[Send] | None = None,
        *,
        now: bool = False,
        only: int | None = None,
        follow: bool = False,
        stop: threading.Event | None = None,
        report: Report = quiet,
        secrets: Sequence[str] = (),
        pin: str | None = None,
        between_passes: BetweenPasses | None = None,
        read_modem: bool = False,
    ) -> Summary:
        """Send what is due, each message at most once per pass.

        `send` is one send, or one per modem: with several, each runs on a thread of its own, claiming its next
        message from the store as soon as it is free, so the queue drains through every modem at once, one message
        per modem at a time. `now` tries every pending message whatever its back-off says (in the first pass);
        `only` limits the run to one message; `follow` keeps running, waking when the store reports a change (a
        put, a retry), when the next message comes due, or every `poll` seconds, until `stop` is set. A message in
        hand when `stop` is set is finished first. `report(event, message, detail)` hears of each step ("sending",
        "sent", "retrying", "given-up", "uncertain", "corrupt", "lost-claim"), from the sending thread; `secrets`
        are masked in every stored or reported error.

        `pin` is the PIN that `send` offers (with the default send, pelloran.send_sms.PIN): it is masked too, and
        it is held to the memory of rejected PINs that the program keeps. If a SIM rejected it on an earlier run,
        RejectedPin is raised before anything is claimed; if a SIM rejects it now, it is remembered, the run stops,
        and the message in hand stays pending, due at once, for a run with another PIN.

        `between_passes`, with `follow`, is called after a pass and before the wait for the next, at a moment when
        no message is being sent (the gateway probes its modem there). It returns a `NextPass`: whether the next
        pass should come at once and try every pending message whatever its back-off, and within how many seconds
        it wants to be called again.

        `read_modem`, for sends that go through the program's modem class (pelloran._modem), as the default send
        does: each send's session first reads what the modem stored (status reports, recorded on the messages they
        are about, then deleted from the modem), and, with `follow`, a session that sends nothing reads it at
        least every 30 seconds while nothing is due. A message's state then goes from "sent" to "delivered" or
        "undelivered" as the network reports.
        """
        loop = DeliveryLoop(
            self.store,
            self.policy,
            clock=self._clock,
            rng=self._rng,
            poll=self._poll,
            commit_patience=self._commit_patience,
            changes=self._changes,
        )
        return loop.run(
            send,
            now=now,
            only=only,
            follow=follow,
            stop=stop,
            report=report,
            secrets=secrets,
            pin=pin,
            between_passes=between_passes,
            read_modem=read_modem,
        )


# ---------------------------------------------------------------------------
# One-call functions on the default store (PELLORAN_STORE, else SQLite in the user's state folder)
# ---------------------------------------------------------------------------


_Result = TypeVar("_Result")


def _with_outbox(store: str | None, call: Callable[[Outbox], _Result]) -> _Result:
    with Outbox(store) as outbox:
        return call(outbox)


def put(
    number: str,
    text: str,
    *,
    store: str | None = None,
    max_parts: int | None = None,
    country: str | None = None,
    allow_empty: bool = False,
    allow: Collection[str] = (),
) -> int:
    """Store a message for delivery and return its id (see Outbox.put for the number, the text and the cut)."""
    return _with_outbox(
        store,
        lambda outbox: outbox.put(
            number, text, max_parts=max_parts, country=country, allow_empty=allow_empty, allow=allow
        ),
    )


def get(id: int, *, store: str | None = None) -> Message:
    """Look a message up by id."""
    return _with_outbox(store, lambda outbox: outbox.get(id))


def messages(states: Sequence[str] | None = None, *, store: str | None = None) -> list[Message]:
    """List the messages, oldest first."""
    return _with_outbox(store, lambda outbox: outbox.messages(states))


def retry(id: int, *, store: str | None = None) -> Message:
    """Make a given-up or uncertain message due again now."""
    return _with_outbox(store, lambda outbox: outbox.retry(id))


def drop(id: int, *, store: str | None = None) -> Message:
    """Remove a message from the outbox."""
    return _with_outbox(store, lambda outbox: outbox.drop(id))


def deliver(
    send: Callable[[str, str], object] | None = None,
    *,
    store: str | None = None,
    policy: Policy | None = None,
    **options: Any,
) -> Summary:
    """Send what is due through send_sms (see Outbox.deliver for the options)."""
    with Outbox(store, policy) as outbox:
        return outbox.deliver(send, **options)
