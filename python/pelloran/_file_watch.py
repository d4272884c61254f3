"""A wait for a file to be written, through Linux's inotify: an idle deliverer sleeps until some process commits."""

from __future__ import annotations

import ctypes
import os
import select

_IN_MODIFY = 0x00000002
_IN_NONBLOCK = os.O_NONBLOCK
_IN_CLOEXEC = getattr(os, "O_CLOEXEC", 0)


def _libc() -> ctypes.CDLL | None:
    try:
        libc = ctypes.CDLL(None, use_errno=True)  # the C library the interpreter itself is linked with
    except OSError:
        return None
    return libc if hasattr(libc, "inotify_init1") and hasattr(libc, "inotify_add_watch") else None


class FileWatch:
    """Hears every write to one file, made by any process. `open` answers None where there is no inotify (another
    system, a kernel without it, no descriptors left): the caller then polls, as it would without a watch."""

    def __init__(self, descriptor: int) -> None:
        self._descriptor = descriptor
        self._poll = select.poll()
        self._poll.register(descriptor, select.POLLIN)

    @classmethod
    def open(cls, path: str) -> FileWatch | None:
        libc = _libc()
        if libc is None:
            return None
        descriptor = int(libc.inotify_init1(_IN_NONBLOCK | _IN_CLOEXEC))
        if descriptor < 0:
            return None
        if int(libc.inotify_add_watch(descriptor, os.fsencode(path), _IN_MODIFY)) < 0:
            os.close(descriptor)
            return None
        return cls(descriptor)

    def wait(self, timeout: float) -> bool:
        """True once the file was written since the last call (at once if it was meanwhile), False after `timeout`
        seconds without a write."""
        if not self._poll.poll(max(0, int(timeout * 1000))):
            return False
        try:
            while os.read(self._descriptor, 4096):
                pass  # every event read: the next wait waits for a write after this one
        except BlockingIOError:
            pass
        return True

    def close(self) -> None:
        os.close(self._descriptor)
