"""Command-line program `pelloran`: list the serial ports, or send one SMS through the GSM modem."""

import argparse
import getpass
import os
import sys
from collections.abc import Sequence
from types import ModuleType
from typing import Callable, Optional

from pelloran import _checks, _failures, _memory, _pins, _report, _simulate, _waiting
from pelloran._driver import status_name
from pelloran._rebinding import rebound
from pelloran._version import VersionAction

PIN_VARIABLE = "PELLORAN_PIN"
PROGRAM = "pelloran"


class _Failure(Exception):
    """A failure reported as one line on standard error, with exit status 1."""


def _positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("invalid positive number: %r" % text) from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError("invalid positive number: %r" % text)
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Send an SMS through a GSM modem on one of the computer's serial ports.",
    )
    parser.add_argument("--version", action=VersionAction)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    ports = commands.add_parser(
        "ports",
        help="list the serial ports that can be opened",
        description="Print the serial ports that can be opened, one a line.",
    )
    _verbosity(ports)

    send = commands.add_parser(
        "send",
        help="send one message",
        description="Find the GSM modem, send one message and print its status "
        "(ENROUTE, DELIVERED or FAILED). The SIM PIN, if the SIM needs one, is read "
        "from the environment variable %s or, with --ask-pin, from a hidden prompt." % PIN_VARIABLE,
        epilog="Exit status: 0 sent; 1 not sent (the reason on standard error, with a line per port tried); "
        "2 wrong usage; 3 the modem acknowledged the message and the exchange then broke off, so it has "
        "probably gone out: do not resend it blindly.",
    )
    send.add_argument("number", metavar="NUMBER", type=_checks.phone_number, help="recipient's phone number")
    send.add_argument(
        "text", metavar="TEXT", type=_checks.message_argument, help="message text; '-' reads it from standard input"
    )
    _modem_options(send)
    _verbosity(send)
    send.add_argument(
        "--no-memory",
        dest="memory",
        action="store_false",
        help="search every port, as the library does, without trying the port of the last "
        "send first, and do not remember this one",
    )

    probe = commands.add_parser(
        "probe",
        help="show what is on each serial port",
        description="Ask every candidate serial port, all at once, what is on it: whether it opens, "
        "whether it answers AT, the modem's identity, SIM state, registration, operator, signal and "
        "SMS centre, its USB device, and which port send would use. Sends no message and offers no PIN. "
        "Exit status 0 when some port has a modem ready to send, 1 when none has.",
    )
    probe.add_argument("--port", metavar="PORT", help="probe only this port")
    probe.add_argument("--json", action="store_true", help="print JSON (one object per port) instead of a table")
    probe.add_argument(
        "--timeout",
        metavar="SECONDS",
        type=_positive_float,
        default=None,
        help="how long a silent line is waited for (default: 10, as the driver waits)",
    )

    simulate = commands.add_parser(
        "simulate", help="run a simulated modem to test against", description=_simulate.DESCRIPTION
    )
    _simulate.add_arguments(simulate)

    from pelloran import _outbox_cli

    _outbox_cli.add_send_options(send)
    _outbox_cli.register(commands, _modem_options)
    return parser


def _modem_options(parser: argparse.ArgumentParser) -> None:
    """The options that say how to reach the modem, shared by send and deliver."""
    parser.add_argument("--port", metavar="PORT", help="use only this serial port instead of searching all of them")
    parser.add_argument(
        "--baudrate",
        metavar="N",
        type=_checks.baudrate,
        help="line speed in bits per second (default: the module's BAUDRATE)",
    )
    parser.add_argument("--ask-pin", action="store_true", help="ask for the SIM PIN at a prompt that does not echo it")
    parser.add_argument(
        "--wait",
        metavar="SECONDS",
        type=_waiting.seconds,
        help="how long to wait for a port that another sender or program is using before giving it up "
        "(default: %s, else 120; 0 does not wait)" % _waiting.VARIABLE,
    )


def _verbosity(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "-v",
        "--verbose",
        action="count",
        default=0,
        help="say what happens on each port (-vv: also the driver's AT dialogue, with the PIN masked)",
    )


def _load() -> ModuleType:
    try:
        import pelloran.send_sms as module
    except ImportError as exc:
        raise _Failure("cannot load the modem support: %s" % exc) from None
    return module


