"""The outbox's SQLite store: one table in a WAL-mode database, every change one transaction."""

from __future__ import annotations

import os
import sqlite3
import stat
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from typing import Any, TypeVar

from pelloran import _trusted_files as trusted
from pelloran._file_watch import FileWatch
from pelloran._outbox_store import (
    CORRUPT,
    DELIVERED,
    FINAL,
    FORMAT,
    GIVEN_UP,
    PENDING,
    SENDING,
    SENT,
    STATES,
    UNCERTAIN,
    UNDELIVERED,
    Entry,
    EventClaim,
    Fields,
    KeyHeld,
    StoreError,
)

_SCHEMA_VERSION = 1

# How often a waiting deliverer reads the database's change counter (PRAGMA data_version) where it cannot watch the
# -wal for writes (no inotify). A read is about 4 us; the cost is the thread's wake-ups: measured at 0.4% of a core
# at this interval, against 1.2% at 10 ms, for at most 50 ms between a put and the claim.
CHANGE_POLL = 0.05
# With the watch, a put's commit wakes the deliverer by itself; the counter is still read this often, in case a
# write escaped the watch (the -wal made anew by a program that deleted it).
WATCHED_POLL = 2.0
# A write to the -wal comes before its commit can be seen (the commit is the -shm's, which a watch does not hear):
# after one is heard, the counter is read every CHANGE_POLL for this long.
_SETTLE = 1.0

# No NOT NULL or CHECK constraints: a row that another program put here must still be readable enough to be
# listed and set aside, so every field is checked when it is read (pelloran._outbox_entries.parse) instead.
_SCHEMA = """
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    format INTEGER,
    number TEXT,
    text TEXT,
    state TEXT,
    attempts INTEGER,
    created REAL,
    since REAL,
    due REAL,
    lease REAL,
    claim TEXT,
    tried REAL,
    status TEXT,
    sent_at REAL,
    error TEXT,
    kind TEXT,
    "references" TEXT,
    reports TEXT,
    report_status INTEGER,
    reported_at REAL,
    delivered_at REAL
);
CREATE INDEX IF NOT EXISTS messages_by_due ON messages (state, due);
CREATE INDEX IF NOT EXISTS messages_by_number ON messages (number, id);
CREATE INDEX IF NOT EXISTS messages_by_age ON messages (state, since);
CREATE INDEX IF NOT EXISTS messages_unsettled ON messages (number, id) WHERE state IN ('pending', 'sending');
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT,
    payload TEXT,
    created REAL
);
CREATE INDEX IF NOT EXISTS events_by_age ON events (created);
CREATE TABLE IF NOT EXISTS event_receivers (
    receiver TEXT PRIMARY KEY,
    routed INTEGER
);
CREATE TABLE IF NOT EXISTS event_deliveries (
    receiver TEXT,
    event INTEGER,
    due REAL,
    attempts INTEGER,
    claim TEXT,
    PRIMARY KEY (receiver, event)
);
CREATE INDEX IF NOT EXISTS event_deliveries_by_due ON event_deliveries (receiver, due);
CREATE TABLE IF NOT EXISTS idempotency_keys (
    key TEXT PRIMARY KEY,
    fingerprint TEXT,
    answer TEXT,
    made REAL
);
CREATE INDEX IF NOT EXISTS idempotency_keys_by_age ON idempotency_keys (made);
CREATE TABLE IF NOT EXISTS inbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    number TEXT,
    text TEXT,
    received REAL,
    saved REAL,
    parts INTEGER,
    complete INTEGER
);
CREATE TABLE IF NOT EXISTS inbox_parts (
    number TEXT,
    reference INTEGER,
    total INTEGER,
    sequence INTEGER,
    text TEXT,
    received REAL,
    saved REAL,
    PRIMARY KEY (number, reference, total, sequence)
);
"""
# The tables an outbox file may hold. The events' and the idempotency keys' tables came after the messages' without a
# new schema version: a file that has them is still read as it was by a pelloran that knows nothing of them (it
# never looks at them), and a file without them gets them, empty, when it is next opened.
_TABLES = {
    "messages",
    "sqlite_sequence",
    "events",
    "event_receivers",
    "event_deliveries",
    "message_counts",
    "idempotency_keys",
    "inbox",
    "inbox_parts",
}

