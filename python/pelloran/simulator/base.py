"""What every command family of the AT engine stands on: the lock, the clock, the answers and their records.

A command family is a class that derives from `EngineBase` (or from another
family it builds on), takes its own settings as keyword arguments of its
`__init__` and hands the rest on with `super().__init__(**settings)`, and
marks each command it answers with `@command("+NAME")`. `AtEngine`
(engine.py) derives from every family; the marked methods of all of them
make its command table.
"""

import functools
import heapq
import itertools
import logging
import threading
import time
from typing import Any, Callable, NamedTuple, Optional, TypeVar, Union

from pelloran._masking import mask

# Every exchange as a debug record: `pelloran simulate -v` shows the dialogue.
log = logging.getLogger("pelloran.simulator")

__all__ = [
    "CommandError",
    "EngineBase",
    "Handler",
    "Prompt",
    "Result",
    "command",
    "split_args",
    "wire",
]

# The +CME ERROR codes the engine gives, and the words AT+CMEE=2 shows for them.
_CME_TEXT = {
    3: "operation not allowed",
    4: "operation not supported",
    10: "SIM not inserted",
    11: "SIM PIN required",
    12: "SIM PUK required",
    13: "SIM failure",
    16: "incorrect password",
    30: "no network service",
    50: "incorrect parameters",
}


class CommandError(Exception):
    """A command's final result that is not OK: `line` is what the modem answers ("ERROR", "+CME ERROR: 3", ...)."""

    def __init__(self, line: str) -> None:
        super().__init__(line)
        self.line = line


class Prompt(NamedTuple):
    """A command's answer that switches the line to reading a message body after "> " (text_entry.py)."""

    mode: str
    length: int = 0
    number: str = ""
    # "+CMGS" sends the body, "+CMGW" stores it with `status`.
    command: str = "+CMGS"
    status: int = 2


# What a command handler gives back: information lines before the final OK, or
# the prompt that switches the line to reading a message body.
Result = Union[list[str], Prompt]
# A handler: the engine, the operation ("exec", "read", "test" or "set") and the parameters.
Handler = Callable[[Any, str, list[str]], Result]
_H = TypeVar("_H", bound=Handler)

# The least time between two unsolicited results. A driver reading the line
# takes lines that arrive together for one notice (the gsmmodem driver handles
# the first and drops the rest), while a network delivers events one by one.
NOTICE_GAP = 0.2
_T = TypeVar("_T")

# Which family of error codes reports that a command needs the SIM unlocked.
SIM_CME = "cme"
SIM_CMS = "cms"


def command(*names: str, needs_sim: Optional[str] = None) -> Callable[[_H], _H]:
    """Mark a method of a command family as the handler of the AT commands `names`.

    `needs_sim` is SIM_CME or SIM_CMS for a command that only an unlocked SIM
    answers, and says which error family reports the SIM's state.
    """

    def mark(handler: _H) -> _H:
        setattr(handler, "_at_names", names)  # noqa: B010 - an attribute on a function, which mypy does not model
        setattr(handler, "_at_needs_sim", needs_sim)  # noqa: B010
        return handler

    return mark


