"""Worker processes forked from the program: `deliver`'s process per modem and the gateway's deliverer."""

from __future__ import annotations

import os
import threading
import warnings
from typing import Callable

# How often a worker looks whether the program that forked it still runs.
_EVERY = 0.5


def fork() -> int:
    """os.fork(), without the warning that newer interpreters give when the program has other threads.

    A worker runs the delivery loop alone, on a store connection, locks and threads of its own: it never uses what
    the program's other threads may have held at the fork (the gateway's event loop and its executor, the webhook
    sender), and the logging and import locks are made anew in it by the interpreter.
    """
    with warnings.catch_warnings():
        warnings.filterwarnings(
            "ignore", message=".*use of fork\\(\\) may lead to deadlocks", category=DeprecationWarning
        )
        return os.fork()


def stop_when_orphaned(stop: Callable[[], None]) -> None:
    """Calls `stop` once the process that forked this one has ended (killed with SIGKILL, say, which it cannot pass
    on): the worker then finishes the message in hand and ends, rather than deliver on with nobody to stop it."""
    parent = os.getppid()

    def watch() -> None:
        while os.getppid() == parent:
            threading.Event().wait(_EVERY)
        stop()

    threading.Thread(target=watch, name="pelloran orphan watch", daemon=True).start()
