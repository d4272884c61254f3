"""The simulator as a program: its options and its run, for `python -m pelloran.simulator` and `pelloran simulate`.

The program prints the modem's device path on its first line (with --stick,
the stick's three paths, the AT line last), then one JSON object per message
the modem accepted and per call it placed, until SIGINT or SIGTERM (and, run as
`python -m pelloran.simulator`, the end of its standard input); it then
closes the pseudo-terminals, stops the modem's threads and returns.
With --receive, each line of standard input is something that reaches the
modem from the network: a message, {"from": NUMBER, "text": TEXT}, or a status
report on the part sent with +CMGS reference REF, {"report": REF, "outcome":
OUTCOME} (OUTCOME a name such as "delivered" or "failed", or a TP-ST number;
"number": NUMBER names the recipient when no message went out with REF).
`pelloran simulate` builds on this module; this module knows nothing of it.
"""

import argparse
import json
import logging
import os
import signal
import sys
import threading
from collections.abc import Sequence
from types import FrameType
from typing import Any, Callable, Optional, Union

from pelloran import _durations, _numbers

from .modem import ModemSimulator
from .reports import REPORT_OUTCOMES, Outcome, report_status
from .scenarios import SCENARIOS
from .sms import Message
from .stick import UsbStick
from .text_entry import DEFAULT_PROMPT_TIMEOUT
from .voice import CALL_OUTCOMES, PlacedCall

__all__ = ["add_arguments", "main", "run", "settings"]

# Option names that are ModemSimulator settings of the same name, for the options that override a scenario.
_SETTINGS = (
    "pin",
    "registration",
    "signal",
    "reject",
    "delay",
    "store_size",
    "prefill",
    "cnmi",
    "report_delay",
    "report_outcome",
    "report_final",
    "call_outcome",
    "call_delay",
    "call_length",
    "hang_after",
    "restart_delay",
    "technology",
)


def _seconds(text: str, zero: bool) -> float:
    # A delay may be 0 (at once); a timeout must be above zero. Neither may be infinite or not a number.
    try:
        return _durations.seconds(text, zero=zero)
    except _durations.BadDuration as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _delay(text: str) -> float:
    """argparse type: a finite number of seconds, 0 or more."""
    return _seconds(text, zero=True)


def _prompt_timeout(text: str) -> Optional[float]:
    """argparse type for --prompt-timeout: seconds above zero, or "never" (None: wait for ESC or Ctrl-Z)."""
    return None if text == "never" else _seconds(text, zero=False)


