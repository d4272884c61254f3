"""What one request may ask of the gateway: how many recipients and messages, and how many messages a token stores
in a minute.

The storm guard (storm.py) spares each recipient a flood; these limits spare the outbox and the modem one caller's:
without them one POST stored 60,000 messages. `POST /v1/messages` past a limit is refused (400 for the request's
size, 429 with Retry-After for the token's rate); a webhook's alerts past one go into the digest instead, since an
alert storm is when the texts matter most.
"""

from __future__ import annotations

import dataclasses
import math


@dataclasses.dataclass(frozen=True)
class RequestLimits:
    """The `[serve.limits]` of the configuration, with their defaults."""

    # The distinct numbers one request may name (?to= and ?receiver= together, or POST's "to").
    recipients_per_request: int = 100
    # The messages one request may store on their own; a webhook's alerts past them wait for the digest.
    messages_per_request: int = 1000
    # The messages one token (or, without tokens, every caller together) may store in any minute.
    per_token_per_minute: int = 600

    def __post_init__(self) -> None:
        for field in dataclasses.fields(self):
            value = getattr(self, field.name)
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise ValueError("serve.limits.%s must be a whole number above 0, not %r" % (field.name, value))


class Budget:
    """Each token's messages per minute, as a bucket that holds a minute's worth and refills as the minute goes.

    A caller may spend a minute's worth at once and then its share of each second. Keys are the tokens' places in
    the configuration, so the state is one entry per token. Not thread-safe: the event loop's thread alone uses it.
    """

    def __init__(self, per_minute: int) -> None:
        self._capacity = float(per_minute)
        self._rate = per_minute / 60.0
        self._buckets: dict[int, tuple[float, float]] = {}  # key -> (level, when it was last filled)

    def _level(self, key: int, now: float) -> float:
        level, at = self._buckets.get(key, (self._capacity, now))
        return min(self._capacity, level + max(0.0, now - at) * self._rate)

    def take(self, key: int, count: int, now: float) -> float:
        """0 when `count` messages were taken from the key's budget; else the seconds until they could be (never
        for more than a minute's worth: math.inf), and nothing taken."""
        level = self._level(key, now)
        if count > self._capacity:
            return math.inf
        if level < count:
            self._buckets[key] = (level, now)
            return (count - level) / self._rate
        self._buckets[key] = (level - count, now)
        return 0.0
