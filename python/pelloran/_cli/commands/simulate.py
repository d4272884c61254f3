"""`pelloran simulate`: the simulator's program (`pelloran.simulator.program`) as a command of pelloran.

It runs until SIGINT or SIGTERM, and keeps running at the end of its standard
input; settings that do not fit together are wrong usage.
"""

import argparse
import sys

from pelloran._cli import status
from pelloran._cli.program import PROGRAM
from pelloran._cli.status import ExitStatus
from pelloran.simulator import program as simulator_program


def add_arguments(parser: argparse.ArgumentParser) -> None:
    simulator_program.add_arguments(parser)
    parser.epilog = status.epilog(gives=status.WITHOUT_UNCERTAIN)


def run(options: argparse.Namespace) -> int:
    name = "%s simulate" % PROGRAM
    try:
        simulator_program.run(options, name=name)
    except ValueError as refused:
        print("%s: %s" % (name, refused), file=sys.stderr)
        return ExitStatus.USAGE
    return ExitStatus.OK
