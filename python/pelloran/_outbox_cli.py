"""The outbox's commands for the `pelloran` program: send --queue, deliver, and outbox (list, retry, drop)."""

from __future__ import annotations

import argparse
import getpass
import json
import os
import signal
import sys
import threading
import time
from typing import Any, Callable, TextIO

from pelloran import _checks, _pins, _waiting, outbox
from pelloran._rebinding import rebound

_STORE_HELP = (
    "where the outbox is kept: sqlite:///path or redis://host:port/db "
    "(default: $%s, else a SQLite file in the user's state folder)" % outbox.STORE_VARIABLE
)


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("invalid number of seconds: %r" % text) from None
    if not 0 < value < float("inf"):
        raise argparse.ArgumentTypeError("invalid number of seconds: %r" % text)
    return value


def add_store_option(parser: argparse.ArgumentParser, inner: bool = False) -> None:
    # On `outbox retry|drop`, --store may come before or after the action; the action's own default must not
    # overwrite a value given before it.
    if inner:
        parser.add_argument("--store", metavar="URL", help=_STORE_HELP, default=argparse.SUPPRESS)
    else:
        parser.add_argument("--store", metavar="URL", help=_STORE_HELP)


def add_send_options(send: argparse.ArgumentParser) -> None:
    send.add_argument(
        "--queue",
        action="store_true",
        help="store the message in the outbox and try it once; `pelloran deliver` retries it if it did not go out",
    )
    add_store_option(send)


def register(commands: Any, modem_options: Callable[[argparse.ArgumentParser], None]) -> None:
    """Adds the deliver and outbox commands; `modem_options` adds send's --port, --baudrate and --ask-pin."""
    deliver = commands.add_parser(
        "deliver",
        help="send the outbox's messages that are due",
        description="Send every message of the outbox that is due, once, and end (for cron); with --follow, keep "
        "running and send messages as they come due (for a service), until SIGTERM or Ctrl-C.",
    )
    modem_options(deliver)
    add_store_option(deliver)
    deliver.add_argument("--now", action="store_true", help="try every pending message now, whatever its back-off")
    deliver.add_argument("--follow", action="store_true", help="keep running until SIGTERM or Ctrl-C")
    defaults = outbox.Policy()
    deliver.add_argument(
        "--retry-delay",
        metavar="SECONDS",
        type=_seconds,
        default=defaults.first_delay,
        help="wait before the first retry, doubled at each further one (default: %(default)s)",
    )
    deliver.add_argument(
        "--max-delay",
        metavar="SECONDS",
        type=_seconds,
        default=defaults.max_delay,
        help="longest wait between two attempts (default: %(default)s)",
    )
    deliver.add_argument(
        "--max-attempts",
        metavar="N",
        type=_checks.positive_int,
        default=defaults.max_attempts,
        help="give a message up after this many attempts (default: %(default)s)",
    )
    deliver.add_argument(
        "--max-age",
        metavar="SECONDS",
        type=_seconds,
        default=defaults.max_age,
        help="give a message up once it is this old (default: %(default)s)",
    )
    deliver.add_argument(
        "--lease",
        metavar="SECONDS",
        type=_seconds,
        default=defaults.lease,
        help="how long a deliverer that stopped answering holds a message before another may send it "
        "(default: %(default)s)",
    )
    deliver.add_argument(
        "--poll",
        metavar="SECONDS",
        type=_seconds,
        default=2.0,
        help="with --follow, how often to look for new messages (default: %(default)s)",
    )

    box = commands.add_parser(
        "outbox",
        help="list the outbox, or retry or drop one message",
        description="Without an action, list the outbox's messages, oldest first.",
    )
    add_store_option(box)
    box.add_argument("--json", action="store_true", help="print the list as JSON")
    box.add_argument("--state", action="append", choices=outbox.STATES + (outbox.CORRUPT,), help="only these states")
    actions = box.add_subparsers(dest="action", metavar="ACTION")
    retry = actions.add_parser(
        "retry",
        help="send a given-up or uncertain message again",
        description="Make the message due now, with its attempts and age counted afresh.",
    )
    retry.add_argument("id", metavar="ID")
    add_store_option(retry, inner=True)
    drop = actions.add_parser(
        "drop", help="remove a message from the outbox", description="Remove the message, whatever its state."
    )
    drop.add_argument("id", metavar="ID")
    add_store_option(drop, inner=True)


# ---------------------------------------------------------------------------
# Commands
# ---------------------------------------------------------------------------


def _open(options: argparse.Namespace, policy: outbox.Policy | None = None, poll: float = 1.0) -> outbox.Outbox:
    failure = _failure()
    try:
        return outbox.Outbox(options.store, policy, poll=poll)
    except outbox.OutboxError as exc:
        raise failure(str(exc)) from None


