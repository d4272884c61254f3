"""A status line at the foot of a terminal: redrawn in place, with finished lines printed above it."""

from typing import Optional, TextIO

# Back to the start of the line, and erase it.
_ERASE = "\r\x1b[K"


class StatusLine:
    """The one line that `send`'s progress and `deliver`'s counts redraw on a terminal.

    A stream that fails (closed, full) loses the display, never the run.
    """

    def __init__(self, stream: TextIO) -> None:
        self._stream = stream
        self._text = ""

    def show(self, text: str) -> None:
        """Redraw the status line as `text`."""
        self._text = text
        self._write(_ERASE + text)

    def print(self, line: str) -> None:
        """Print a finished line above the status line, which is drawn again below it."""
        self._write(_ERASE + line + "\n" + self._text)

    def done(self, line: Optional[str] = None) -> None:
        """Erase the status line, leaving `line` in its place if one is given."""
        self._text = ""
        self._write(_ERASE + (line + "\n" if line else ""))

    def _write(self, text: str) -> None:
        try:
            self._stream.write(text)
            self._stream.flush()
        except (OSError, ValueError):
            pass
