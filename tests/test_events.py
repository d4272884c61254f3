"""Events kept in the outbox's store for webhook receivers: emitting, each receiver's own queue, claims, ageing out."""

import json
import sqlite3

import pytest
from gsmmodem.exceptions import CmsError

from pelloran import _events
from pelloran.outbox import Outbox, Policy

NUMBER = "+4917612345678"
T0 = 1_000_000.0
LEASE = 60.0
ALL = tuple(_events.NAMES)


@pytest.fixture
def store(store_url):
    box = Outbox(store_url)
    yield box.store
    box.close()


def claim(store, receiver="https://a.example/hook", names=ALL, now=T0, token="t1"):
    found = store.claim_event(receiver, names, now=now, lease_until=now + LEASE, token=token)
    return None if found is None else _events.Stored(*found)


def test_an_emitted_event_is_claimed_with_what_was_emitted(store):
    id = _events.emit(store, "given-up", {"message": {"id": 7, "to": NUMBER}, "words": "Grüße ✓"}, now=T0)
    event = claim(store)
    assert event == _events.Stored(id, "given-up", event.payload, T0, 1)
    assert json.loads(_events.body(event)) == {
        "id": id,
        "event": "given-up",
        "time": T0,
        "payload": {"message": {"id": 7, "to": NUMBER}, "words": "Grüße ✓"},
    }
    assert claim(store, token="t2") is None  # held by the first claim


@pytest.mark.parametrize(
    "names, gets",
    [
        pytest.param(("given-up",), ["given-up"], id="one-name"),
        pytest.param(("received", "delivered"), ["received", "delivered"], id="two-names"),
        pytest.param(("undelivered",), [], id="a-name-never-emitted"),
    ],
)
def test_a_receiver_gets_the_events_of_its_names_and_no_other(store, names, gets):
    for offset, name in enumerate(("received", "given-up", "delivered")):
        _events.emit(store, name, {}, now=T0 + offset)
    got = []
    while True:
        event = claim(store, names=names, now=T0 + 10)
        if event is None:
            break
        got.append(event.name)
        assert store.finish_event("https://a.example/hook", event.id, "t1", None)
    assert got == gets
    # Passed over for good: a receiver that asks for more later is not sent what went by.
    assert claim(store, names=ALL, now=T0 + 20) is None


def test_each_receiver_has_its_own_queue(store):
    id = _events.emit(store, "given-up", {}, now=T0)
    first, second = "https://a.example/hook", "http://127.0.0.1:9/down"
    assert claim(store, first).id == id
    assert store.finish_event(first, id, "t1", None)
    assert claim(store, first, now=T0 + 1) is None
    # The second receiver's failure leaves the first one's done, and the event due to the second again.
    assert claim(store, second, token="t2").id == id
    assert store.finish_event(second, id, "t2", T0 + 30)
    assert store.next_event_due(second) == T0 + 30
    assert store.next_event_due(first) is None
    assert claim(store, second, now=T0 + 29, token="t3") is None
    again = claim(store, second, now=T0 + 30, token="t4")
    assert (again.id, again.attempts) == (id, 2)


def test_a_claim_that_ran_out_is_taken_again_and_its_holder_can_no_longer_finish(store):
    id = _events.emit(store, "given-up", {}, now=T0)
    assert claim(store, token="lost").id == id
    assert store.next_event_due("https://a.example/hook") == T0 + LEASE
    assert claim(store, now=T0 + LEASE - 1, token="other") is None
    taken = claim(store, now=T0 + LEASE, token="other")
    assert (taken.id, taken.attempts) == (id, 2)
    assert not store.finish_event("https://a.example/hook", id, "lost", None)
    assert store.finish_event("https://a.example/hook", id, "other", None)
    assert claim(store, now=T0 + 2 * LEASE, token="third") is None


def test_events_are_forgotten_once_kept_for_their_time_sent_or_not(store):
    old = _events.emit(store, "given-up", {"n": 1}, now=T0)
    sent = _events.emit(store, "given-up", {"n": 2}, now=T0 + 1)
    assert claim(store, "https://b.example/", now=T0 + 2).id == old  # routes both to b
    assert store.finish_event("https://b.example/", old, "t1", T0 + 5)
    later = T0 + _events.KEEP_FOR + 1.5
    newest = _events.emit(store, "given-up", {"n": 3}, now=later)
    # The first two are gone, for the receiver that was waiting for them and for one that comes now.
    assert [claim(store, receiver, now=later, token=receiver).id for receiver in ("https://b.example/", "new")] == [
        newest,
        newest,
    ]
    assert sent < newest


@pytest.mark.parametrize(
    "name, payload, error",
    [
        pytest.param("sent-ish", {}, ValueError, id="unknown-name"),
        pytest.param("given-up", {"when": object()}, TypeError, id="payload-not-json"),
        pytest.param("given-up", {"x": float("nan")}, ValueError, id="payload-nan"),
    ],
)
def test_an_event_that_cannot_be_one_is_refused_and_not_stored(store, name, payload, error):
    with pytest.raises(error):
        _events.emit(store, name, payload, now=T0)
    assert claim(store) is None


@pytest.mark.parametrize(
    "failure, emitted",
    [
        pytest.param(CmsError("AT+CMGS=23", 21), True, id="given-up-at-once"),
        pytest.param(Exception("Gsm Device Not Found"), True, id="given-up-after-its-attempts"),
        pytest.param(None, False, id="sent"),
    ],
)
def test_the_delivery_loop_tells_of_a_message_given_up(store_url, failure, emitted):
    def send(number, text):
        if failure is not None:
            raise failure
        return 0  # ENROUTE

    with Outbox(store_url, Policy(max_attempts=1)) as box:
        id = box.put(NUMBER, "not to be")
        box.deliver(send)
        event = claim(box.store, now=box.get(id).tried + 1)
        assert box.get(id).state == ("given-up" if emitted else "sent")
    if not emitted:
        assert event is None
        return
    payload = json.loads(event.payload)
    assert event.name == "given-up"
    assert payload["message"]["id"] == id
    assert payload["message"]["to"] == NUMBER
    assert payload["message"]["text"] == "not to be"
    assert payload["message"]["attempts"] == 1
    assert payload["message"]["error"] and payload["message"]["kind"] in ("permanent", "transient")


def test_an_outbox_file_made_before_events_keeps_its_messages_and_takes_events(tmp_path):
    path = tmp_path / "before.sqlite3"
    db = sqlite3.connect(str(path))
    # The file as a pelloran without events made it.
    db.executescript(
        """
        CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, format INTEGER, number TEXT, text TEXT,
            state TEXT, attempts INTEGER, created REAL, since REAL, due REAL, lease REAL, claim TEXT, tried REAL,
            status TEXT, sent_at REAL, error TEXT, kind TEXT);
        CREATE INDEX messages_by_due ON messages (state, due);
        CREATE INDEX messages_by_number ON messages (number, id);
        INSERT INTO messages (format, number, text, state, attempts, created, since, due)
            VALUES (1, '+4917612345678', 'kept', 'pending', 0, 5.0, 5.0, 5.0);
        PRAGMA user_version = 1;
        """
    )
    db.close()
    path.chmod(0o600)
    with Outbox("sqlite:///%s" % path) as box:
        assert [(m.text, m.state) for m in box.messages()] == [("kept", "pending")]
        id = _events.emit(box.store, "given-up", {}, now=T0)
        assert claim(box.store).id == id
