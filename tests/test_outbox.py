"""The outbox on both real stores (a SQLite file, a redis-server of the session's own), with a clock the tests move.

Sends here are plain functions that return a status or raise the driver's own exception classes; the sends
through the simulated modem and the real driver are in test_outbox_delivery.py.
"""

import collections
import json
import os
import random
import re
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from gsmmodem.exceptions import CmsError, IncorrectPinError, PinRequiredError, TimeoutException

from pelloran import _rejected_pins, outbox
from pelloran.outbox import CorruptEntry, Outbox, OutboxError, Policy, RejectedPin, StoreError, UnknownMessage

NUMBER = "+4917612345678"
ENROUTE = 0
NOT_FOUND = Exception("Gsm Device Not Found")


class Clock:
    def __init__(self, now=1_000_000.0):
        self.now = now

    def __call__(self):
        return self.now


class Sends:
    """A send that answers from a script: each call takes the next outcome (a status, or an exception to raise)."""

    def __init__(self, *outcomes):
        self.outcomes = list(outcomes)
        self.calls = []

    def __call__(self, number, text):
        self.calls.append((number, text))
        outcome = self.outcomes.pop(0) if len(self.outcomes) > 1 else self.outcomes[0]
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


@pytest.fixture
def clock():
    return Clock()


@pytest.fixture
def box(store_url, clock):
    opened = Outbox(
        store_url, Policy(first_delay=10, max_delay=100, max_attempts=4, max_age=1000, lease=60), clock=clock
    )
    yield opened
    opened.close()


# ---------------------------------------------------------------------------
# Handing in, looking up, listing
# ---------------------------------------------------------------------------


def test_put_stores_a_pending_message_due_at_once(box, clock):
    first = box.put(NUMBER, "Grüße, Zoë 😀")
    second = box.put("+15555550123", "", allow_empty=True)
    assert second > first >= 1
    message = box.get(first)
    assert (message.state, message.number, message.text, message.attempts) == ("pending", NUMBER, "Grüße, Zoë 😀", 0)
    assert message.created == message.due == clock.now
    assert [m.id for m in box.messages()] == [first, second]
    assert box.messages(["sent"]) == []


def test_a_put_survives_the_process(store_url, clock):
    # The put returns once committed: a second, independent opening of the store sees it.
    with Outbox(store_url, clock=clock) as writer:
        id = writer.put(NUMBER, "kept")
    with Outbox(store_url) as reader:
        assert reader.get(id).text == "kept"


def test_an_emergency_number_that_reached_the_store_another_way_is_never_sent_to(box, clock):
    # put() refuses it; another program writing the store need not.
    id = box.store.add("112", "written past put()", clock())
    kept = box.put(NUMBER, "sent")
    send = Sends(ENROUTE)
    summary = box.deliver(send)
    assert send.calls == [(NUMBER, "sent")] and summary.given_up == [id] and summary.sent == [kept]
    message = box.get(id)
    assert (message.state, message.kind) == ("given-up", "permanent") and "emergency number" in message.error


@pytest.mark.parametrize(
    "number, text, error",
    [
        pytest.param("", "x", ValueError, id="empty-number"),
        pytest.param("   ", "x", ValueError, id="blank-number"),
        pytest.param(None, "x", TypeError, id="number-none"),
        pytest.param("+49 176 OI23", "x", ValueError, id="number-with-letters"),
        pytest.param("+4917612345678901", "x", ValueError, id="number-too-long"),
        pytest.param(NUMBER, b"bytes", TypeError, id="text-bytes"),
        pytest.param(NUMBER, None, TypeError, id="text-none"),
        pytest.param(NUMBER, "half a pair \ud83d", ValueError, id="unpaired-surrogate"),
        pytest.param(NUMBER, "x" * 40_000, ValueError, id="past-255-parts"),
        pytest.param("+49\x1b]0;owned\x07", "x", ValueError, id="terminal-escape"),
        pytest.param(NUMBER, "", ValueError, id="empty-text"),
        pytest.param(NUMBER, " \t\r\n\u3000", ValueError, id="white-space-text"),
    ],
)
def test_put_refuses_what_cannot_be_sent(box, number, text, error):
    with pytest.raises(error):
        box.put(number, text)
    assert box.messages() == []


