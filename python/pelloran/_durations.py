"""Durations as people write them, read one way by the program's options, the configuration file and the outbox.

A duration is a number of seconds (`600`, `2.5`, as a number or as text), or
text with one unit: `30s`, `5m`, `24h`, `7d` (seconds, minutes, hours,
days). Anything else is refused with a sentence that shows these forms.
"""

from __future__ import annotations

import math
import re

__all__ = ["FORMS", "BadDuration", "seconds"]

UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400}
FORMS = "a number of seconds, or a number followed by s, m, h or d (such as 90, 30s, 5m, 24h, 7d)"
# The number before a unit is plain decimal: "1e3m" and "infm" are typing errors, not durations.
_WITH_UNIT = re.compile(r"([0-9]+(?:\.[0-9]*)?|\.[0-9]+)\s*([smhd])")


class BadDuration(ValueError):
    """A value that cannot be the duration asked for; the message is a sentence for the user."""


def seconds(value: object, *, zero: bool = False, infinite: bool = False) -> float:
    """The duration `value` in seconds; BadDuration unless it is one, above zero and finite.

    `zero` lets 0 through (a wait that does not wait), `infinite` lets an infinite number through (a wait as long
    as it takes: `inf`, as a number or as text without a unit).
    """
    amount = _amount(value)
    if amount is None or math.isnan(amount):
        raise BadDuration("invalid duration %r: give %s" % (value, FORMS))
    if amount < 0:
        raise BadDuration("invalid duration %r: a duration cannot be negative" % (value,))
    if amount == 0 and not zero:
        raise BadDuration("invalid duration %r: it must be above 0" % (value,))
    if math.isinf(amount) and not infinite:
        raise BadDuration("invalid duration %r: it must be finite" % (value,))
    return amount


def _amount(value: object) -> float | None:
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        try:
            return float(value)
        except OverflowError:  # an int past the largest float
            return math.inf
    if not isinstance(value, str):
        return None
    text = value.strip()
    found = _WITH_UNIT.fullmatch(text)
    if found is not None:
        return float(found.group(1)) * UNITS[found.group(2)]
    try:
        return float(text)
    except ValueError:
        return None
