"""`pelloran send`: the message to each number through the first modem that works, the port of the last send tried
first, and the port found for the first number serving the rest.

With --queue the messages go into the outbox instead, one entry per number, and are tried once there; `pelloran
deliver` retries them. With --dry-run nothing is sent: the numbers, the encoding and the parts are printed.
"""

import argparse
import contextlib
import sys
from collections.abc import Collection, Sequence
from types import ModuleType
from typing import TYPE_CHECKING, Optional

from pelloran import _failures, _numbers, text as sms_text
from pelloran._cli import (
    config,
    message_text,
    options as shared,
    pin as pins,
    port_memory,
    recipients,
    report,
    settings,
    streams,
    waiting,
)
from pelloran._cli.program import PROGRAM, Failure, error, load_submodule, one_line, send_settings, warn
from pelloran._cli.status import DELIVERY_MEANINGS, ExitStatus, listed, of_outcomes
from pelloran._cli.terminal import shown

if TYPE_CHECKING:
    from pelloran.outbox import Message
from pelloran._driver import status_name
from pelloran._outbox_store import GIVEN_UP, UNCERTAIN
from pelloran._rebinding import rebound

if TYPE_CHECKING:
    from pelloran import _modem_storage

# Options may stand anywhere between the numbers and the text.
INTERMIXED = True


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.description = (
        "Find the GSM modem, send the message to each number and print its status "
        "(ENROUTE, DELIVERED or FAILED). The SIM PIN, if the SIM needs one, is read "
        "from the environment variable %s, the file that %s names, the systemd credential 'pin', "
        "the configuration file or, with --ask-pin, from a hidden prompt. "
        "With several numbers, the port found for the first serves the rest, and each number gets a line of its own."
        % (pins.VARIABLE, config.PIN_FILE_VARIABLE)
    )
    parser.add_argument(
        "numbers",
        metavar="NUMBER",
        nargs="*",
        type=recipients.phone_number,
        help="recipient's phone number, as people write it: spaces, dots, dashes and brackets are dropped, "
        "a leading 00 is read as +; none when --to names the recipients",
    )
    parser.add_argument(
        "--to",
        metavar="NAME",
        action="append",
        default=[],
        help="also send to the numbers of this receiver of the configuration file's [receivers] (may be repeated)",
    )
    parser.add_argument("--list-receivers", action=recipients.ListReceivers)
    parser.add_argument(
        "text",
        metavar="TEXT",
        type=message_text.message_argument,
        help="message text; '-' reads it from standard input",
    )
    shared.modem_options(parser)
    loudness = parser.add_mutually_exclusive_group()
    shared.verbosity(loudness)
    shared.quiet(loudness)
    parser.add_argument(
        "--country",
        metavar="CC",
        type=recipients.country_code,
        help="the country of national numbers (two letters, such as GB): 07700 900123 is then sent to "
        "+447700900123 (default: $%s, else the configuration file's country; without one, national numbers are sent "
        "as written)" % _numbers.COUNTRY_VARIABLE,
    )
    parser.add_argument(
        "--max-parts",
        metavar="N",
        type=message_text.parts_count,
        help="cut a longer text to N messages, ending it with an ellipsis ('...' in GSM-7), and say so on standard "
        "error (default: the configuration file's max_parts, else send it all, up to %d parts)" % sms_text.MAX_PARTS,
    )
    parser.add_argument(
        "--dry-run",
        action="store_true",
        help="open no port: print the numbers, the encoding, the parts, the characters that forced UCS-2 and "
        "the text as the phone will show it",
    )
    parser.add_argument(
        "--allow-empty",
        action="store_true",
        help="send a text that is empty or white space alone (refused otherwise, with exit status %d)"
        % ExitStatus.USAGE,
    )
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
        help="store the message in the outbox, one entry per number, and try it once; `pelloran deliver` "
        "retries it if it did not go out. Exit status %d when it went out or waits for a retry, %d when it was "
        "given up, %d when it may have gone out" % (ExitStatus.OK, ExitStatus.FAILED, ExitStatus.UNCERTAIN),
    )
    parser.add_argument(
        "--wait-delivered",
        metavar="SECONDS",
        type=shared.seconds,
        help="keep the modem's session open up to SECONDS after the send for the network's status report on every "
        "part, and print DELIVERED, UNDELIVERED or NO-REPORT: %s" % listed(DELIVERY_MEANINGS),
    )
    shared.store(parser)
    config.add_option(parser)
    # Whether a recipient was given is known only once --to's receivers are read; wrong usage is then said as
    # argparse says it.
    parser.set_defaults(usage=parser.format_usage, prog=parser.prog)