class EngineBase:
    """The services every command family uses: the lock, the records of the dialogue, the clock, the answers.

    delay         seconds to wait before each response.
    """

    # Built for each class from the methods its families mark with @command.
    _handlers: dict[str, Handler] = {}
    _needs_sim: dict[str, str] = {}

    def __init_subclass__(cls, **keywords: Any) -> None:
        super().__init_subclass__(**keywords)
        handlers: dict[str, Handler] = {}
        needs_sim: dict[str, str] = {}
        for klass in reversed(cls.__mro__):
            for member in vars(klass).values():
                for name in getattr(member, "_at_names", ()):
                    handlers[name] = member
                    family = getattr(member, "_at_needs_sim", None)
                    if family is not None:
                        needs_sim[name] = family
        cls._handlers = handlers
        cls._needs_sim = needs_sim

    def __init__(self, *, delay: float = 0.0, **unknown: Any) -> None:
        if unknown:
            raise TypeError("unknown modem setting(s): %s" % ", ".join(sorted(unknown)))
        self.delay = delay
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._transcript: list[tuple[str, str]] = []
        self._errors: list[str] = []
        # Notices waiting for the answer to a command line that starts with a prefix: (prefix, line).
        self._notices: list[tuple[str, str]] = []
        # Notices held back while the host was writing, sent again after the next answer.
        self._held: list[str] = []
        # No unsolicited result before this (monotonic time): see NOTICE_GAP.
        self._quiet_until = 0.0
        # The line: reading commands ("command") or a message body ("body"), and what came so far.
        self._state = "command"
        self._buffer = bytearray()
        # Actions due later, run by the transport's thread: (due, order, action).
        self._timers: list[tuple[float, int, Callable[[], object]]] = []
        self._timer_order = itertools.count()
        # Set when the modem is being stopped; cuts a response delay short.
        self._stop = threading.Event()
        self._cmee = 0

    def _reset_settings(self) -> None:
        """What ATZ restores; each family extends it for its own settings (and calls super())."""
        self._cmee = 0

    # -- what the dialogue was ----------------------------------------------------

    @property
    def transcript(self) -> list[tuple[str, str]]:
        """(what the host sent, what the modem answered) for every command line and message body."""
        with self._lock:
            return list(self._transcript)

    @property
    def commands(self) -> list[str]:
        with self._lock:
            return [sent for sent, _ in self._transcript if not sent.startswith("<body>")]

    @property
    def errors(self) -> list[str]:
        """Tracebacks of anything that went wrong inside the simulator itself."""
        with self._lock:
            return list(self._errors)

    def wait_for_command(self, prefix: str, timeout: float = 5.0) -> str:
        """Block until a command line starting with `prefix` (case-insensitive) has been received."""
        wanted = prefix.upper()

        def found() -> str:
            # Command lines are never empty, so "" stands for none yet.
            for sent, _ in self._transcript:
                if sent.upper().startswith(wanted):
                    return sent
            return ""

        return self._wait(found, timeout, "a command starting with %r" % prefix, found)

    def _wait(self, ready: Callable[[], object], timeout: float, what: str, result: Callable[[], _T]) -> _T:
        """Block until `ready()` holds (checked under the lock at each change); TimeoutError after `timeout` s."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not ready():
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError("no %s within %.1f s" % (what, timeout))
                self._changed.wait(remaining)
            return result()

    # -- the transport --------------------------------------------------------------

    def _send(self, data: bytes) -> None:
        """Write to the host; the transport supplies it."""
        raise NotImplementedError

    def _vanish(self) -> None:
        """Disappear from the host as an unplugged modem does; the transport supplies it."""
        raise NotImplementedError

    def _swallows(self, text: str) -> bool:
        """Whether the command line `text` goes unanswered (families that model a hang extend it)."""
        return False

    def _input_pending(self) -> bool:
        """Whether the host has written something not yet read (the transport may tell)."""
        return False

    def _wake(self) -> None:
        """Tell the transport's thread that something may be due sooner than it thought (see `_due`)."""

    # -- time -------------------------------------------------------------------------

    def _schedule(self, delay: float, action: Callable[[], object]) -> None:
        """Run `action` on the transport's thread `delay` seconds from now."""
        with self._lock:
            heapq.heappush(self._timers, (time.monotonic() + delay, next(self._timer_order), action))
        self._wake()

    def _due(self) -> Optional[float]:
        """The monotonic time at which `_tick` has something to do next, or None (families may add their own)."""
        with self._lock:
            return self._timers[0][0] if self._timers else None

    def _tick(self) -> None:
        """Run the scheduled actions that are due (the transport calls it; families may add their own)."""
        now = time.monotonic()
        while True:
            with self._lock:
                if not self._timers or self._timers[0][0] > now:
                    return
                _, _, action = heapq.heappop(self._timers)
            action()

    # -- answers ------------------------------------------------------------------------

    def _secrets(self) -> list[str]:
        """What never goes into the log (families that hold a secret extend it)."""
        return []

    def _record(self, sent: str, reply: str) -> None:
        if log.isEnabledFor(logging.DEBUG):
            # The host's PIN, its PUK and every AT+CPIN argument masked: an in-process log is the host's log.
            log.debug("%s", mask("%r -> %r" % (sent, reply), self._secrets()))
        with self._changed:
            self._transcript.append((sent, reply))
            self._changed.notify_all()

    def _respond(self, sent: str, reply: str) -> None:
        """Answer what the host sent (after `delay`), then the notices that wait for that answer."""
        if self.delay > 0 and self._stop.wait(self.delay):
            return
        self._record(sent, reply)
        if reply:
            self._send(wire(reply))
        with self._lock:
            due = [notice for prefix, notice in self._notices if sent.upper().startswith(prefix)]
            self._notices = [(prefix, notice) for prefix, notice in self._notices if notice not in due]
        for notice in due:
            self._send(wire(notice))
        with self._lock:
            held, self._held = self._held, []
        for line in held:
            self._schedule(0.0, functools.partial(self._unsolicited, line))

    def _notify(self, notice: str, after: Optional[str]) -> None:
        """Send an unsolicited result now (from the transport's thread), or after the next answer to `after`."""
        line = "\r\n%s\r\n" % notice
        if after is None:
            self._schedule(0.0, lambda: self._unsolicited(line))
        else:
            with self._lock:
                self._notices.append((after.upper(), line))

    def _unsolicited(self, line: str) -> None:
        """Send an unsolicited result between two exchanges (transport's thread); while a command or a body
        is being typed it waits for the modem's next answer, as a modem holds its result codes back, and it
        comes NOTICE_GAP after the one before."""
        pending = self._input_pending()
        now = time.monotonic()
        with self._lock:
            busy = pending or self._state == "body" or bool(self._buffer)
            wait = self._quiet_until - now
            if busy:
                self._held.append(line)
            elif wait <= 0:
                self._quiet_until = now + NOTICE_GAP
        if busy:
            return
        if wait > 0:
            self._schedule(wait, lambda: self._unsolicited(line))
            return
        self._send(wire(line))

    def _cme(self, code: int) -> CommandError:
        """A +CME ERROR as AT+CMEE asks for it: a bare ERROR, the number, or the words."""
        if self._cmee == 0:
            return CommandError("ERROR")
        if self._cmee == 2 and code in _CME_TEXT:
            return CommandError("+CME ERROR: %s" % _CME_TEXT[code])
        return CommandError("+CME ERROR: %d" % code)

    @staticmethod
    def _cms(code: int) -> CommandError:
        return CommandError("+CMS ERROR: %d" % code)


def wire(text: str) -> bytes:
    """What the modem writes for `text`: command answers are ASCII; text-mode message data may hold more."""
    return text.encode("utf-8")


def split_args(arg: str) -> list[str]:
    """Comma-separated parameters with surrounding quotes removed."""
    if not arg:
        return []
    values: list[str] = []
    current: list[str] = []
    quoted = False
    for char in arg:
        if char == '"':
            quoted = not quoted
        elif char == "," and not quoted:
            values.append("".join(current).strip())
            current = []
        else:
            current.append(char)
    values.append("".join(current).strip())
    return values
