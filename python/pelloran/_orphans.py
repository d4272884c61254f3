"""A worker process that outlives the program that forked it stops, as it would at that program's SIGTERM."""

from __future__ import annotations

import os
import threading
from typing import Callable

# How often a worker looks whether the program that forked it still runs.
_EVERY = 0.5


def stop_when_orphaned(stop: Callable[[], None]) -> None:
    """Calls `stop` once the process that forked this one has ended (killed with SIGKILL, say, which it cannot pass
    on): the worker then finishes the message in hand and ends, rather than deliver on with nobody to stop it."""
    parent = os.getppid()

    def watch() -> None:
        while os.getppid() == parent:
            threading.Event().wait(_EVERY)
        stop()

    threading.Thread(target=watch, name="pelloran orphan watch", daemon=True).start()
