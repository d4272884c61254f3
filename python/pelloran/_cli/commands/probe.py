"""`pelloran probe`: what is on each candidate serial port, every port asked at once; sends nothing."""

import argparse
import sys

from pelloran._cli import options as shared, port_memory, port_probe
from pelloran._cli.program import load_submodule
from pelloran._cli.status import ExitStatus


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.description = (
        "Ask every candidate serial port, all at once, what is on it: whether it opens, "
        "whether it answers AT, the modem's identity, SIM state, registration, operator, signal and "
        "SMS centre, its USB device, and which port send would use. Sends no message and offers no PIN. "
        "Exit status %d when some port has a modem ready to send, %d when none has."
        % (ExitStatus.OK, ExitStatus.FAILED)
    )
    parser.add_argument("--port", metavar="PORT", help="probe only this port")
    parser.add_argument("--json", action="store_true", help="print JSON (one object per port) instead of a table")
    parser.add_argument(
        "--timeout",
        metavar="SECONDS",
        type=shared.seconds,
        default=None,
        help="how long a silent line is waited for (default: 10, as the driver waits)",
    )


def run(options: argparse.Namespace) -> int:
    module = load_submodule()
    timeout = options.timeout if options.timeout is not None else port_probe.ANSWER_TIMEOUT
    text, status = port_probe.run(module, options.port, options.json, timeout, port_memory.recall())
    sys.stdout.write(text)
    return status
