"""`pelloran inbox`: list the messages received, oldest first."""

from __future__ import annotations

import argparse
import json
import sys
from typing import TextIO

from pelloran import outbox
from pelloran._cli import config, options as shared, outbox_access, status
from pelloran._cli.program import Failure, one_line
from pelloran._cli.status import ExitStatus
from pelloran._cli.terminal import shown


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.description = (
        "List the messages the modem received, oldest first. `pelloran deliver` and `pelloran serve` read them from "
        "the modem, put long ones together and keep them in the outbox's store."
    )
    parser.epilog = status.epilog(gives=status.WITHOUT_UNCERTAIN)
    shared.store(parser)
    config.add_option(parser)
    parser.add_argument("--json", action="store_true", help="print the list as JSON")
    parser.add_argument(
        "--since", metavar="ID", type=_inbox_id, default=0, help="only the messages with an id greater than ID"
    )


def _inbox_id(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not an inbox id (a whole number)" % text) from None
    if value < 0:
        raise argparse.ArgumentTypeError("%r is not an inbox id (ids are 0 or more)" % text)
    return value


def run(options: argparse.Namespace) -> int:
    with outbox_access.open_outbox(options) as opened:
        try:
            listed = opened.inbox(options.since)
        except outbox.OutboxError as exc:
            raise Failure(str(exc)) from None
    if options.json:
        json.dump([message.as_dict() for message in listed], sys.stdout, ensure_ascii=False, indent=2)
        sys.stdout.write("\n")
    else:
        _table(listed, sys.stdout)
    return ExitStatus.OK


def _table(listed: list[outbox.Incoming], stream: TextIO) -> None:
    rows = [("ID", "FROM", "RECEIVED", "TEXT")]
    for message in listed:
        text = one_line(message.text or "")
        if not message.complete:
            text += "  (parts missing)"
        rows.append((str(message.id), shown(message.number or ""), outbox_access.stamp(message.received), shown(text)))
    widths = [max(len(row[column]) for row in rows) for column in range(3)]
    for row in rows:
        stream.write("  ".join(cell.ljust(width) for cell, width in zip(row, widths)) + "  " + row[3] + "\n")
