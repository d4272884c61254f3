"""The outbox's delivery loop: claim what is due, send it, record the outcome, and wait for the next.

Every deliverer runs this loop: `pelloran deliver`, once or following, `send --queue` for its one message, and the
gateway's deliverer beside `pelloran serve`. A pass claims messages one at a time until none is claimable; a
following run then waits for the store to say that something changed (a put, a retry made anywhere), for the next
due time, or for a poll's worth, and passes again.

A claim is held for a lease and renewed while the send runs. The outcome is recorded the moment the send returns,
with nothing in between, and kept in the local journal when the store cannot take it (pelloran._outbox_journal).

A run that reads the modem (`read_modem`) also keeps what the modem stored since its last session (pelloran._inbox
for the messages received): every send's
session reads it first, a run looks once after its first pass, and a following run looks again at least every
READ_EVERY seconds while it has nothing to send.
Status reports are recorded on the messages they are about (pelloran._delivery_reports); the part references they
name are recorded with each message sent.
"""

from __future__ import annotations

import dataclasses
import logging
import random
import threading
import time
import uuid
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Callable, TypeVar

from pelloran import _delivery_reports, _events, _failures, _inbox, _numbers, _outbox_journal, _rejected_pins, _waits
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
    numbers_text,
    parse,
)
from pelloran._outbox_store import GIVEN_UP, PENDING, SENT, UNCERTAIN, Store, StoreError

if TYPE_CHECKING:
    from pelloran._modem_storage import Found, Keeper

# How long a deliverer goes on trying to record an outcome in a store that fails (a Redis restarting, a SQLite
# file locked by another program) before it keeps the outcome in its journal instead; the claim stays held, its
# lease renewed, meanwhile.
COMMIT_PATIENCE = 30.0

_log = logging.getLogger("pelloran.outbox")

Send = Callable[[str, str], object]

# How long a following deliverer waits on the store before it looks again at `stop` and at the puts made in its own
# process.
# How often an idle deliverer, and the thread that waits for the deliverers, look at what the store cannot tell
# them: a stop, a pass asked for by the between-passes hook. Puts wake them at once through the store itself.
_IDLE_SLICE = 0.5
# Entries past their retention are removed by the deliverers a batch at a time, at most once a minute each: a batch
# is one short transaction, so a put never waits long behind it, and a steady flow of messages is removed as fast as
# it comes. `pelloran outbox prune` removes a backlog of them at once.
PRUNE_BATCH = 100
_PRUNE_EVERY = 60.0
# How often a following run that reads the modem looks at what it stored, while it has nothing to send: a modem's
# storage holds a few dozen messages, and every report and reply takes a slot until it is read.
READ_EVERY = 30.0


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
    # The modem took the message: recorded even when the claim has run out meanwhile, unless another deliverer
    # holds the message now.
    sent: bool = False
    stopped: str | None = None
    references: str | None = None  # of the parts the modem took, comma-separated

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
            "references": self.references,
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


@dataclasses.dataclass(frozen=True)
class NextPass:
    """What a following run's between-passes hook asks of the loop before it waits."""

    # The next pass now, every pending message tried whatever its back-off says (the modem is back, say).
    at_once: bool = False
    # Call the hook again within this many seconds, whatever else wakes the loop meanwhile (None: when it wakes).
    within: float | None = None


# Called on a sending thread between two passes of a following run, while no other thread of the run is in a pass
# (none starts one until it returns).
BetweenPasses = Callable[[], NextPass]