@pytest.mark.parametrize("text", ["", " \n"])
def test_put_stores_a_blank_text_when_allowed(box, text):
    id = box.put(NUMBER, text, allow_empty=True)
    assert box.get(id).text == text


@pytest.mark.parametrize(
    "id, error",
    [
        pytest.param(999, UnknownMessage, id="no-such-id"),
        pytest.param("abc", UnknownMessage, id="not-a-number"),
        pytest.param(0, UnknownMessage, id="zero"),
        pytest.param(2**63, UnknownMessage, id="past-64-bits"),
        pytest.param("99999999999999999999999", UnknownMessage, id="past-64-bits-as-text"),
        pytest.param(1.5, TypeError, id="float"),
    ],
)
def test_lookups_of_ids_that_are_not_there(box, id, error):
    box.put(NUMBER, "only one")
    with pytest.raises(error):
        box.get(id)
    with pytest.raises(error):
        box.drop(id)


# ---------------------------------------------------------------------------
# What each outcome of a send does
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "outcome, state, kind, words, stopped",
    [
        pytest.param(ENROUTE, "sent", None, None, False, id="sent"),
        pytest.param(2, "given-up", "permanent", "not delivered", False, id="status-failed"),
        pytest.param(CmsError("AT+CMGS=23", 21), "given-up", "permanent", "CMS error 21", False, id="network-rejects"),
        pytest.param(ValueError("cannot encode"), "given-up", "permanent", "cannot encode", False, id="unencodable"),
        # Rejected, a PIN that the outbox was not told of: nothing can refuse it next time, so the message is given
        # up rather than offer it again (a PIN it knows keeps the message pending: the next test).
        pytest.param(
            IncorrectPinError('AT+CPIN="0000"'), "given-up", "pin-rejected", "rejected the PIN", True, id="pin-rejected"
        ),
        pytest.param(PinRequiredError("AT+CMGS"), "pending", "pin-required", "needs a PIN", True, id="pin-required"),
        pytest.param(TimeoutException(), "pending", "transient", "did not answer in time", False, id="timeout"),
        pytest.param(NOT_FOUND, "pending", "transient", "No GSM modem was found", False, id="no-modem"),
        pytest.param(CmsError("AT+CMGS=23", 42), "pending", "transient", "congested", False, id="network-congested"),
        pytest.param(
            TimeoutException(["+CMGS: 7"]), "uncertain", "uncertain", "reference 7", False, id="acknowledged-then-broke"
        ),
    ],
)
def test_outcome_of_one_attempt(box, clock, outcome, state, kind, words, stopped):
    id = box.put(NUMBER, "one attempt")
    send = Sends(outcome)

    summary = box.deliver(send)

    message = box.get(id)
    assert send.calls == [(NUMBER, "one attempt")]
    assert (message.state, message.kind, message.attempts) == (state, kind, 1)
    assert bool(summary.stopped) == stopped
    if words is None:
        assert (message.status, message.sent_at, message.error) == ("ENROUTE", clock.now, None)
        assert summary.sent == [id] and summary.ok
    else:
        assert words in message.error
        assert not summary.ok or state == "pending"
    if state == "pending":
        # Scheduled within the jittered first back-off: half to all of the first delay.
        assert clock.now + 5 <= message.due <= clock.now + 10
        assert summary.retrying == [id]


def test_a_retry_is_announced_in_one_sentence(box):
    """The failure's own full stop does not stand before the semicolon that adds the next attempt."""
    box.put(NUMBER, "one attempt")
    heard = []
    box.deliver(Sends(TimeoutException()), report=lambda event, message, detail: heard.append((event, detail)))
    [detail] = [detail for event, detail in heard if event == "retrying"]
    assert re.fullmatch(r"The modem did not answer in time; next attempt in [0-9.]+ s", detail), detail


@pytest.mark.parametrize("kind", ["pin-rejected", "pin-required"])
def test_a_pin_problem_stops_the_run_before_the_next_message(box, kind):
    error = IncorrectPinError('AT+CPIN="0000"') if kind == "pin-rejected" else PinRequiredError("AT+CMGS")
    first, second = box.put(NUMBER, "first"), box.put(NUMBER, "second")
    send = Sends(error)

    summary = box.deliver(send)

    # A second message would offer the same PIN again: the SIM locks after three wrong ones.
    assert len(send.calls) == 1 and summary.stopped
    assert box.get(second).state == "pending" and box.get(second).attempts == 0
    assert box.get(first).kind == kind