def run(options: argparse.Namespace) -> int:
    text = message_text.standard_input_text() if options.text == "-" else options.text
    written = list(options.numbers)
    for name in options.to:
        written.extend(_receiver(settings.configuration(options), name))
    if not written:
        return _wrong_usage(options, "the following arguments are required: NUMBER (or --to NAME)")
    if sms_text.blank(text) and not options.allow_empty:
        # A cron job whose command printed nothing would wake someone with a blank text.
        return _wrong_usage(options, "the message text is empty or white space alone (--allow-empty sends it)")
    # A number named twice (as an argument and in a receiver, or in two receivers) gets the message once.
    # The country and the cut are settled already: the command line's, else the environment's, else the file's.
    allow = recipients.allowed(settings.configuration(options), options.country)
    numbers = list(dict.fromkeys(recipients.recipients(written, options.country, allow)))
    measured = message_text.shaped(text, options.max_parts, warn)
    if options.dry_run:
        sys.stdout.write(message_text.dry_run(numbers, measured))
        return ExitStatus.OK
    pin = pins.chosen(options, text_from_input=options.text == "-")
    if options.queue:
        if options.wait_delivered is not None:
            return _wrong_usage(
                options, "--wait-delivered waits in a send's own session; --queue hands it to the outbox"
            )
        return _queue(options, numbers, measured.text, pin, allow)
    module = load_submodule()
    values = send_settings(
        module, options, pin, port_memory.search_order(module.serial_ports, options.port, options.memory)
    )
    sent_through = port_memory.SentThrough()
    values["GsmModem"] = sent_through.modem_class(values["GsmModem"])  # type: ignore[arg-type]
    named = _named(written, numbers, allow)
    statuses: list[ExitStatus] = []
    for index, number in enumerate(numbers):
        status = _send_one(options, module, values, number, measured.text, pin, named)
        if status is None:
            # The SIM rejected the PIN: it is offered to nothing else, so the rest are not tried.
            for left in numbers[index + 1 :]:
                error("%s: not tried: the SIM rejected the PIN" % left)
            return ExitStatus.FAILED
        statuses.append(status)
        if sent_through.reached is not None:
            # The port found for the first number serves the rest: the search is not made again.
            values["serial_ports"] = port_memory.SearchOrder(tuple, sent_through.reached)
    if options.memory:
        _keep_port(sent_through.port)
    return of_outcomes(statuses)


def _receiver(configuration: config.Config, name: str) -> tuple[str, ...]:
    try:
        return configuration.receiver(name)
    except config.ConfigError as exc:
        raise Failure(str(exc)) from None


def _send_one(
    options: argparse.Namespace,
    module: ModuleType,
    values: dict[str, object],
    number: str,
    text: str,
    pin: Optional[str],
    named: bool,
) -> Optional[ExitStatus]:
    """Sends to one number and reports on it: a line on standard output when it went out, else a sentence on
    standard error. Returns the exit status of that message, or None when the SIM rejected the PIN."""
    keeper = None
    if options.wait_delivered is not None:
        from pelloran import _modem_storage

        # Nothing else the modem holds is taken: a deliverer that runs later keeps it.
        keeper = _modem_storage.Keeper(lambda found: [], wait=options.wait_delivered)
    with report.Session(options.verbose, pin) as session:
        try:
            with rebound(module, values), waiting.wait_bound(options.wait), _keeping(keeper):
                status = module.send_sms(number, text)
        except Exception as exc:
            rejected = pin is not None and _failures.classify(exc) == "pin-rejected"
            if rejected:
                assert pin is not None
                pins.remember_rejected(
                    pin, session.rejecting_port(), lambda line: session.say(PROGRAM + ": " + line, streams.WARNING)
                )
            outcome = session.report_failure(exc, about=number if named else None)
            return None if rejected else outcome
        name = status_name(module.SentSms, status)
        if not options.quiet:
            report.print_status("%s %s" % (number, name) if named else name, session)
    if name == "FAILED":
        error("%sthe network reports that the message was not delivered" % (number + ": " if named else ""))
        return ExitStatus.FAILED
    if keeper is not None:
        return _delivery(options, keeper, number if named else None)
    return ExitStatus.OK