class _Run:
    """What the sending threads of one run share: its options, its summary, and the turns around the hook."""

    def __init__(
        self,
        stop: threading.Event,
        halt: threading.Event,
        report: Report,
        secrets: Sequence[str],
        pin: str | None,
        *,
        now: bool,
        only: int | None,
        follow: bool,
        between: BetweenPasses | None,
        read_modem: bool = False,
    ) -> None:
        self.stop = stop  # the caller's
        self.halt = halt  # the caller's too, or, with several sending threads, the one the watching thread sets
        self.report = report
        self.secrets = secrets
        self.pin = pin
        self.now = now
        self.only = only
        self.follow = follow
        self.read_modem = read_modem
        self.summary = Summary()
        self._between = between
        self._turns = threading.Condition()
        self._passing = 0  # threads in a pass
        self._hooked = False  # the hook runs: no pass starts meanwhile
        self.at_once = 0  # how many times the hook asked for a pass at once; each thread notes the last it heard
        self.call_by: float | None = None  # when the hook wants to be called again (time.monotonic())

    def over(self) -> bool:
        return self.halt.is_set() or self.stop.is_set() or self.summary.stopped is not None

    def enter_pass(self) -> None:
        with self._turns:
            while self._hooked:
                self._turns.wait()
            self._passing += 1

    def leave_pass(self, finished: bool) -> None:
        """Ends a pass; the thread that finishes the last one of a following run calls the hook, alone."""
        with self._turns:
            self._passing -= 1
            hook = finished and self._between is not None and self.follow and self._passing == 0 and not self.over()
            self._hooked = hook
        if not hook:
            return
        assert self._between is not None
        try:
            asked = self._between()
        finally:
            with self._turns:
                self._hooked = False
                self._turns.notify_all()
        self.call_by = None if asked.within is None else time.monotonic() + max(0.0, asked.within)
        if asked.at_once:
            self.at_once += 1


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
        # When each sending thread's sessions last read what the modem stored (time.monotonic(), as `last`).
        self._reads = threading.local()
        self._pruned: float | None = None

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
        between_passes: BetweenPasses | None = None,
        read_modem: bool = False,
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

        def new_run(halt: threading.Event, report: Report) -> _Run:
            assert stop is not None
            return _Run(
                stop,
                halt,
                report,
                secrets,
                pin,
                now=now,
                only=only,
                follow=follow,
                between=between_passes,
                read_modem=read_modem,
            )

        if len(sends) == 1:
            run = new_run(stop, report)
            self._drain(sends[0], run)
            return run.summary
        # The caller's thread watches: it passes `stop` (and Ctrl-C, which only it receives) on to the sending
        # threads through `halt`, and raises what ended one of them once all have finished their message in hand.
        halt = threading.Event()
        lock = threading.Lock()
        failures: list[BaseException] = []

        def reported(event: str, message: Message, detail: str) -> None:
            with lock:
                report(event, message, detail)

        run = new_run(halt, reported)

        def drain(one: Send) -> None:
            try:
                self._drain(one, run)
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
                if stop.is_set() or run.summary.stopped:
                    halt.set()
                alive[0].join(_IDLE_SLICE)
                alive = [thread for thread in alive if thread.is_alive()]
        finally:
            halt.set()
            for thread in threads:
                thread.join()
        if failures:
            raise failures[0]
        return run.summary

    def _drain(self, send: Send, run: _Run) -> None:
        """One deliverer's passes through the queue, sending through `send`, until a pass finds nothing (or, with
        `follow`, until `stop`)."""
        try:
            self._passes(send, run)
        finally:
            _rest(send)

    def _passes(self, send: Send, run: _Run) -> None:
        ignore_due = run.now
        heard = run.at_once
        while not run.over():
            run.enter_pass()
            try:
                changes = self._changes.count
                self._pass(send, run, ignore_due)
                # Not once the run is over: a run stopped for a rejected PIN must not offer it again.
                read_by = self._read_by()
                if run.read_modem and not run.over() and (read_by is None or time.monotonic() >= read_by):
                    self._read_modem(send, run)
                    self._reads.last = time.monotonic()
                    read_by = self._read_by()
            except BaseException:
                run.leave_pass(finished=False)
                raise
            run.leave_pass(finished=True)
            ignore_due = False
            if not run.follow or run.only is not None:
                break
            if run.at_once != heard:
                heard = run.at_once
                ignore_due = True
                continue
            self._wait(run, changes, heard, self._read_by() if run.read_modem else None)

    def _pass(self, send: Send, run: _Run, ignore_due: bool) -> None:
        """Claims and sends one message after another until none is claimable, each at most once."""
        self._recover()
        self._prune()
        started = self._clock()
        summary = run.summary
        while not run.over():
            moment = self._clock()
            token = uuid.uuid4().hex
            claimed, asides = self.store.claim(
                now=moment,
                lease_until=moment + self.policy.lease,
                token=token,
                started=started,
                ignore_due=ignore_due,
                only=message_id(run.only) if run.only is not None else None,
            )
            for id, reason in asides:
                entry = corrupt(id, reason)
                summary.corrupt.append(id)
                run.report("corrupt", entry, entry.error or reason)
            if claimed is None:
                _rest(send)
                return
            id, fields = claimed
            try:
                message = parse(id, fields)
            except ValueError as exc:
                self.store.set_aside(id, str(exc))
                entry = corrupt(id, str(exc))
                summary.corrupt.append(id)
                run.report("corrupt", entry, entry.error or str(exc))
                continue
            self._attempt(message, token, send, run)

    def _prune(self) -> None:
        moment = time.monotonic()
        if self._pruned is not None and moment - self._pruned < _PRUNE_EVERY:
            return
        self._pruned = moment
        try:
            self.store.prune(self._clock() - self.policy.retention, PRUNE_BATCH)
        except StoreError as exc:
            # Nothing waits on it: the next batch is tried a minute later.
            _log.warning("entries past their retention could not be removed: %s", exc)

    def pause(self, call_by: float | None = None) -> float:
        """How long a following run waits when nothing wakes it: a poll's worth, or less when the next message comes
        due sooner, or when the between-passes hook wants to be called sooner (`call_by`, on time.monotonic())."""
        # A due time already past belongs to something the pass could not claim (another deliverer's, a message
        # behind an earlier one to its number, an entry that is not ours to read): waiting for it would spin.
        pause = self._poll
        due = self.store.next_due()
        now = self._clock()
        if due is not None and due > now:
            pause = min(pause, due - now)
        if call_by is not None:
            pause = min(pause, max(0.0, call_by - time.monotonic()))
        return pause

    def _wait(self, run: _Run, changes: int, heard: int, read_by: float | None = None) -> None:
        # Until the store reports a change (a put or a retry, made anywhere), a put is made through this outbox, the
        # hook asks for a pass at once, or the pause is over (which comes no later than the next read of the modem).
        call_by = run.call_by
        if read_by is not None:
            call_by = read_by if call_by is None else min(call_by, read_by)
        deadline = time.monotonic() + self.pause(call_by)
        while not run.over() and self._changes.count == changes and run.at_once == heard:
            left = deadline - time.monotonic()
            if left <= 0 or self.store.wait_for_change(min(left, _IDLE_SLICE)):
                return

    def _attempt(self, message: Message, token: str, send: Send, run: _Run) -> None:
        summary, report = run.summary, run.report
        report("sending", message, "attempt %d" % message.attempts)
        keeper = self._keeper() if run.read_modem else None
        with _Held(self.store, message, token, self.policy.lease, self._clock) as held:
            try:
                if _numbers.is_emergency(message.number or ""):
                    # put() refuses one; this entry came in another way (another program writing the store). As a
                    # number that cannot be sent to, it is given up, and the modem never dials it.
                    raise _numbers.BadNumber(
                        "%s is an emergency number; no message is ever sent to one" % message.number
                    )
                status = self._send_keeping(send, message.number or "", message.text or "", keeper)
            except Exception as exc:
                try:
                    outcome = self._failed(message, exc, run)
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
                outcome = self._sent(status, getattr(keeper, "references", None))
            if outcome.stopped:
                # Set before the commit, which may leave the message pending and due: no other thread of the run
                # claims it, or anything else, with the same PIN.
                summary.stopped = outcome.stopped
            # Nothing between the send and this commit: it is the whole of the window in which a crash would
            # send the message a second time.
            self._commit(message, token, outcome)
        if keeper is not None and keeper.visited:
            self._reads.last = time.monotonic()
        if held.lost:
            summary.lost_claims.append(message.id)
            report("lost-claim", message, "the claim ran out during the send; another deliverer may have sent it")
        if outcome.state == GIVEN_UP:
            self._tell(message, outcome)
        lists = {"sent": summary.sent, "given-up": summary.given_up, "uncertain": summary.uncertain}
        lists.get(outcome.event, summary.retrying).append(message.id)
        report(outcome.event, message, outcome.words)

    def _tell(self, message: Message, outcome: _Outcome) -> None:
        """The event of a message given up, for the receivers configured for it (pelloran._events)."""
        payload = _events.about_message(
            message.id, message.number, message.text, message.attempts, error=outcome.error, kind=outcome.kind
        )
        try:
            _events.emit(self.store, "given-up", payload, now=outcome.moment)
        except StoreError as exc:
            # The outcome is recorded; only the news of it is lost, and the next deliverer cannot make it up.
            _log.warning("message %d: the given-up event could not be stored: %s", message.id, exc)

    def _hand_back(self, message: Message, token: str) -> None:
        try:
            # Untouched: the attempt the claim counted does not count.
            self.store.release(message.id, token, self._clock(), max(message.attempts - 1, 0))
        except StoreError as exc:
            # The exception on its way out says why the run ends; the message comes back when its lease runs out.
            _log.warning("message %d: could not be handed back: %s", message.id, exc)

    @staticmethod
    def _send_keeping(send: Send, number: str, text: str, keeper: Keeper | None) -> object:
        if keeper is None:
            return send(number, text)
        from pelloran import _modem_storage

        with _modem_storage.keeping(keeper):
            return send(number, text)

    def _keeper(self, read_only: bool = False) -> Keeper:
        from pelloran._modem_storage import Keeper

        return Keeper(self._save_found, read_only=read_only)

    def _read_by(self) -> float | None:
        """When this thread reads the modem next while idle (time.monotonic()): READ_EVERY after a session of its
        last read what the modem stored, at once (None) when none has."""
        last: float | None = getattr(self._reads, "last", None)
        return None if last is None else last + READ_EVERY

    def _read_modem(self, send: Send, run: _Run) -> None:
        """A session that sends nothing: it reads what the modem stored, and keeps it; then the long messages whose
        parts waited too long for the rest are kept as they are."""
        try:
            for incoming in _inbox.expire(self.store, self._clock()):
                self._tell_received(incoming)
            try:
                self._send_keeping(send, "", "", self._keeper(read_only=True))
            finally:
                # A send that keeps its session open for a burst gives the modem up now: nothing is due.
                _rest(send)
        except Exception as exc:
            if _failures.classify(exc) == "pin-rejected":
                # As after a send: a third wrong PIN locks the SIM, so it is remembered and the run stops.
                if run.pin:
                    _remember_rejected(None, run.pin)
                run.summary.stopped = "the SIM rejected the PIN; stopped so that it is not offered again"
                return
            # No modem now: the next session reads what is there.
            _log.info("the modem's storage was not read: %s", mask(_failures.describe(exc), run.secrets))
        except _waits.Stopped:
            # The run stops while the session waited for the port: the next run reads what is there.
            _log.info("the modem's storage was not read: the run stops")

    def _save_found(self, found: Sequence[Found]) -> list[Found]:
        """What a session found on the modem: status reports recorded on their messages, messages received kept in
        the inbox; returns those kept."""
        kept = []
        for item in found:
            if item.decoded.get("type") == "SMS-DELIVER":
                incoming = _inbox.keep(self.store, item.decoded, self._clock())
                if incoming is not None:
                    self._tell_received(incoming)
                kept.append(item)
                continue
            report = _delivery_reports.from_decoded(item.decoded)
            if report is None:
                continue
            recorded = _delivery_reports.record(self.store, report, self._clock())
            if recorded is not None and recorded.state != SENT:
                self._tell_report(recorded)
            kept.append(item)
        return kept

    def _tell_received(self, incoming: _inbox.Incoming) -> None:
        payload = {
            "message": {
                "id": incoming.id,
                "from": incoming.number,
                "text": incoming.text,
                "received": incoming.received,
                "parts": incoming.parts,
                "complete": incoming.complete,
            }
        }
        try:
            _events.emit(self.store, "received", payload, now=self._clock())
        except StoreError as exc:
            _log.warning("inbox message %d: the received event could not be stored: %s", incoming.id, exc)

    def _tell_report(self, recorded: _delivery_reports.Recorded) -> None:
        message = recorded.message
        payload = _events.about_message(
            message.id,
            message.number,
            message.text,
            message.attempts,
            status=recorded.status,
            report=_delivery_reports.sentence(recorded.status),
        )
        try:
            _events.emit(self.store, recorded.state, payload, now=self._clock())
        except StoreError as exc:
            _log.warning("message %d: the %s event could not be stored: %s", message.id, recorded.state, exc)

    def _sent(self, status: object, references: Sequence[int] | None = None) -> _Outcome:
        name = _status_name(status)
        if name == "FAILED":
            words = "the network reports that the message was not delivered"
            return _Outcome(
                GIVEN_UP, "given-up", words, self._clock(), status=name, error=words, kind="permanent", sent=True
            )
        parts = numbers_text(references) if references else None
        return _Outcome(SENT, "sent", name, self._clock(), status=name, sent=True, references=parts)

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

    def _failed(self, message: Message, failure: BaseException, run: _Run) -> _Outcome:
        kind, words = _classify(failure)
        words = mask(words, run.secrets)
        moment = self._clock()
        if kind == "uncertain":
            return _Outcome(UNCERTAIN, "uncertain", words, moment, error=words, kind=kind)
        if kind == "pin-rejected":
            # Another message would offer the same PIN again, and a third wrong PIN locks the SIM: the run stops.
            rejected = "the SIM rejected the PIN; stopped so that it is not offered again"
            if run.pin is not None and _remember_rejected(message, run.pin):
                # From now on every run refuses this PIN before it claims anything, so the message can wait,
                # due at once, for a run with another PIN.
                detail = "%s; it stays pending for a run with another PIN" % words.rstrip(". ")
                return _Outcome(
                    PENDING, "retrying", detail, moment, error=words, kind=kind, due=moment, stopped=rejected
                )
            # A PIN the outbox does not know (a send of the caller's own) cannot be refused next time: the message
            # is given up rather than offer it again.
            return _Outcome(GIVEN_UP, "given-up", words, moment, error=words, kind=kind, stopped=rejected)
        if kind == "permanent":
            return _Outcome(GIVEN_UP, "given-up", words, moment, error=words, kind=kind)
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
        # The failure's words are often a sentence of their own: its full stop does not stand before the semicolon.
        detail = "%s; next attempt in %s" % (words.rstrip(". "), duration(due - moment))
        return _Outcome(PENDING, "retrying", detail, moment, error=words, kind=kind, due=due, stopped=stopped)


def _rest(send: Send) -> None:
    """Ends the burst of a send that keeps its modem's session open from one message to the next (one with a
    `rest` method): called when nothing is due for it, and when its run ends, so that the device lock is given up
    between bursts."""
    rest = getattr(send, "rest", None)
    if callable(rest):
        rest()


def _module_pin() -> str | None:
    import pelloran.send_sms as module

    pin = getattr(module, "PIN", None)
    return pin if isinstance(pin, str) and pin else None


def _remember_rejected(message: Message | None, pin: str) -> bool:
    """True once the memory of rejected PINs holds `pin`. Called before the outcome's commit: whatever becomes of
    that, the PIN must not be offered again."""
    try:
        _rejected_pins.remember(pin, None)
    except OSError as exc:
        about = "message %d" % message.id if message is not None else "reading the modem"
        _log.warning("%s: the rejected PIN could not be remembered: %s", about, exc)
        return False
    return True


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
        references=_optional(str, record.get("references")),
    )


_Value = TypeVar("_Value", str, float)


def _optional(kind: Callable[[Any], _Value], value: object) -> _Value | None:
    return None if value is None else kind(value)
