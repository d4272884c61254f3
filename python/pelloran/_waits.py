"""Ending the waits for held ports when a run is asked to stop, on whichever thread they wait.

A send that finds its port held by another sender or program waits for it, up to its bound (120 s by default).
A service asked to stop must not sit out that wait: systemd kills it first. Signal handlers run on the main
thread alone, while the deliverer's sends may run on threads of their own, so a stop reaches the waits through the
device lock itself: after each of its pauses a wait raises Stopped once `end()` has been called. A send that
talks to a modem is not waiting, and is left to finish: it may be handing the modem the message.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator

from pelloran import _device_lock


class Stopped(BaseException):
    """A send's wait for a held port, ended because the run was asked to stop: nothing reached a modem.

    Not an Exception, so that nothing between the wait and the deliverer takes it for a failed send.
    """


def end() -> None:
    """Every wait for a held port in the process, on every thread, ends with Stopped at its next pause (a tenth of a
    second at most)."""
    _device_lock.end_waits(Stopped)


def resume() -> None:
    """Waits for held ports go on as usual again: for whatever runs after the run that called end()."""
    _device_lock.end_waits(None)


@contextlib.contextmanager
def endable() -> Iterator[None]:
    """A run that may call end(): once it is over, waits go on as usual again."""
    try:
        yield
    finally:
        resume()
