"""The outbox: messages are handed over at once, kept in a store, and sent through send_sms with retries.

`put(number, text)` stores a message durably and returns its id. `deliver()` sends what is due through
`pelloran.send_sms.send_sms`, so every send takes the same road (and the same device locking) as a direct call.
A failure is sorted by `pelloran._failures.classify`:

- transient (no modem found, a timeout, no coverage, a busy line): tried again after an exponential back-off with
  jitter, until the policy's limit in attempts or in age is reached; then the message is given up;
- permanent (the network rejected the number, text the driver cannot encode, a PIN the SIM rejected): given up at
  once, never tried again;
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

import dataclasses
import logging
import math
import os
import random
import threading
import time
import uuid
from collections.abc import Sequence
from typing import Any, Callable, TypeVar

from pelloran import _failures, _outbox_journal, _rejected_pins
from pelloran._driver import status_name
from pelloran._masking import mask
from pelloran._outbox_store import (
    CORRUPT,
    FORMAT,
    GIVEN_UP,
    PASSWORD_VARIABLE,
    PENDING,
    SENDING,
    SENT,
    STATES,
    STORE_VARIABLE,
    UNCERTAIN,
    Entry,
    Fields,
    OutboxError,
    Store,
    StoreError,
    redacted,
)
from pelloran._state import state_dir

__all__ = [
    "STATES",
    "CorruptEntry",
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

# How long a deliverer goes on trying to record an outcome in a store that fails (a Redis restarting, a SQLite
# file locked by another program) before it keeps the outcome in its journal instead; the claim stays held, its
# lease renewed, meanwhile.
COMMIT_PATIENCE = 30.0

_log = logging.getLogger("pelloran.outbox")

Send = Callable[[str, str], object]

# How long a following deliverer waits on the store before it looks again at `stop` and at the puts made in its own
# process.
_SLICE = 0.05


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

    def as_dict(self) -> dict[str, Any]:
        return dataclasses.asdict(self)


@dataclasses.dataclass(frozen=True)
class Policy:
    """When to try again, when to give up, and how long a claim lasts.

    The n-th retry waits `first_delay * 2**(n-1)` seconds, at most `max_delay`, of which a random half is taken off
    (so that messages that failed together do not all come back together). A transient failure gives the message up
    once it has had `max_attempts` attempts or is older than `max_age` seconds. A deliverer holds a claimed message for
    `lease` seconds and renews the claim while the send runs; when a deliverer dies, another may take the message once
    the lease has run out.
    """

    first_delay: float = 30.0
    max_delay: float = 3600.0
    max_attempts: int = 10
    max_age: float = 86400.0
    lease: float = 120.0

    def __post_init__(self) -> None:
        for name in ("first_delay", "max_delay", "max_age", "lease"):
            value = getattr(self, name)
            if not isinstance(value, (int, float)) or not value > 0 or math.isinf(value):
                raise ValueError("%s must be a positive number of seconds, not %r" % (name, value))
        if not isinstance(self.max_attempts, int) or self.max_attempts < 1:
            raise ValueError("max_attempts must be a positive integer, not %r" % (self.max_attempts,))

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
}


def _text_field(fields: Fields, name: str, required: bool) -> str | None:
    value = fields.get(name)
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


def _number_field(fields: Fields, name: str, required: bool) -> float | None:
    value = fields.get(name)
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


def _parse(id: int, fields: Fields) -> Message:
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
    state = _text_field(fields, "state", True)
    if state not in STATES:
        raise ValueError("its state %r is not one of %s" % (state, ", ".join(STATES)))
    number = _text_field(fields, "number", True)
    if not number or not number.strip():
        raise ValueError("its number is empty")
    text = _text_field(fields, "text", True)
    attempts = _number_field(fields, "attempts", True)
    if attempts is None or attempts < 0 or attempts != int(attempts):
        raise ValueError("its attempts count is not a whole number")
    return Message(
        id=id,
        state=state,
        number=number,
        text=text,
        attempts=int(attempts),
        created=_number_field(fields, "created", True),
        since=_number_field(fields, "since", False),
        due=_number_field(fields, "due", state == PENDING),
        lease=_number_field(fields, "lease", state == SENDING),
        tried=_number_field(fields, "tried", False),
        status=_text_field(fields, "status", False),
        sent_at=_number_field(fields, "sent_at", state == SENT),
        error=_text_field(fields, "error", False),
        kind=_text_field(fields, "kind", False),
    )


def _corrupt(id: object, reason: str) -> Message:
    number = id if isinstance(id, int) else -1
    return Message(id=number, state=CORRUPT, number=None, text=None, error="entry %s cannot be read: %s" % (id, reason))


def _listed(id: object, fields: Entry) -> Message:
    """A listing line: the message, or a corrupt placeholder saying why the entry cannot be read."""
    if isinstance(fields, str):
        return _corrupt(id, fields)
    if not isinstance(id, int):
        return _corrupt(id, "its id is not a whole number")
    try:
        return _parse(id, fields)
    except ValueError as exc:
        return _corrupt(id, str(exc))


# ---------------------------------------------------------------------------
# Stores
# ---------------------------------------------------------------------------


def default_store_url() -> str:
    """PELLORAN_STORE when set, else the SQLite file in the user's state folder."""
    url = os.environ.get(STORE_VARIABLE)
    if url:
        return url
    return "sqlite:///" + os.path.join(state_dir(), "outbox.sqlite3")


