"""`pelloran send`: one message through the first modem that works, the port of the last send tried first.

With --queue the message goes into the outbox instead and is tried once there;
`pelloran deliver` retries it.
"""

import argparse
from typing import Optional

from pelloran import _failures
from pelloran._cli import checks, config, options as shared, pin as pins, port_memory, report, streams, waiting
from pelloran._cli.program import PROGRAM, Failure, load_submodule, one_line, send_settings, warn
from pelloran._cli.status import ExitStatus
from pelloran._driver import status_name
from pelloran._rebinding import rebound


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.description = (
        "Find the GSM modem, send one message and print its status "
        "(ENROUTE, DELIVERED or FAILED). The SIM PIN, if the SIM needs one, is read "
        "from the environment variable %s, the file that %s names, the systemd credential 'pin', "
        "the configuration file or, with --ask-pin, from a hidden prompt." % (pins.VARIABLE, config.PIN_FILE_VARIABLE)
    )
    parser.add_argument("number", metavar="NUMBER", type=checks.phone_number, help="recipient's phone number")
    parser.add_argument(
        "text", metavar="TEXT", type=checks.message_argument, help="message text; '-' reads it from standard input"
    )
    shared.modem_options(parser)
    loudness = parser.add_mutually_exclusive_group()
    shared.verbosity(loudness)
    shared.quiet(loudness)
    parser.add_argument(
        "--no-memory",
        dest="memory",
        action="store_false",
        help="search every port, as the library does, without trying the port of the last "
        "send first, and do not remember this one",
    )
    parser.add_argument(
        "--queue",
        action="store_true",
        help="store the message in the outbox and try it once; `pelloran deliver` retries it if it did not go out",
    )
    shared.store(parser)
    config.add_option(parser)


def run(options: argparse.Namespace) -> int:
    text = checks.standard_input_text() if options.text == "-" else options.text
    pin = pins.chosen(options, text_from_input=options.text == "-")
    if options.queue:
        return _queue(options, text, pin)
    module = load_submodule()
    values = send_settings(options, pin, port_memory.search_order(module.serial_ports, options.port, options.memory))
    sent_through = port_memory.SentThrough()
    if options.memory:
        values["GsmModem"] = sent_through.modem_class(module.GsmModem)
    with report.Session(options.verbose, pin) as session:
        try:
            with rebound(module, values), waiting.wait_bound(options.wait):
                status = module.send_sms(options.number, text)
        except Exception as exc:
            if pin is not None and _failures.classify(exc) == "pin-rejected":
                pins.remember_rejected(
                    pin, session.rejecting_port(), lambda line: session.say(PROGRAM + ": " + line, streams.WARNING)
                )
            return session.report_failure(exc)
        if options.memory:
            _keep_port(sent_through.port)
        name = status_name(module.SentSms, status)
        if not options.quiet:
            report.print_status(name, session)
    if name == "FAILED":
        raise Failure("the network reports that the message was not delivered")
    return ExitStatus.OK


def _keep_port(port: Optional[str]) -> None:
    # The message is out: a memory that cannot be written costs the next send
    # its head start, not this one its success.
    if port is None:
        return
    try:
        port_memory.remember(port)
    except OSError as exc:
        warn("cannot remember the port: %s" % exc)


def _queue(options: argparse.Namespace, text: str, pin: Optional[str]) -> int:
    """Exits OK once the message is stored, and says whether it went out."""
    from pelloran._cli import outbox_access

    with outbox_access.open_outbox(options) as box:
        try:
            id = box.put(options.number, text)
        except (ValueError, TypeError) as exc:
            raise Failure(str(exc)) from None
        try:
            box.deliver(outbox_access.sender(options, pin), only=id, now=True, secrets=[pin] if pin else [])
            message = box.get(id)
        except Exception as exc:
            if not options.quiet:
                print("message %d stored; not tried: %s" % (id, one_line(str(exc) or type(exc).__name__)))
            return ExitStatus.OK
    if not options.quiet:
        print("message %d stored; %s" % (id, outbox_access.fate(message)))
    return ExitStatus.OK
