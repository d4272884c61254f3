"""`pelloran simulate`: the simulator's program (`pelloran.simulator.program`) as a command of pelloran.

It runs until SIGINT or SIGTERM, and keeps running at the end of its standard
input; settings that do not fit together are wrong usage.
"""

import argparse
import sys
from typing import Optional

from pelloran._cli import port_memory, status
from pelloran._cli.program import PROGRAM, warn
from pelloran._cli.status import ExitStatus
from pelloran.simulator import program as simulator_program


def add_arguments(parser: argparse.ArgumentParser) -> None:
    simulator_program.add_arguments(parser)
    parser.epilog = status.epilog(gives=status.WITHOUT_UNCERTAIN)


def run(options: argparse.Namespace) -> int:
    name = "%s simulate" % PROGRAM
    remembered = _Remembered()
    try:
        simulator_program.run(options, name=name, started=remembered.take)
    except ValueError as refused:
        print("%s: %s" % (name, refused), file=sys.stderr)
        return ExitStatus.USAGE
    finally:
        remembered.give_back()
    return ExitStatus.OK


class _Remembered:
    """The simulated modem's port in the port memory while it runs, so that `pelloran probe` and `pelloran send`
    find it as they find a real modem, without the search ever opening a pseudo-terminal (which could be a
    person's terminal). Afterwards the memory is as it was, unless a send since remembered another port."""

    def __init__(self) -> None:
        self.before: Optional[str] = None
        self.port: Optional[str] = None

    def take(self, port: str) -> None:
        self.before = port_memory.recall()
        try:
            port_memory.remember(port)
        except OSError as exc:
            warn("cannot remember the simulated modem's port: %s" % exc)
            return
        self.port = port

    def give_back(self) -> None:
        if self.port is None or port_memory.recall() != self.port:
            return
        try:
            if self.before is None:
                port_memory.forget()
            else:
                port_memory.remember(self.before)
        except OSError as exc:
            warn("cannot restore the port memory: %s" % exc)