def test_a_pin_the_sim_rejects_is_remembered_and_refused_before_the_next_claim(box, clock):
    first, second = box.put(NUMBER, "first"), box.put(NUMBER, "second")

    summary = box.deliver(Sends(IncorrectPinError('AT+CPIN="4711"')), pin="4711")

    # The message in hand is not given up: it waits, due at once, with the reason, for a run with another PIN.
    assert summary.stopped and summary.retrying == [first] and summary.given_up == []
    message = box.get(first)
    assert (message.state, message.kind, message.due) == ("pending", "pin-rejected", clock.now)
    assert "rejected the PIN" in message.error and "4711" not in message.error
    assert _rejected_pins.rejected("4711") is not None
    # The next run, of this program or any other on the machine, offers it to no SIM.
    send = Sends(ENROUTE)
    with pytest.raises(RejectedPin, match="rejected this PIN on an earlier run"):
        box.deliver(send, pin="4711")
    assert send.calls == [] and (box.get(second).state, box.get(second).attempts) == ("pending", 0)
    # A run with the right PIN sends both, in order, with no retry asked for by hand. The memory keeps 6 bits of a
    # keyed hash, so one PIN in 64 looks rejected too: the right one here is one that does not.
    right = next(pin for pin in ("%04d" % n for n in range(1234, 2000)) if _rejected_pins.rejected(pin) is None)
    clock.now += 1
    assert box.deliver(send, pin=right).sent == [first, second]
    assert send.calls == [(NUMBER, "first"), (NUMBER, "second")]


def test_the_default_send_is_held_to_the_memory_with_the_modules_pin(box, module, monkeypatch):
    id = box.put(NUMBER, "x")
    _rejected_pins.remember("4711", None)
    monkeypatch.setattr(module, "PIN", "4711")
    with pytest.raises(RejectedPin):
        box.deliver()
    assert (box.get(id).state, box.get(id).attempts) == ("pending", 0)


def test_secrets_never_reach_the_stored_error(box):
    id = box.put(NUMBER, "x")
    box.deliver(Sends(RuntimeError("modem said 4711 is wrong")), secrets=["4711"])
    assert box.get(id).error == "modem said **** is wrong"


def test_a_transient_failure_is_retried_on_schedule_until_the_attempt_limit(box, clock):
    id = box.put(NUMBER, "again and again")
    send = Sends(TimeoutException())
    dues = []
    for attempt in range(1, 5):
        summary = box.deliver(send)
        message = box.get(id)
        assert message.attempts == attempt
        if attempt < 4:
            assert summary.retrying == [id]
            dues.append(message.due - clock.now)
            # Before it is due, a pass leaves it alone.
            clock.now = message.due - 0.01
            assert box.deliver(send).retrying == [] and len(send.calls) == attempt
            clock.now = message.due
    # Exponential back-off, jittered into the upper half of 10, 20, 40 s.
    for wait, full in zip(dues, (10, 20, 40)):
        assert full / 2 <= wait <= full
    assert message.state == "given-up" and summary.given_up == [id]
    assert message.error.startswith("gave up after 4 attempts: ")


def test_the_back_off_never_exceeds_the_longest_delay():
    policy = Policy(first_delay=30, max_delay=3600)
    rng = random.Random(1)
    waits = [policy.delay(n, rng) for n in range(1, 80)]
    assert all(15 <= wait <= 3600 for wait in waits)
    assert max(waits[10:]) <= 3600 and min(waits[10:]) >= 1800


def test_a_transient_failure_past_the_age_limit_is_given_up(box, clock):
    id = box.put(NUMBER, "too old")
    clock.now += 1000
    box.deliver(Sends(TimeoutException()))
    message = box.get(id)
    assert message.state == "given-up" and message.attempts == 1
    assert message.error.startswith("gave up after 17 min: ")


def test_now_tries_every_pending_message_once_whatever_its_back_off(box, clock):
    # Three recipients: messages to one number wait for each other (see the ordering tests).
    ids = [box.put("+1555000000%d" % n, "m%d" % n) for n in range(3)]
    box.deliver(Sends(TimeoutException()))
    assert all(box.get(id).due > clock.now for id in ids)
    clock.now += 1

    send = Sends(TimeoutException(), ENROUTE, ENROUTE)
    summary = box.deliver(send, now=True)

    # Each message once: the one that failed again is not taken a second time in the same pass.
    assert sorted(text for _, text in send.calls) == ["m0", "m1", "m2"]
    assert len(summary.sent) == 2 and len(summary.retrying) == 1
    assert sorted(summary.sent + summary.retrying) == ids


