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
from typing import NamedTuple, NoReturn, Optional

from pelloran._cli import status, streams
from pelloran._cli.program import PROGRAM, Failure, error
from pelloran._cli.status import ExitStatus
from pelloran._cli.version import VersionAction


class _UsageError(Exception):
    """Wrong usage, raised instead of argparse's exit so that the chosen command may answer it its own way."""

    def __init__(self, parser: argparse.ArgumentParser, message: str) -> None:
        super().__init__(message)
        self.parser = parser
        self.message = message


class _Parser(argparse.ArgumentParser):
    # Subcommands' parsers are made of the same class, so their errors come here too.
    def error(self, message: str) -> NoReturn:
        raise _UsageError(self, message)

    # Set on the parser of a command whose options may stand anywhere among its positional arguments (a module's
    # INTERMIXED): `send +15555550123 --country GB "text"`. A plain parse takes "+15555550123" for the text there
    # and refuses "text". The intermixed parse runs the plain one twice, hence the switch.
    intermixed = False

    def parse_known_args(  # type: ignore[override]
        self, args: Optional[Sequence[str]] = None, namespace: Optional[argparse.Namespace] = None
    ) -> tuple[argparse.Namespace, list[str]]:
        if not self.intermixed:
            return super().parse_known_args(args, namespace)
        self.intermixed = False
        try:
            return self.parse_known_intermixed_args(args, namespace)
        finally:
            self.intermixed = True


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
    Command("inbox", "pelloran._cli.commands.inbox", "list the messages received"),
    Command("serve", "pelloran._cli.commands.serve", "run the SMS gateway: HTTP and webhooks in, the outbox out"),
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


def _parser(chosen: Optional[Command], every: bool = False) -> tuple[argparse.ArgumentParser, Optional[ModuleType]]:
    """The program's parser, with the arguments of the chosen command only (`every`: of all), and that command's module."""
    parser = _Parser(
        prog=PROGRAM,
        description="Send an SMS through a GSM modem on one of the computer's serial ports.",
        epilog=status.epilog(),
    )
    parser.add_argument("--version", action=VersionAction)
    # With its prog given, argparse builds no help formatter (and imports no shutil) until help is asked for.
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", prog=PROGRAM)
    commands.required = True
    module = None
    for command in COMMANDS:
        subparser = commands.add_parser(command.name, help=command.help, epilog=status.epilog())
        if every or command is chosen:
            loaded = importlib.import_module(command.module)
            loaded.add_arguments(subparser)
            subparser.intermixed = getattr(loaded, "INTERMIXED", False)
            if command is chosen:
                module = loaded
    return parser, module


def full_parser() -> argparse.ArgumentParser:
    """The parser with every command's arguments: what the man page and the shell completions are made from."""
    return _parser(None, every=True)[0]


def _own_answer(module: Optional[ModuleType], arguments: Sequence[str], message: str) -> Optional[int]:
    """The chosen command's own answer to wrong usage (probe --check answers as a monitoring check must), if it has
    one: the exit status, once it has said so; None when the program's usual answer is to follow."""
    answer = getattr(module, "usage_error", None)
    status = answer(arguments, message) if answer is not None else None
    return None if status is None else int(status)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the program with the given arguments (default: the command line); returns the exit status."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    parser, module = _parser(_chosen(arguments))
    try:
        options = parser.parse_args(arguments)
        if module is None:
            # The command's name came after "--": parse again, now with its arguments.
            parser, module = _parser(next(command for command in COMMANDS if command.name == options.command))
            options = parser.parse_args(arguments)
            assert module is not None
    except _UsageError as usage:
        status = _own_answer(module, arguments, usage.message)
        if status is not None:
            return status
        usage.parser.print_usage(sys.stderr)
        usage.parser.exit(ExitStatus.USAGE, "%s: error: %s\n" % (usage.parser.prog, usage.message))
    # A run that checks the configuration file reads it itself, to say every error in it, not the first.
    if hasattr(options, "config") and not getattr(options, "check_config", False):
        from pelloran._cli import settings

        try:
            settings.apply(options)
        except Failure as failure:
            # A configuration that cannot serve is wrong usage, which a command may report its own way.
            status = _own_answer(module, arguments, str(failure))
            if status is not None:
                return status
            error(str(failure))
            return int(ExitStatus.FAILED)
    try:
        status = int(module.run(options))
        # What is still buffered meets a closed pipe here, not in the interpreter's flush at exit.
        if sys.stdout is not None:
            sys.stdout.flush()
        return status
    except BrokenPipeError as exc:
        if streams.pipe_closed():
            # The reader went away (`pelloran outbox --json | head -3`): end quietly, as for SIGPIPE.
            streams.silence_standard_output()
        else:
            from pelloran import _failures

            error(_failures.describe(exc))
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
