"""How `pelloran` reports a run: progress on a terminal, -v/-vv log lines, and failures as sentences with a hint per port.

The facts come from the extension's records on the logger `pelloran` (each
carries `event`, `port` and, for a failure, `error_type`, `error_text`,
`seconds` and `step`) and, with -vv, from the driver's own loggers. The PIN
is masked in everything written, the driver's `AT+CPIN=...` included.
"""

import enum
import errno
import logging
import re
import sys
import threading
import time
from typing import Optional, TextIO

from pelloran import _failures
from pelloran._cli import hints, streams
from pelloran._cli.program import PROGRAM, one_line
from pelloran._cli.status import ExitStatus
from pelloran._cli.status_line import StatusLine
from pelloran._masking import mask

TIPS = {
    "permission": "add your user to the 'dialout' group (sudo usermod -aG dialout $USER, then log in again), "
    "or give the device a udev rule",
    "busy": "another program holds it (ModemManager often does); stop it or let it leave the port alone",
    "lock-file": "if that process does not use the modem, the lock file is stale in all but name: check with "
    "fuser on the device, then remove the file",
    "pin-required": "set the SIM's PIN in PELLORAN_PIN, or use --ask-pin",
    "pin-rejected": "it was not offered again, to this or any other port; a SIM usually allows 3 wrong PINs "
    "before it asks for its PUK, so check the PIN before the next try",
    "sim-locked": "unlock it with the code from your operator (the PUK for a PUK), in a phone or with the "
    "modem's own unlock command, then set the PIN you chose; no PIN is offered to it meanwhile",
    "no-coverage": "check the antenna, the SIM and the signal",
    "no-answer": "not a modem, wrong speed, or another program holds it",
}


class Event(str, enum.Enum):
    """The `event` of the extension's records, as src/pelloran/events.h names them; a test holds the two alike."""

    TRYING = "trying"
    CHOSEN = "chosen"
    GIVEN_UP = "given-up"
    PIN_REJECTED = "pin-rejected"
    SENT = "sent"
    SEND_FAILED = "send-failed"
    PROBE_OPENED = "probe-opened"
    PROBE_HELD = "probe-held"
    PROBE_FAILED = "probe-failed"


# The journal's priority for each logging level (a record between two takes the lower one's).
_PRIORITIES = (
    (logging.ERROR, streams.ERR),
    (logging.WARNING, streams.WARNING),
    (logging.INFO, streams.INFO),
    (logging.NOTSET, streams.DEBUG),
)


class _Formatter(logging.Formatter):
    """One line per record, seconds since the run began, the PIN masked in the message and any traceback.

    Under the journal each line of the record carries the record's priority.
    """

    def __init__(self, pin: Optional[str], started: float, journal: bool) -> None:
        super().__init__("%(name)s: %(message)s")
        self._pin = pin
        self._started = started
        self._journal = journal

    def format(self, record: logging.LogRecord) -> str:
        line = mask("%6.2f %s" % (record.created - self._started, super().format(record)), self._pin)
        if not self._journal:
            return line
        priority = next(priority for level, priority in _PRIORITIES if record.levelno >= level)
        return "\n".join("<%d>%s" % (priority, part) for part in line.split("\n"))


class Outcome:
    """What happened to one port, from the records."""

    def __init__(self, record: logging.LogRecord) -> None:
        self.port = str(getattr(record, "port", "?"))
        self.event = getattr(record, "event", "")
        self.error_type = getattr(record, "error_type", None) or ""
        text = getattr(record, "error_text", None)
        self.error_text = text if isinstance(text, str) else ""
        self.seconds = getattr(record, "seconds", None)
        self.step = getattr(record, "step", None)

    def reason(self, pin: Optional[str]) -> tuple[str, Optional[str]]:
        """(sentence, tip key or None) for this port."""
        if self.step == "lock":
            # The lock names who held the port: a lock file (with its PID and
            # process), a flock, an exclusive open, or senders ahead in line.
            holder = self.error_text.partition(": ")[2]
            if holder.startswith("lock file "):
                return "Held for the whole wait: %s." % holder, "lock-file"
            if holder:
                return "Another sender or program held the port for the whole wait (%s)." % holder, "busy"
            return "Another sender or program held the port for the whole wait.", "busy"
        kind, sentence = _failures.describe_port(self.error_type, self.error_text)
        names = {self.error_type}
        tip = None
        number = _errno_of(self.error_type, self.error_text)
        if number in (errno.EACCES, errno.EPERM):
            tip = "permission"
        elif number == errno.EBUSY:
            tip = "busy"
        elif kind in ("pin-required", "pin-rejected"):
            tip = kind
        elif _failures.locked_sim(self.error_type, self.error_text):
            tip = "sim-locked"
        elif "InvalidStateException" in names or (
            "TimeoutException" in names and self.step == "waitForNetworkCoverage"
        ):
            tip = "no-coverage"
            if "TimeoutException" in names:
                sentence = "No network coverage came within the 30 s the coverage wait allows."
        elif "TimeoutException" in names:
            tip = "no-answer"
            sentence = "Nothing answered in time."
        return mask(sentence, pin), tip

    def line(self, pin: Optional[str]) -> str:
        sentence, tip = self.reason(pin)
        if isinstance(self.seconds, (int, float)):
            sentence = "%s (after %.1f s)." % (sentence.rstrip("."), self.seconds)
        line = "  %s: %s" % (mask(self.port, pin), sentence)
        if tip:
            line += " Hint: %s." % TIPS[tip]
        return line