def _failure() -> type[Exception]:
    from pelloran import cli

    return cli._Failure


def _sender(options: argparse.Namespace, pin: str | None) -> outbox.Send:
    """send_sms with the command line's port, line speed and PIN bound for each call."""
    from pelloran import cli

    module = cli._load()
    values: dict[str, object] = {}
    if options.baudrate is not None:
        values["BAUDRATE"] = options.baudrate
    if pin is not None:
        values["PIN"] = pin
    if options.port is not None:
        port: str = options.port
        values["serial_ports"] = lambda: [port]

    def send(number: str, text: str) -> object:
        with rebound(module, values), _waiting.wait_bound(options.wait):
            return module.send_sms(number, text)

    return send


def send_queued(options: argparse.Namespace) -> int:
    """`pelloran send --queue`: exits 0 once the message is stored, and says whether it went out."""
    from pelloran import cli

    text = _checks.standard_input_text() if options.text == "-" else options.text
    pin = cli._pin(options)
    if pin is not None:
        cli._refuse_rejected_pin(pin)
    with _open(options) as box:
        try:
            id = box.put(options.number, text)
        except (ValueError, TypeError) as exc:
            raise _failure()(str(exc)) from None
        try:
            box.deliver(_sender(options, pin), only=id, now=True, secrets=[pin] if pin else [])
            message = box.get(id)
        except Exception as exc:
            print("message %d stored; not tried: %s" % (id, _one_line(str(exc) or type(exc).__name__)))
            return 0
    print("message %d stored; %s" % (id, _fate(message)))
    return 0


def _fate(message: outbox.Message) -> str:
    if message.state == outbox.SENT:
        return "sent: %s" % message.status
    if message.state == outbox.PENDING:
        if message.error is None:
            return "not tried yet (another deliverer has it or will)"
        return "not sent yet, next attempt %s: %s" % (_when(message.due), message.error)
    if message.state == outbox.SENDING:
        return "a deliverer is sending it"
    if message.state == outbox.UNCERTAIN:
        return "uncertain, not retried unless you run `pelloran outbox retry %d`: %s" % (message.id, message.error)
    return "given up: %s" % message.error


class _Progress:
    """Reports a deliverer's steps: problems always, as lines on standard error; on a terminal also a status line."""

    def __init__(self, stream: TextIO) -> None:
        self._stream = stream
        self._live = stream.isatty()
        self._counts = {"sent": 0, "retrying": 0, "given-up": 0, "uncertain": 0, "corrupt": 0}
        self._status = ""

    def __call__(self, event: str, message: outbox.Message, detail: str) -> None:
        if event in self._counts:
            self._counts[event] += 1
        if event == "corrupt":
            self._line(_one_line(detail))
        elif event in ("given-up", "uncertain", "lost-claim"):
            self._line("message %s %s: %s" % (message.id, event.replace("-", " "), _one_line(detail)))
        elif self._live and event == "retrying":
            self._line("message %s to retry: %s" % (message.id, _one_line(detail)))
        if self._live:
            counts = ", ".join("%d %s" % (count, name.replace("-", " ")) for name, count in self._counts.items())
            now = "sending %s to %s" % (message.id, message.number) if event == "sending" else "idle"
            self._status = "%s | %s" % (counts, now)
            self._stream.write("\r\033[K" + self._status)
            self._stream.flush()

    def say(self, text: str) -> None:
        self._line(text)

    def _line(self, text: str) -> None:
        if self._live:
            self._stream.write("\r\033[K")
        self._stream.write("pelloran: %s\n" % text)
        if self._live and self._status:
            self._stream.write(self._status)
        self._stream.flush()

    def done(self) -> None:
        if self._live:
            self._stream.write("\r\033[K")
            counts = ", ".join("%d %s" % (count, name.replace("-", " ")) for name, count in self._counts.items())
            self._stream.write("pelloran: deliver: %s\n" % counts)
            self._stream.flush()


