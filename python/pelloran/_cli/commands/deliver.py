"""`pelloran deliver`: send the outbox's messages that are due, once (for cron) or until stopped (--follow)."""

from __future__ import annotations

import argparse
import contextlib
import logging
import signal
import sys
import threading
import time
from collections.abc import Iterator
from typing import Any, Callable, TextIO

from pelloran import _waits, outbox
from pelloran._cli import config, options as shared, outbox_access, pin as pins, settings, status, streams, workers
from pelloran._cli.program import PROGRAM, Failure, one_line
from pelloran._cli.status import ExitStatus
from pelloran._cli.status_line import StatusLine
from pelloran._cli.terminal import shown

# The retry policy's options: the option, the Policy field it sets, what it does.
_POLICY_OPTIONS = (
    ("--retry-delay", "first_delay", "wait before the first retry, doubled at each further one"),
    ("--max-delay", "max_delay", "longest wait between two attempts"),
    ("--max-attempts", "max_attempts", "give a message up after this many attempts"),
    ("--max-age", "max_age", "give a message up once it is this old"),
    ("--lease", "lease", "how long a deliverer that stopped answering holds a message before another may send it"),
    ("--keep", "retention", "how long a message sent or given up is kept before it is removed, at least 24h"),
)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.description = (
        "Send every message of the outbox that is due, once, and end (for cron); with --follow, keep "
        "running and send messages as they are put or come due (for a service), until SIGTERM or Ctrl-C. "
        "With several modems (found by the search, or named with --port more than once) the queue is sent "
        "through all of them at once, one message per modem at a time; messages to one number go out in "
        "the order they were put."
    )
    parser.epilog = status.epilog(status.DELIVER_MEANINGS)
    shared.modem_options(parser, several=True)
    loudness = parser.add_mutually_exclusive_group()
    loudness.add_argument(
        "-v", "--verbose", action="store_true", help="write a line for each message tried, sent or not"
    )
    shared.quiet(loudness)
    shared.store(parser)
    config.add_option(parser)
    parser.add_argument("--now", action="store_true", help="try every pending message now, whatever its back-off")
    parser.add_argument(
        "--follow",
        action="store_true",
        help="keep running until SIGTERM or Ctrl-C, and post events to the config file's [[webhooks]]",
    )
    defaults = outbox.Policy()
    for flag, field, text in _POLICY_OPTIONS:
        whole = field == "max_attempts"
        parser.add_argument(
            flag,
            dest=field,
            metavar="N" if whole else "SECONDS",
            type=shared.positive_int if whole else shared.seconds,
            default=getattr(defaults, field),
            help=text + " (default: %(default)s)",
        )
    parser.add_argument(
        "--poll",
        metavar="SECONDS",
        type=shared.seconds,
        default=2.0,
        help="with --follow, how often to look for new messages when the store does not say so itself "
        "(it does: a put wakes the deliverer at once) (default: %(default)s)",
    )


def run(options: argparse.Namespace) -> int:
    """OK when nothing due was left unsent, FAILED when some is pending or given up, else UNCERTAIN when some is
    uncertain.

    A run stopped by SIGTERM or Ctrl-C is OK, once or with --follow: the message in hand was finished first, and
    nothing was claimed after it.
    """
    pin = pins.chosen(options)
    try:
        values = {field: getattr(options, field) for _, field, _ in _POLICY_OPTIONS}
        # A first retry later than the longest wait raises the longest wait, rather than failing the run.
        values["max_delay"] = max(values["max_delay"], values["first_delay"])
        policy = outbox.Policy(**values)
    except ValueError as exc:
        raise Failure(str(exc)) from None
    stop = threading.Event()
    progress = _Progress(sys.stderr, verbose=options.verbose, quiet=options.quiet)
    box = outbox_access.open_outbox(options, policy, poll=options.poll)
    with box, _StopOnSignals(stop), _events_sent(box, options, progress):
        try:
            with outbox_access.modem_sends(options, pin, search=_worth_a_search(box, options)) as (sends, found):
                if found is not None:
                    _say_found(found, progress, pin)
                if len(sends) > 1 and workers.available():
                    # A process per modem, each with a store connection of its own.
                    def job(send: outbox.Send) -> Callable[[], int]:
                        def deliver_through() -> int:
                            try:
                                with outbox_access.open_outbox(options, policy, poll=options.poll) as own:
                                    return _deliver(own, send, options, pin, stop, progress)
                            finally:
                                progress.done()

                        return deliver_through

                    return status.of_outcomes(workers.run_each([job(send) for send in sends], stop))
                return _deliver(box, sends, options, pin, stop, progress)
        finally:
            progress.done()


