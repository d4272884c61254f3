"""The outbox's delivery loop: claim what is due, send it, record the outcome, and wait for the next.

Every deliverer runs this loop: `pelloran deliver`, once or following, `send --queue` for its one message, and the
gateway's deliverer beside `pelloran serve`. A pass claims messages one at a time until none is claimable; a
following run then waits for the store to say that something changed (a put, a retry made anywhere), for the next
due time, or for a poll's worth, and passes again.

A claim is held for a lease and renewed while the send runs. The outcome is recorded the moment the send returns,
with nothing in between, and kept in the local journal when the store cannot take it (pelloran._outbox_journal).
"""

from __future__ import annotations

import dataclasses
import logging
import random
import threading
import time
import uuid
from collections.abc import Sequence
from typing import Any, Callable, TypeVar

from pelloran import _failures, _outbox_journal, _rejected_pins
from pelloran._driver import status_name
from pelloran._masking import mask
from pelloran._outbox_entries import (
    Message,
    Policy,
    RejectedPin,
    Summary,
    corrupt,
    duration,
    message_id,
    parse,
)
from pelloran._outbox_store import GIVEN_UP, PENDING, SENT, UNCERTAIN, Store, StoreError

# How long a deliverer goes on trying to record an outcome in a store that fails (a Redis restarting, a SQLite
# file locked by another program) before it keeps the outcome in its journal instead; the claim stays held, its
# lease renewed, meanwhile.
COMMIT_PATIENCE = 30.0

_log = logging.getLogger("pelloran.outbox")

Send = Callable[[str, str], object]

# How long a following deliverer waits on the store before it looks again at `stop` and at the puts made in its own
# process.
_SLICE = 0.05


def default_send(number: str, text: str) -> object:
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


def quiet(event: str, message: Message, detail: str) -> None:
    pass


class Changes:
    """Counts the puts and retries made through one outbox, so that its own deliverers hear of them at once."""

    def __init__(self) -> None:
        self.count = 0

    def note(self) -> None:
        self.count += 1


class DeliveryLoop:
    """Delivers what is due from one store under one policy; `run` is one call of `Outbox.deliver`.

    `clock` (seconds since the epoch) and `rng` are the outbox's; `changes` counts the puts made through the outbox
    that runs the loop, which a following run hears of at once.
    """

    def __init__(
        self,
        store: Store,
        policy: Policy,
        *,
        clock: Callable[[], float],
        rng: random.Random,
        poll: float,
        commit_patience: float,
        changes: Changes,
    ) -> None:
        self.store = store
        self.policy = policy
        self._clock = clock
        self._rng = rng
        self._poll = poll
        self._commit_patience = commit_patience
        self._changes = changes

    def run(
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
    ) -> Summary:
        """One call of `pelloran.outbox.Outbox.deliver`, whose docstring says what each argument does."""
        if send is None:
            send = default_send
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
            changes = self._changes.count
            while not stop.is_set() and not summary.stopped:
                moment = self._clock()
                token = uuid.uuid4().hex
                claimed, asides = self.store.claim(
                    now=moment,
                    lease_until=moment + self.policy.lease,
                    token=token,
                    started=started,
                    ignore_due=ignore_due,
                    only=message_id(only) if only is not None else None,
                )
                for id, reason in asides:
                    entry = corrupt(id, reason)
                    summary.corrupt.append(id)
                    report("corrupt", entry, entry.error or reason)
                if claimed is None:
                    break
                id, fields = claimed
                try:
                    message = parse(id, fields)
                except ValueError as exc:
                    self.store.set_aside(id, str(exc))
                    entry = corrupt(id, str(exc))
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
        while not stop.is_set() and not summary.stopped and self._changes.count == changes:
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
                        duration(self._commit_patience),
                    )
                failure = exc
            except BaseException:
                # Interrupted while the outcome is in hand: keep it, or the message would go out again.
                self._keep(message, outcome, record, None)
                raise
            else:
                if failure is not None:
                    _log.warning(
                        "message %d: its outcome was recorded after %s", message.id, duration(time.monotonic() - began)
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
                why = "after %s" % duration(age)
            words = "gave up %s: %s" % (why, words)
            return _Outcome(GIVEN_UP, "given-up", words, moment, error=words, kind=kind, stopped=stopped)
        due = moment + self.policy.delay(message.attempts, self._rng)
        detail = "%s; next attempt in %s" % (words, duration(due - moment))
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
