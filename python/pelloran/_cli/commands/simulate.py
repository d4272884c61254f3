"""`pelloran simulate`: a simulated GSM modem on a pseudo-terminal, for other programs to send to.

The program prints the modem's device path on its first line (with --stick,
the stick's three paths, the AT line last), then one JSON object per message
the modem accepted, until SIGINT or SIGTERM; it then closes the
pseudo-terminals, stops the modem's threads and exits with status 0.
`python -m pelloran.simulator` is the same program, which also stops at the
end of its standard input (so it ends with the process that feeds it).
"""

import argparse
import json
import os
import signal
import sys
import threading
from types import FrameType
from typing import Any, Optional, Union

from pelloran._cli.status import ExitStatus
from pelloran.simulator import SCENARIOS, Message, ModemSimulator, UsbStick

_DESCRIPTION = (
    "Run a simulated GSM modem on a pseudo-terminal, for testing code that sends SMS. "
    "The device path is printed on the first line of output (with --stick, the stick's three "
    "paths, the AT line last), then one JSON object per "
    'message the modem accepted ({"number": ..., "text": ..., "parts": ..., "encoding": ..., ...}). '
    "Stops on SIGINT (Ctrl-C) or SIGTERM."
)

# Option name -> ModemSimulator setting, for the options that override a scenario.
_SETTINGS = ("pin", "registration", "signal", "reject", "delay")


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
    return settings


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

    def watch_stdin(fd: int) -> None:
        # Raw reads on the descriptor: a daemon thread parked inside the
        # buffered sys.stdin would hold its lock and abort interpreter shutdown.
        try:
            while os.read(fd, 4096):
                pass
        except OSError:
            pass
        stop.set()

    previous = {sig: signal.signal(sig, request_stop) for sig in (signal.SIGINT, signal.SIGTERM)}
    device: Union[ModemSimulator, UsbStick]
    if options.stick:
        device = UsbStick.scenario(options.scenario, on_message=report, **_settings(options))
    else:
        device = ModemSimulator.scenario(options.scenario, on_message=report, **_settings(options))
    try:
        device.start()
        emit(" ".join(str(path) for path in device.paths) if isinstance(device, UsbStick) else device.port)
        if stop_at_eof and sys.stdin is not None:
            threading.Thread(target=watch_stdin, args=(sys.stdin.fileno(),), name="stdin-watch", daemon=True).start()
        # Short waits keep the main thread responsive to signals.
        while not stop.wait(0.2):
            pass
    finally:
        device.close()
        for sig, handler in previous.items():
            signal.signal(sig, handler)
    return ExitStatus.OK
