"""`pelloran probe`: what is on each candidate serial port, every port asked at once; sends nothing.

With --check, the same look read as a monitoring check (_cli/monitoring_check.py): one
line, and the plugin convention's exit statuses instead of the program's.
"""

import argparse
import contextlib
import sys
from collections.abc import Sequence
from contextlib import AbstractContextManager
from typing import Optional

from pelloran import _failures, _rejected_pins as rejected_pins
from pelloran._cli import (
    config,
    hints,
    monitoring_check,
    options as shared,
    pin as pins,
    port_memory,
    port_probe,
    report,
    settings,
    status,
)
from pelloran._cli.program import load_submodule
from pelloran._cli.status import ExitStatus

_DEFAULTS = monitoring_check.Thresholds()


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.description = (
        "Ask every candidate serial port, all at once, what is on it: whether it opens, "
        "whether it answers AT, the modem's identity, SIM state, registration, operator, signal and "
        "SMS centre, its USB device, and which port send would use. Sends no message and offers no PIN. "
        "Exit status %d when some port has a modem ready to send, %d when none has."
        % (ExitStatus.OK, ExitStatus.FAILED)
    )
    parser.epilog = status.epilog(gives=status.WITHOUT_UNCERTAIN) + (
        " With --check, the exit status is the monitoring-plugin convention's instead: 0 OK, 1 WARNING (weak "
        "signal, roaming, a PIN the next send gives, the port busy), 2 CRITICAL (no modem ready), "
        "3 UNKNOWN (the check could not look, wrong usage included)."
    )
    parser.add_argument("--port", metavar="PORT", help="probe only this modem device (serial port)")
    form = parser.add_mutually_exclusive_group()
    form.add_argument("--json", action="store_true", help="print JSON (one object per port) instead of a table")
    form.add_argument(
        "--check",
        action="store_true",
        help="print one line for a monitoring system (Nagios, Icinga, Zabbix, Checkmk), with its exit statuses",
    )
    shared.quiet(form)
    shared.verbosity(parser)
    config.add_option(parser)
    parser.add_argument(
        "--timeout",
        metavar="SECONDS",
        type=shared.seconds,
        default=None,
        help="how long a silent line is waited for (default: 10, as the driver waits)",
    )
    for level in ("warning", "critical"):
        parser.add_argument(
            "--" + level,
            metavar="DBM",
            type=int,
            default=getattr(_DEFAULTS, level),
            help="with --check: %s when the signal is below this many dBm (default: %%(default)s)" % level.upper(),
        )


def usage_error(arguments: Sequence[str], message: str) -> Optional[int]:
    """Under --check, wrong usage is the plugin convention's UNKNOWN, said on standard output; else argparse's."""
    if "--check" not in arguments:
        return None
    state, line = monitoring_check.unknown("wrong usage: %s" % message)
    print(line)
    return state


def run(options: argparse.Namespace) -> int:
    timeout = options.timeout if options.timeout is not None else port_probe.ANSWER_TIMEOUT
    if options.check:
        with _records(options.verbose):
            state, line = _check(options, timeout)
        print(line)
        return state
    module = load_submodule()
    with _records(options.verbose):
        text, status = port_probe.run(module, options.port, options.json, timeout, port_memory.recall())
    if not options.quiet:
        sys.stdout.write(text)
    if status != ExitStatus.OK and not options.json:
        for line in hints.no_modem_hints():
            report.hint(line)
    return status


def _records(verbosity: int) -> AbstractContextManager[object]:
    """-v: the extension's records of each port on standard error (the lock, the line reset); nothing else changes,
    so a monitoring system still reads one line on standard output."""
    return report.Session(verbosity) if verbosity else contextlib.nullcontext()


def _check(options: argparse.Namespace, timeout: float) -> tuple[int, str]:
    try:
        thresholds = monitoring_check.Thresholds(options.warning, options.critical)
    except ValueError as exc:
        return monitoring_check.unknown("wrong usage: %s" % exc)
    try:
        module = load_submodule()
        result = port_probe.probe_ports(module, options.port, port_memory.recall(), timeout)
        # What the next send would offer, looked at and never given to the modem.
        pin = pins.configured(options)
        rejected = pin is not None and rejected_pins.rejected(pin) is not None
        # A check run as its own user sees no PIN of the service's; the configuration may say there is one.
        configured = pin is not None or settings.configuration(options).pin_configured
    except Exception as exc:
        return monitoring_check.unknown(_failures.describe(exc))
    return monitoring_check.verdict(
        result, thresholds, monitoring_check.PinState(configured=configured, rejected=rejected)
    )