def _deliver(
    box: outbox.Outbox,
    sends: outbox.Send | list[outbox.Send],
    options: argparse.Namespace,
    pin: str | None,
    stop: threading.Event,
    progress: _Progress,
) -> int:
    """One delivery run through `sends`, and its exit status."""
    try:
        summary = box.deliver(
            sends,
            now=options.now,
            follow=options.follow,
            stop=stop,
            report=progress,
            # Held to the memory of rejected PINs, and added to it if the SIM rejects it.
            pin=pin,
            # Status reports and messages the modem stored are kept in the store, and deleted from it.
            read_modem=True,
        )
    except outbox.OutboxError as exc:
        raise Failure(str(exc)) from None
    except _waits.Stopped:
        # Stopped while the message in hand waited for a port: it went back untouched, and a stop asked
        # for is no failure.
        return ExitStatus.OK
    if summary.stopped:
        raise Failure("deliver stopped: %s" % summary.stopped)
    if options.follow or stop.is_set():
        # A stop asked for is no failure: what was not tried stays in the outbox for the next run, as it would
        # have had the run ended a moment earlier.
        return ExitStatus.OK
    return status.of_outcomes(outcome for kind, outcome in _OUTCOMES.items() if getattr(summary, kind))


# What each kind of message in a run's summary says of the run; one that went out says nothing against it.
_OUTCOMES = {
    "retrying": ExitStatus.FAILED,
    "given_up": ExitStatus.FAILED,
    "corrupt": ExitStatus.FAILED,
    "uncertain": ExitStatus.UNCERTAIN,
}


@contextlib.contextmanager
def _events_sent(box: outbox.Outbox, options: argparse.Namespace, progress: _Progress) -> Iterator[None]:
    """With --follow, the events of the outbox's store posted to the configuration's [[webhooks]] for the length of
    the block, on threads of their own, and what the sender logs shown as the run's lines. A run for cron leaves its
    events in the store for the next `deliver --follow` or `serve`."""
    receivers = settings.configuration(options).webhooks
    if not options.follow or not receivers:
        yield
        return
    from pelloran import _webhooks

    logger = logging.getLogger(_webhooks.log.name)
    handler = _ToProgress(progress)
    saved = logger.level, logger.propagate
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    logger.propagate = False
    try:
        with _webhooks.Sender(box.store, receivers):
            yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(saved[0])
        logger.propagate = saved[1]


class _ToProgress(logging.Handler):
    """Log records as the run's lines (INFO ones with --verbose only)."""

    def __init__(self, progress: _Progress) -> None:
        super().__init__(logging.INFO)
        self._progress = progress

    def emit(self, record: logging.LogRecord) -> None:
        self._progress.logged(record.levelno, record.getMessage())


def _worth_a_search(box: outbox.Outbox, options: argparse.Namespace) -> bool:
    """A search for every modem costs a session on each: a run for cron that has nothing due to send skips it."""
    if options.follow or options.now:
        return True
    try:
        due = box.store.next_due()
    except outbox.OutboxError:
        return True
    return due is not None and due <= time.time()


def _say_found(found: outbox_access.Search, progress: _Progress, pin: str | None) -> None:
    """With -v, the modems a search found; a PIN that a SIM rejected during the search stops the run here, before
    any message offers it again."""
    rejected = outbox_access.pin_rejected_on(found)
    if rejected is not None:
        if pin is not None:
            pins.remember_rejected(pin, rejected, progress.say)
        raise Failure(
            "deliver stopped: the SIM on %s rejected the PIN; stopped so that it is not offered again" % rejected
        )
    if len(found.modems) > 1:
        progress.note("sending through %d modems at once: %s" % (len(found.modems), ", ".join(found.modems)))


