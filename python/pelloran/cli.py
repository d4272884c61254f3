"""Command-line program `pelloran`: the command table, and dispatch to the one command that runs.

Each command is a module of `pelloran._cli.commands` with two functions,
`add_arguments(parser)` and `run(options) -> int`. Only the module of the
command that runs is imported: the top-level `--help` lists the table's
one-line helps and imports none of them.
"""

import argparse
import importlib
import sys
from collections.abc import Sequence
from types import ModuleType
from typing import NamedTuple, Optional

from pelloran._cli import status
from pelloran._cli.program import PROGRAM, Failure, error
from pelloran._cli.status import ExitStatus
from pelloran._cli.version import VersionAction


class Command(NamedTuple):
    name: str
    module: str
    help: str


COMMANDS = (
    Command("ports", "pelloran._cli.commands.ports", "list the serial ports that can be opened"),
    Command("send", "pelloran._cli.commands.send", "send one message"),
    Command("probe", "pelloran._cli.commands.probe", "show what is on each serial port"),
    Command("simulate", "pelloran._cli.commands.simulate", "run a simulated modem to test against"),
    Command("deliver", "pelloran._cli.commands.deliver", "send the outbox's messages that are due"),
    Command("outbox", "pelloran._cli.commands.outbox", "list the outbox, or retry or drop one message"),
)


def _chosen(arguments: Sequence[str]) -> Optional[Command]:
    # The top-level options take no value, so the first word that is not an
    # option names the command; argparse itself reports anything else.
    for argument in arguments:
        if argument == "--":
            return None
        if not argument.startswith("-"):
            return next((command for command in COMMANDS if command.name == argument), None)
    return None


def _parser(chosen: Optional[Command]) -> tuple[argparse.ArgumentParser, Optional[ModuleType]]:
    """The program's parser, with the arguments of the chosen command only, and that command's module."""
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Send an SMS through a GSM modem on one of the computer's serial ports.",
        epilog=status.epilog(),
    )
    parser.add_argument("--version", action=VersionAction)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    module = None
    for command in COMMANDS:
        subparser = commands.add_parser(command.name, help=command.help, epilog=status.epilog())
        if command is chosen:
            module = importlib.import_module(command.module)
            module.add_arguments(subparser)
    return parser, module


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the program with the given arguments (default: the command line); returns the exit status."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    parser, module = _parser(_chosen(arguments))
    options = parser.parse_args(arguments)
    if module is None:
        # The command's name came after "--": parse again, now with its arguments.
        parser, module = _parser(next(command for command in COMMANDS if command.name == options.command))
        options = parser.parse_args(arguments)
        assert module is not None
    try:
        return int(module.run(options))
    except Failure as failure:
        error(str(failure))
    except KeyboardInterrupt:
        error("interrupted")
        return int(ExitStatus.INTERRUPTED)
    except Exception as exc:
        from pelloran import _failures

        error(_failures.describe(exc))
    return int(ExitStatus.FAILED)


if __name__ == "__main__":
    sys.exit(main())