def open_store(url: str | None = None, password: str | None = None) -> Store:
    """The store a URL names: `sqlite:///path`, a plain file path, or `redis://host:port/db`.

    A Redis store takes its password from the URL, else from `password`, else from $PELLORAN_STORE_PASSWORD, so
    that it need not stand in a URL that `ps` shows. A SQLite store has none, and ignores it.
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

    return SQLiteStore(path)


# ---------------------------------------------------------------------------
# Sending
# ---------------------------------------------------------------------------


def _send_sms(number: str, text: str) -> object:
    """The default send: pelloran.send_sms.send_sms, as it stands in its module at each call, with the program's
    modem class in place of the driver's (pelloran._modem: every character whole, in parts of whole characters)."""
    import pelloran.send_sms as module
    from pelloran import _modem
    from pelloran._rebinding import rebound

    with rebound(module, {"GsmModem": _modem.replacing(module.GsmModem)}):
        return module.send_sms(number, text)


def _status_name(status: object) -> str:
    """The driver's name for a sent message's status, from the submodule's SentSms as the program reads it."""
    import pelloran.send_sms as module

    return status_name(module.SentSms, status)


def _classify(exc: BaseException) -> tuple[str, str]:
    """(kind, words) for a failed send, from the failure classification shared with the CLI."""
    return _failures.classify(exc), _failures.describe(exc)


class _Held:
    """Renews a claim every third of its lease while a send and its commit run (on a thread of its own).

    A renewal that fails is logged and tried again a third of a lease later. The claim is lost once the store says
    it is no longer this deliverer's, or once the lease it last secured has run out without a renewal.
    """

    def __init__(self, store: Store, message: Message, token: str, lease: float, clock: Callable[[], float]) -> None:
        self._store = store
        self._id = message.id
        self._token = token
        self._lease = lease
        self._clock = clock
        self._secured = message.lease if message.lease is not None else clock() + lease
        self._taken = False
        self._done = threading.Event()
        self.lost = False
        self._thread = threading.Thread(target=self._renew, name="outbox lease %d" % message.id, daemon=True)

    def _renew(self) -> None:
        while not self._done.wait(self._lease / 3):
            until = self._clock() + self._lease
            try:
                ours = self._store.renew(self._id, self._token, until)
            except Exception as exc:
                _log.warning("message %d: its claim could not be renewed: %s", self._id, exc)
                continue
            if not ours:
                self._taken = True
                _log.warning("message %d: its claim was taken over; another deliverer may send it", self._id)
                return
            self._secured = until

    def __enter__(self) -> _Held:
        self._thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._done.set()
        self._thread.join()
        self.lost = self._taken or self._clock() >= self._secured