def test_an_uncertain_message_waits_for_a_retry_by_hand(box, clock):
    id = box.put(NUMBER, "maybe sent")
    box.deliver(Sends(TimeoutException(["+CMGS: 12"])))
    send = Sends(ENROUTE)
    clock.now += 10_000
    assert box.deliver(send, now=True).sent == [] and send.calls == []

    retried = box.retry(id)

    assert (retried.state, retried.attempts, retried.due, retried.since) == ("pending", 0, clock.now, clock.now)
    assert retried.created < clock.now and retried.error  # the history stays readable
    assert box.deliver(send).sent == [id] and box.get(id).state == "sent"


@pytest.mark.parametrize("state", ["sent", "sending"])
def test_retry_refuses_messages_that_went_or_are_going_out(box, state):
    id = box.put(NUMBER, "x")
    if state == "sent":
        box.deliver(Sends(ENROUTE))
    else:
        box.store.claim(
            now=box._clock(),
            lease_until=box._clock() + 60,
            token="t",
            started=box._clock() + 1,
            ignore_due=False,
            only=None,
        )
    with pytest.raises(OutboxError, match="is %s" % state):
        box.retry(id)
    assert box.get(id).state == state


def test_drop_removes_the_message_whatever_its_state(box):
    kept, sent, given_up = (box.put("+1555000000%d" % n, text) for n, text in enumerate("abc"))
    box.deliver(Sends(TimeoutException(), ENROUTE, CmsError("AT+CMGS", 21)))
    assert [m.state for m in box.messages()] == ["pending", "sent", "given-up"]
    assert box.drop(sent).state == "sent"
    assert box.drop(given_up).state == "given-up"
    assert [m.id for m in box.messages()] == [kept]
    with pytest.raises(UnknownMessage):
        box.get(sent)


def test_an_interrupted_send_hands_the_message_back(box):
    id = box.put(NUMBER, "interrupted")
    with pytest.raises(KeyboardInterrupt):
        box.deliver(Sends(KeyboardInterrupt()))
    message = box.get(id)
    # Handed back untouched: the attempt it was in does not count.
    assert (message.state, message.lease, message.attempts) == ("pending", None, 0)
    assert box.deliver(Sends(ENROUTE)).sent == [id]


# ---------------------------------------------------------------------------
# Claims and leases
# ---------------------------------------------------------------------------


def test_a_claim_whose_lease_ran_out_is_taken_again(box, clock):
    id = box.put(NUMBER, "orphan")
    # A deliverer claims it and dies: nothing finishes the claim.
    claimed, _ = box.store.claim(
        now=clock.now, lease_until=clock.now + 60, token="dead", started=clock.now, ignore_due=False, only=None
    )
    assert claimed[0] == id and box.get(id).state == "sending"
    clock.now += 59
    send = Sends(ENROUTE)
    assert box.deliver(send).sent == [] and send.calls == []

    clock.now += 2
    assert box.deliver(send).sent == [id]
    message = box.get(id)
    assert (message.state, message.attempts) == ("sent", 2)
    # The dead deliverer's outcome, were it to come after all, changes nothing.
    assert not box.store.finish(id, "dead", "pending", clock.now, error="late", kind="transient", due=clock.now)
    assert box.get(id).state == "sent"


def _claim(store, clock, token):
    claimed, _ = store.claim(
        now=clock.now, lease_until=clock.now + 60, token=token, started=clock.now, ignore_due=False, only=None
    )
    return claimed[0] if claimed else None


