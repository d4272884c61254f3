"""`pelloran ports`: the serial ports that can be opened, one a line."""

import argparse

from pelloran._cli import hints, options as shared, report, status
from pelloran._cli.program import load_submodule
from pelloran._cli.status import ExitStatus


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.description = "Print the serial ports that can be opened, one a line."
    parser.epilog = status.epilog(gives=status.WITHOUT_UNCERTAIN)
    shared.verbosity(parser)


def run(options: argparse.Namespace) -> int:
    module = load_submodule()
    with report.Session(options.verbose):
        ports = module.serial_ports()
    for port in ports:
        print(port)
    if not ports:
        for line in hints.no_modem_hints():
            report.hint(line)
    return ExitStatus.OK
