"""Where the program's lines go: syslog level prefixes when standard error is the journal, and a pipe closed early.

Under systemd, a service's standard output and error are a stream socket to
the journal, named in JOURNAL_STREAM ("device:inode"). The journal files a
line at the priority of a leading "<N>" (sd-daemon's convention), else at
info; a line about a failure must carry "<3>" to be seen as an error. The
prefix is added only when standard error is that very socket, not whenever
the variable is inherited: a command started from a service with its output
sent elsewhere writes plain lines.
"""

import os
import select
import sys
from typing import Optional, TextIO

# The syslog priorities the program uses (sd-daemon.h's SD_ERR, SD_WARNING, SD_INFO, SD_DEBUG).
ERR = 3
WARNING = 4
INFO = 6
DEBUG = 7

JOURNAL_VARIABLE = "JOURNAL_STREAM"


def is_journal(stream: Optional[TextIO]) -> bool:
    """True when `stream` is the journal's stream socket that systemd connected the service to."""
    named = os.environ.get(JOURNAL_VARIABLE, "")
    device, _, inode = named.partition(":")
    if stream is None or not (device.isdigit() and inode.isdigit()):
        return False
    try:
        status = os.fstat(stream.fileno())
    except (AttributeError, OSError, ValueError):
        return False
    return (status.st_dev, status.st_ino) == (int(device), int(inode))


def prefix(priority: int, stream: Optional[TextIO] = None) -> str:
    """The prefix "<N>" for a line of `priority` on `stream` (default: standard error) when that is the journal, else ""."""
    return "<%d>" % priority if is_journal(stream if stream is not None else sys.stderr) else ""


def write_line(text: str, priority: int, stream: Optional[TextIO] = None) -> None:
    """`text` as one line on `stream` (default: standard error), with its priority's prefix under the journal.

    A stream that cannot be written (closed, full) loses the line: saying
    what went wrong must not become a failure of its own.
    """
    stream = stream if stream is not None else sys.stderr
    try:
        print(prefix(priority, stream) + text, file=stream, flush=True)
    except (AttributeError, OSError, ValueError):
        pass


def pipe_closed(stream: Optional[TextIO] = None) -> bool:
    """True when `stream` (standard output by default) is a pipe whose reader has gone (`... | head -3`)."""
    stream = stream if stream is not None else sys.stdout
    try:
        descriptor = stream.fileno()
        poller = select.poll()
        poller.register(descriptor, select.POLLOUT)
        events = poller.poll(0)
    except (AttributeError, OSError, ValueError):
        return False
    # The write end of a pipe without readers polls as an error (Linux, the BSDs and macOS alike).
    return any(event & select.POLLERR for _, event in events)


def silence_standard_output() -> None:
    """Points standard output at /dev/null, so that the interpreter's flush at exit does not fail a second time.

    What Python's documentation on SIGPIPE recommends for a program whose reader went away.
    """
    try:
        descriptor = os.open(os.devnull, os.O_WRONLY)
        os.dup2(descriptor, sys.stdout.fileno())
        os.close(descriptor)
    except (AttributeError, OSError, ValueError):
        pass
