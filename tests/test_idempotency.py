"""Idempotency-Key on POST /v1/messages: the same request sent again within 24 h gets the first answer and stores
nothing new, across a restart and across gateways sharing a store; and the store's part of it, over both stores."""

import json
import sqlite3

import pytest

from pelloran import outbox

KEEP = 24 * 3600.0
STALE = 120.0
T0 = 1_000_000.0


def hold(store, key, fingerprint, now):
    return store.hold_key(key, fingerprint, now, now - KEEP, now - STALE)


# Each step: what is done at which time after T0, and what hold_key answers (settle_key answers nothing).
STEPS = {
    "served-once": [
        ("hold", "a", 0, None),
        ("hold", "a", 1, ("a", None)),  # being served: no answer yet
        ("settle", '{"messages": [1]}', 2, None),
        ("hold", "a", 3, ("a", '{"messages": [1]}')),
        ("hold", "b", 4, ("a", '{"messages": [1]}')),  # another request's fingerprint: what the first holds
        ("hold", "a", KEEP - 1, ("a", '{"messages": [1]}')),
        ("hold", "b", KEEP + 1, None),  # a day on, forgotten: taken afresh
    ],
    "let-go": [
        ("hold", "a", 0, None),
        ("settle", None, 1, None),
        ("hold", "b", 2, None),
    ],
    "its-server-died": [
        ("hold", "a", 0, None),
        ("hold", "b", STALE - 1, ("a", None)),
        ("hold", "b", STALE + 1, None),  # never answered: another may take it
        ("hold", "a", STALE + 2, ("b", None)),
    ],
}


@pytest.mark.parametrize("steps", list(STEPS.values()), ids=list(STEPS))
def test_a_key_is_held_answered_and_forgotten_in_either_store(store_url, steps):
    store = outbox.open_store(store_url)
    try:
        for action, value, after, expected in steps:
            if action == "hold":
                assert (after, hold(store, "key-1", value, T0 + after)) == (after, expected)
            else:
                store.settle_key("key-1", value)
        # Another key is another request.
        assert hold(store, "key-2", "a", T0 + 5) is None
    finally:
        store.close()


def test_an_outbox_file_made_before_keys_takes_them(tmp_path):
    path = tmp_path / "before.sqlite3"
    db = sqlite3.connect(str(path))
    db.executescript(
        """
        CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, format INTEGER, number TEXT, text TEXT,
            state TEXT, attempts INTEGER, created REAL, since REAL, due REAL, lease REAL, claim TEXT, tried REAL,
            status TEXT, sent_at REAL, error TEXT, kind TEXT);
        INSERT INTO messages (format, number, text, state, attempts, created, since, due)
            VALUES (1, '+4917612345678', 'kept', 'pending', 0, 5.0, 5.0, 5.0);
        PRAGMA user_version = 1;
        """
    )
    db.close()
    path.chmod(0o600)
    with outbox.Outbox("sqlite:///%s" % path) as box:
        assert [(m.text, m.state) for m in box.messages()] == [("kept", "pending")]
        assert hold(box.store, "k", "f", T0) is None
        box.store.settle_key("k", "{}")
        assert hold(box.store, "k", "f", T0 + 1) == ("f", "{}")


# ---------------------------------------------------------------------------
# Over HTTP
# ---------------------------------------------------------------------------

aiohttp = pytest.importorskip("aiohttp", reason="the gateway needs the serve extra")

from gateway_server import Gateway  # noqa: E402

NUMBERS = ["+4915112345601", "+4915112345602"]
MESSAGE = {"to": NUMBERS, "text": "Disk full on db1"}


def post(gateway, body, key):
    return gateway.request("POST", "/v1/messages", body, headers={"Idempotency-Key": key})


def test_the_same_key_gets_the_first_answer_across_a_restart_and_another_gateway(store_url, simulators):
    sim = simulators("healthy")
    sending = Gateway(["--port", sim.path, "--store", store_url])
    accepting = Gateway(["--no-deliver", "--store", store_url])
    try:
        status, first, headers = post(sending, MESSAGE, "alert-4711")
        assert (status, [m["to"] for m in first["messages"]]) == (202, NUMBERS)
        assert "Idempotent-Replayed" not in headers

        again = [post(sending, MESSAGE, "alert-4711"), post(accepting, MESSAGE, "alert-4711")]
        assert sending.stop() == 0
        restarted = Gateway(["--port", sim.path, "--store", store_url])
        again.append(post(restarted, MESSAGE, "alert-4711"))
        for status, answer, headers in again:
            assert (status, answer, headers.get("Idempotent-Replayed")) == (202, first, "true")

        # The same key for another request is refused; another key is another request.
        status, answer, _ = post(restarted, dict(MESSAGE, text="Disk full on db2"), "alert-4711")
        assert (status, "was given to another request" in answer["error"]) == (422, True), answer
        status, other, _ = post(restarted, dict(MESSAGE, to=NUMBERS[0]), "alert-4712")
        assert status == 202 and other["messages"][0]["id"] not in [m["id"] for m in first["messages"]]

        arrived = sim.wait_for_messages(3, timeout=60)
        assert sorted(m.number for m in arrived) == sorted(NUMBERS + NUMBERS[:1])
        with outbox.Outbox(store_url) as box:
            assert len(box.messages()) == 3
        assert restarted.stop() == 0
    finally:
        for gateway in (sending, accepting):
            gateway.kill()


@pytest.mark.parametrize(
    "key", ["", "x" * 256, "caf\u00e9", "tab\there"], ids=["empty", "too-long", "not-ascii", "control"]
)
def test_a_key_that_cannot_be_one_is_refused(tmp_path, key):
    gateway = Gateway(["--no-deliver", "--store", "sqlite:///%s" % (tmp_path / "o.sqlite3")])
    try:
        status, answer, _ = gateway.request(
            "POST", "/v1/messages", MESSAGE, headers={"Idempotency-Key": key.encode("utf-8").decode("latin-1")}
        )
        assert (status, "Idempotency-Key must be" in json.dumps(answer)) == (400, True), answer
    finally:
        gateway.kill()
