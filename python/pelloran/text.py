"""How a text goes out as SMS: its alphabet, its parts, and a form of it that the driver sends whole.

A message goes out in the GSM 7-bit alphabet when every character of it has a place there (160 characters in one
message, 153 in each part of a longer one; the extension characters ``€ [ ] { } \\ ~ ^ |`` take two places each).
Any other character puts the whole message in UCS-2: 70 16-bit units in one message, 67 in each part, where a
character outside the Basic Multilingual Plane (most emoji) takes two units, a UTF-16 surrogate pair, which is how
phones read it. A long message is cut into at most 255 parts, since its header counts them in one octet.

- `measure(text)` tells the alphabet, the parts, and the characters that keep a text out of GSM-7. It is what the
  program (``pelloran send``), the outbox and the gateway send, part for part: their parts never split a
  surrogate pair or a GSM-7 escape.
- `sendable(text)` is the text for a direct call of ``send_sms(number, text)``: the driver encodes one 16-bit unit
  per character, so characters outside the BMP are handed to it as their surrogate pairs. The driver cuts the
  parts itself, every 67 units, even between the two halves of a pair; phones join the parts before they read
  them, so the text arrives whole, and such a text can take one part fewer than `measure` says.
- `cut(text, max_parts)` shortens a text to a number of parts, between two characters as a reader sees them, and
  marks the cut.
"""

from __future__ import annotations

from typing import NamedTuple

from gsmmodem import pdu as _driver_pdu  # type: ignore[import-untyped]  # the driver ships no types

__all__ = [
    "GSM7",
    "MAX_PARTS",
    "UCS2",
    "Cut",
    "Measure",
    "UnsendableText",
    "blank",
    "cut",
    "measure",
    "sendable",
]

GSM7 = "GSM-7"
UCS2 = "UCS-2"

# The concatenation header counts the parts in one octet.
MAX_PARTS = 255

# Room in one message and in each part of a concatenated one: septets for GSM-7, 16-bit units for UCS-2 (the
# concatenation header takes 6 octets of the 140).
SINGLE = {GSM7: 160, UCS2: 70}
PART = {GSM7: 153, UCS2: 67}

# What ends a cut text: "…" is not in the GSM 7-bit alphabet, so a GSM-7 text ends with three dots instead, which
# keeps it in GSM-7 and its parts twice as long.
MARKS = {GSM7: "...", UCS2: "…"}

# Three characters of the driver's GSM-7 tables do not arrive as themselves: ESC stands at 0x1B, the escape to the
# extension table, so the phone reads the next character from that table; "`" stands at 0x5F, where 23.038 has
# "§"; and the entry for "ÿ" is broken (the driver's encoder raises TypeError on it). They go out in UCS-2.
_DRIVER_MISTAKES = frozenset("\x1b`\xff")
_DRIVER_GSM7 = frozenset(_driver_pdu.GSM7_BASIC) | frozenset(_driver_pdu.GSM7_EXTENDED)
# The characters sent in GSM-7: those the driver's tables hold and that arrive as themselves. "§" and the page
# break are in 23.038's alphabet but not in the driver's tables, so they go out in UCS-2 too.
_GSM7_CHARACTERS = _DRIVER_GSM7 - _DRIVER_MISTAKES
# Characters that take two septets: the escape, then their place in the extension table.
_EXTENSION = frozenset(_driver_pdu.GSM7_EXTENDED) - _DRIVER_MISTAKES


class UnsendableText(ValueError):
    """A text that cannot go out as SMS; the message is a sentence that names the character or the size."""


class Measure(NamedTuple):
    """What a text costs as SMS, as the program, the outbox and the gateway send it."""

    text: str
    """The text with every character whole (surrogate pairs joined), as the phone shows it."""
    encoding: str
    """GSM7 ("GSM-7") or UCS2 ("UCS-2")."""
    units: int
    """Septets (GSM-7) or 16-bit units (UCS-2) that the text takes."""
    parts: int
    """How many messages the text goes out as, each one billed."""
    part_texts: tuple[str, ...]
    """The text of each part, in order."""
    forcing: tuple[str, ...]
    """The characters, each once and in order, that keep the text out of GSM-7; empty for a GSM-7 text."""


class Cut(NamedTuple):
    """A text shortened to a number of parts."""

    text: str
    """The text that goes out: the original when it fit, else its start and the mark ("…", or "..." in GSM-7)."""
    dropped: int
    """Characters of the original left out (0 when it fit)."""
    original: int
    """Characters in the original."""


