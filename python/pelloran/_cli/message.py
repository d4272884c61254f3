"""What `send` settles before any port is opened: the recipients' numbers, the text's cut and its parts, a dry run."""

from __future__ import annotations

import argparse
import unicodedata
from collections.abc import Sequence
from typing import Callable

from pelloran import _numbers, text as sms_text
from pelloran._cli import terminal
from pelloran._cli.program import Failure


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """--country, --max-parts and --dry-run."""
    parser.add_argument(
        "--country",
        metavar="CC",
        type=country_code,
        help="the country of national numbers (two letters, such as GB): 07700 900123 is then sent to "
        "+447700900123 (default: $%s, else the configuration file's country; without one, national numbers are sent "
        "as written)" % _numbers.COUNTRY_VARIABLE,
    )
    parser.add_argument(
        "--max-parts",
        metavar="N",
        type=parts_count,
        help="cut a longer text to N messages, ending it with an ellipsis ('...' in GSM-7), and say so on standard "
        "error (default: the configuration file's max_parts, else send it all, up to %d parts)" % sms_text.MAX_PARTS,
    )
    parser.add_argument(
        "--dry-run",
        action="store_true",
        help="open no port: print the numbers, the encoding, the parts, the characters that forced UCS-2 and "
        "the text as the phone will show it",
    )


def country_code(text: str) -> str:
    """argparse type for --country."""
    try:
        return _numbers.country_code(text)
    except _numbers.BadNumber as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def parts_count(text: str) -> int:
    """argparse type for --max-parts: 1 to 255."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 1 <= value <= sms_text.MAX_PARTS:
        raise argparse.ArgumentTypeError("invalid number of parts: %r (1 to %d)" % (text, sms_text.MAX_PARTS))
    return value


def recipients(written: Sequence[str], country: str | None) -> list[str]:
    """The numbers to send to, from the numbers as written, national ones made international for `country` (the
    setting's, see `settings`), if any; a Failure naming the first that cannot be one."""
    try:
        return [_numbers.recipient(number, country) for number in written]
    except _numbers.BadNumber as exc:
        raise Failure(str(exc)) from None


def shaped(message: str, max_parts: int | None, say: Callable[[str], None]) -> sms_text.Measure:
    """The text as it will go out: cut to `max_parts` (said through `say`), and measured; a Failure when it cannot be
    sent, before any port is opened."""
    if max_parts is not None:
        try:
            cut = sms_text.cut(message, max_parts)
        except sms_text.UnsendableText as exc:
            raise Failure(str(exc)) from None
        if cut.dropped:
            say(
                "the text was cut to %d part%s: %s of its %s characters left out"
                % (max_parts, "" if max_parts == 1 else "s", format(cut.dropped, ","), format(cut.original, ","))
            )
        message = cut.text
    try:
        return sms_text.measure(message)
    except sms_text.UnsendableText as exc:
        hint = "; --max-parts N cuts it" if max_parts is None and "too long" in str(exc) else ""
        raise Failure(str(exc) + hint) from None


def dry_run(numbers: Sequence[str], measured: sms_text.Measure) -> str:
    """What `send --dry-run` prints: the numbers, the encoding, the parts, what forced UCS-2 and the text."""
    unit = "septets" if measured.encoding == sms_text.GSM7 else "UTF-16 units"
    if measured.parts == 1:
        size = "%d of %d %s" % (measured.units, sms_text.SINGLE[measured.encoding], unit)
    else:
        size = "%d %s, %d in each part" % (measured.units, unit, sms_text.PART[measured.encoding])
    lines = [
        "to: %s" % ", ".join(numbers),
        "encoding: %s" % measured.encoding,
        "parts: %d (%s)" % (measured.parts, size),
    ]
    if measured.forcing:
        lines.append("forced by: %s" % ", ".join(_named(char) for char in measured.forcing))
    lines.append("text: %s" % shown(measured.text))
    return "\n".join(lines) + "\n"


def _named(char: str) -> str:
    if unicodedata.category(char) == "Cc":
        return "U+%04X (a control character)" % ord(char)
    name = unicodedata.name(char, "")
    glyph = char if char.isprintable() and not unicodedata.combining(char) else ""
    return " ".join(part for part in ("U+%04X" % ord(char), glyph, name) if part)


def shown(message: str) -> str:
    """The text for a terminal: its line ends kept, each line as `terminal.shown` writes it."""
    return "\n".join(terminal.shown(line) for line in message.split("\n"))
