"""Text entry: the "> " prompt after which the modem reads a message body, up to Ctrl-Z, ESC or a timeout."""

import time
from typing import Any, Optional

from .base import EngineBase, Prompt

__all__ = ["CTRL_Z", "DEFAULT_PROMPT_TIMEOUT", "ESC", "TextEntry"]

ESC = 0x1B
CTRL_Z = 0x1A

# How long the modem waits at the "> " prompt for the next byte of a message
# body before it gives the message up. Firmware differs: some waits for ESC or
# Ctrl-Z forever, some gives up after a while. A minute is long enough for a
# person typing a text at a terminal and for any client (each writes its body
# right after the prompt), and short enough that a sender killed at the
# prompt leaves the line unusable for one minute rather than for ever.
DEFAULT_PROMPT_TIMEOUT = 60.0


class TextEntry(EngineBase):
    """The line reading a message body after a command answered with a `Prompt`.

    prompt_timeout  seconds the modem waits at the "> " prompt for the next
                  byte of a message body; then it drops the message and answers
                  +CMS ERROR: 500. None waits for ESC or Ctrl-Z for ever, as
                  some firmware does. ESC always cancels (answered OK), and in
                  command state ESC is ignored, so a host may send it first to
                  end a body that a killed sender left open.
    """

    def __init__(self, *, prompt_timeout: Optional[float] = DEFAULT_PROMPT_TIMEOUT, **settings: Any) -> None:
        if prompt_timeout is not None and not prompt_timeout > 0:
            raise ValueError("prompt_timeout must be a positive number of seconds or None, not %r" % (prompt_timeout,))
        super().__init__(**settings)
        self.prompt_timeout = prompt_timeout
        self._prompt: Optional[Prompt] = None
        # When the body being read at the prompt is given up (monotonic time).
        self._prompt_until: Optional[float] = None

    @property
    def at_prompt(self) -> bool:
        """True while the modem reads a message body after its "> " prompt."""
        with self._lock:
            return self._state == "body"

    def leave_at_prompt(self) -> None:
        """Leave the modem as a sender killed at the "> " prompt leaves it: reading a message body.

        The modem stays there until ESC or Ctrl-Z comes, or for `prompt_timeout`
        seconds without a byte. Nothing is written to the line: the sender
        that was killed had read the prompt already.
        """
        with self._lock:
            self._state, self._prompt, self._buffer = "body", Prompt("pdu", length=0), bytearray()
        self._start_prompt_clock()
        self._wake()

    def _open_prompt(self, sent: str, info: str, prompt: Prompt) -> None:
        """Answer the command line `sent` with the prompt, and read what follows as the body `prompt` asks for."""
        with self._lock:
            self._prompt = prompt
            self._state = "body"
            self._buffer = bytearray()
        self._start_prompt_clock()
        self._respond(sent, info + "\r\n> ")

    def _body_byte(self, value: int) -> None:
        """One byte of the body: Ctrl-Z ends it, ESC drops it, anything else is part of it."""
        self._start_prompt_clock()
        if value == CTRL_Z:
            self._finish_body(submit=True)
        elif value == ESC:
            self._finish_body(submit=False)
        else:
            self._buffer.append(value)

    def _start_prompt_clock(self) -> None:
        timeout = self.prompt_timeout
        self._prompt_until = None if timeout is None else time.monotonic() + timeout

    def _due(self) -> Optional[float]:
        due = super()._due()
        until = self._prompt_until
        if until is None:
            return due
        return until if due is None else min(due, until)

    def _tick(self) -> None:
        if self._state == "body" and self._prompt_until is not None and time.monotonic() >= self._prompt_until:
            self._finish_body(submit=False, timed_out=True)
        super()._tick()

    def _finish_body(self, submit: bool, timed_out: bool = False) -> None:
        with self._lock:
            prompt, body = self._prompt, bytes(self._buffer)
            self._state, self._prompt, self._buffer = "command", None, bytearray()
            self._prompt_until = None
        assert prompt is not None, "a message body is read only after a prompt"
        label = "<body>" + body.decode("latin-1")
        if timed_out:
            self._respond(label + "<TIMEOUT>", "\r\n%s\r\n" % self._cms(500).line)
            return
        if not submit:
            # ESC abandons the message; modems confirm with a plain OK.
            self._respond(label + "<ESC>", "\r\nOK\r\n")
            return
        self._body_entered(label, prompt, body)

    def _body_entered(self, label: str, prompt: Prompt, body: bytes) -> None:
        """A body ended with Ctrl-Z, for the command that prompted for it; the family that prompts supplies it."""
        raise NotImplementedError