def deliver(options: argparse.Namespace) -> int:
    """`pelloran deliver`: 0 when everything tried went out or waits for its retry, 1 otherwise."""
    from pelloran import cli

    pin = _checks.ask_pin(False, getpass.getpass) if options.ask_pin else os.environ.get(cli.PIN_VARIABLE) or None
    if pin is not None:
        cli._refuse_rejected_pin(pin)
    try:
        policy = outbox.Policy(
            first_delay=options.retry_delay,
            max_delay=max(options.max_delay, options.retry_delay),
            max_attempts=options.max_attempts,
            max_age=options.max_age,
            lease=options.lease,
        )
    except ValueError as exc:
        raise cli._Failure(str(exc)) from None
    stop = threading.Event()
    progress = _Progress(sys.stderr)
    with _open(options, policy, poll=options.poll) as box, _StopOnSignals(stop, options.follow):
        try:
            summary = box.deliver(
                _sender(options, pin),
                now=options.now,
                follow=options.follow,
                stop=stop,
                report=progress,
                secrets=[pin] if pin else [],
            )
        except outbox.OutboxError as exc:
            raise cli._Failure(str(exc)) from None
        finally:
            progress.done()
    if summary.stopped:
        if pin is not None and _pin_rejected(options, summary):
            # As send does: the next run refuses this PIN instead of spending another of the SIM's tries on it.
            try:
                _pins.remember(pin, options.port)
            except OSError as exc:
                progress.say("cannot remember the rejected PIN: %s" % exc)
        raise cli._Failure("deliver stopped: %s" % summary.stopped)
    if options.follow:
        return 0
    return 0 if summary.ok else 1


def _pin_rejected(options: argparse.Namespace, summary: outbox.Summary) -> bool:
    if not summary.given_up:
        return False
    with _open(options) as box:
        try:
            return box.get(summary.given_up[-1]).kind == "pin-rejected"
        except outbox.OutboxError:
            return False


class _StopOnSignals:
    """With --follow: SIGTERM, and a first Ctrl-C, set `stop`; the message in hand is finished, then the run ends.

    A second Ctrl-C interrupts at once (the message in hand goes back to the queue).
    """

    def __init__(self, stop: threading.Event, follow: bool) -> None:
        self._stop = stop
        self._follow = follow
        self._previous: dict[int, Any] = {}

    def _handle(self, signum: int, frame: object) -> None:
        if signum == signal.SIGINT and self._stop.is_set():
            raise KeyboardInterrupt
        self._stop.set()

    def __enter__(self) -> _StopOnSignals:
        if self._follow and threading.current_thread() is threading.main_thread():
            for signum in (signal.SIGTERM, signal.SIGINT):
                self._previous[signum] = signal.signal(signum, self._handle)
        return self

    def __exit__(self, *exc_info: object) -> None:
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)


def box(options: argparse.Namespace) -> int:
    """`pelloran outbox [retry|drop ID]`."""
    failure = _failure()
    with _open(options) as opened:
        try:
            if options.action == "retry":
                message = opened.retry(options.id)
                print("message %s is due now" % message.id)
                return 0
            if options.action == "drop":
                message = opened.drop(options.id)
                print("message %s dropped (it was %s)" % (options.id, message.state))
                if message.state == outbox.SENDING:
                    print("a deliverer was sending it; that attempt may still go out")
                return 0
            listed = opened.messages(options.state)
        except (outbox.OutboxError, TypeError) as exc:
            raise failure(str(exc)) from None
    if options.json:
        json.dump([message.as_dict() for message in listed], sys.stdout, ensure_ascii=False, indent=2)
        sys.stdout.write("\n")
    else:
        _table(listed, sys.stdout)
    return 0


def _table(listed: list[outbox.Message], stream: TextIO) -> None:
    rows = [("ID", "STATE", "TRIES", "NUMBER", "WHEN", "DETAIL")]
    for message in listed:
        rows.append(
            (
                str(message.id) if message.id > 0 else "?",
                message.state,
                str(message.attempts),
                message.number or "",
                _listing_time(message),
                _one_line(_detail(message)),
            )
        )
    widths = [max(len(row[column]) for row in rows) for column in range(5)]
    for row in rows:
        stream.write("  ".join(cell.ljust(width) for cell, width in zip(row, widths)) + "  " + row[5] + "\n")


def _detail(message: outbox.Message) -> str:
    if message.state == outbox.SENT:
        return message.status or ""
    if message.state == outbox.PENDING and message.error:
        return "last error: " + message.error
    if message.state == outbox.SENDING:
        return "claimed until " + _when(message.lease)
    return message.error or ""


def _listing_time(message: outbox.Message) -> str:
    if message.state == outbox.SENT:
        return _stamp(message.sent_at)
    if message.state == outbox.PENDING:
        return "due " + _stamp(message.due)
    if message.state == outbox.CORRUPT:
        return ""
    return _stamp(message.tried if message.tried is not None else message.created)


def _stamp(when: float | None) -> str:
    if when is None:
        return ""
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(when))


def _when(when: float | None) -> str:
    if when is None:
        return "now"
    delta = when - time.time()
    if delta <= 0:
        return "now"
    return "in %s (%s)" % (outbox._duration(delta), _stamp(when))


def _one_line(text: str) -> str:
    return " ".join(text.split())