def _errno_of(error_type: str, text: str) -> Optional[int]:
    if error_type == "PermissionError":
        return errno.EACCES
    match = re.search(r"\[Errno (\d+)\]", text)
    return int(match.group(1)) if match else None


class _Collector(logging.Handler):
    """Keeps the outcome records of the run for the failure report, and drives the progress display."""

    def __init__(self, progress: Optional["_Progress"]) -> None:
        super().__init__(logging.DEBUG)
        self.outcomes: list[Outcome] = []
        self.progress = progress

    def emit(self, record: logging.LogRecord) -> None:
        event = getattr(record, "event", None)
        if not event:
            return
        outcome = Outcome(record)
        if event in (Event.GIVEN_UP, Event.PIN_REJECTED, Event.PROBE_FAILED, Event.CHOSEN):
            self.outcomes.append(outcome)
        if self.progress is not None:
            self.progress.update(outcome)


class _Progress:
    """On a terminal: the port being tried with a running time, then each port's outcome on a line of its own."""

    def __init__(self, stream: TextIO, pin: Optional[str]) -> None:
        self._status = StatusLine(stream)
        self._pin = pin
        self._lock = threading.Lock()
        self._current: Optional[tuple[str, str, float]] = None
        self._stop = threading.Event()
        self._ticker: Optional[threading.Thread] = None

    def update(self, outcome: Outcome) -> None:
        if outcome.event == Event.TRYING:
            self._show(outcome.port, "trying")
        elif outcome.event == Event.CHOSEN:
            self._done("  %s: modem ready (%.1f s)" % (outcome.port, outcome.seconds or 0.0))
            self._show(outcome.port, "sending")
        elif outcome.event == Event.GIVEN_UP:
            self._done(outcome.line(self._pin).split(" Hint: ")[0])
        elif outcome.event in (Event.SENT, Event.SEND_FAILED):
            self._done(None)

    def _show(self, port: str, doing: str) -> None:
        with self._lock:
            self._current = (mask(port, self._pin), doing, time.monotonic())
            self._draw()
        if self._ticker is None:
            self._ticker = threading.Thread(target=self._tick, name="pelloran-progress", daemon=True)
            self._ticker.start()

    def _draw(self) -> None:
        if self._current is None:
            return
        port, doing, since = self._current
        self._status.show("  %s: %s... %.1f s" % (port, doing, time.monotonic() - since))

    def _done(self, line: Optional[str]) -> None:
        with self._lock:
            self._current = None
            self._status.done(line)

    def _tick(self) -> None:
        while not self._stop.wait(0.2):
            with self._lock:
                self._draw()

    def close(self) -> None:
        self._stop.set()
        if self._ticker is not None:
            self._ticker.join(1)
        if self._current is not None:
            self._done(None)