def _keeping(keeper: object) -> "contextlib.AbstractContextManager[None]":
    if keeper is None:
        return contextlib.nullcontext()
    from pelloran import _modem_storage

    assert isinstance(keeper, _modem_storage.Keeper)
    return _modem_storage.keeping(keeper)


def _delivery(options: argparse.Namespace, keeper: "_modem_storage.Keeper", about: Optional[str]) -> ExitStatus:
    """What the network reported on the message's parts within --wait-delivered, said and as an exit status."""
    from pelloran import _delivery_reports
    from pelloran._outbox_store import DELIVERED, UNDELIVERED

    references = keeper.references or []
    statuses = [keeper.reports.get(reference) for reference in references]
    state = _delivery_reports.state_of(statuses)
    prefix = about + ": " if about else ""
    if state == DELIVERED:
        if not options.quiet:
            print(prefix + "DELIVERED")
        return ExitStatus.OK
    if state == UNDELIVERED:
        failure = next(status for status in statuses if status is not None and _delivery_reports.failed(status))
        print(prefix + "UNDELIVERED")
        error(prefix + "the network reports it undelivered: " + _delivery_reports.sentence(failure))
        return ExitStatus.FAILED
    print(prefix + "NO-REPORT")
    latest = [status for status in statuses if status is not None]
    why = "; the latest: " + _delivery_reports.sentence(latest[-1]) if latest else ""
    error(
        "%sno final report in %g s%s: it has probably gone out, not confirmed" % (prefix, options.wait_delivered, why)
    )
    return ExitStatus.UNCERTAIN


def _keep_port(port: Optional[str]) -> None:
    # The message is out: a memory that cannot be written costs the next send
    # its head start, not this one its success.
    if port is None:
        return
    try:
        port_memory.remember(port)
    except OSError as exc:
        warn("cannot remember the port: %s" % exc)


def _named(written: Sequence[str], numbers: Sequence[str], allow: Collection[str]) -> bool:
    """Whether each status line names its number: with several numbers, and where a country made a number written
    as a national one international, so that the line says where the message went."""
    if len(numbers) > 1:
        return True
    try:
        return recipients.recipients(written, None, allow) != list(numbers)
    except Failure:
        return True


def _wrong_usage(options: argparse.Namespace, message: str) -> int:
    """Wrong usage found once the arguments are read, said as argparse says it."""
    sys.stderr.write(options.usage())
    sys.stderr.write("%s: error: %s\n" % (options.prog, message))
    return ExitStatus.USAGE


def _queue(
    options: argparse.Namespace, numbers: Sequence[str], text: str, pin: Optional[str], allow: frozenset[str]
) -> int:
    """Stores the messages, one per number, tries each once, and says of each whether it went out.

    OK once they are stored, sent or left for `deliver` to retry; FAILED when one was given up (a number the
    network refuses) or kept for a run with another PIN (the SIM rejected this one); else UNCERTAIN when the modem
    took one and the exchange then broke off.
    """
    from pelloran._cli import outbox_access

    with outbox_access.open_outbox(options) as box:
        try:
            ids = [box.put(number, text, allow_empty=options.allow_empty, allow=allow) for number in numbers]
        except (ValueError, TypeError) as exc:
            raise Failure(str(exc)) from None
        statuses = [ExitStatus.OK]
        for id in ids:
            try:
                # The outbox holds the PIN to the memory of rejected PINs, and adds this one if the SIM rejects it.
                box.deliver(outbox_access.sender(options, pin), only=id, now=True, pin=pin)
                message = box.get(id)
            except Exception as exc:
                if not options.quiet:
                    print("message %d stored; not tried: %s" % (id, shown(one_line(str(exc) or type(exc).__name__))))
                continue
            status = _queued_status(message)
            statuses.append(status)
            if not options.quiet or status != ExitStatus.OK:  # quiet on success, aloud on failure
                print("message %d stored; %s" % (id, shown(outbox_access.fate(message))))
    return of_outcomes(statuses)


# A message given up is a message not sent, whatever stays in the outbox; one the modem took before the exchange
# broke off has probably gone out, as with send.
_QUEUED_STATUS = {GIVEN_UP: ExitStatus.FAILED, UNCERTAIN: ExitStatus.UNCERTAIN}


def _queued_status(message: "Message") -> ExitStatus:
    # A message kept pending after the SIM rejected the PIN waits for someone to change the PIN: no later run sends
    # it before then, so it is as good as failed for the script that asked.
    if message.kind == "pin-rejected":
        return ExitStatus.FAILED
    return _QUEUED_STATUS.get(message.state, ExitStatus.OK)