@dataclasses.dataclass(frozen=True)
class _Outcome:
    """What one attempt came to: the state to record, and what the deliverer reports."""

    state: str
    event: str  # "sent", "given-up", "uncertain" or "retrying": also the Summary list it goes to
    words: str  # the report's detail
    moment: float
    status: str | None = None
    error: str | None = None
    kind: str | None = None
    due: float | None = None
    sent: bool = False  # the modem took the message: recorded even when the claim has run out meanwhile
    stopped: str | None = None

    def record(self, id: int, token: str) -> dict[str, Any]:
        """The outcome as the journal keeps it: the arguments of the store's finish()."""
        return {
            "id": id,
            "token": token,
            "state": self.state,
            "now": self.moment,
            "status": self.status,
            "error": self.error,
            "kind": self.kind,
            "due": self.due,
            "sent": self.sent,
        }


Report = Callable[[str, Message, str], None]


def _quiet(event: str, message: Message, detail: str) -> None:
    pass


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
        # Counts the puts and retries made through this object, so that its own deliverers hear of them at once.
        self._changes = 0
        self._commit_patience = commit_patience

    def close(self) -> None:
        self.store.close()

    def __enter__(self) -> Outbox:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    # -- handing in and looking up ----------------------------------------------------------------

    def put(self, number: str, text: str, *, max_parts: int | None = None, country: str | None = None) -> int:
        """Store a message, due at once; returns its id once it is committed to the store.

        The number is taken as people write it, by the program's rule (spaces, dots, dashes and brackets dropped,
        a leading 00 read as +, a national number made international when `country`, two letters, is given). The
        text may hold any character; `max_parts` cuts a longer one as ``pelloran.text.cut`` does. What cannot be
        sent (a number that cannot be one, an unpaired surrogate, more than 255 parts) is refused here with a
        ValueError that says why, rather than stored and given up later.
        """
        if not isinstance(number, str):
            raise TypeError("number must be str, not %s" % type(number).__name__)
        if not isinstance(text, str):
            raise TypeError("text must be str, not %s" % type(text).__name__)
        from pelloran import _numbers, text as sms_text

        recipient = _numbers.recipient(number, None if country is None else _numbers.country_code(country))
        if max_parts is not None:
            text = sms_text.cut(text, max_parts).text
        # Surrogate pairs are stored as the characters they stand for.
        whole = sms_text.measure(text).text
        id = self.store.add(recipient, whole, self._clock())
        self._changes += 1
        return id

    def get(self, id: int) -> Message:
        """The message with this id; UnknownMessage if there is none, CorruptEntry if it cannot be read."""
        key = _message_id(id)
        fields = self.store.get(key)
        if fields is None:
            raise UnknownMessage("no message %s in the outbox" % id)
        message = _listed(key, fields)
        if message.state == CORRUPT:
            raise CorruptEntry(id, (message.error or "").split(": ", 1)[-1])
        return message

    def messages(self, states: Sequence[str] | None = None) -> list[Message]:
        """Every entry, oldest first, optionally only those in the given states; corrupt entries are listed as such."""
        listed = [_listed(id, fields) for id, fields in self.store.entries()]
        if states is not None:
            listed = [message for message in listed if message.state in states]
        return listed

    def retry(self, id: int) -> Message:
        """Make a given-up, uncertain or pending message due now, with its attempts and age counted afresh."""
        message = self.get(id)
        if message.state not in (PENDING, GIVEN_UP, UNCERTAIN):
            raise OutboxError(
                "message %s is %s; only pending, given-up and uncertain messages can be retried" % (id, message.state)
            )
        if not self.store.retry(message.id, self._clock()):
            raise OutboxError("message %s changed while it was being retried; look it up again" % id)
        self._changes += 1
        return self.get(id)

    def drop(self, id: int) -> Message:
        """Remove an entry, whatever its state or content; returns it as it was."""
        key = _message_id(id)
        fields = self.store.get(key)
        if fields is None:
            raise UnknownMessage("no message %s in the outbox" % id)
        self.store.drop(key)
        return _listed(key, fields)

    # -- delivering --------------------------------------------------------------------------------

    def deliver(
        self,
        send: Send | Sequence[Send] | None = None,
        *,
        now: bool = False,
        only: int | None = None,
        follow: bool = False,
        stop: threading.Event | None = None,
        report: Report = _quiet,
        secrets: Sequence[str] = (),
        pin: str | None = None,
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
        RejectedPin is raised before anything is claimed; if a SIM rejects it now, it is remembered, and the run
        stops.
        """
        if send is None:
            send = _send_sms
            pin = pin or _module_pin()
        sends = list(send) if isinstance(send, Sequence) else [send]
        if not sends:
            raise ValueError("deliver needs at least one send")
        if pin:
            remembered = _rejected_pins.rejected(pin)
            if remembered is not None:
                raise RejectedPin(_rejected_pins.refusal(remembered))
            secrets = list(secrets) + [pin]
        stop = stop or threading.Event()
        summary = Summary()
        if len(sends) == 1:
            self._drain(sends[0], now, only, follow, stop, summary, report, secrets, pin)
            return summary
        # The caller's thread watches: it passes `stop` (and Ctrl-C, which only it receives) on to the sending
        # threads through `halt`, and raises what ended one of them once all have finished their message in hand.
        halt = threading.Event()
        lock = threading.Lock()
        failures: list[BaseException] = []

        def reported(event: str, message: Message, detail: str) -> None:
            with lock:
                report(event, message, detail)

        def drain(one: Send) -> None:
            try:
                self._drain(one, now, only, follow, halt, summary, reported, secrets, pin)
            except BaseException as exc:  # noqa: B036 - raised again in the caller's thread
                failures.append(exc)
                halt.set()

        threads = [
            threading.Thread(target=drain, args=(one,), name="outbox deliverer %d" % (number + 1))
            for number, one in enumerate(sends)
        ]
        for thread in threads:
            thread.start()
        try:
            alive = threads
            while alive:
                if stop.is_set() or summary.stopped:
                    halt.set()
                alive[0].join(_SLICE)
                alive = [thread for thread in alive if thread.is_alive()]
        finally:
            halt.set()
            for thread in threads:
                thread.join()
        if failures:
            raise failures[0]
        return summary

    def _drain(
        self,
        send: Send,
        now: bool,
        only: int | None,
        follow: bool,
        stop: threading.Event,
        summary: Summary,
        report: Report,
        secrets: Sequence[str],
        pin: str | None,
    ) -> None:
        """One deliverer's passes through the queue, sending through `send`, until a pass finds nothing (or, with
        `follow`, until `stop`)."""
        ignore_due = now
        while not stop.is_set() and not summary.stopped:
            self._recover()
            started = self._clock()
            changes = self._changes
            while not stop.is_set() and not summary.stopped:
                moment = self._clock()
                token = uuid.uuid4().hex
                claimed, asides = self.store.claim(
                    now=moment,
                    lease_until=moment + self.policy.lease,
                    token=token,
                    started=started,
                    ignore_due=ignore_due,
                    only=_message_id(only) if only is not None else None,
                )
                for id, reason in asides:
                    entry = _corrupt(id, reason)
                    summary.corrupt.append(id)
                    report("corrupt", entry, entry.error or reason)
                if claimed is None:
                    break
                id, fields = claimed
                try:
                    message = _parse(id, fields)
                except ValueError as exc:
                    self.store.set_aside(id, str(exc))
                    entry = _corrupt(id, str(exc))
                    summary.corrupt.append(id)
                    report("corrupt", entry, entry.error or str(exc))
                    continue
                self._attempt(message, token, send, summary, report, secrets, pin)
            ignore_due = False
            if not follow or only is not None:
                break
            self._wait(stop, summary, changes)

    def _wait(self, stop: threading.Event, summary: Summary, changes: int) -> None:
        # Until the store reports a change, a put is made through this object, the next message comes due, or a
        # poll's worth. A due time already past belongs to something the pass could not claim (another
        # deliverer's, a message behind an earlier one to its number, an entry that is not ours to read): waiting
        # for it would spin.
        due = self.store.next_due()
        pause = self._poll
        now = self._clock()
        if due is not None and due > now:
            pause = min(pause, due - now)
        deadline = time.monotonic() + pause
        while not stop.is_set() and not summary.stopped and self._changes == changes:
            left = deadline - time.monotonic()
            if left <= 0 or self.store.wait_for_change(min(left, _SLICE)):
                return

    def _attempt(
        self,
        message: Message,
        token: str,
        send: Send,
        summary: Summary,
        report: Report,
        secrets: Sequence[str],
        pin: str | None,
    ) -> None:
        report("sending", message, "attempt %d" % message.attempts)
        with _Held(self.store, message, token, self.policy.lease, self._clock) as held:
            try:
                status = send(message.number or "", message.text or "")
            except Exception as exc:
                try:
                    outcome = self._failed(message, exc, secrets)
                except BaseException:
                    # Whatever went wrong in sorting the failure out, the message must not wait for its lease.
                    self._hand_back(message, token)
                    raise
            except BaseException:
                # Interrupted (Ctrl-C, a stop that ends a wait for the port): hand the message back untouched
                # rather than leave it to the lease.
                self._hand_back(message, token)
                raise
            else:
                outcome = self._sent(status)
            if outcome.kind == "pin-rejected" and pin:
                _remember_rejected(message, pin)
            # Nothing between the send and this commit: it is the whole of the window in which a crash would
            # send the message a second time.
            self._commit(message, token, outcome)
        if held.lost:
            summary.lost_claims.append(message.id)
            report("lost-claim", message, "the claim ran out during the send; another deliverer may have sent it")
        lists = {"sent": summary.sent, "given-up": summary.given_up, "uncertain": summary.uncertain}
        lists.get(outcome.event, summary.retrying).append(message.id)
        report(outcome.event, message, outcome.words)
        if outcome.stopped:
            summary.stopped = outcome.stopped

    def _hand_back(self, message: Message, token: str) -> None:
        try:
            # Untouched: the attempt the claim counted does not count.
            self.store.release(message.id, token, self._clock(), max(message.attempts - 1, 0))
        except StoreError as exc:
            # The exception on its way out says why the run ends; the message comes back when its lease runs out.
            _log.warning("message %d: could not be handed back: %s", message.id, exc)

    def _sent(self, status: object) -> _Outcome:
        name = _status_name(status)
        if name == "FAILED":
            words = "the network reports that the message was not delivered"
            return _Outcome(
                GIVEN_UP, "given-up", words, self._clock(), status=name, error=words, kind="permanent", sent=True
            )
        return _Outcome(SENT, "sent", name, self._clock(), status=name, sent=True)

    def _commit(self, message: Message, token: str, outcome: _Outcome) -> None:
        """Records the outcome, trying again while the store fails, for up to `commit_patience` seconds.

        Past that the outcome goes to the journal, which the next deliverer records before it claims anything, and
        StoreError ends the run: a store that cannot take this commit cannot take the next claim either.
        """
        record = outcome.record(message.id, token)
        began = time.monotonic()
        pause = 0.1
        failure: StoreError | None = None
        while True:
            try:
                _finish(self.store, record)
            except StoreError as exc:
                if failure is None:
                    _log.warning(
                        "message %d: its outcome could not be recorded yet (%s); trying again for up to %s",
                        message.id,
                        exc,
                        _duration(self._commit_patience),
                    )
                failure = exc
            except BaseException:
                # Interrupted while the outcome is in hand: keep it, or the message would go out again.
                self._keep(message, outcome, record, None)
                raise
            else:
                if failure is not None:
                    _log.warning(
                        "message %d: its outcome was recorded after %s", message.id, _duration(time.monotonic() - began)
                    )
                return
            left = began + self._commit_patience - time.monotonic()
            if left <= 0:
                break
            time.sleep(min(pause, left))
            pause = min(pause * 2, 2.0)
        self._keep(message, outcome, record, failure)

    def _keep(self, message: Message, outcome: _Outcome, record: dict[str, Any], failure: StoreError | None) -> None:
        what = "message %d was %s" % (message.id, outcome.state if outcome.state != PENDING else "tried")
        try:
            path = _outbox_journal.keep(self.store.url, record)
        except OSError as exc:
            raise StoreError(
                "%s, but neither the store nor the journal could record it (%s; %s): it may be sent again once its "
                "claim runs out" % (what, failure or "interrupted", exc)
            ) from None
        if failure is not None:
            raise StoreError(
                "%s, but the store failed (%s); the outcome is kept in %s and recorded by the next deliverer"
                % (what, failure, path)
            )

    def _recover(self) -> None:
        """Records the outcomes that an earlier deliverer on this machine had to keep in the journal."""

        def record(entry: dict[str, Any]) -> None:
            if _finish(self.store, entry):
                _log.info("message %s: recorded as %s from the journal", entry.get("id"), entry.get("state"))

        _outbox_journal.replay(self.store.url, record)

    def _failed(self, message: Message, failure: BaseException, secrets: Sequence[str]) -> _Outcome:
        kind, words = _classify(failure)
        words = mask(words, secrets)
        moment = self._clock()
        if kind == "uncertain":
            return _Outcome(UNCERTAIN, "uncertain", words, moment, error=words, kind=kind)
        if kind in ("permanent", "pin-rejected"):
            # Another message would offer the same PIN again, and a third wrong PIN locks the SIM.
            rejected = "the SIM rejected the PIN; stopped so that it is not offered again"
            return _Outcome(
                GIVEN_UP,
                "given-up",
                words,
                moment,
                error=words,
                kind=kind,
                stopped=rejected if kind == "pin-rejected" else None,
            )
        # Transient, and anything not known to be otherwise: tried again later, within the policy's limits.
        # Every other message would fail the same way until the deliverer is given the PIN.
        stopped = "the SIM needs a PIN and none was given" if kind == "pin-required" else None
        since = message.since if message.since is not None else message.created
        age = moment - (since if since is not None else moment)
        if message.attempts >= self.policy.max_attempts or age >= self.policy.max_age:
            if message.attempts >= self.policy.max_attempts:
                why = "after %d attempts" % message.attempts
            else:
                why = "after %s" % _duration(age)
            words = "gave up %s: %s" % (why, words)
            return _Outcome(GIVEN_UP, "given-up", words, moment, error=words, kind=kind, stopped=stopped)
        due = moment + self.policy.delay(message.attempts, self._rng)
        detail = "%s; next attempt in %s" % (words, _duration(due - moment))
        return _Outcome(PENDING, "retrying", detail, moment, error=words, kind=kind, due=due, stopped=stopped)


def _module_pin() -> str | None:
    import pelloran.send_sms as module

    pin = getattr(module, "PIN", None)
    return pin if isinstance(pin, str) and pin else None


def _remember_rejected(message: Message, pin: str) -> None:
    # Before the outcome's commit: whatever becomes of that, the PIN must not be offered again.
    try:
        _rejected_pins.remember(pin, None)
    except OSError as exc:
        _log.warning("message %d: the rejected PIN could not be remembered: %s", message.id, exc)


def _finish(store: Store, record: dict[str, Any]) -> bool:
    """The store's finish() with the arguments of an outcome record."""
    return store.finish(
        int(record["id"]),
        str(record["token"]),
        str(record["state"]),
        float(record["now"]),
        status=_optional(str, record.get("status")),
        error=_optional(str, record.get("error")),
        kind=_optional(str, record.get("kind")),
        due=_optional(float, record.get("due")),
        sent=bool(record.get("sent")),
    )


_Value = TypeVar("_Value", str, float)


def _optional(kind: Callable[[Any], _Value], value: object) -> _Value | None:
    return None if value is None else kind(value)


def _duration(seconds: float) -> str:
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


def _message_id(id: object) -> int:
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


# ---------------------------------------------------------------------------
# One-call functions on the default store (PELLORAN_STORE, else SQLite in the user's state folder)
# ---------------------------------------------------------------------------


_Result = TypeVar("_Result")


def _with_outbox(store: str | None, call: Callable[[Outbox], _Result]) -> _Result:
    with Outbox(store) as outbox:
        return call(outbox)


def put(
    number: str, text: str, *, store: str | None = None, max_parts: int | None = None, country: str | None = None
) -> int:
    """Store a message for delivery and return its id (see Outbox.put for the number, the text and the cut)."""
    return _with_outbox(store, lambda outbox: outbox.put(number, text, max_parts=max_parts, country=country))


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