# How many messages are in each state, kept by triggers in the same transaction as every change, so that a count is a
# read of a few rows however many messages the file holds. Kept by the raw state of the entries of this format (''
# for the others): which states are known is the reader's business, so no pelloran has to rewrite the triggers for a
# state it adds. The triggers live in the file: every program that writes it, an older pelloran too, keeps the counts.
# A file without them gets them when it is next opened, its counts taken once from its rows.
_SHOWN = "CASE WHEN %%(row)s.format = %d AND typeof(%%(row)s.state) = 'text' THEN %%(row)s.state ELSE '' END" % FORMAT
_COUNT_ONE = (
    "INSERT OR IGNORE INTO message_counts (shown, n) VALUES (%(shown)s, 0);"
    " UPDATE message_counts SET n = n %(sign)s 1 WHERE shown = %(shown)s;"
)
_COUNTING = (
    "CREATE TABLE message_counts (shown TEXT PRIMARY KEY, n INTEGER NOT NULL)",
    "CREATE TRIGGER messages_counted_in AFTER INSERT ON messages BEGIN %s END"
    % (_COUNT_ONE % {"shown": _SHOWN % {"row": "NEW"}, "sign": "+"}),
    "CREATE TRIGGER messages_counted_out AFTER DELETE ON messages BEGIN %s END"
    % (_COUNT_ONE % {"shown": _SHOWN % {"row": "OLD"}, "sign": "-"}),
    "CREATE TRIGGER messages_counted_again AFTER UPDATE OF state, format ON messages WHEN %s IS NOT %s BEGIN %s %s END"
    % (
        _SHOWN % {"row": "OLD"},
        _SHOWN % {"row": "NEW"},
        _COUNT_ONE % {"shown": _SHOWN % {"row": "OLD"}, "sign": "-"},
        _COUNT_ONE % {"shown": _SHOWN % {"row": "NEW"}, "sign": "+"},
    ),
    "INSERT INTO message_counts (shown, n) SELECT %s AS shown, count(*) FROM messages GROUP BY shown"
    % (_SHOWN % {"row": "messages"}),
)
# Columns the messages' table gained after its first release, each with its type: a file made before them gets them,
# empty, when it is next opened (an older pelloran still reads the columns it knows, and lists the new states as
# entries it cannot read).
_ADDED_COLUMNS = (
    ("references", "TEXT"),
    ("reports", "TEXT"),
    ("report_status", "INTEGER"),
    ("reported_at", "REAL"),
    ("delivered_at", "REAL"),
)

_FIELDS = (
    "format",
    "number",
    "text",
    "state",
    "attempts",
    "created",
    "since",
    "due",
    "lease",
    "claim",
    "tried",
    "status",
    "sent_at",
    "error",
    "kind",
    "references",
    "reports",
    "report_status",
    "reported_at",
    "delivered_at",
)
# "references" is a word of SQL: quoted wherever it stands.
_COLUMNS = "id, " + ", ".join('"%s"' % name for name in _FIELDS)

# The claim's queries. A message waits while an earlier one to the same number is pending or being sent, so that
# one recipient's messages go out in the order they were put, however many deliverers share the queue: asked of the
# partial index of unsettled messages, one look-up per candidate whatever the number's history. The states are
# written out, not bound, so that the planner can see that the partial index answers the question. Candidates
# are read in the order of messages_by_due (state, due, then the rowid it ends with), so no claim sorts the backlog.
_UNBLOCKED = (
    " AND NOT EXISTS (SELECT 1 FROM messages AS earlier WHERE earlier.number = messages.number"
    " AND earlier.id < messages.id AND earlier.state IN ('%s', '%s'))" % (PENDING, SENDING)
)
_CLAIM_EXPIRED = (
    "SELECT %s FROM messages WHERE state = '%s' AND lease <= :now AND (tried IS NULL OR tried < :started)"
    % (_COLUMNS, SENDING)
    + _UNBLOCKED
)
_CLAIM_ORDER = " ORDER BY due, id LIMIT 1"


def _claim_due(ignore_due: bool) -> str:
    """The claim's query over pending messages: those due by :now, or every one with `ignore_due`."""
    return "SELECT %s FROM messages WHERE state = '%s'%s AND (tried IS NULL OR tried < :started)%s" % (
        _COLUMNS,
        PENDING,
        "" if ignore_due else " AND due <= :now",
        _UNBLOCKED,
    )


# How many entries a listing reads at a time.
_PAGE = 500

_Result = TypeVar("_Result")

# Set aside: an entry this module cannot read. Not one of the outbox's states, so nothing claims it again.
_SET_ASIDE = "set-aside"


