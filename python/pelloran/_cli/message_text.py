"""The text of send's message: taken from the command line or standard input, cut to its parts and measured before
any port is opened, and shown by --dry-run."""

from __future__ import annotations

import argparse
import sys
import unicodedata
from collections.abc import Sequence
from typing import Callable

from pelloran import text as sms_text
from pelloran._cli import terminal
from pelloran._cli.program import Failure, Refused


def _undecodable(text: str) -> int | None:
    """Where the first byte that the locale's encoding could not decode sits, if any.

    The interpreter decodes the command line with surrogateescape: each such
    byte becomes a lone surrogate U+DC80..U+DCFF, which no modem can send.
    """
    for index, char in enumerate(text):
        if "\udc80" <= char <= "\udcff":
            return index
    return None


def message_argument(text: str) -> str:
    """argparse type for TEXT: refuses text that the locale's encoding could not decode."""
    index = _undecodable(text)
    if index is not None:
        raise argparse.ArgumentTypeError(
            "the message text is not valid %s (byte 0x%02x at position %d); give it in the locale's encoding, "
            "or convert it first (for example with iconv)"
            % (sys.getfilesystemencoding(), ord(text[index]) - 0xDC00, index)
        )
    return text


def standard_input_text() -> str:
    """The message read from standard input ('-'), decoded strictly in its encoding, without the closing line end."""
    stream = sys.stdin
    if stream is None:
        raise Refused("the message text was to come from standard input ('-'), but standard input is closed")
    encoding = getattr(stream, "encoding", None) or "utf-8"
    try:
        raw = stream.buffer.read() if hasattr(stream, "buffer") else stream.read()
    except OSError as exc:
        raise Refused("the message text could not be read from standard input: %s" % exc) from None
    if isinstance(raw, bytes):
        try:
            message = raw.decode(encoding)
        except UnicodeDecodeError as exc:
            raise Refused(
                "the message text on standard input is not valid %s (byte 0x%02x at position %d); "
                "convert it first (for example with iconv)" % (encoding, raw[exc.start], exc.start)
            ) from None
    else:
        message = raw
    # The line end that closes the input is not part of the message.
    if message.endswith("\r\n"):
        return message[:-2]
    if message.endswith("\n"):
        return message[:-1]
    return message


def parts_count(text: str) -> int:
    """argparse type for --max-parts: 1 to 255."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 1 <= value <= sms_text.MAX_PARTS:
        raise argparse.ArgumentTypeError("invalid number of parts: %r (1 to %d)" % (text, sms_text.MAX_PARTS))
    return value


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
