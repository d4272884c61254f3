"""`pelloran simulate`: a simulated GSM modem on a pseudo-terminal, for other programs to send to.

The program prints the modem's device path on its first line (with --stick,
the stick's three paths, the AT line last), then one JSON object per message
the modem accepted, until SIGINT or SIGTERM; it then closes the
pseudo-terminals, stops the modem's threads and exits with status 0.
`python -m pelloran.simulator` is the same program, which also stops at the
end of its standard input (so it ends with the process that feeds it).
With --receive, each line of standard input is a message that reaches the
modem from the network: {"from": NUMBER, "text": TEXT}.
"""

import argparse
import json
import os
import signal
import sys
import threading
from types import FrameType
from typing import Any, Optional, Union

from pelloran._cli import checks, options as shared_options
from pelloran._cli.status import ExitStatus
from pelloran.simulator import DEFAULT_PROMPT_TIMEOUT, REPORT_OUTCOMES, SCENARIOS, Message, ModemSimulator, UsbStick

_DESCRIPTION = (
    "Run a simulated GSM modem on a pseudo-terminal, for testing code that sends SMS. "
    "The device path is printed on the first line of output (with --stick, the stick's three "
    "paths, the AT line last), then one JSON object per "
    'message the modem accepted ({"number": ..., "text": ..., "parts": ..., "encoding": ..., ...}). '
    "Stops on SIGINT (Ctrl-C) or SIGTERM."
)

# Option names that are ModemSimulator settings of the same name, for the options that override a scenario.
_SETTINGS = ("pin", "registration", "signal", "reject", "delay", "store_size", "cnmi", "report_delay", "report_outcome")


def _prompt_timeout(text: str) -> Optional[float]:
    """argparse type for --prompt-timeout: seconds above zero, or "never" (None: wait for ESC or Ctrl-Z)."""
    return None if text == "never" else shared_options.seconds(text)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The options that choose the modem's behaviour: a scenario, and settings that override it."""
    parser.description = _DESCRIPTION
    parser.add_argument(
        "--scenario", choices=sorted(SCENARIOS), default="healthy", help="preset behaviour (default: healthy)"
    )
    parser.add_argument("--pin", help="SIM PIN the modem asks for")
    parser.add_argument("--registration", type=int, help="+CREG status (1 home, 5 roaming, 0 none, 2 searching)")
    parser.add_argument("--signal", type=int, help="+CSQ rssi (0-31, 99 unknown)")
    parser.add_argument("--reject", type=int, metavar="CODE", help="answer every message with +CMS ERROR: CODE")
    parser.add_argument("--silent", action="store_true", help="read everything and never answer")
    parser.add_argument("--delay", type=float, help="seconds before each response")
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
        "--store-size", type=checks.positive_int, metavar="N", help="slots in each message storage (default: 20)"
    )
    parser.add_argument(
        "--report-delay",
        type=shared_options.wait_bound,
        metavar="SECONDS",
        help="seconds before the status report on a message that asks for one (default: 1)",
    )
    parser.add_argument(
        "--report-outcome", choices=sorted(REPORT_OUTCOMES), help="what status reports say (default: delivered)"
    )
    parser.add_argument(
        "--report-storage",
        choices=("received", "SR"),
        help="where stored status reports go: among the received messages (the default) or in an SR storage",
    )
    parser.add_argument(
        "--receive",
        action="store_true",
        help='deliver the messages read from standard input to the modem, one JSON object a line: {"from": '
        'NUMBER, "text": TEXT}',
    )


def _settings(options: argparse.Namespace) -> dict[str, Any]:
    settings: dict[str, Any] = {}
    for name in _SETTINGS:
        value = getattr(options, name)
        if value is not None:
            settings[name] = value
    if options.silent:
        settings["line"] = "dead"
    if options.no_echo:
        settings["echo"] = False
    if options.prompt_timeout != DEFAULT_PROMPT_TIMEOUT:
        settings["prompt_timeout"] = options.prompt_timeout
    if options.report_storage == "SR":
        settings["report_storage"] = "SR"
    return settings


def _deliver(modem: ModemSimulator, line: str) -> Optional[str]:
    """Hands one line of standard input to the modem as an incoming message; what was wrong with it, or None."""
    try:
        record = json.loads(line)
        number, text = record["from"], record["text"]
        if not isinstance(number, str) or not isinstance(text, str):
            raise TypeError
    except (ValueError, KeyError, TypeError):
        return 'not a message: %r (expected {"from": NUMBER, "text": TEXT})' % line
    try:
        checks.phone_number(number)
        modem.receive(number, text)
    except argparse.ArgumentTypeError as refused:
        return str(refused)
    except Exception as failure:  # StoreFull, or a text the network cannot carry
        return "the modem did not take the message from %s: %s" % (number, failure or type(failure).__name__)
    return None


def _message_record(message: Message) -> dict[str, Any]:
    """A message as the JSON object the program prints for it."""
    record = message._asdict()
    record["references"] = list(message.references)
    return record


def run(options: argparse.Namespace) -> int:
    """Run the modem the options describe until a signal (or, with `options.stop_at_eof`, the end of standard input)."""
    stop_at_eof = getattr(options, "stop_at_eof", False)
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
        emit(json.dumps(_message_record(message), ensure_ascii=False))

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
                        print("pelloran simulate: %s" % problem, file=sys.stderr, flush=True)
        except OSError:
            pass
        if stop_at_eof:
            stop.set()

    device: Union[ModemSimulator, UsbStick]
    try:
        if options.stick:
            device = UsbStick.scenario(options.scenario, on_message=report, **_settings(options))
        else:
            device = ModemSimulator.scenario(options.scenario, on_message=report, **_settings(options))
    except ValueError as refused:
        print("pelloran simulate: %s" % refused, file=sys.stderr)
        return ExitStatus.USAGE
    modem = device.modem if isinstance(device, UsbStick) else device
    previous = {sig: signal.signal(sig, request_stop) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        device.start()
        emit(" ".join(str(path) for path in device.paths) if isinstance(device, UsbStick) else device.port)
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
    return ExitStatus.OK
