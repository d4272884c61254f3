"""Jobs run side by side in worker processes forked from the program, one each, for a run over several modems.

The driver reads the line one byte at a time in Python, so the sending threads
of several modems in one process share one core, and each modem past the first
adds little. A process per modem gives each its own. A worker is forked once
the run is set up (options read, modems found, the device names bound), so it
starts with all of that; it opens what it needs of its own (a store connection
is never shared across a fork), runs its job, and exits with the job's status.
The program waits for every worker and passes a stop (SIGTERM, Ctrl-C) on to
them. Where there is no fork (Windows), the caller runs its jobs in threads.
"""

from __future__ import annotations

import contextlib
import os
import signal
import sys
import threading
import traceback
from collections.abc import Iterable, Sequence
from typing import Callable

from pelloran import _forking
from pelloran._cli.program import Failure, error
from pelloran._cli.status import ExitStatus

# How often the program looks at its workers and at its stop while it waits.
_SLICE = 0.05


def available() -> bool:
    return hasattr(os, "fork")


def run_each(jobs: Sequence[Callable[[], int]], stop: threading.Event) -> list[ExitStatus]:
    """The exit status of each job, each run in a worker process of its own; `stop`, once set, is passed on to the
    workers as SIGTERM."""
    pids: list[int] = []
    try:
        for job in jobs:
            _flush()
            pid = _forking.fork()
            if pid == 0:
                # The signal handlers are the program's: a SIGTERM stops the job as it would have stopped the run.
                _forking.stop_when_orphaned(lambda: os.kill(os.getpid(), signal.SIGTERM))
                os._exit(_worker(job))
            pids.append(pid)
        statuses: dict[int, ExitStatus] = {}
        passed_on = False
        while len(statuses) < len(pids):
            for pid in pids:
                if pid not in statuses:
                    done, code = os.waitpid(pid, os.WNOHANG)
                    if done:
                        statuses[pid] = _exit_status(code)
            if stop.is_set() and not passed_on:
                passed_on = True
                _signal(pid for pid in pids if pid not in statuses)
            stop.wait(_SLICE)
        return [statuses[pid] for pid in pids]
    except BaseException:
        # A second Ctrl-C reached the workers too; none outlives the program.
        _signal(pids)
        for pid in pids:
            with contextlib.suppress(ChildProcessError):
                os.waitpid(pid, 0)
        raise


def _worker(job: Callable[[], int]) -> int:
    """A job's exit status, in the worker: its failures reported as the program reports them."""
    try:
        status = int(job())
    except Failure as failure:
        error(str(failure))
        status = ExitStatus.FAILED
    except KeyboardInterrupt:
        error("interrupted")
        status = ExitStatus.INTERRUPTED
    except BaseException:  # noqa: B036 - the worker ends here whatever happened
        traceback.print_exc()
        status = ExitStatus.FAILED
    _flush()
    return int(status)


def _exit_status(code: int) -> ExitStatus:
    """A worker's exit status; FAILED for one killed by a signal, or for a status the program does not give."""
    if os.WIFEXITED(code) and os.WEXITSTATUS(code) in {int(known) for known in ExitStatus}:
        return ExitStatus(os.WEXITSTATUS(code))
    return ExitStatus.FAILED


def _signal(pids: Iterable[int]) -> None:
    for pid in pids:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGTERM)


def _flush() -> None:
    # What is buffered is written once, by the process that buffered it.
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:
            with contextlib.suppress(OSError, ValueError):
                stream.flush()