def blank(text: str) -> bool:
    """True for a text a reader would see nothing of: empty, or white space alone (spaces, tabs, line ends).

    The program, the outbox and the gateway refuse such a text unless told otherwise: a cron job whose command
    printed nothing would send a blank SMS, which wakes someone and tells them nothing.
    """
    return not text or text.isspace()


def measure(text: str) -> Measure:
    """The alphabet and parts of `text`; UnsendableText for an unpaired surrogate or more than 255 parts."""
    whole = _joined(text)
    if len(whole) > MAX_PARTS * PART[GSM7]:
        # Every character takes at least one septet or unit: past this, no alphabet fits it in 255 parts.
        raise UnsendableText(_too_long(whole, None))
    encoding, units = _alphabet(whole)
    parts = _split(whole, encoding, units)
    if len(parts) > MAX_PARTS:
        raise UnsendableText(_too_long(whole, len(parts)))
    forcing = () if encoding == GSM7 else tuple(dict.fromkeys(c for c in whole if c not in _GSM7_CHARACTERS))
    return Measure(whole, encoding, units, len(parts), tuple(parts), forcing)


def sendable(text: str) -> str:
    """`text` as ``send_sms`` takes it and the phone shows it: characters outside the BMP as surrogate pairs.

    Raises UnsendableText for what cannot be sent at all (an unpaired surrogate, more than 255 parts), and for a
    text that the driver would send in GSM-7 and garble: one made only of characters of the driver's GSM-7 tables
    but holding ESC or "`", or "ÿ" ahead of any character outside them. ``pelloran send`` and the outbox send
    those in UCS-2. A text that already holds surrogate pairs is returned as it is.
    """
    whole = measure(text).text
    _refuse_driver_mistakes(whole)
    if whole.isascii() or max(whole) < "\U00010000":
        return whole
    return "".join(_pair(c) if c >= "\U00010000" else c for c in whole)


def cut(text: str, max_parts: int) -> Cut:
    """`text` shortened, when it takes more than `max_parts` parts, to fit them with a mark at the end.

    The cut falls between two characters as a reader sees them (grapheme clusters: never inside a surrogate
    pair, a ZWJ sequence, a flag, a letter and its combining marks, or a CR LF), and the space before it is
    dropped. The shorter text may fit GSM-7 where the whole did not; it is then kept in GSM-7, ending with "...",
    when that keeps more of it.
    """
    if isinstance(max_parts, bool) or not isinstance(max_parts, int) or max_parts < 1:
        raise ValueError("max_parts must be a whole number of at least 1, not %r" % (max_parts,))
    whole = _joined(text)
    if _fits(whole, max_parts):
        return Cut(whole, 0, len(whole))
    # Grapheme clusters (\X) follow Unicode's segmentation rules, which the re module lacks.
    import regex  # type: ignore[import-untyped, unused-ignore]

    # No more characters than this fit, since each takes at least one septet or unit. One more is read so that
    # the last boundary inside the window is known to be one.
    window = whole[: _room(max_parts) + 1]
    ends = [match.end() for match in regex.finditer(r"\X", window)]
    if len(window) < len(whole):
        ends.pop()
    kept = max(
        (_longest_start(whole, ends, encoding, max_parts) for encoding in (GSM7, UCS2)),
        key=lambda pair: len(pair[0]),
    )
    head, encoding = kept
    return Cut(head + MARKS[encoding], len(whole) - len(head), len(whole))


# ---------------------------------------------------------------------------
# The rules behind them
# ---------------------------------------------------------------------------


def _joined(text: str) -> str:
    """`text` with its surrogate pairs joined into characters; UnsendableText naming an unpaired surrogate."""
    if not isinstance(text, str):
        raise TypeError("the text must be str, not %s" % type(text).__name__)
    try:
        return text.encode("utf-16-be", "surrogatepass").decode("utf-16-be")
    except UnicodeDecodeError:
        pass
    index = _lone_surrogate(text)
    raise UnsendableText(
        "the text holds half a character, the unpaired surrogate U+%04X at position %d (text from a broken "
        "source, or bytes decoded as the wrong encoding); it cannot be sent" % (ord(text[index]), index)
    )


def _lone_surrogate(text: str) -> int:
    index = 0
    while index < len(text):
        char = text[index]
        if "\ud800" <= char <= "\udbff" and index + 1 < len(text) and "\udc00" <= text[index + 1] <= "\udfff":
            index += 2
            continue
        if "\ud800" <= char <= "\udfff":
            return index
        index += 1
    raise AssertionError("no unpaired surrogate in a text that UTF-16 refused")