def _ports(options: argparse.Namespace) -> int:
    module = _load()
    with _report.Session(options.verbose):
        ports = module.serial_ports()
    for port in ports:
        print(port)
    return 0


def _pin(options: argparse.Namespace) -> Optional[str]:
    if options.ask_pin:
        return _checks.ask_pin(options.text == "-", getpass.getpass)
    return os.environ.get(PIN_VARIABLE) or None


def _refuse_rejected_pin(pin: str) -> None:
    entry = _pins.rejected(pin)
    if entry is not None:
        raise _Failure(
            "the SIM rejected this PIN on an earlier run (%s, %s), so it is not offered again: a SIM allows only "
            "a few wrong tries. Check the PIN; if it is right after all (another SIM, a PIN changed since), "
            "clear the memory with: rm %s" % (entry.get("when", "?"), entry.get("port") or "?", _pins.path())
        )


def _send(options: argparse.Namespace) -> int:
    if options.queue:
        from pelloran import _outbox_cli

        return _outbox_cli.send_queued(options)
    text = _checks.standard_input_text() if options.text == "-" else options.text
    pin = _pin(options)
    if pin is not None:
        _refuse_rejected_pin(pin)
    module = _load()
    values: dict[str, object] = {}
    if options.baudrate is not None:
        values["BAUDRATE"] = options.baudrate
    if pin is not None:
        values["PIN"] = pin
    values["serial_ports"] = _memory.search_order(module.serial_ports, options.port, options.memory)
    sent_through = _memory.SentThrough()
    if options.memory:
        values["GsmModem"] = sent_through.modem_class(module.GsmModem)
    with _report.Session(options.verbose, pin) as session:
        try:
            with rebound(module, values), _waiting.wait_bound(options.wait):
                status = module.send_sms(options.number, text)
        except Exception as exc:
            if pin is not None and _failures.classify(exc) == "pin-rejected":
                _remember_rejected_pin(session, pin, session.rejecting_port())
            return session.report_failure(exc)
        if options.memory:
            _keep_port(sent_through.port)
        name = status_name(module.SentSms, status)
        _report.print_status(name, session)
    if name == "FAILED":
        raise _Failure("the network reports that the message was not delivered")
    return 0


def _remember_rejected_pin(session: _report.Session, pin: str, port: Optional[str]) -> None:
    try:
        _pins.remember(pin, port)
    except OSError as exc:
        session.say("%s: warning: cannot remember the rejected PIN: %s" % (PROGRAM, exc))


def _keep_port(port: Optional[str]) -> None:
    # The message is out: a memory that cannot be written costs the next send
    # its head start, not this one its success.
    if port is None:
        return
    try:
        _memory.remember(port)
    except OSError as exc:
        print("%s: warning: cannot remember the port: %s" % (PROGRAM, exc), file=sys.stderr)


def _probe(options: argparse.Namespace) -> int:
    from pelloran import _probe as probe

    module = _load()
    timeout = options.timeout if options.timeout is not None else probe.ANSWER_TIMEOUT
    text, status = probe.run(module, options.port, options.json, timeout, _memory.recall())
    sys.stdout.write(text)
    return status


def _deliver(options: argparse.Namespace) -> int:
    from pelloran import _outbox_cli

    return _outbox_cli.deliver(options)


def _outbox(options: argparse.Namespace) -> int:
    from pelloran import _outbox_cli

    return _outbox_cli.box(options)


_COMMANDS: dict[str, Callable[[argparse.Namespace], int]] = {
    "ports": _ports,
    "send": _send,
    "probe": _probe,
    "simulate": _simulate.run,
    "deliver": _deliver,
    "outbox": _outbox,
}


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the program with the given arguments (default: the command line); returns the exit status."""
    options = _parser().parse_args(argv)
    try:
        return _COMMANDS[options.command](options)
    except (_Failure, _checks.Refused) as failure:
        _error(str(failure))
    except KeyboardInterrupt:
        _error("interrupted")
        return 130
    except Exception as exc:
        _error(_failures.describe(exc))
    return 1


def _error(message: str) -> None:
    line = " ".join(message.split())
    print("%s: %s" % (PROGRAM, line), file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