@pytest.mark.parametrize(
    "meanwhile, sent, recorded, state",
    [
        ("nobody took it", False, True, "pending"),
        ("nobody took it", True, True, "sent"),
        ("another holds it", False, False, "sending"),
        ("another holds it", True, False, "sending"),
        ("another let it go", False, False, "pending"),
        ("another let it go", True, True, "sent"),
        ("another sent it", True, False, "sent"),
    ],
)
def test_an_outcome_after_the_lease_ran_out(box, clock, meanwhile, sent, recorded, state):
    # The first claim's lease runs out mid-send; what happened to the message meanwhile decides whether the first
    # deliverer's outcome still counts. A message that went out is kept from going out again, but never at the cost
    # of the outcome of a deliverer that holds it now.
    id = box.put(NUMBER, "slow")
    assert _claim(box.store, clock, "first") == id
    clock.now += 61
    if meanwhile != "nobody took it":
        assert _claim(box.store, clock, "second") == id
    if meanwhile == "another let it go":
        assert box.store.finish(id, "second", "pending", clock.now, error="no modem", kind="transient", due=1e12)
    if meanwhile == "another sent it":
        assert box.store.finish(id, "second", "sent", clock.now, status="ENROUTE", sent=True)

    if sent:
        outcome = box.store.finish(id, "first", "sent", clock.now, status="ENROUTE", sent=True)
    else:
        outcome = box.store.finish(id, "first", "pending", clock.now, error="timeout", kind="transient", due=1e12)

    assert outcome is recorded
    assert box.get(id).state == state
    if meanwhile == "another holds it":
        # Its claim is whole: it renews and records its own outcome.
        assert box.store.renew(id, "second", clock.now + 60)
        assert box.store.finish(id, "second", "sent", clock.now, status="ENROUTE", sent=True)
        assert box.get(id).state == "sent"


def test_a_slow_send_keeps_its_claim(store_url, clock):
    # The send outlasts the lease five times over on the outboxes' clock. That clock moves only when the send
    # moves it, a third of a lease at a time, and only once the renewal thread (which wakes every third of a lease
    # of real time) has renewed the claim for the time it shows: however late a loaded machine runs that thread,
    # the claim cannot run out on the clock.
    policy = Policy(lease=0.3)
    first, second = Outbox(store_url, policy, clock=clock), Outbox(store_url, policy, clock=clock)
    try:
        id = first.put(NUMBER, "slow")
        tried = []

        def slow_send(number, text):
            for moved in range(1, 16):
                clock.now += 0.1
                deadline = time.monotonic() + 60
                while first.get(id).lease < clock.now + 0.25:
                    assert time.monotonic() < deadline, "no renewal within a minute"
                    time.sleep(0.01)
                if moved == 8:
                    other = Sends(ENROUTE)
                    tried.append((second.deliver(other).sent, other.calls))
            return ENROUTE

        summary = first.deliver(slow_send)
        assert tried == [([], [])]
        assert summary.sent == [id] and summary.lost_claims == []
        assert first.get(id).state == "sent"
    finally:
        first.close()
        second.close()


CLAIMER = """
import json, sys, time
from pelloran.outbox import open_store
store = open_store(sys.argv[1])
sys.stdout.write("ready\\n")
sys.stdout.flush()
sys.stdin.readline()
claimed = []
while True:
    got, _ = store.claim(now=2e9, lease_until=3e9, token=sys.argv[2], started=2e9, ignore_due=False, only=None)
    if got is None:
        break
    claimed.append(got[0])
    time.sleep(0.002)  # a send's worth of pause, in which the others take their turn
    store.finish(got[0], sys.argv[2], "sent", 2e9, status="ENROUTE", sent=True)
print(json.dumps(claimed))
"""


def test_processes_claiming_at_once_take_each_message_exactly_once(store_url):
    with Outbox(store_url) as box:
        # A number each: messages to one number are claimed one after another (see the ordering tests).
        ids = [box.put("+1555%07d" % n, "m%d" % n) for n in range(300)]
    claimers = [
        subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(CLAIMER), store_url, "token%d" % n],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        for n in range(6)
    ]
    for claimer in claimers:
        assert claimer.stdout.readline() == "ready\n"
    for claimer in claimers:  # started together, as near as the pipes allow
        claimer.stdin.write("go\n")
        claimer.stdin.flush()
    taken = []
    for claimer in claimers:
        out, _ = claimer.communicate(timeout=120)
        assert claimer.returncode == 0
        taken.append(json.loads(out.splitlines()[-1]))
    every = [id for claimed in taken for id in claimed]
    assert sorted(every) == ids
    assert sum(1 for claimed in taken if claimed) >= 2  # the claims really were shared out


# ---------------------------------------------------------------------------
# Several modems, one recipient's order, and waking on a put
# ---------------------------------------------------------------------------


