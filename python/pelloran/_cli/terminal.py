"""Text from outside the program (a modem's answers, a stored number or text, a store's error) made safe to print.

A modem, a store shared with other programs or a message's sender can put
anything in a string, and a terminal acts on some of it instead of showing
it: ESC starts the sequences that set a window's title, clear the screen,
write the clipboard (OSC 52) or hide text; U+009B is a CSI of its own; other
C0 and C1 controls move the cursor; line separators and the bidirectional
overrides change what a line appears to say. Everything of that kind is shown
as an escape, `\\x1b` or `\\u009b`, as `--json` and `-v` show it.
"""

import re

# C0 controls, DEL and the C1 controls; the line and paragraph separators; the bidirectional marks, embeddings,
# overrides and isolates; and lone surrogates (bytes the locale could not decode), which no terminal can show.
_ACTED_ON = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069\ud800-\udfff]")


def _escape(match: "re.Match[str]") -> str:
    code = ord(match.group())
    return "\\x%02x" % code if code < 0x80 else "\\u%04x" % code


def shown(text: str) -> str:
    """`text` with every character a terminal would act on written as an escape (`\\x1b`, `\\u009b`)."""
    return _ACTED_ON.sub(_escape, text)