class Session:
    """The reporting of one run: attach handlers and the thread hook on entry, take them away on exit.

    `verbosity` 0 shows nothing but progress (on a terminal), 1 adds the
    extension's INFO records, 2 its DEBUG records and the driver's dialogue.
    """

    def __init__(self, verbosity: int = 0, pin: Optional[str] = None, stream: Optional[TextIO] = None) -> None:
        self.verbosity = verbosity
        self.pin = pin
        self.stream = stream if stream is not None else sys.stderr
        self._started = time.time()
        interactive = verbosity == 0 and _is_terminal(self.stream)
        self._progress = _Progress(self.stream, pin) if interactive else None
        self._collector = _Collector(self._progress)
        self._saved: list[tuple[logging.Logger, int, bool]] = []
        self._handlers: list[tuple[logging.Logger, logging.Handler]] = []
        self._saved_hook = threading.excepthook

    @property
    def outcomes(self) -> list[Outcome]:
        return self._collector.outcomes

    def __enter__(self) -> "Session":
        ours = logging.getLogger("pelloran")
        driver = logging.getLogger("gsmmodem")
        self._set_level(ours, logging.DEBUG)
        self._add(ours, self._collector)
        if self.verbosity >= 1:
            shown = logging.StreamHandler(self.stream)
            shown.setLevel(logging.INFO if self.verbosity == 1 else logging.DEBUG)
            shown.setFormatter(_Formatter(self.pin, self._started, streams.is_journal(self.stream)))
            self._add(ours, shown)
            self._add(driver, shown)
        # The driver's own records stay off the screen below -v (a cron job's
        # mail stays clean) and are its AT dialogue with -vv.
        self._set_level(driver, logging.DEBUG if self.verbosity >= 2 else logging.WARNING)
        self._add(driver, logging.NullHandler())
        threading.excepthook = self._thread_exception
        return self

    def __exit__(self, *exc_info: object) -> None:
        threading.excepthook = self._saved_hook
        if self._progress is not None:
            self._progress.close()
        for logger, handler in self._handlers:
            logger.removeHandler(handler)
        for logger, level, propagate in self._saved:
            logger.setLevel(level)
            logger.propagate = propagate

    def _set_level(self, logger: logging.Logger, level: int) -> None:
        self._saved.append((logger, logger.level, logger.propagate))
        logger.setLevel(level)
        # The program's records go to its own handlers, not to a root logger
        # that an embedding application may have configured.
        logger.propagate = False

    def _add(self, logger: logging.Logger, handler: logging.Handler) -> None:
        logger.addHandler(handler)
        self._handlers.append((logger, handler))

    def _thread_exception(self, args: "threading.ExceptHookArgs") -> None:
        # The driver's reader thread dies on a line it cannot decode (a
        # binary or NMEA line ahead of the modem) and its notification code
        # on an incoming call; the run goes on or fails on its own terms, so
        # the traceback is for -vv, not for the screen.
        if args.exc_type is SystemExit:
            return
        name = args.thread.name if args.thread is not None else "?"
        logging.getLogger("pelloran.threads").debug("exception in thread %s", name, exc_info=args.exc_value)

    def rejecting_port(self) -> Optional[str]:
        """The port whose SIM rejected the PIN in this run, if one did."""
        for outcome in self.outcomes:
            if outcome.event == Event.PIN_REJECTED:
                return outcome.port
        return None

    # -- What is printed -----------------------------------------------------

    def error(self, sentence: str) -> None:
        """`pelloran: <sentence>` on one line."""
        self.say("%s: %s" % (PROGRAM, one_line(mask(sentence, self.pin))))

    def say(self, line: str, priority: int = streams.ERR) -> None:
        """A line of the failure report (an error for the journal, unless `priority` says otherwise)."""
        streams.write_line(mask(line, self.pin), priority, self.stream)

    def report_failure(self, exc: BaseException, about: Optional[str] = None) -> ExitStatus:
        """The one-line error (after `about`, the number, when a run sends to several), then a line per port with
        its reason and a hint; returns the exit status."""
        kind = _failures.classify(exc)
        self.error(_failures.describe(exc) if about is None else "%s: %s" % (about, _failures.describe(exc)))
        if kind == "uncertain":
            self.say(
                "  Do not send it again unless you know it did not arrive: a second send would probably "
                "deliver it twice (exit status %d)." % ExitStatus.UNCERTAIN
            )
            return ExitStatus.UNCERTAIN
        for line in self.port_lines():
            self.say(line)
        if _failures.modem_not_found(exc):
            for line in hints.no_modem_hints():
                hint(line, self.stream)
        return ExitStatus.FAILED

    def port_lines(self) -> list[str]:
        """A line per port given up in the search, then per port discovery could not open for a reason one can fix."""
        lines = []
        quiet = 0
        for outcome in self.outcomes:
            if outcome.event in (Event.GIVEN_UP, Event.PIN_REJECTED):
                if outcome.event == Event.PIN_REJECTED and any(
                    other.event == Event.GIVEN_UP and other.port == outcome.port for other in self.outcomes
                ):
                    continue
                lines.append(outcome.line(self.pin))
            elif outcome.event == Event.PROBE_FAILED:
                if _errno_of(outcome.error_type, outcome.error_text) in (errno.EACCES, errno.EPERM, errno.EBUSY):
                    lines.append(outcome.line(self.pin))
                else:
                    quiet += 1
        if quiet:
            lines.append(
                "  %d other serial port%s did not open: no device behind %s."
                % (quiet, "" if quiet == 1 else "s", "it" if quiet == 1 else "them")
            )
        return lines


def hint(line: str, stream: Optional[TextIO] = None) -> None:
    """A line of hints.no_modem_hints() on standard error: "  Hint: <sentence>", or an indented line as it is."""
    streams.write_line("  " + (line if line.startswith(" ") else "Hint: " + line), streams.INFO, stream)


def print_status(name: str, session: Session) -> bool:
    """Prints the status on standard output; False, with a sentence on standard error, when it could not be.

    The message is out by then, so a full disk or a closed pipe on standard
    output must not turn it into a failure that a script would resend.
    """
    try:
        if sys.stdout is None:
            raise OSError("standard output is closed")
        print(name, flush=True)
        return True
    except (OSError, ValueError) as exc:
        session.error("The message was sent (status %s), but the status could not be printed: %s." % (name, exc))
        # What is still buffered would fail again when the interpreter flushes
        # standard output at exit, and turn the exit status into 120.
        streams.silence_standard_output()
        return False


def _is_terminal(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError, OSError):
        return False