class Modems:
    """Sends through several modems at once: each send is a modem that records what it sent and takes a while."""

    def __init__(self, count, seconds=0.02, fail=()):
        self.lock = threading.Lock()
        self.sent = []  # (modem, number, text) in the order the sends began
        self.busy = [False] * count
        self.overlapped = False  # a modem was asked to send while it was still sending
        self.fail = set(fail)  # texts that fail once with a timeout
        self.seconds = seconds
        self.sends = [self._modem(n) for n in range(count)]

    def _modem(self, n):
        def send(number, text):
            with self.lock:
                self.overlapped = self.overlapped or self.busy[n]
                self.busy[n] = True
                self.sent.append((n, number, text))
                failing = text in self.fail
                self.fail.discard(text)
            time.sleep(self.seconds)
            with self.lock:
                self.busy[n] = False
            if failing:
                raise TimeoutException()
            return ENROUTE

        return send


def test_messages_are_shared_out_over_every_modem_and_each_sent_once(box):
    ids = [box.put("+1555%07d" % n, "m%d" % n) for n in range(40)]
    modems = Modems(4)

    summary = box.deliver(modems.sends)

    assert sorted(summary.sent) == ids
    assert sorted(text for _, _, text in modems.sent) == sorted("m%d" % n for n in range(40))
    assert {modem for modem, _, _ in modems.sent} == {0, 1, 2, 3}
    assert not modems.overlapped  # one message per modem at a time
    assert {m.state for m in box.messages()} == {"sent"}


