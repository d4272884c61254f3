"""A store that fails at the commit after a send: Redis restarted, SQLite locked by another program or on a full disk.

Importable by child interpreters: the disk-full case runs in a mount namespace of its own, on a small tmpfs.
"""

import logging
import os
import sqlite3
import threading

from pelloran._outbox_sqlite import SQLiteStore
from pelloran.outbox import Outbox, Policy

NUMBER = "+4917612345678"
ENROUTE = 0


class RedisDown:
    """The Redis server stops; mending starts it again on the same port, its data kept (append-only, synced)."""

    def __init__(self, server, url):
        self.server = server
        self.url = url

    def store(self):
        return self.url

    def fail(self):
        self.server.stop()

    def mend(self):
        self.server.start()


class SQLiteLocked:
    """Another program holds the SQLite file's write lock (a backup, the sqlite3 shell); the store waits 0.5 s."""

    def __init__(self, path):
        self.path = path
        self.holder = None

    def store(self):
        return SQLiteStore(self.path, busy_timeout=0.5)

    def fail(self):
        self.holder = sqlite3.connect(self.path, isolation_level=None, check_same_thread=False)
        self.holder.execute("BEGIN EXCLUSIVE")

    def mend(self):
        self.holder.execute("ROLLBACK")
        self.holder.close()


class SQLiteFull:
    """The disk under the SQLite file fills up: a file of filler takes the rest of a small tmpfs."""

    def __init__(self, path):
        self.path = path
        self.filler = os.path.join(os.path.dirname(path), "filler")

    def store(self):
        return "sqlite://" + self.path

    def fail(self):
        descriptor = os.open(self.filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            for size in (65536, 1):  # blocks while they fit, then what is left byte by byte
                try:
                    while True:
                        os.write(descriptor, b"\0" * size)
                except OSError:
                    pass
        finally:
            os.close(descriptor)

    def mend(self):
        os.unlink(self.filler)


def commit_through(fault, outage, patience=30.0, lease=60.0):
    """Puts a message and delivers it with a send that breaks the store as the modem accepts the message.

    The store is mended `outage` seconds later (None: only after the deliverer has given up, and then a second
    deliverer starts). Returns what happened, as plain data.
    """
    seen = {"calls": 0, "warnings": []}

    class Warnings(logging.Handler):
        def emit(self, record):
            seen["warnings"].append(record.getMessage())

    handler = Warnings(logging.WARNING)
    logging.getLogger("pelloran.outbox").addHandler(handler)
    mended = []

    def send(number, text):
        seen["calls"] += 1
        fault.fail()
        if outage is not None:
            timer = threading.Timer(outage, lambda: (fault.mend(), mended.append(True)))
            timer.daemon = True
            timer.start()
        return ENROUTE

    try:
        with Outbox(fault.store(), Policy(lease=lease), commit_patience=patience) as box:
            id = box.put(NUMBER, "sent once")
            try:
                summary = box.deliver(send)
                seen["first"] = {"sent": summary.sent, "lost": summary.lost_claims}
            except Exception as exc:
                seen["first"] = {"error": type(exc).__name__, "text": str(exc)}
        if outage is None:
            fault.mend()
        with Outbox(fault.store(), Policy(lease=lease), commit_patience=patience) as box:
            # The next start of a deliverer: whatever the first could not record, this one records before it claims.
            summary = box.deliver(send, now=True)
            seen["second"] = {"sent": summary.sent}
            message = box.get(id)
            seen["message"] = {"state": message.state, "status": message.status, "attempts": message.attempts}
    finally:
        logging.getLogger("pelloran.outbox").removeHandler(handler)
    return seen
