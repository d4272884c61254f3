"""What keeps the outbox's cost flat as it grows: the claim read in an index's order, counts kept beside the rows."""

import collections
import json
import os
import sqlite3
import subprocess
import sys

import pytest

from pelloran import _outbox_delivery, _outbox_sqlite, outbox
from pelloran.outbox import Outbox, Policy

NUMBER = "+4917612345678"
OTHER = "+4917698765432"


class Clock:
    def __init__(self, now=1_000_000.0):
        self.now = now

    def __call__(self):
        return self.now


@pytest.mark.parametrize(
    "query",
    [
        _outbox_sqlite._CLAIM_EXPIRED + _outbox_sqlite._CLAIM_ORDER,
        _outbox_sqlite._claim_due(False) + _outbox_sqlite._CLAIM_ORDER,
        _outbox_sqlite._claim_due(True) + _outbox_sqlite._CLAIM_ORDER,
    ],
    ids=["lease-ran-out", "due", "every-pending"],
)
def test_the_claim_reads_an_index_in_its_order_and_never_sorts_the_backlog(tmp_path, query):
    store = _outbox_sqlite.SQLiteStore(str(tmp_path / "outbox.sqlite3"))
    try:
        with store._lock:
            plan = [row[3] for row in store._db().execute("EXPLAIN QUERY PLAN " + query, {"now": 1.0, "started": 2.0})]
    finally:
        store.close()
    assert not any("TEMP B-TREE" in step for step in plan), plan
    assert any(step.startswith("SEARCH messages USING INDEX messages_by_due") for step in plan), plan
    # The wait for an earlier message to the same number is one look-up among the unsettled ones.
    assert any("SEARCH earlier USING INDEX messages_unsettled" in step for step in plan), plan


def _listed_counts(box):
    return dict(collections.Counter(message.state for message in box.messages()))


def test_the_counts_follow_every_change(store_url):
    clock = Clock()
    policy = Policy(first_delay=10, max_delay=100, max_attempts=1, max_age=1000, lease=60)
    with Outbox(store_url, policy, clock=clock) as box:
        ids = [box.put(NUMBER if n % 2 else OTHER, "message %d" % n) for n in range(6)]
        assert box.store.counts() == {"pending": 6}
        outcomes = iter([0, RuntimeError("no network")] * 3)
        box.deliver(lambda number, text: _answer(next(outcomes)))
        assert box.store.counts() == _listed_counts(box)
        box.drop(ids[-1])
        given_up = [m.id for m in box.messages() if m.state == "given-up"]
        assert given_up
        box.retry(given_up[0])
        assert box.store.counts() == _listed_counts(box)
        assert sum(box.store.counts().values()) == 5


def _answer(outcome):
    if isinstance(outcome, BaseException):
        raise outcome
    return outcome


def test_an_outbox_file_made_before_the_counts_gets_them_from_its_rows(tmp_path):
    path = tmp_path / "before.sqlite3"
    db = sqlite3.connect(str(path))
    # The file as a pelloran without kept counts made it, with an entry of a foreign format and one set aside.
    db.executescript(
        """
        CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, format INTEGER, number TEXT, text TEXT,
            state TEXT, attempts INTEGER, created REAL, since REAL, due REAL, lease REAL, claim TEXT, tried REAL,
            status TEXT, sent_at REAL, error TEXT, kind TEXT);
        CREATE INDEX messages_by_due ON messages (state, due);
        CREATE INDEX messages_by_number ON messages (number, id);
        INSERT INTO messages (format, number, text, state, attempts, created, since, due)
            VALUES (1, '+4917612345678', 'one', 'pending', 0, 5.0, 5.0, 5.0),
                   (1, '+4917612345678', 'two', 'sent', 1, 5.0, 5.0, 5.0),
                   (7, '+4917612345678', 'foreign', 'pending', 0, 5.0, 5.0, 5.0),
                   (1, '+4917612345678', 'aside', 'set-aside', 0, 5.0, 5.0, 5.0);
        PRAGMA user_version = 1;
        """
    )
    db.close()
    path.chmod(0o600)
    url = "sqlite:///%s" % path
    # Read without writing, the file is counted row by row, and nothing is made in it.
    with Outbox(outbox.open_store(url, read_only=True)) as box:
        assert box.store.counts() == {"pending": 1, "sent": 1, "corrupt": 2}
    with Outbox(url, clock=Clock()) as box:
        assert box.store.counts() == {"pending": 1, "sent": 1, "corrupt": 2}
        box.put(NUMBER, "three")
        assert box.store.counts() == {"pending": 2, "sent": 1, "corrupt": 2}
    # Opened again, the counts are not taken a second time.
    with Outbox(url, clock=Clock()) as box:
        assert box.store.counts() == {"pending": 2, "sent": 1, "corrupt": 2}


DAY = 86400.0