def test_one_recipients_messages_keep_their_order_over_several_modems(box, clock):
    numbers = ["+15550000001", "+15550000002", "+15550000003"]
    put = [(numbers[n % 3], "%s #%d" % (numbers[n % 3], n // 3)) for n in range(30)]
    for number, text in put:
        box.put(number, text)
    # The second message to the first number fails once: the first number's later messages wait for it.
    failing = "%s #1" % numbers[0]
    modems = Modems(4, fail=[failing])

    summary = box.deliver(modems.sends)

    for number in numbers:
        texts = [text for _, to, text in modems.sent if to == number]
        expected = [text for to, text in put if to == number]
        if number == numbers[0]:
            assert texts == expected[:2]  # stopped behind the failed one, which waits for its back-off
        else:
            assert texts == expected
    assert len(summary.retrying) == 1 and not modems.overlapped
    waiting = [m for m in box.messages() if m.number == numbers[0] and m.state == "pending"]
    assert [m.text for m in waiting] == [text for to, text in put if to == numbers[0]][1:]
    assert [m.attempts for m in waiting] == [1] + [0] * (len(waiting) - 1)

    clock.now = waiting[0].due
    modems.sent.clear()
    box.deliver(modems.sends)
    assert [text for _, _, text in modems.sent] == [m.text for m in waiting]


def test_the_hook_between_passes_can_ask_for_every_pending_message_at_once(box, clock):
    # The gateway's modem probe is such a hook: a modem found back means the back-off of what failed for want of
    # one no longer holds. The clock stands still, so only the hook's asking makes the message due.
    id = box.put(NUMBER, "waits out its back-off")
    assert box.deliver(Sends(NOT_FOUND)).retrying == [id]
    stop = threading.Event()
    calls = []

    def between():
        calls.append(box.get(id).state)
        clock.now += 1  # time goes on, far short of the back-off
        if len(calls) == 2:
            stop.set()
        return outbox.NextPass(at_once=len(calls) == 1)

    summary = box.deliver(Sends(ENROUTE), follow=True, stop=stop, between_passes=between)

    assert summary.sent == [id] and calls == ["pending", "sent"]


def test_the_hook_between_passes_runs_while_no_modem_sends(box):
    # Two modems, each on a thread of its own: the hook (a probe of the modems' ports) must find neither in a send.
    numbers = ["+49176123450%02d" % n for n in range(10)]
    for number in numbers[:6]:
        box.put(number, "first round")
    lock = threading.Lock()
    sending = []
    seen = []
    stop = threading.Event()

    def send(number, text):
        with lock:
            sending.append(number)
        time.sleep(0.05)
        with lock:
            sending.remove(number)
        return ENROUTE

    def between():
        with lock:
            seen.append(list(sending))
        if len(seen) == 1:
            for number in numbers[6:]:
                box.put(number, "second round")
        else:
            stop.set()
        return outbox.NextPass()

    summary = box.deliver([send, send], follow=True, stop=stop, between_passes=between)

    assert seen == [[], []]  # and never again once stopped
    assert sorted(summary.sent) == list(range(1, 11))


@pytest.mark.parametrize("shared", [False, True], ids=["another-opening", "same-store-object"])
def test_a_put_wakes_a_following_deliverer_long_before_its_poll(store_url, shared):
    # The deliverer polls every 30 s; it must hear well before then of a put made by another opening of the store
    # (as another process would), or by another thread through the same store object (one connection, whose
    # own commits SQLite's change counter does not show).
    deliverer = Outbox(store_url, poll=30)
    putter = Outbox(deliverer.store) if shared else Outbox(store_url)
    stop = threading.Event()
    claimed = []
    ready = threading.Event()

    def send(number, text):
        claimed.append((time.monotonic(), text))
        return ENROUTE

    def report(event, message, detail):
        if event == "sent":
            ready.set()

    try:
        putter.put(NUMBER, "first")
        worker = threading.Thread(target=lambda: deliverer.deliver(send, follow=True, stop=stop, report=report))
        worker.start()
        assert ready.wait(30)  # it has sent the first and recorded it: its look at the store is past
        put_at = time.monotonic()
        putter.put(NUMBER, "second")
        deadline = time.monotonic() + 20
        while len(claimed) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        stop.set()
        worker.join(30)
        assert not worker.is_alive()
        assert [text for _, text in claimed] == ["first", "second"]
        assert claimed[1][0] - put_at < 10
    finally:
        stop.set()
        deliverer.close()
        if not shared:
            putter.close()


# ---------------------------------------------------------------------------
# Entries this module did not write
# ---------------------------------------------------------------------------


def _sqlite_foreign(path):
    db = sqlite3.connect(path)
    rows = [
        # (format, number, text, state, attempts, due): what makes each unreadable is in the reason.
        ((1, None, "no number", "pending", 0, 0.0), "it has no number"),
        ((1, NUMBER, b"\xff\xfe", "pending", 0, 0.0), "its text is not UTF-8 text"),
        ((None, NUMBER, "someone else's", "pending", 0, 0.0), "not written by pelloran's outbox"),
        ((7, NUMBER, "from the future", "pending", 0, 0.0), "format 7"),
        ((1, NUMBER, "odd state", "bouncing", 0, 0.0), "state 'bouncing'"),
        ((1, NUMBER, "bad count", "pending", "many", 0.0), "attempts count"),
    ]
    ids = []
    for values, reason in rows:
        cursor = db.execute(
            "INSERT INTO messages (format, number, text, state, attempts, created, due) VALUES (?, ?, ?, ?, ?, 0, ?)",
            values[:5] + (values[5],),
        )
        ids.append((cursor.lastrowid, reason))
    db.commit()
    db.close()
    return ids


def _redis_foreign(url):
    import redis

    client = redis.Redis.from_url(url)
    prefix = "pelloran:outbox"
    ids = []
    client.incrby(prefix + ":next", 6)
    base = int(client.get(prefix + ":next")) - 5
    entries = [
        (
            {"format": 1, "text": "no number", "state": "pending", "attempts": 0, "created": 0, "due": 0},
            "it has no number",
        ),
        (
            {
                "format": 1,
                "number": NUMBER,
                "text": b"\xff\xfe",
                "state": "pending",
                "attempts": 0,
                "created": 0,
                "due": 0,
            },
            "not UTF-8",
        ),
        ({"number": NUMBER, "text": "someone else's", "state": "pending"}, "not written by pelloran's outbox"),
        ("a plain string", "not a hash"),
        (None, "queued but has no entry"),
        (
            {
                "format": 1,
                "number": NUMBER,
                "text": "bad count",
                "state": "pending",
                "attempts": "many",
                "created": 0,
                "due": 0,
            },
            "attempts count",
        ),
    ]
    for offset, (entry, reason) in enumerate(entries):
        id = base + offset
        key = "%s:msg:%d" % (prefix, id)
        if isinstance(entry, dict):
            client.hset(key, mapping=entry)
        elif entry is not None:
            client.set(key, entry)
        client.zadd(prefix + ":ids", {id: id})
        client.zadd(prefix + ":due", {id: 0})
        ids.append((id, reason))
    client.zadd(prefix + ":due", {"not-an-id": 0})
    client.close()
    return ids + [("not-an-id", "is not a whole number")]


def test_foreign_entries_are_set_aside_and_the_rest_delivered(box, store_url, clock):
    good = [box.put(NUMBER, "good %d" % n) for n in range(2)]
    if store_url.startswith("sqlite"):
        foreign = _sqlite_foreign(store_url[len("sqlite://") :])
    else:
        foreign = _redis_foreign(store_url)
    good.append(box.put(NUMBER, "good 2"))
    send = Sends(ENROUTE)
    events = []

    summary = box.deliver(send, report=lambda event, message, detail: events.append((event, message.id, detail)))

    assert sorted(summary.sent) == good
    assert sorted(text for _, text in send.calls) == ["good 0", "good 1", "good 2"]
    numbered = [(id, reason) for id, reason in foreign if isinstance(id, int)]
    listed = {m.id: m for m in box.messages()}
    for id, reason in numbered:
        assert listed[id].state == "corrupt", (id, reason)
        assert reason in listed[id].error and ("entry %d" % id) in listed[id].error
        with pytest.raises(CorruptEntry, match=reason):
            box.get(id)
        with pytest.raises(CorruptEntry):
            box.retry(id)
    # The count the gateway's /metrics asks for in one query agrees with the listing, entry by entry.
    assert box.store.counts() == dict(collections.Counter(m.state for m in box.messages()))
    reported = [detail for event, _, detail in events if event == "corrupt"]
    for _, reason in foreign:
        if store_url.startswith("sqlite") and reason == "state 'bouncing'":
            continue  # never queued, so never reported by a deliverer; the listing says it
        assert any(reason in detail for detail in reported), reason
    # Set aside, they stay out of later passes; drop clears them away.
    assert box.deliver(Sends(ENROUTE)).corrupt == []
    for id, _ in numbered:
        box.drop(id)
    assert sorted(m.id for m in box.messages() if m.state != "corrupt") == good


# ---------------------------------------------------------------------------
# Stores that cannot be used
# ---------------------------------------------------------------------------


def _not_a_database(tmp_path):
    path = tmp_path / "junk.sqlite3"
    path.write_bytes(b"this is not a database" * 100)
    return "sqlite:///%s" % path


def _other_tables(tmp_path):
    path = tmp_path / "other.sqlite3"
    db = sqlite3.connect(str(path))
    db.execute("CREATE TABLE invoices (id INTEGER)")
    db.commit()
    db.close()
    return "sqlite:///%s" % path


def _newer_schema(tmp_path):
    path = tmp_path / "newer.sqlite3"
    Outbox("sqlite:///%s" % path).close()
    db = sqlite3.connect(str(path))
    db.execute("PRAGMA user_version = 99")
    db.commit()
    db.close()
    return "sqlite:///%s" % path


@pytest.mark.parametrize(
    "make, words",
    [
        pytest.param(_not_a_database, "not a database", id="not-a-database"),
        pytest.param(_other_tables, "not an outbox", id="other-tables"),
        pytest.param(_newer_schema, "newer pelloran", id="newer-schema"),
        pytest.param(lambda tmp_path: "sqlite://relative.db", "absolute path", id="relative-sqlite-url"),
        pytest.param(lambda tmp_path: "postgres://localhost/x", "unknown store", id="unknown-scheme"),
        pytest.param(lambda tmp_path: "redis://127.0.0.1:1/0", "cannot reach", id="redis-not-listening"),
    ],
)
def test_a_store_that_cannot_be_used_says_why(tmp_path, make, words):
    with pytest.raises(StoreError, match=words):
        Outbox(make(tmp_path))


def test_the_default_store_is_a_sqlite_file_in_the_state_folder(tmp_path, monkeypatch):
    monkeypatch.setenv("PELLORAN_STATE_DIR", str(tmp_path / "state"))
    monkeypatch.delenv("PELLORAN_STORE", raising=False)
    id = outbox.put(NUMBER, "default store")
    assert outbox.get(id).text == "default store"
    assert os.path.isfile(tmp_path / "state" / "outbox.sqlite3")
    db = sqlite3.connect(str(tmp_path / "state" / "outbox.sqlite3"))
    assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
    db.close()
