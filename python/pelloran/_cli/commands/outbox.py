"""`pelloran outbox`: list the outbox's messages, retry or drop one, or prune those past their retention."""

from __future__ import annotations

import argparse
import itertools
import json
import sys
from collections.abc import Iterator
from typing import TextIO

from pelloran import _delivery_reports, outbox
from pelloran._cli import config, options as shared, outbox_access, status
from pelloran._cli.program import Failure, one_line
from pelloran._cli.status import ExitStatus
from pelloran._cli.terminal import shown
from pelloran._outbox_store import CORRUPT, DELIVERED, PENDING, SENDING, SENT, STATES, UNDELIVERED

# How many messages a listing shows when not told.
LIMIT = 100
# How many messages --json encodes at once.
_JSON_BATCH = 500


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.description = (
        "Without an action, list the outbox's messages, newest first: the last 100, or --limit, or --all."
    )
    parser.epilog = status.epilog(gives=status.WITHOUT_UNCERTAIN)
    shared.store(parser)
    loudness = parser.add_mutually_exclusive_group()
    shared.quiet(loudness)
    loudness.add_argument(
        "-v", "--verbose", action="store_true", help="show each message's text too, on a line of its own"
    )
    config.add_option(parser)
    parser.add_argument("--json", action="store_true", help="print the list as JSON")
    parser.add_argument("--state", action="append", choices=STATES + (CORRUPT,), help="only these states")
    howmany = parser.add_mutually_exclusive_group()
    howmany.add_argument(
        "--limit",
        metavar="N",
        type=shared.positive_int,
        default=LIMIT,
        help="list the newest N messages (default: %(default)s)",
    )
    howmany.add_argument("--all", action="store_true", help="list every message")
    actions = parser.add_subparsers(dest="action", metavar="ACTION")
    retry = actions.add_parser(
        "retry",
        help="send a given-up or uncertain message again",
        description="Make the message due now, with its attempts and age counted afresh.",
    )
    retry.add_argument("id", metavar="ID")
    shared.store(retry, inner=True)
    shared.quiet(retry, inner=True)
    drop = actions.add_parser(
        "drop", help="remove a message from the outbox", description="Remove the message, whatever its state."
    )
    drop.add_argument("id", metavar="ID")
    shared.store(drop, inner=True)
    shared.quiet(drop, inner=True)
    prune = actions.add_parser(
        "prune",
        help="remove the messages sent or given up longer ago than the retention period",
        description="Remove every message sent or given up that was put (or last retried) longer ago than "
        "--older-than; uncertain messages stay until a person settles them. The deliverers remove them too, "
        "a batch at a time.",
    )
    prune.add_argument(
        "--older-than",
        metavar="DURATION",
        type=shared.seconds,
        default=outbox.Policy().retention,
        help="how old a message must be to go, at least 24h (default: %(default)s seconds, a week)",
    )
    shared.store(prune, inner=True)
    shared.quiet(prune, inner=True)


def run(options: argparse.Namespace) -> int:
    # A listing only reads: it works on a store whose disk is full or whose file system is read-only.
    with outbox_access.open_outbox(options, read_only=options.action not in ("retry", "drop", "prune")) as opened:
        try:
            if options.action == "retry":
                message = opened.retry(options.id)
                _say(options, "message %s is due now" % message.id)
                return ExitStatus.OK
            if options.action == "drop":
                message = opened.drop(options.id)
                _say(options, "message %s dropped (it was %s)" % (options.id, message.state))
                if message.state == SENDING:
                    _say(options, "a deliverer was sending it; that attempt may still go out")
                return ExitStatus.OK
            if options.action == "prune":
                removed = opened.prune(options.older_than)
                _say(options, "%d message%s removed" % (removed, "" if removed == 1 else "s"))
                return ExitStatus.OK
            if options.quiet:
                return ExitStatus.OK
            listed = opened.newest(options.state, None if options.all else options.limit)
            if options.json:
                _json(listed, sys.stdout)
            else:
                _table(list(listed), sys.stdout, options.verbose)
        except (outbox.OutboxError, TypeError) as exc:
            raise Failure(str(exc)) from None
    return ExitStatus.OK


def _json(listed: Iterator[outbox.Message], stream: TextIO) -> None:
    """One JSON array, written a few hundred messages at a time as they are read: the memory it takes does not grow
    with the outbox."""
    encode = json.JSONEncoder(ensure_ascii=False).encode
    first = True
    while True:
        batch = [message.as_dict() for message in itertools.islice(listed, _JSON_BATCH)]
        if not batch:
            break
        # The batch's own brackets left out: it is a stretch of the one array.
        stream.write(("[\n" if first else ",\n") + encode(batch)[1:-1])
        first = False
    stream.write("[]\n" if first else "\n]\n")


def _say(options: argparse.Namespace, line: str) -> None:
    if not options.quiet:
        print(line)


def _table(listed: list[outbox.Message], stream: TextIO, texts: bool = False) -> None:
    rows = [("ID", "STATE", "TRIES", "NUMBER", "WHEN", "DETAIL")]
    for message in listed:
        rows.append(
            (
                str(message.id) if message.id > 0 else "?",
                message.state,
                str(message.attempts),
                shown(message.number or ""),
                _listing_time(message),
                shown(one_line(_detail(message))),
            )
        )
    widths = [max(len(row[column]) for row in rows) for column in range(5)]
    for index, row in enumerate(rows):
        stream.write("  ".join(cell.ljust(width) for cell, width in zip(row, widths)) + "  " + row[5] + "\n")
        if texts and index > 0:
            # Under the row, indented, escaped, its lines joined: the text is the sender's, not the table's.
            stream.write("    " + shown(one_line(listed[index - 1].text or "")) + "\n")


def _detail(message: outbox.Message) -> str:
    if message.state == SENT:
        if message.report_status is not None:
            # A temporary status: the service centre is still trying.
            return "%s; latest report: %s" % (message.status or "", _delivery_reports.sentence(message.report_status))
        return "%s; no report yet" % (message.status or "") if message.references else message.status or ""
    if message.state == DELIVERED and message.report_status is not None:
        return _delivery_reports.sentence(message.report_status)
    if message.state == PENDING and message.error:
        return "last error: " + message.error
    if message.state == SENDING:
        return "claimed until " + outbox_access.when(message.lease)
    return message.error or ""


def _listing_time(message: outbox.Message) -> str:
    if message.state == DELIVERED:
        return outbox_access.stamp(message.delivered_at)
    if message.state == UNDELIVERED:
        return outbox_access.stamp(message.reported_at)
    if message.state == SENT:
        return outbox_access.stamp(message.sent_at)
    if message.state == PENDING:
        return "due " + outbox_access.stamp(message.due)
    if message.state == CORRUPT:
        return ""
    return outbox_access.stamp(message.tried if message.tried is not None else message.created)
