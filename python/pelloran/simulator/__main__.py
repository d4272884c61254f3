"""The simulator as a program: `python -m pelloran.simulator [options]`."""

import argparse
import json
import os
import signal
import sys
import threading
from typing import Optional

from .engine import Message
from .modem import ModemSimulator
from .scenarios import SCENARIOS

__all__ = ["main"]


def _parse_options(argv: Optional[list[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Run a simulated GSM modem on a pseudo-terminal. The device path is "
        "printed on the first line of output, then one JSON object per received message "
        '({"number": ..., "text": ...}). Stops on SIGINT, SIGTERM or end of standard input.',
    )
    parser.add_argument(
        "--scenario", choices=sorted(SCENARIOS), default="healthy", help="preset behaviour (default: healthy)"
    )
    parser.add_argument("--pin", help="SIM PIN the modem asks for")
    parser.add_argument("--registration", type=int, help="+CREG status (1 home, 5 roaming, 0 none, 2 searching)")
    parser.add_argument("--signal", type=int, help="+CSQ rssi (0-31, 99 unknown)")
    parser.add_argument("--reject", type=int, metavar="CODE", help="answer every message with +CMS ERROR: CODE")
    parser.add_argument("--delay", type=float, help="seconds before each response")
    parser.add_argument("--no-echo", action="store_true", help="start with command echo off")
    parser.add_argument(
        "--ignore-stdin", action="store_true", help="keep running at end of standard input (for use without a terminal)"
    )
    return parser.parse_args(argv)


def main(argv: Optional[list[str]] = None) -> int:
    options = _parse_options(argv)
    overrides: dict[str, object] = {}
    for name in ("pin", "registration", "signal", "reject", "delay"):
        value = getattr(options, name)
        if value is not None:
            overrides[name] = value
    if options.no_echo:
        overrides["echo"] = False

    stop = threading.Event()
    output_lock = threading.Lock()

    def emit(line: str) -> None:
        with output_lock:
            try:
                sys.stdout.write(line + "\n")
                sys.stdout.flush()
            except (BrokenPipeError, ValueError):
                stop.set()

    def report(message: Message) -> None:
        emit(json.dumps({"number": message.number, "text": message.text}, ensure_ascii=False))

    def request_stop(signum, frame) -> None:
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
    simulator = ModemSimulator.scenario(options.scenario, on_message=report, **overrides)
    try:
        simulator.start()
        emit(simulator.path)
        if not options.ignore_stdin and sys.stdin is not None:
            threading.Thread(target=watch_stdin, args=(sys.stdin.fileno(),), name="stdin-watch", daemon=True).start()
        # Short waits keep the main thread responsive to signals.
        while not stop.wait(0.2):
            pass
    finally:
        simulator.close()
        for sig, handler in previous.items():
            signal.signal(sig, handler)
    return 0


if __name__ == "__main__":
    sys.exit(main())
