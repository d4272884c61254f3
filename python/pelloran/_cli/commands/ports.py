"""`pelloran ports`: the serial ports that can be opened, one a line."""

import argparse

from pelloran._cli import hints, options as shared, report, status
from pelloran._cli.program import load_submodule
from pelloran._cli.status import ExitStatus


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.description = "Print the serial ports that can be opened, one a line."
    parser.epilog = status.epilog(gives=status.WITHOUT_UNCERTAIN)
    loudness = parser.add_mutually_exclusive_group()
    shared.verbosity(loudness)
    shared.quiet(loudness)


def run(options: argparse.Namespace) -> int:
    module = load_submodule()
    # What serial_ports() does on each port is a debug record, and it holds no AT dialogue: -v shows them all.
    with report.Session(2 if options.verbose else 0):
        ports = module.serial_ports()
    for port in ports if not options.quiet else ():
        print(port)
    if not ports:
        for line in hints.no_modem_hints():
            report.hint(line)
    return ExitStatus.OK
