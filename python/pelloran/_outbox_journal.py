"""Outcomes a deliverer could not record in its store, kept on local disk until a later deliverer records them.

Once a modem has taken a message, the one thing that must not be lost is the record that it did: without it the
message is sent again when its claim runs out. When the store keeps failing after the outbox's retries (a Redis
that is down, a SQLite file on a full disk or locked by another program), the outcome goes to this journal: one
file per store in the state folder, readable by its owner alone, one JSON line per outcome, each written and
synced before the deliverer gives up. Every deliverer on the machine records what the journal holds before it
claims anything.
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import logging
import os
from collections.abc import Iterator
from typing import Any, Callable

from pelloran._state import state_dir

try:
    import fcntl
except ImportError:  # Windows: one deliverer per store is all that is supported there
    fcntl = None  # type: ignore[assignment]

_log = logging.getLogger("pelloran.outbox")

Record = dict[str, Any]


def path_for(store_url: str) -> str:
    """The journal of the store at `store_url` (the URL as the store shows it, without a password)."""
    digest = hashlib.sha256(store_url.encode("utf-8", "surrogateescape")).hexdigest()[:16]
    return os.path.join(state_dir(create=False), "outbox-outcomes-%s.jsonl" % digest)


@contextlib.contextmanager
def _opened(path: str, create: bool) -> Iterator[int | None]:
    """The journal's descriptor, locked against the other deliverers of the machine; None when there is none."""
    flags = os.O_RDWR | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
    if create:
        state_dir(create=True)
        flags |= os.O_CREAT
    try:
        descriptor = os.open(path, flags, 0o600)
    except FileNotFoundError:
        if create:
            raise
        yield None
        return
    try:
        if fcntl is not None:
            fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield descriptor
    finally:
        os.close(descriptor)


def keep(store_url: str, record: Record) -> str:
    """Appends one outcome to the store's journal and syncs it to disk; returns the journal's path.

    Raises OSError when it cannot be written.
    """
    path = path_for(store_url)
    line = json.dumps(dict(record, store=store_url), ensure_ascii=True, sort_keys=True) + "\n"
    with _opened(path, create=True) as descriptor:
        assert descriptor is not None
        if hasattr(os, "fchmod"):
            os.fchmod(descriptor, 0o600)
        os.lseek(descriptor, 0, os.SEEK_END)
        data = line.encode("ascii")
        while data:
            data = data[os.write(descriptor, data) :]
        os.fsync(descriptor)
    _sync_folder(os.path.dirname(path))
    return path


def pending(store_url: str) -> bool:
    """Whether the store's journal holds anything (one stat, for a deliverer's every pass)."""
    try:
        return os.stat(path_for(store_url)).st_size > 0
    except OSError:
        return False


def replay(store_url: str, record: Callable[[Record], object]) -> int:
    """Hands every outcome of the store's journal to `record`, in the order kept, and empties the journal.

    When `record` raises (the store still fails), what was not recorded yet stays in the journal and the error
    goes on to the caller. Returns how many outcomes were handed over.
    """
    if not pending(store_url):
        return 0
    with _opened(path_for(store_url), create=False) as descriptor:
        if descriptor is None:
            return 0
        lines = _read_all(descriptor).decode("ascii", "replace").splitlines()
        done = 0
        try:
            for line in lines:
                try:
                    entry = json.loads(line)
                except ValueError:
                    # A line torn by a crash while it was written: its deliverer never gave the outcome up for kept.
                    _log.warning("outbox journal %s: a damaged line is skipped", path_for(store_url))
                    done += 1
                    continue
                if isinstance(entry, dict) and entry.get("store") == store_url:
                    record(entry)
                done += 1
        finally:
            rest = "".join(line + "\n" for line in lines[done:]).encode("ascii")
            os.ftruncate(descriptor, 0)
            os.lseek(descriptor, 0, os.SEEK_SET)
            while rest:
                rest = rest[os.write(descriptor, rest) :]
            os.fsync(descriptor)
    return done


def _read_all(descriptor: int) -> bytes:
    os.lseek(descriptor, 0, os.SEEK_SET)
    chunks: list[bytes] = []
    while True:
        chunk = os.read(descriptor, 65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def _sync_folder(folder: str) -> None:
    # A new file's name is durable once its folder is synced; not every platform can open a folder for that.
    try:
        descriptor = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(descriptor)
    except OSError:
        pass
    finally:
        os.close(descriptor)