def _pair(char: str) -> str:
    value = ord(char) - 0x10000
    return chr(0xD800 + (value >> 10)) + chr(0xDC00 + (value & 0x3FF))


def _alphabet(whole: str) -> tuple[str, int]:
    """(encoding, units) of a text whose characters are whole."""
    if _in_gsm7(whole):
        return GSM7, len(whole) + sum(whole.count(char) for char in _EXTENSION)
    return UCS2, _ucs2_units(whole)


def _in_gsm7(whole: str) -> bool:
    # Texts of many characters are refused on their length before this; a set of a short text is cheap.
    return set(whole) <= _GSM7_CHARACTERS


def _ucs2_units(whole: str) -> int:
    if whole.isascii():
        return len(whole)
    return len(whole) + sum(1 for char in whole if char >= "\U00010000")


def _width(char: str, encoding: str) -> int:
    if encoding == GSM7:
        return 2 if char in _EXTENSION else 1
    return 2 if char >= "\U00010000" else 1


def _split(whole: str, encoding: str, units: int) -> list[str]:
    """The parts of a text: each as full as it can be without cutting a character (a pair, or an escape and
    its character)."""
    if units <= SINGLE[encoding]:
        return [whole]
    room = PART[encoding]
    parts: list[str] = []
    start = used = 0
    for index, char in enumerate(whole):
        width = _width(char, encoding)
        if used + width > room:
            parts.append(whole[start:index])
            start, used = index, 0
        used += width
    parts.append(whole[start:])
    return parts


def _room(max_parts: int) -> int:
    """The most characters that `max_parts` parts hold, in the roomier alphabet."""
    return SINGLE[GSM7] if max_parts == 1 else max_parts * PART[GSM7]


def _fits(whole: str, max_parts: int) -> bool:
    if len(whole) > _room(max_parts):
        return False
    encoding, units = _alphabet(whole)
    return len(_split(whole, encoding, units)) <= max_parts


def _too_long(whole: str, parts: int | None) -> str:
    size = format(len(whole), ",") + " characters"
    if parts is not None:
        size += " would take %d parts" % parts
    return (
        "the text is too long to send: %s, and a message has at most %d parts, which hold %s characters of the "
        "GSM 7-bit alphabet or %s in UCS-2"
        % (size, MAX_PARTS, format(MAX_PARTS * PART[GSM7], ","), format(MAX_PARTS * PART[UCS2], ","))
    )


def _longest_start(whole: str, ends: list[int], encoding: str, max_parts: int) -> tuple[str, str]:
    """The longest start of `whole`, ending at one of `ends`, that fits `max_parts` parts of `encoding` with the
    mark after it; ("", encoding) when none does."""
    mark = MARKS[encoding]

    def fits(end: int) -> bool:
        candidate = whole[:end].rstrip() + mark
        # The mark settles the alphabet of a UCS-2 candidate; a GSM-7 one must keep to the alphabet.
        return (encoding == UCS2 or _in_gsm7(candidate)) and _fits(candidate, max_parts)

    # The parts a start takes grow with its length; a GSM-7 start stops fitting at the first character outside
    # the alphabet, so both tests fall from true to false once along `ends`.
    low, high = 0, len(ends)
    while low < high:
        middle = (low + high + 1) // 2
        if fits(ends[middle - 1]):
            low = middle
        else:
            high = middle - 1
    head = whole[: ends[low - 1]].rstrip() if low else ""
    return head, encoding


def _refuse_driver_mistakes(whole: str) -> None:
    """UnsendableText when the driver, handed `whole`, would send it in GSM-7 and garble it, or fail on it."""
    for char in whole:
        if char == "\xff":
            raise UnsendableText(
                "the driver fails on 'ÿ' (U+00FF) when no character outside its GSM-7 tables comes before it; "
                "send_sms cannot send this text (pelloran send and the outbox send it in UCS-2)"
            )
        if char not in _DRIVER_GSM7:
            return
    for char in whole:
        if char in _DRIVER_MISTAKES:
            arrives = "§" if char == "`" else "an escape that changes the next character"
            raise UnsendableText(
                "the driver sends this text in GSM-7 and %s (U+%04X) as %s; send_sms cannot send it as written "
                "(pelloran send and the outbox send it in UCS-2)" % (_shown(char), ord(char), arrives)
            )


def _shown(char: str) -> str:
    return repr(char) if char.isprintable() else "the control character"
