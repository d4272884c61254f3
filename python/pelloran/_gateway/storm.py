"""Alert storms: a per-recipient rate limit whose overflow is folded into one digest, and repeated texts sent once.

For each recipient, at most `messages` alert texts go out in any `window` seconds. An alert past that is held, by
name, and when the window has room again the held alerts go out as one digest that names them: "+7 more: HighCPU x3,
DiskFull x4". A text identical to one the recipient was sent less than `dedupe` seconds ago is not sent again (it is
what Alertmanager does when a group changes and it notifies the whole group again); a repeat after that is sent, so
Alertmanager's repeat_interval still reminds. Nothing is dropped without a trace: the caller counts and logs every
held and every repeated alert.

The digest is written in the GSM 7-bit alphabet ("x3", not the multiplication sign), so that it costs one 160-character
part, not one of 70.
"""

from __future__ import annotations

import collections
import dataclasses
from collections.abc import Iterable

SEND, DUPLICATE, HELD = "send", "duplicate", "held"

# A digest stays within one SMS part: names past this length are summed up as "others".
DIGEST_LENGTH = 160


@dataclasses.dataclass(frozen=True)
class Limits:
    messages: int = 10
    window: float = 600.0
    dedupe: float = 300.0

    def __post_init__(self) -> None:
        if isinstance(self.messages, bool) or not isinstance(self.messages, int) or self.messages < 1:
            raise ValueError("the rate limit's messages must be a whole number above 0, not %r" % (self.messages,))
        for name in ("window", "dedupe"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 <= value < float("inf"):
                raise ValueError("the rate limit's %s must be a number of seconds, not %r" % (name, value))


@dataclasses.dataclass(frozen=True)
class Ticket:
    """A decision to send, so that it can be taken back when the message could not be stored."""

    recipient: str
    text: str
    at: float


@dataclasses.dataclass(frozen=True)
class Digest:
    recipient: str
    text: str
    held: dict[str, int]  # alert name -> how many were folded into this digest
    not_shown: int = 0  # alerts the sender counted but did not send (Alertmanager's truncatedAlerts)

    @property
    def count(self) -> int:
        return sum(self.held.values()) + self.not_shown


class _Recipient:
    def __init__(self) -> None:
        self.sent: collections.deque[float] = collections.deque()
        self.texts: dict[str, float] = {}
        self.held: collections.Counter[str] = collections.Counter()
        self.not_shown = 0

    def holds(self) -> bool:
        return bool(self.held) or self.not_shown > 0

    def empty(self) -> bool:
        return not (self.sent or self.texts or self.holds())


def _figure(count: int) -> str:
    return f"{count:,}"


def digest_text(held: collections.Counter[str], not_shown: int = 0) -> str:
    """ "+7 more: HighCPU x3, DiskFull x4", the commonest first, within one SMS part; alerts that the sender left
    out of its notification end it as "2,500 not shown"."""
    total = sum(held.values()) + not_shown
    head = "+%s more: " % _figure(total)
    end = ["%s not shown" % _figure(not_shown)] if not_shown else []
    named = total - not_shown
    parts: list[str] = []
    shown = 0
    for name, count in sorted(held.items(), key=lambda item: (-item[1], item[0])):
        part = "%s x%s" % (name, _figure(count))
        rest = named - shown - count
        tail = ["%s others" % _figure(rest)] if rest else []
        if len(head + ", ".join(parts + [part] + tail + end)) > DIGEST_LENGTH and parts:
            break
        parts.append(part)
        shown += count
    if named > shown:
        parts.append("%s others" % _figure(named - shown))
    return head + ", ".join(parts + end)


class StormGuard:
    """The per-recipient state of the rate limit and of the repeat check. Not thread-safe: one owner calls it."""

    def __init__(self, limits: Limits) -> None:
        self.limits = limits
        self._recipients: dict[str, _Recipient] = collections.defaultdict(_Recipient)
        # A recipient whose window and repeat window have both closed, with nothing held, is forgotten: the guard
        # keeps what the windows need, not every number it ever saw. The sweep runs at most once a window.
        self._sweep_every = max(1.0, min(limits.window, limits.dedupe) or limits.window)
        self._next_sweep = float("-inf")

    def tracked(self) -> int:
        """How many recipients the guard keeps state for."""
        return len(self._recipients)

    def _sweep(self, now: float) -> None:
        if now < self._next_sweep:
            return
        self._next_sweep = now + self._sweep_every
        for recipient in list(self._recipients):
            state = self._recipients[recipient]
            self._expire(state, now)
            if state.empty():
                del self._recipients[recipient]

    def _expire(self, state: _Recipient, now: float) -> None:
        while state.sent and state.sent[0] <= now - self.limits.window:
            state.sent.popleft()
        for text in [text for text, at in state.texts.items() if at <= now - self.limits.dedupe]:
            del state.texts[text]

    def decide(self, recipient: str, text: str, name: str, now: float) -> tuple[str, Ticket | None]:
        """SEND (with a ticket), DUPLICATE or HELD for one alert text to one recipient."""
        self._sweep(now)
        state = self._recipients[recipient]
        self._expire(state, now)
        if text in state.texts:
            return DUPLICATE, None
        if len(state.sent) >= self.limits.messages or state.holds():
            # Held alerts go first: a newer alert never overtakes the digest that holds older ones.
            state.held[name] += 1
            return HELD, None
        state.sent.append(now)
        state.texts[text] = now
        return SEND, Ticket(recipient, text, now)

    def hold(self, recipient: str, names: collections.Counter[str], not_shown: int = 0) -> None:
        """Holds alerts for the recipient's next digest without deciding each: those past what one request may send
        on its own, and those its sender counted but did not send."""
        state = self._recipients[recipient]
        state.held.update(names)
        state.not_shown += not_shown

    def cancel(self, ticket: Ticket) -> None:
        """Takes a decision back: the text was not stored, so it must neither count nor stop a repeat."""
        state = self._recipients[ticket.recipient]
        if state.texts.get(ticket.text) == ticket.at:
            del state.texts[ticket.text]
        try:
            state.sent.remove(ticket.at)
        except ValueError:
            pass

    def digests(self, now: float, everything: bool = False) -> list[Digest]:
        """The digests whose recipients have room again (with `everything`, all of them: the service is stopping)."""
        ready = []
        for recipient, state in self._recipients.items():
            if not state.holds():
                continue
            self._expire(state, now)
            if everything or len(state.sent) < self.limits.messages:
                text = digest_text(state.held, state.not_shown)
                ready.append(Digest(recipient, text, dict(state.held), state.not_shown))
                state.held.clear()
                state.not_shown = 0
                state.sent.append(now)
        self._sweep(now)
        return ready

    def restore(self, digests: Iterable[Digest]) -> None:
        """Holds again the alerts of digests that could not be stored, for the next opening."""
        for digest in digests:
            self.hold(digest.recipient, collections.Counter(digest.held), digest.not_shown)

    def next_opening(self) -> float | None:
        """When the earliest recipient with held alerts gets room again, if any holds some."""
        times = [
            state.sent[0] + self.limits.window for state in self._recipients.values() if state.holds() and state.sent
        ]
        if any(state.holds() and not state.sent for state in self._recipients.values()):
            return 0.0
        return min(times) if times else None
