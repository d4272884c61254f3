"""What `pelloran send` checks before any port is touched: the numbers, the speed and the text."""

import argparse
import sys
from typing import Optional

from pelloran import _numbers
from pelloran._cli.program import Failure

# pyserial hands a speed outside the standard table to the Linux kernel in a
# C int (termios2, through array('i')), so 2**31 - 1 is the most it accepts;
# a larger number passes its own check and fails only once a port is open.
MAX_BAUDRATE = 2**31 - 1


class Refused(Failure):
    """Input refused before any port is touched; the message is a sentence for the user."""


def phone_number(text: str) -> str:
    """argparse type for a recipient: a number as people write it, checked by the program's one number rule.

    The number is kept as written; `message.recipients` makes it the number sent to, once the default country
    is known.
    """
    try:
        _numbers.recipient(text)
    except _numbers.BadNumber as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None
    return text


def positive_int(text: str) -> int:
    """argparse type for a whole number above zero."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("invalid positive integer: %r" % text) from None
    if value <= 0:
        raise argparse.ArgumentTypeError("invalid positive integer: %r" % text)
    return value


def baudrate(text: str) -> int:
    """argparse type for --baudrate: a whole number of bits per second that pyserial can set."""
    value = positive_int(text)
    if value > MAX_BAUDRATE:
        raise argparse.ArgumentTypeError(
            "the speed %d is more than a serial port can be set to (at most %d)" % (value, MAX_BAUDRATE)
        )
    return value


def _undecodable(text: str) -> Optional[int]:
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