def test_entries_past_their_retention_go_and_what_a_person_must_settle_stays(store_url):
    clock = Clock()
    policy = Policy(first_delay=10, max_delay=100, max_attempts=1, max_age=1000, lease=60, retention="2d")
    with Outbox(store_url, policy, clock=clock) as box:
        sent, failed, unsure, waiting = (box.put("+491761234560%d" % n, "message %d" % n) for n in range(4))
        outcomes = {"message 0": 0, "message 1": RuntimeError("no network")}
        box.deliver(lambda number, text: _answer(outcomes[text]), only=sent)
        box.deliver(lambda number, text: _answer(outcomes[text]), only=failed)
        claimed, _ = box.store.claim(
            now=clock.now, lease_until=clock.now + 60, token="t", started=clock.now + 1, ignore_due=False, only=unsure
        )
        assert box.store.finish(unsure, "t", "uncertain", clock.now)
        box.store.retry(waiting, clock.now + 10 * DAY)  # pending, but not due: it stays whatever its age
        states = {m.id: m.state for m in box.messages()}
        assert [states[id] for id in (sent, failed, unsure, waiting)] == ["sent", "given-up", "uncertain", "pending"]

        clock.now += 2 * DAY - 60
        assert box.prune() == 0
        clock.now += 120
        with pytest.raises(outbox.OutboxError, match="at least 24h"):
            box.prune("23h")
        assert box.prune() == 2
        assert sorted(m.id for m in box.messages()) == [unsure, waiting]
        assert box.store.counts() == _listed_counts(box)


def test_a_deliverer_removes_old_entries_a_batch_at_a_time(store_url):
    clock = Clock()
    policy = Policy(max_attempts=1, retention="1d")
    with Outbox(store_url, policy, clock=clock) as box:
        for n in range(_outbox_delivery.PRUNE_BATCH + 5):
            box.put(NUMBER, "message %d" % n)
        box.deliver(lambda number, text: 0)
        assert box.store.counts() == {"sent": _outbox_delivery.PRUNE_BATCH + 5}
        clock.now += DAY + 1
        fresh = box.put(NUMBER, "new")
        box.deliver(lambda number, text: 0)
        # One batch in this run: the rest goes at a later one, or with `pelloran outbox prune`.
        assert box.store.counts() == {"sent": 6}
        assert fresh in {m.id for m in box.messages()}
        assert box.prune() == 5


def _program(args, store_url):
    env = dict(os.environ, PELLORAN_STORE=store_url)
    done = subprocess.run([sys.executable, "-m", "pelloran.cli"] + args, capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def listed_store(store_url):
    """Seven messages, the odd ones given up, and one entry no pelloran can read between them."""
    policy = Policy(max_attempts=1)
    with Outbox(store_url, policy, clock=Clock()) as box:
        ids = [box.put("+491761234560%d" % n, "message %d" % n) for n in range(3)]
        foreign = box.put(NUMBER, "foreign")
        ids += [box.put("+491761234561%d" % n, "message %d" % n) for n in range(3, 7)]
        box.deliver(lambda number, text: _answer(RuntimeError("no") if int(text[-1]) % 2 else 0))
        box.store.set_aside(foreign, "it came from elsewhere")
    return store_url, ids, foreign


@pytest.mark.parametrize(
    "args, shown",
    [
        ([], ["6", "5", "4", "3", "F", "2", "1", "0"]),
        (["--limit", "3"], ["6", "5", "4"]),
        (["--all", "--state", "given-up"], ["5", "3", "1"]),
        (["--limit", "2", "--state", "sent"], ["6", "4"]),
        (["--state", "corrupt"], ["F"]),
    ],
    ids=["default", "limit", "all-of-a-state", "limit-of-a-state", "corrupt"],
)
def test_the_listing_shows_the_newest_first(listed_store, args, shown):
    store_url, ids, foreign = listed_store
    names = {id: str(n) for n, id in enumerate(ids)}
    names[foreign] = "F"
    table = _program(["outbox"] + args, store_url).splitlines()[1:]
    assert [names[int(line.split()[0])] for line in table] == shown
    listed = json.loads(_program(["outbox", "--json"] + args, store_url))
    assert [names[entry["id"]] for entry in listed] == shown


def test_json_is_one_array_written_as_it_is_read(store_url):
    with Outbox(store_url, clock=Clock()) as box:
        for n in range(1203):  # past two pages of the store's reads
            box.put(NUMBER, "message %d" % n)
    listed = json.loads(_program(["outbox", "--json", "--all"], store_url))
    assert [entry["text"] for entry in listed] == ["message %d" % n for n in reversed(range(1203))]
    assert json.loads(_program(["outbox", "--json", "--state", "sent"], store_url)) == []


def test_an_idle_wait_sleeps_until_another_process_commits(tmp_path):
    url = "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
    store = outbox.open_store(url)
    reads = []
    try:
        assert store.wait_for_change(0) is True  # a thread's first wait has nothing to compare with
        open_now = len(
            [name for name in os.listdir("/proc/self/fd") if "inotify" in os.path.realpath("/proc/self/fd/" + name)]
        )
        assert store._watch() is not None, "no inotify watch (this process has %d)" % open_now
        with store._lock:
            store._db().set_trace_callback(lambda statement: reads.append(statement))
        # Idle: the change counter is read a few times in 3 s (at the start, as a safety net every 2 s, and for a
        # second after a write to the -wal, should one be heard), not once every 50 ms (60 times) as a poll would.
        assert store.wait_for_change(3.0) is False
        idle_reads = sum("data_version" in statement for statement in reads)
        assert 1 <= idle_reads <= 30, len(reads)
        put = "from pelloran.outbox import open_store\nopen_store(%r).add(%r, 'wake up', 0.0)" % (url, NUMBER)
        putter = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(1)\n" + put])
        try:
            assert store.wait_for_change(60.0) is True
        finally:
            assert putter.wait(timeout=60) == 0
    finally:
        store.close()