class SQLiteStore:
    """Messages in one SQLite file, shared safely by every process on the machine.

    WAL lets readers go on while one process writes; a claim is a `BEGIN IMMEDIATE` transaction, which takes the
    write lock before it reads, so two deliverers can never pick the same row. `synchronous=FULL` makes each commit
    reach the disk before the call returns: a put that returned survives a power cut.
    """

    def __init__(self, path: str, busy_timeout: float = 30.0, *, read_only: bool = False) -> None:
        self.path = path
        self.url = "sqlite://" + path
        self._busy_timeout = busy_timeout
        # A store opened to be read (a listing) writes nothing, not even its schema or its -wal and -shm, so that it
        # works on a full disk and on a read-only file system; a missing file reads as an empty outbox.
        self._read_only = read_only
        # One connection for the process, shared by its threads (the lease renewal runs on a thread of its own for
        # each send) and used by one of them at a time: a connection per thread would be opened anew for each
        # renewal thread and, with its database and WAL descriptors, never closed.
        self._lock = threading.RLock()
        self._connection: sqlite3.Connection | None = None
        self._pid = os.getpid()
        self._inherited: list[sqlite3.Connection] = []
        # What a waiting thread compares with: the database's change counter moves for other connections' commits,
        # this one counts the commits of this process's threads, which share the connection and so do not move it.
        self._commits = 0
        self._seen = threading.local()
        # A watch on the -wal per waiting thread, so that each hears every write.
        self._watches: list[FileWatch] = []
        directory = os.path.dirname(path)
        try:
            if read_only:
                if os.path.lexists(path):
                    with self._lock:
                        self._check_schema(self._db())
                return
            if directory:
                os.makedirs(directory, mode=0o700, exist_ok=True)
            with self._lock:
                self._set_up(self._db())
        except (sqlite3.Error, OSError) as exc:
            self.close()
            raise StoreError("cannot use %s as an outbox: %s" % (path, exc)) from None
        except StoreError:
            self.close()
            raise

    def _db(self) -> sqlite3.Connection:
        """The process's connection; the caller holds `_lock`."""
        if self._connection is not None and self._pid != os.getpid():
            # Inherited across fork(): the child must neither use it nor close it (closing would release what the
            # parent's connection still holds), so it is only kept from being collected.
            self._inherited.append(self._connection)
            self._connection = None
        if self._connection is None and self._read_only:
            _check_files(self.path, make=False)
            self._connection, self._pid = _read_only_connection(self.path, self._busy_timeout), os.getpid()
        if self._connection is None:
            _check_files(self.path)
            db = sqlite3.connect(self.path, timeout=self._busy_timeout, isolation_level=None, check_same_thread=False)
            try:
                db.execute("PRAGMA busy_timeout = %d" % int(self._busy_timeout * 1000))
                # The first statement that reads the file: what is no database fails here, and its connection,
                # never handed out, is closed now.
                db.execute("PRAGMA synchronous = FULL")
            except BaseException:
                db.close()
                raise
            self._connection, self._pid = db, os.getpid()
        return self._connection

    def _check_schema(self, db: sqlite3.Connection) -> set[str]:
        version = db.execute("PRAGMA user_version").fetchone()[0]
        if version > _SCHEMA_VERSION:
            raise StoreError("%s was made by a newer pelloran (schema %d)" % (self.path, version))
        tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        if version == 0 and tables - _TABLES:
            raise StoreError("%s holds other tables (%s): it is not an outbox" % (self.path, ", ".join(sorted(tables))))
        return tables

    def _set_up(self, db: sqlite3.Connection) -> None:
        self._check_schema(db)
        if db.execute("PRAGMA journal_mode = WAL").fetchone()[0].lower() != "wal":
            raise StoreError("%s cannot be switched to WAL mode" % self.path)
        db.execute("BEGIN IMMEDIATE")
        try:
            for statement in _SCHEMA.split(";"):
                if statement.strip():
                    db.execute(statement)
            if not db.execute("SELECT 1 FROM sqlite_master WHERE name = 'message_counts'").fetchone():
                for statement in _COUNTING:
                    db.execute(statement)
            present = {row[1] for row in db.execute("PRAGMA table_info(messages)")}
            for name, kind in _ADDED_COLUMNS:
                if name not in present:
                    db.execute('ALTER TABLE messages ADD COLUMN "%s" %s' % (name, kind))
            db.execute("PRAGMA user_version = %d" % _SCHEMA_VERSION)
            db.execute("COMMIT")
        except BaseException:
            _roll_back(db)
            raise

    def _write(self, work: Callable[[sqlite3.Connection], _Result]) -> _Result:
        """Runs `work(db)` inside one write transaction, taken before anything is read."""
        with self._lock:
            try:
                db = self._db()
                db.execute("BEGIN IMMEDIATE")
            except sqlite3.Error as exc:
                raise StoreError("cannot write to %s: %s" % (self.path, exc)) from None
            try:
                changes = db.total_changes
                result = work(db)
                db.execute("COMMIT")
                if db.total_changes != changes:
                    self._commits += 1
            except sqlite3.Error as exc:
                _roll_back(db)
                raise StoreError("cannot write to %s: %s" % (self.path, exc)) from None
            except BaseException:
                _roll_back(db)
                raise
            return result

    def _read(self, query: str, arguments: Sequence[object] = ()) -> list[Any]:
        with self._lock:
            if self._read_only and not os.path.lexists(self.path):
                return []
            try:
                db = self._db()
                if self._read_only and "messages" not in self._check_schema(db):
                    return []  # a file that an outbox has not been set up in yet: no messages
                return db.execute(query, arguments).fetchall()
            except sqlite3.Error as exc:
                raise StoreError("cannot read %s: %s" % (self.path, exc)) from None

    def close(self) -> None:
        with self._lock:
            db, self._connection = self._connection, None
            watches, self._watches = self._watches, []
        for watch in watches:
            watch.close()
        if db is not None and self._pid == os.getpid():
            try:
                db.close()
            except sqlite3.Error:
                pass

    # -- the operations the outbox uses ----------------------------------------------------------------

    def add(self, number: str, text: str, now: float) -> int:
        def insert(db: sqlite3.Connection) -> int:
            cursor = db.execute(
                "INSERT INTO messages (format, number, text, state, attempts, created, since, due)"
                " VALUES (?, ?, ?, ?, 0, ?, ?, ?)",
                (FORMAT, number, text, PENDING, now, now, now),
            )
            return int(cursor.lastrowid or 0)

        return self._write(insert)

    @staticmethod
    def _fields(row: tuple[Any, ...]) -> Entry:
        fields: Fields = dict(zip(_FIELDS, row[1:]))
        if fields["state"] == _SET_ASIDE:
            return str(fields["error"] or "set aside")
        return fields

    def get(self, id: int) -> Entry | None:
        rows = self._read("SELECT %s FROM messages WHERE id = ?" % _COLUMNS, (id,))
        return self._fields(rows[0]) if rows else None

    def entries(self) -> list[tuple[int | str, Entry]]:
        rows = self._read("SELECT %s FROM messages ORDER BY id" % _COLUMNS)
        return [(row[0], self._fields(row)) for row in rows]

    def newest(self, states: Sequence[str] | None = None) -> Iterator[tuple[int | str, Entry]]:
        where, arguments = "", []
        if states is not None and CORRUPT not in states:
            where = " AND format = ? AND state IN (%s)" % ", ".join("?" for _ in states)
            arguments = [FORMAT, *states]
        # A page at a time, each its own read: a listing written out slowly holds the connection for a page only.
        upto = 2**63 - 1
        while True:
            rows = self._read(
                "SELECT %s FROM messages WHERE id <= ?%s ORDER BY id DESC LIMIT ?" % (_COLUMNS, where),
                (upto, *arguments, _PAGE),
            )
            for row in rows:
                yield row[0], self._fields(row)
            if len(rows) < _PAGE:
                return
            upto = rows[-1][0] - 1

    def counts(self) -> dict[str, int]:
        with self._lock:
            counted = not self._read_only or bool(
                self._read("SELECT 1 FROM sqlite_master WHERE name = 'message_counts'")
            )
        if counted:
            rows = self._read("SELECT shown, n FROM message_counts WHERE n > 0")
        else:
            # A file that no pelloran with the counts has written yet, read without writing: every row is read.
            rows = self._read(
                "SELECT %s AS shown, count(*) FROM messages GROUP BY shown" % (_SHOWN % {"row": "messages"})
            )
        counts: dict[str, int] = {}
        for shown, n in rows:
            state = shown if shown in STATES else CORRUPT
            counts[state] = counts.get(state, 0) + int(n)
        return counts

    def claim(
        self, *, now: float, lease_until: float, token: str, started: float, ignore_due: bool, only: int | None
    ) -> tuple[tuple[int, Fields] | None, list[tuple[int | str, str]]]:
        # A lease that ran out (its deliverer died) comes first, then what is due, each in the order of the index
        # (state, due, id), which serves it without a sort; `tried < started` keeps a pass from taking a message it
        # has already tried.
        # Named, not numbered: CPython 3.12 warns of ?1 bound from a sequence, and 3.14 refuses it.
        arguments: dict[str, object] = {"now": now, "started": started, "only": only}
        only_clause = "" if only is None else " AND id = :only"
        queries = [_CLAIM_EXPIRED + only_clause + _CLAIM_ORDER, _claim_due(ignore_due) + only_clause + _CLAIM_ORDER]

        def take(db: sqlite3.Connection) -> tuple[tuple[int, Fields] | None, list[tuple[int | str, str]]]:
            row = None
            for query in queries:
                row = db.execute(query, arguments).fetchone()
                if row is not None:
                    break
            else:
                return None, []
            attempts = row[1 + _FIELDS.index("attempts")]
            if isinstance(attempts, int) and not isinstance(attempts, bool):
                attempts += 1
            db.execute(
                "UPDATE messages SET state = ?, claim = ?, lease = ?, tried = ?, attempts = ? WHERE id = ?",
                (SENDING, token, lease_until, now, attempts, row[0]),
            )
            fields: Fields = dict(zip(_FIELDS, row[1:]))
            fields.update(state=SENDING, claim=token, lease=lease_until, tried=now, attempts=attempts)
            return (int(row[0]), fields), []

        def take_noting_version(
            db: sqlite3.Connection,
        ) -> tuple[tuple[int, Fields] | None, list[tuple[int | str, str]]]:
            # Read inside the write transaction, where no other connection can commit: any commit after this
            # claim, however soon, moves a counter that wait_for_change compares with. Only a claim that took a
            # message notes it: `now` was read before the transaction, so a put committed in between is in this
            # version but not yet due for this claim; one that found nothing leaves the count where the last look
            # left it, and that put wakes the wait that follows instead of waiting for the next poll.
            version = self._version(db)
            taken = take(db)
            if taken[0] is not None:
                self._seen.version = version
            return taken

        return self._write(take_noting_version)

    def set_aside(self, id: int, reason: str) -> None:
        self._write(
            lambda db: db.execute(
                "UPDATE messages SET state = ?, error = ?, claim = NULL WHERE id = ?", (_SET_ASIDE, reason, id)
            )
        )

    def renew(self, id: int, token: str, lease_until: float) -> bool:
        return self._write(
            lambda db: (
                db.execute(
                    "UPDATE messages SET lease = ? WHERE id = ? AND claim = ? AND state = ?",
                    (lease_until, id, token, SENDING),
                ).rowcount
                == 1
            )
        )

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
        assert state in (PENDING, SENT, GIVEN_UP, UNCERTAIN)
        condition, arguments = "(claim = ? AND state = ?)", [token, SENDING]
        if sent:
            # A message that went out is recorded as such even when another deliverer took it after this claim ran
            # out and has let it go since (pending, for a retry): else it would go out once more.
            condition, arguments = "(%s OR state = ?)" % condition, arguments + [PENDING]
        values: list[object] = [state, due, status, sent, now, error, kind, references, id]
        return self._write(
            lambda db: (
                db.execute(
                    "UPDATE messages SET state = ?, claim = NULL, lease = NULL, due = ?, status = COALESCE(?, status),"
                    " sent_at = CASE WHEN ? THEN ? ELSE sent_at END, error = ?, kind = ?,"
                    ' "references" = COALESCE(?, "references") WHERE id = ? AND ' + condition,
                    values + list(arguments),
                ).rowcount
                == 1
            )
        )

    def release(self, id: int, token: str, now: float, attempts: int) -> bool:
        return self._write(
            lambda db: (
                db.execute(
                    "UPDATE messages SET state = ?, claim = NULL, lease = NULL, tried = NULL, due = ?, attempts = ?"
                    " WHERE id = ? AND claim = ?",
                    (PENDING, now, attempts, id, token),
                ).rowcount
                == 1
            )
        )

    def retry(self, id: int, now: float) -> bool:
        return self._write(
            lambda db: (
                db.execute(
                    "UPDATE messages SET state = ?, due = ?, since = ?, attempts = 0, claim = NULL, lease = NULL,"
                    " tried = NULL WHERE id = ? AND state IN (?, ?, ?)",
                    (PENDING, now, now, id, PENDING, GIVEN_UP, UNCERTAIN),
                ).rowcount
                == 1
            )
        )

    def drop(self, id: int) -> bool:
        return self._write(lambda db: db.execute("DELETE FROM messages WHERE id = ?", (id,)).rowcount == 1)

    def prune(self, before: float, limit: int) -> int:
        # Read in the order of messages_by_age, state by state, so a batch looks at the entries it removes and no more.
        final = ", ".join("?" for _ in FINAL)
        return self._write(
            lambda db: (
                db.execute(
                    "DELETE FROM messages WHERE id IN (SELECT id FROM messages WHERE state IN (%s) AND since < ? LIMIT ?)"
                    % final,
                    (*FINAL, before, limit),
                ).rowcount
            )
        )

    # -- idempotency keys ---------------------------------------------------------------------------------

    def hold_key(
        self, key: str, fingerprint: str, now: float, forget_before: float, stale_before: float
    ) -> KeyHeld | None:
        def hold(db: sqlite3.Connection) -> KeyHeld | None:
            db.execute("DELETE FROM idempotency_keys WHERE NOT (made >= ?)", (forget_before,))
            row = db.execute("SELECT fingerprint, answer, made FROM idempotency_keys WHERE key = ?", (key,)).fetchone()
            if row is not None and (row[1] is not None or row[2] >= stale_before):
                return str(row[0]), None if row[1] is None else str(row[1])
            db.execute(
                "INSERT OR REPLACE INTO idempotency_keys (key, fingerprint, answer, made) VALUES (?, ?, NULL, ?)",
                (key, fingerprint, now),
            )
            return None

        return self._write(hold)

    def settle_key(self, key: str, answer: str | None) -> None:
        def settle(db: sqlite3.Connection) -> None:
            if answer is None:
                db.execute("DELETE FROM idempotency_keys WHERE key = ?", (key,))
            else:
                db.execute("UPDATE idempotency_keys SET answer = ? WHERE key = ?", (answer, key))

        self._write(settle)

    # -- status reports -----------------------------------------------------------------------------------

    def awaiting_reports(self, since: float) -> list[tuple[int, Fields]]:
        rows = self._read(
            'SELECT %s FROM messages WHERE state = ? AND "references" IS NOT NULL AND sent_at >= ? ORDER BY sent_at, id'
            % _COLUMNS,
            (SENT, since),
        )
        return [(int(row[0]), dict(zip(_FIELDS, row[1:]))) for row in rows]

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
        assert state in (SENT, DELIVERED, UNDELIVERED)
        return self._write(
            lambda db: (
                db.execute(
                    "UPDATE messages SET reports = ?, state = ?, report_status = ?, reported_at = ?,"
                    " delivered_at = CASE WHEN ? THEN ? ELSE delivered_at END, error = COALESCE(?, error),"
                    " kind = CASE WHEN ? THEN 'undelivered' ELSE kind END"
                    " WHERE id = ? AND state = ? AND reports IS ?",
                    (
                        reports,
                        state,
                        status,
                        now,
                        state == DELIVERED,
                        now,
                        error,
                        state == UNDELIVERED,
                        id,
                        SENT,
                        before,
                    ),
                ).rowcount
                == 1
            )
        )

    # -- the inbox -----------------------------------------------------------------------------------------

    def add_incoming(self, number: str, text: str, received: float, now: float, parts: int, complete: bool) -> int:
        def insert(db: sqlite3.Connection) -> int:
            return _insert_incoming(db, number, text, received, now, parts, complete)

        return self._write(insert)

    def add_part(
        self, number: str, reference: int, total: int, sequence: int, text: str, received: float, now: float
    ) -> list[tuple[int, str, float]]:
        key = (number, reference, total)

        def insert(db: sqlite3.Connection) -> list[tuple[int, str, float]]:
            db.execute(
                "INSERT OR IGNORE INTO inbox_parts (number, reference, total, sequence, text, received, saved)"
                " VALUES (?, ?, ?, ?, ?, ?, ?)",
                (*key, sequence, text, received, now),
            )
            rows = db.execute(
                "SELECT sequence, text, received FROM inbox_parts WHERE number = ? AND reference = ? AND total = ?"
                " ORDER BY sequence",
                key,
            ).fetchall()
            return [(int(row[0]), str(row[1]), float(row[2])) for row in rows]

        return self._write(insert)

    def take_parts(
        self, number: str, reference: int, total: int, text: str, received: float, now: float, complete: bool
    ) -> int | None:
        key = (number, reference, total)

        def take(db: sqlite3.Connection) -> int | None:
            taken = db.execute("DELETE FROM inbox_parts WHERE number = ? AND reference = ? AND total = ?", key).rowcount
            if not taken:
                return None
            return _insert_incoming(db, number, text, received, now, total, complete)

        return self._write(take)

    def stale_parts(self, before: float) -> list[tuple[str, int, int, list[tuple[int, str, float]]]]:
        rows = self._read(
            "SELECT number, reference, total, sequence, text, received FROM inbox_parts WHERE (number, reference,"
            " total) IN (SELECT number, reference, total FROM inbox_parts GROUP BY number, reference, total"
            " HAVING min(saved) < ?) ORDER BY number, reference, total, sequence",
            (before,),
        )
        found: dict[tuple[str, int, int], list[tuple[int, str, float]]] = {}
        for row in rows:
            found.setdefault((str(row[0]), int(row[1]), int(row[2])), []).append(
                (int(row[3]), str(row[4]), float(row[5]))
            )
        return [(number, reference, total, parts) for (number, reference, total), parts in found.items()]

    def incoming(self, since: int, limit: int | None) -> list[tuple[int, Fields]]:
        rows = self._read(
            "SELECT id, number, text, received, saved, parts, complete FROM inbox WHERE id > ? ORDER BY id LIMIT ?",
            (since, -1 if limit is None else limit),
        )
        names = ("number", "text", "received", "saved", "parts", "complete")
        return [(int(row[0]), dict(zip(names, row[1:]))) for row in rows]

    def incoming_count(self) -> int:
        [row] = self._read("SELECT count(*) FROM inbox")
        return int(row[0])

    # -- events -------------------------------------------------------------------------------------------

    def add_event(self, name: str, payload: str, now: float, forget_before: float) -> int:
        def insert(db: sqlite3.Connection) -> int:
            old = "SELECT id FROM events WHERE created < ?"
            db.execute("DELETE FROM event_deliveries WHERE event IN (%s)" % old, (forget_before,))
            db.execute("DELETE FROM events WHERE id IN (%s)" % old, (forget_before,))
            cursor = db.execute("INSERT INTO events (name, payload, created) VALUES (?, ?, ?)", (name, payload, now))
            return int(cursor.lastrowid or 0)

        return self._write(insert)

    def claim_event(
        self, receiver: str, names: Sequence[str], *, now: float, lease_until: float, token: str
    ) -> EventClaim | None:
        wanted = ", ".join("?" for _ in names) or "NULL"

        def take(db: sqlite3.Connection) -> EventClaim | None:
            row = db.execute("SELECT routed FROM event_receivers WHERE receiver = ?", (receiver,)).fetchone()
            routed = int(row[0]) if row and isinstance(row[0], int) else 0
            [(last,)] = db.execute("SELECT max(id) FROM events")
            if last is not None and last > routed:
                db.execute(
                    "INSERT OR IGNORE INTO event_deliveries (receiver, event, due, attempts)"
                    " SELECT ?, id, ?, 0 FROM events WHERE id > ? AND id <= ? AND name IN (%s)" % wanted,
                    (receiver, now, routed, last, *names),
                )
                db.execute("INSERT OR REPLACE INTO event_receivers (receiver, routed) VALUES (?, ?)", (receiver, last))
            row = db.execute(
                "SELECT events.id, events.name, events.payload, events.created, event_deliveries.attempts"
                " FROM event_deliveries JOIN events ON events.id = event_deliveries.event"
                " WHERE event_deliveries.receiver = ? AND event_deliveries.due <= ?"
                " ORDER BY event_deliveries.due, events.id LIMIT 1",
                (receiver, now),
            ).fetchone()
            if row is None:
                return None
            id, name, payload, created, attempts = row
            attempts = (attempts if isinstance(attempts, int) else 0) + 1
            db.execute(
                "UPDATE event_deliveries SET due = ?, claim = ?, attempts = ? WHERE receiver = ? AND event = ?",
                (lease_until, token, attempts, receiver, id),
            )
            return int(id), str(name), str(payload), float(created), attempts

        return self._write(take)

    def finish_event(self, receiver: str, id: int, token: str, due: float | None) -> bool:
        key: tuple[object, ...] = (receiver, id, token)
        arguments: tuple[object, ...]
        if due is None:
            query, arguments = "DELETE FROM event_deliveries WHERE receiver = ? AND event = ? AND claim = ?", key
        else:
            query = "UPDATE event_deliveries SET due = ?, claim = NULL WHERE receiver = ? AND event = ? AND claim = ?"
            arguments = (due, *key)
        return self._write(lambda db: db.execute(query, arguments).rowcount == 1)

    def next_event_due(self, receiver: str) -> float | None:
        [row] = self._read("SELECT min(due) FROM event_deliveries WHERE receiver = ?", (receiver,))
        return None if row[0] is None else float(row[0])

    def _version(self, db: sqlite3.Connection) -> tuple[int, int]:
        """Moves with every commit that changed a row, made by another connection or by a thread of this process."""
        return db.execute("PRAGMA data_version").fetchone()[0], self._commits

    def _watch(self) -> FileWatch | None:
        """This thread's watch on the -wal, made at its first wait; None where writes cannot be watched."""
        if not hasattr(self._seen, "watch"):
            self._seen.watch = None if self._read_only else FileWatch.open(self.path + "-wal")
            if self._seen.watch is not None:
                with self._lock:
                    self._watches.append(self._seen.watch)
        watch: FileWatch | None = self._seen.watch
        return watch

    def wait_for_change(self, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        # Made before the counter is first read: a commit after that read is heard, however soon it comes.
        watch = self._watch()
        while True:
            with self._lock:
                try:
                    version = self._version(self._db())
                except sqlite3.Error as exc:
                    raise StoreError("cannot read %s: %s" % (self.path, exc)) from None
            seen = getattr(self._seen, "version", None)
            self._seen.version = version
            if seen is None or version != seen:
                return True
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            # The time of the last write heard is the thread's, kept across calls: a call may end between a write
            # and its commit.
            if watch is not None and time.monotonic() - getattr(self._seen, "heard", -_SETTLE) >= _SETTLE:
                if watch.wait(min(WATCHED_POLL, left)):
                    self._seen.heard = time.monotonic()
            else:
                time.sleep(min(CHANGE_POLL, left))

    def writable(self) -> str | None:
        if self._read_only:
            return "%s is open to be read only" % self.path
        folder = os.path.dirname(self.path) or "."
        try:
            disk = os.statvfs(folder)
        except OSError as exc:
            return "cannot look at %s: %s" % (folder, exc.strerror or exc)
        if disk.f_flag & os.ST_RDONLY:
            return "the file system holding %s is read-only" % self.path
        free = disk.f_bavail * disk.f_frsize
        if free < _ROOM:
            return "the disk holding %s is full (%d bytes free)" % (self.path, free)
        for name in (self.path, folder):
            if os.path.exists(name) and not os.access(name, os.W_OK):
                return "%s cannot be written (%s)" % (self.path, "no write permission on " + name)
        return None

    def next_due(self) -> float | None:
        """The earliest time at which something may become claimable: a due message or a lease running out."""
        [row] = self._read(
            "SELECT min(t) FROM (SELECT min(due) AS t FROM messages WHERE state = ? AND typeof(due) IN"
            " ('integer', 'real') UNION ALL SELECT min(lease) FROM messages WHERE state = ? AND typeof(lease) IN"
            " ('integer', 'real'))",
            (PENDING, SENDING),
        )
        return None if row[0] is None else float(row[0])


# The files SQLite keeps beside the database: made here when missing, so that no one else can put theirs in place
# between this check and SQLite's own open; and a rollback journal, which SQLite plays back into the database
# when it finds one, checked when it is there.
_MADE_BESIDE = ("-wal", "-shm")
# The room a put needs at most, with its -wal frame and a checkpoint's pages: less free space than this on the
# outbox's disk and the store reports itself unable to take a message.
_ROOM = 256 * 1024
_JOURNAL = "-journal"


def _read_only_connection(path: str, busy_timeout: float) -> sqlite3.Connection:
    """A connection that reads and never writes.

    A WAL database is read through its -shm, which a reader must be able to make or grow: on a read-only file
    system or a full disk it cannot. The file is then read as immutable, which needs no -shm and is exact as long
    as no committed change waits in the -wal: with the -wal empty (what the last connection leaves) nothing is
    missed; otherwise the error stands rather than an old listing.
    """
    import urllib.parse

    uri = "file://%s?mode=ro" % urllib.parse.quote(os.path.abspath(path))

    def connect(extra: str) -> sqlite3.Connection:
        db = sqlite3.connect(uri + extra, uri=True, timeout=busy_timeout, isolation_level=None, check_same_thread=False)
        db.execute("PRAGMA busy_timeout = %d" % int(busy_timeout * 1000))
        db.execute("SELECT count(*) FROM sqlite_master").fetchone()
        return db

    try:
        return connect("")
    except sqlite3.Error:
        try:
            waiting = os.stat(path + "-wal").st_size
        except FileNotFoundError:
            waiting = 0
        if waiting:
            raise
    return connect("&immutable=1")


def _check_files(path: str, make: bool = True) -> None:
    """Makes a missing outbox file (and its -wal and -shm) private, and refuses files that someone else could write.

    Each file must be a regular file, not a symbolic link, that belongs to this user or to root and that neither
    its group nor others may write: whoever can write an outbox chooses what is sent, and a link lets whoever
    placed it choose which file is written. Each is judged through one descriptor opened without following a
    link, so what is judged is what is there. A new outbox is readable and writable by its owner alone, whatever
    the folder and the umask; one that exists keeps the mode it has, and the -wal and -shm made beside it take that
    mode, as SQLite gives them. Without `make` (a store opened to be read), only the files that exist are judged.
    """
    mode = 0o600
    for suffix in ("",) + _MADE_BESIDE + (_JOURNAL,):
        name = path + suffix
        descriptor = _open_unfollowed(path, name, mode if suffix != _JOURNAL and make else None)
        if descriptor is None:
            continue
        try:
            status = os.fstat(descriptor)
        finally:
            os.close(descriptor)
        if not stat.S_ISREG(status.st_mode):
            raise StoreError("cannot use %s as an outbox: %s is not a regular file" % (path, name))
        refused = trusted.problem(status, name)
        if refused:
            raise StoreError("cannot use %s as an outbox: %s: %s" % (path, name, refused))
        if not suffix:
            mode = stat.S_IMODE(status.st_mode) & 0o644


def _open_unfollowed(path: str, name: str, mode: int | None) -> int | None:
    """A descriptor on the file `name`, made with `mode` when missing; None when it is missing and `mode` is None."""
    common = getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
    try:
        if mode is not None:
            try:
                descriptor = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | common, mode)
            except FileExistsError:
                pass
            else:
                if hasattr(os, "fchmod"):
                    os.fchmod(descriptor, mode)  # a umask such as 0277 has taken the owner's write bit away
                return descriptor
        # O_NONBLOCK: a FIFO put in the file's place must not hold the open up.
        return os.open(name, os.O_RDONLY | os.O_NONBLOCK | common)
    except OSError as exc:
        if isinstance(exc, FileNotFoundError) and mode is None:
            return None
        if os.path.islink(name):
            reason = "%s is a symbolic link, and an outbox is never opened through one: give the file's own path" % name
        else:
            reason = "%s: %s" % (name, exc.strerror or exc)
        raise StoreError("cannot use %s as an outbox: %s" % (path, reason)) from None


def _insert_incoming(
    db: sqlite3.Connection, number: str, text: str, received: float, now: float, parts: int, complete: bool
) -> int:
    cursor = db.execute(
        "INSERT INTO inbox (number, text, received, saved, parts, complete) VALUES (?, ?, ?, ?, ?, ?)",
        (number, text, received, now, parts, int(complete)),
    )
    return int(cursor.lastrowid or 0)


def _roll_back(db: sqlite3.Connection) -> None:
    if db.in_transaction:
        try:
            db.execute("ROLLBACK")
        except sqlite3.Error:
            pass  # a failed COMMIT may have rolled back already; the error being raised is the one to report