class _Progress:
    """Reports a deliverer's steps as lines on standard error.

    Problems always (not sent and to be retried, given up, uncertain,
    unreadable, a claim lost); with `verbose` also a line for each message
    sent; on a terminal, unless `quiet`, a status line with the counts.
    """

    # The journal's priority of each event's line.
    _PRIORITIES = {
        "sent": streams.INFO,
        "retrying": streams.WARNING,
        "lost-claim": streams.WARNING,
        "given-up": streams.ERR,
        "uncertain": streams.ERR,
        "corrupt": streams.ERR,
    }

    def __init__(self, stream: TextIO, verbose: bool = False, quiet: bool = False) -> None:
        self._stream = stream
        self._verbose = verbose
        self._status = StatusLine(stream) if stream.isatty() and not quiet else None
        self._counts = {"sent": 0, "retrying": 0, "given-up": 0, "uncertain": 0, "corrupt": 0}
        self._lock = threading.Lock()

    def __call__(self, event: str, message: outbox.Message, detail: str) -> None:
        if event in self._counts:
            self._counts[event] += 1
        priority = self._PRIORITIES.get(event, streams.INFO)
        if event == "corrupt":
            self._line(one_line(detail), priority)
        elif event in ("given-up", "uncertain", "lost-claim"):
            self._line("message %s %s: %s" % (message.id, event.replace("-", " "), one_line(detail)), priority)
        elif event == "retrying":
            self._line(
                "message %s to %s not sent, to retry: %s" % (message.id, message.number, one_line(detail)), priority
            )
        elif self._verbose and event == "sent":
            self._line("message %s to %s sent: %s" % (message.id, message.number, one_line(detail)), priority)
        if self._status is not None:
            now = "sending %s to %s" % (message.id, shown(message.number or "")) if event == "sending" else "idle"
            self._status.show("%s | %s" % (self._counted(), now))

    def say(self, text: str) -> None:
        self._line(text, streams.WARNING)

    def logged(self, level: int, text: str) -> None:
        """A line from another part of the program, by the level it was logged at; INFO ones with --verbose."""
        if level >= logging.ERROR:
            self._line(one_line(text), streams.ERR)
        elif level >= logging.WARNING:
            self._line(one_line(text), streams.WARNING)
        elif self._verbose:
            self._line(one_line(text), streams.INFO)

    def note(self, text: str) -> None:
        """A line of information, shown with --verbose."""
        if self._verbose:
            self._line(text, streams.INFO)

    def _line(self, text: str, priority: int) -> None:
        line = "%s: %s" % (PROGRAM, shown(text))
        # The webhooks' sender writes from threads of its own.
        with self._lock:
            if self._status is not None:
                # A terminal: the line goes above the status line (and a terminal is never the journal).
                self._status.print(line)
            else:
                streams.write_line(line, priority, self._stream)

    def done(self) -> None:
        if self._status is not None:
            self._status.done("%s: deliver: %s" % (PROGRAM, self._counted()))

    def _counted(self) -> str:
        return ", ".join("%d %s" % (count, name.replace("-", " ")) for name, count in self._counts.items())


class _StopOnSignals:
    """SIGTERM, and a first Ctrl-C, set `stop`: the message in hand is finished, no other is claimed, and the run
    ends. A one-shot run (a systemd timer's, stopped with the system) ends this way too, rather than die between
    the modem's acceptance and the commit, which would leave the message to be sent again.

    Unless the send of the message in hand is waiting for a port that another sender or program holds: then that
    wait ends at once (within a tenth of a second, on whichever thread the send runs) and the message goes back
    untouched, instead of when the wait's bound (120 s by default) is reached. A send that is talking to a modem is
    left to finish: it may be handing it the message. A second Ctrl-C interrupts at once (the message in hand goes
    back to the queue).
    """

    def __init__(self, stop: threading.Event) -> None:
        self._stop = stop
        self._previous: dict[int, Any] = {}

    def _handle(self, signum: int, frame: object) -> None:
        if signum == signal.SIGINT and self._stop.is_set():
            raise KeyboardInterrupt
        self._stop.set()
        _waits.end()

    def __enter__(self) -> _StopOnSignals:
        if threading.current_thread() is threading.main_thread():
            for signum in (signal.SIGTERM, signal.SIGINT):
                self._previous[signum] = signal.signal(signum, self._handle)
        return self

    def __exit__(self, *exc_info: object) -> None:
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)
        _waits.resume()