def _positive_int(text: str) -> int:
    """argparse type for a whole number above zero."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value <= 0:
        raise argparse.ArgumentTypeError("invalid positive integer: %r" % text)
    return value


def _count(text: str) -> int:
    """argparse type for a whole number, 0 or more."""
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError("invalid count: %r (a whole number, 0 or more)" % text)
    return value


def _ussd_answer(text: str) -> tuple[str, str]:
    """argparse type for --ussd: CODE=ANSWER."""
    code, equals, answer = text.partition("=")
    if not equals or not code:
        raise argparse.ArgumentTypeError(
            "invalid USSD answer: %r (expected CODE=ANSWER, as *100#=Balance 3.50 EUR)" % text
        )
    return code, answer


def _outcome(text: str) -> Outcome:
    """argparse type for one report outcome: a name of REPORT_OUTCOMES or a TP-ST number."""
    outcome: Outcome = int(text) if text.isdigit() else text
    try:
        report_status(outcome)
    except ValueError:
        raise argparse.ArgumentTypeError(
            "invalid choice: %r (choose from %s, or a TP-ST number 0-255)" % (text, ", ".join(REPORT_OUTCOMES))
        ) from None
    return outcome


def _outcomes(text: str) -> Union[Outcome, tuple[Outcome, ...]]:
    """argparse type for --report-outcome: one outcome, or several separated by commas, one per part."""
    outcomes = tuple(_outcome(item.strip()) for item in text.split(","))
    return outcomes[0] if len(outcomes) == 1 else outcomes


def add_arguments(parser: argparse.ArgumentParser, *, stops_at_eof: bool = False) -> None:
    """The options that choose the modem's behaviour: a scenario, and settings that override it.

    `stops_at_eof`: the program also stops at the end of its standard input (and offers --ignore-stdin).
    """
    stops = "SIGINT (Ctrl-C), SIGTERM or the end of standard input" if stops_at_eof else "SIGINT (Ctrl-C) or SIGTERM"
    parser.description = (
        "Run a simulated GSM modem on a pseudo-terminal, for testing code that sends SMS. "
        "The device path is printed on the first line of output (with --stick, the stick's three "
        "paths, the AT line last), then one JSON object per "
        'message the modem accepted ({"number": ..., "text": ..., "parts": ..., "encoding": ..., ...}) and per '
        'voice call it placed, once ended ({"call": NUMBER, "outcome": ..., "ended_by": ...}). '
        "Stops on %s." % stops
    )
    parser.add_argument(
        "--scenario", choices=sorted(SCENARIOS), default="healthy", help="preset behaviour (default: healthy)"
    )
    loudness = parser.add_mutually_exclusive_group()
    loudness.add_argument(
        "-v",
        "--verbose",
        action="store_true",
        help="show every command the modem gets and its answer on standard error",
    )
    loudness.add_argument(
        "-q", "--quiet", action="store_true", help="print the device path only, not a line for each message or call"
    )
    parser.add_argument("--pin", help="SIM PIN the modem asks for")
    parser.add_argument("--registration", type=int, help="+CREG status (1 home, 5 roaming, 0 none, 2 searching)")
    parser.add_argument("--signal", type=int, help="+CSQ rssi (0-31, 99 unknown)")
    parser.add_argument("--reject", type=int, metavar="CODE", help="answer every message with +CMS ERROR: CODE")
    parser.add_argument("--silent", action="store_true", help="read everything and never answer")
    parser.add_argument("--delay", type=_delay, metavar="SECONDS", help="seconds before each response")
    parser.add_argument("--no-echo", action="store_true", help="start with command echo off")
    parser.add_argument(
        "--stick",
        action="store_true",
        help="a USB modem stick: a silent diagnostic line and a GPS line before the AT line",
    )
    parser.add_argument(
        "--prompt-timeout",
        type=_prompt_timeout,
        default=DEFAULT_PROMPT_TIMEOUT,
        metavar="SECONDS",
        help='how long the modem waits at the "> " prompt for the next byte of a message before it drops '
        "the message, or 'never' to wait for ESC or Ctrl-Z (default: %g)" % DEFAULT_PROMPT_TIMEOUT,
    )
    parser.add_argument(
        "--cnmi",
        metavar="MODE,MT,BM,DS,BFR",
        help="the +CNMI setting the modem starts with and ATZ restores (default: 0,0,0,0,0, no notices)",
    )
    parser.add_argument(
        "--store-size", type=_positive_int, metavar="N", help="slots in each message storage (default: 20)"
    )
    parser.add_argument(
        "--prefill",
        type=_count,
        metavar="N",
        help="messages already on the SIM at the start, received and read (as many as --store-size: a full SIM)",
    )
    parser.add_argument(
        "--report-delay",
        type=_delay,
        metavar="SECONDS",
        help="seconds before the status report on a message that asks for one (default: 1)",
    )
    parser.add_argument(
        "--report-outcome",
        type=_outcomes,
        metavar="OUTCOME[,OUTCOME...]",
        help="what status reports say: %s, or a TP-ST number; several, separated by commas, are taken one per part, "
        "the last for the parts after (default: delivered)" % ", ".join(REPORT_OUTCOMES),
    )
    parser.add_argument(
        "--report-final",
        type=_outcome,
        metavar="OUTCOME",
        help="a second report, one report delay after one with a temporary status (0x20-0x3F), saying this",
    )
    parser.add_argument(
        "--report-storage",
        choices=("received", "SR"),
        help="where stored status reports go: among the received messages (the default) or in an SR storage",
    )
    parser.add_argument("--no-voice", action="store_true", help="voice calls switched off: ATD answers an error")
    parser.add_argument(
        "--call-outcome", choices=CALL_OUTCOMES, help="how the other side meets a call (default: answered)"
    )
    parser.add_argument(
        "--call-delay", type=_delay, metavar="SECONDS", help="seconds from ATD until that outcome (default: 3)"
    )
    parser.add_argument(
        "--call-length",
        type=_delay,
        metavar="SECONDS",
        help="seconds before the other side hangs up an answered call (NO CARRIER; default: never, until ATH)",
    )
    parser.add_argument(
        "--hang-after",
        type=_count,
        metavar="N",
        help="answer N command lines, then nothing but AT+CFUN until a CFUN cycle or a restart",
    )
    parser.add_argument(
        "--stuck-unregistered", action="store_true", help="the radio never registers until a CFUN cycle or a restart"
    )
    parser.add_argument(
        "--restart-delay",
        type=_delay,
        metavar="SECONDS",
        help="seconds the modem is away after AT+CFUN=1,1 before it is back on a new line (default: 5)",
    )
    parser.add_argument(
        "--ussd",
        type=_ussd_answer,
        action="append",
        metavar="CODE=ANSWER",
        help='what the network answers to a USSD code (default: *100#="Balance 3.50 EUR"); repeat it for several',
    )
    parser.add_argument("--ussd-ucs2", action="store_true", help="USSD answers in UCS-2 (<dcs> 72, the text in hex)")
    parser.add_argument("--ussd-menu", action="store_true", help="USSD answers leave a menu open until AT+CUSD=2")
    parser.add_argument("--technology", choices=("gsm", "umts", "lte"), help="the radio it registers on (default: gsm)")
    parser.add_argument(
        "--no-ims", action="store_true", help="not registered for SMS over IMS: on LTE every message is refused"
    )
    parser.add_argument(
        "--receive",
        action="store_true",
        help='deliver what standard input holds to the modem, one JSON object a line: a message, {"from": '
        'NUMBER, "text": TEXT}, or a status report on the part with +CMGS reference REF, {"report": REF, '
        '"outcome": OUTCOME}',
    )
    if stops_at_eof:
        parser.add_argument(
            "--ignore-stdin",
            action="store_true",
            help="keep running at end of standard input (for use without a terminal)",
        )


def settings(options: argparse.Namespace) -> dict[str, Any]:
    """The ModemSimulator settings the options give, over those of the scenario."""
    chosen: dict[str, Any] = {}
    for name in _SETTINGS:
        value = getattr(options, name)
        if value is not None:
            chosen[name] = value
    if options.silent:
        chosen["line"] = "dead"
    if options.no_echo:
        chosen["echo"] = False
    if options.prompt_timeout != DEFAULT_PROMPT_TIMEOUT:
        chosen["prompt_timeout"] = options.prompt_timeout
    if options.report_storage == "SR":
        chosen["report_storage"] = "SR"
    if options.no_voice:
        chosen["voice"] = False
    if options.stuck_unregistered:
        chosen["stuck_unregistered"] = True
    if options.ussd:
        chosen["ussd"] = dict(options.ussd)
    if options.ussd_ucs2:
        chosen["ussd_ucs2"] = True
    if options.ussd_menu:
        chosen["ussd_menu"] = True
    if options.no_ims:
        chosen["ims"] = False
    return chosen


_LINE_SHAPES = '{"from": NUMBER, "text": TEXT} or {"report": REF, "outcome": OUTCOME}'


def _deliver(modem: ModemSimulator, line: str) -> Optional[str]:
    """Hands one line of standard input to the modem, a message or a report; what was wrong with it, or None."""
    try:
        record = json.loads(line)
        if isinstance(record, dict) and "report" in record:
            return _deliver_report(modem, record)
        number, text = record["from"], record["text"]
        if not isinstance(number, str) or not isinstance(text, str):
            raise TypeError
    except (ValueError, KeyError, TypeError):
        return "not a message: %r (expected %s)" % (line, _LINE_SHAPES)
    try:
        _numbers.recipient(number)
        modem.receive(number, text)
    except _numbers.BadNumber as refused:
        return str(refused)
    except Exception as failure:  # StoreFull, or a text the network cannot carry
        return "the modem did not take the message from %s: %s" % (number, failure or type(failure).__name__)
    return None


def _deliver_report(modem: ModemSimulator, record: dict[str, Any]) -> Optional[str]:
    """A status report line: the network reports on the part with that reference; what was wrong, or None."""
    reference, outcome, number = record["report"], record.get("outcome", "delivered"), record.get("number")
    if not isinstance(reference, int) or isinstance(reference, bool) or not 0 <= reference <= 255:
        return "not a report: the reference %r is not a number 0-255" % (reference,)
    if number is not None and not isinstance(number, str):
        return "not a report: the number %r is not text" % (number,)
    try:
        if number is not None:
            _numbers.recipient(number)
        modem.send_report(reference, outcome, number=number)
    except ValueError as refused:  # BadNumber, an outcome that is none, no message with that reference
        return str(refused)
    return None


def _message_record(message: Message) -> dict[str, Any]:
    """A message as the JSON object the program prints for it."""
    record = message._asdict()
    record["references"] = list(message.references)
    return record


def _call_record(call: PlacedCall) -> dict[str, Any]:
    """A call as the JSON object the program prints for it."""
    return {"call": call.number, "outcome": call.outcome, "ended_by": call.ended_by}


def build(options: argparse.Namespace, **hooks: Any) -> Union[ModemSimulator, UsbStick]:
    """The device the options describe, not started, with `hooks` (on_message=, on_call=); ValueError for
    settings that do not fit together."""
    if options.stick:
        return UsbStick.scenario(options.scenario, **hooks, **settings(options))
    return ModemSimulator.scenario(options.scenario, **hooks, **settings(options))


def run(
    options: argparse.Namespace,
    *,
    name: str,
    stop_at_eof: bool = False,
    started: Optional[Callable[[str], None]] = None,
) -> None:
    """Run the modem the options describe until a signal (or, with `stop_at_eof`, the end of standard input).

    `name` leads each complaint on standard error; `started` hears the modem's AT port once it answers. ValueError,
    before anything starts, for settings that do not fit together.
    """
    stop = threading.Event()
    output_lock = threading.Lock()

    def emit(line: str) -> None:
        with output_lock:
            try:
                sys.stdout.write(line + "\n")
                sys.stdout.flush()
            except (BrokenPipeError, ValueError):
                # Nobody reads any more: no point in going on.
                stop.set()

    def report(message: Message) -> None:
        if not options.quiet:
            emit(json.dumps(_message_record(message), ensure_ascii=False))

    def report_call(call: PlacedCall) -> None:
        if not options.quiet:
            emit(json.dumps(_call_record(call), ensure_ascii=False))

    def request_stop(signum: int, frame: Optional[FrameType]) -> None:
        stop.set()

    def watch_stdin(fd: int, modem: Optional[ModemSimulator]) -> None:
        # Raw reads on the descriptor: a daemon thread parked inside the
        # buffered sys.stdin would hold its lock and abort interpreter shutdown.
        pending = b""
        try:
            while True:
                data = os.read(fd, 4096)
                if not data:
                    break
                if modem is None:
                    continue
                pending += data
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    problem = _deliver(modem, line.decode("utf-8", "replace")) if line.strip() else None
                    if problem is not None:
                        print("%s: %s" % (name, problem), file=sys.stderr, flush=True)
        except OSError:
            pass
        if stop_at_eof:
            stop.set()

    if options.verbose:
        _show_dialogue()
    device = build(options, on_message=report, on_call=report_call)
    modem = device.modem if isinstance(device, UsbStick) else device
    previous = {sig: signal.signal(sig, request_stop) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        device.start()
        emit(" ".join(str(path) for path in device.paths) if isinstance(device, UsbStick) else device.port)
        if started is not None:
            started(modem.port)
        if (stop_at_eof or options.receive) and sys.stdin is not None:
            threading.Thread(
                target=watch_stdin,
                args=(sys.stdin.fileno(), modem if options.receive else None),
                name="stdin-watch",
                daemon=True,
            ).start()
        # Short waits keep the main thread responsive to signals.
        while not stop.wait(0.2):
            pass
    finally:
        device.close()
        for sig, handler in previous.items():
            signal.signal(sig, handler)


def _show_dialogue() -> None:
    """Each exchange on standard error, one line each: what the modem was sent and what it answered."""
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(message)s"))
    log = logging.getLogger("pelloran.simulator")
    log.addHandler(handler)
    log.setLevel(logging.DEBUG)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """`python -m pelloran.simulator`: 0 once stopped; settings that do not fit together are a usage error (2)."""
    parser = argparse.ArgumentParser(prog="python -m pelloran.simulator")
    add_arguments(parser, stops_at_eof=True)
    options = parser.parse_args(argv)
    try:
        run(options, name=parser.prog, stop_at_eof=not options.ignore_stdin)
    except ValueError as refused:
        parser.error(str(refused))
    return 0
