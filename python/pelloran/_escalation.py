"""Escalation's vocabulary: a policy's steps, a receiver's quiet hours, and how the configuration writes them.

A policy is a list of steps, each telling some receivers or numbers and then
waiting `after` seconds for an acknowledgement before the next; `repeat` is
how many more times the whole list runs after its last step. Quiet hours are
a span of the day on a receiver's own clock (its time zone, so that a change
to or from summer time moves them with the receiver), written "22:00-07:00";
a span whose end comes before its start runs over midnight.
"""

from __future__ import annotations

import re
from typing import TYPE_CHECKING, NamedTuple

if TYPE_CHECKING:
    from zoneinfo import ZoneInfo

__all__ = ["BadQuietHours", "Policy", "QuietHours", "Step", "day_span", "time_zone"]

_SPAN = re.compile(r"([0-9]{2}):([0-9]{2})-([0-9]{2}):([0-9]{2})")


class Step(NamedTuple):
    """One step of a policy: who is told (receivers' names or numbers, as written), how long it waits for an
    acknowledgement before the next step, and whether each number is also called."""

    notify: tuple[str, ...]
    after: float
    call: bool = False


class Policy(NamedTuple):
    """An escalation policy: its steps in order, and how many more times they all run after the last."""

    steps: tuple[Step, ...]
    repeat: int = 0


class QuietHours(NamedTuple):
    """A receiver's quiet hours: from `start` to `end`, in minutes after midnight, on the clock of `timezone` (an
    IANA name); `end` below `start` means the span runs over midnight."""

    start: int
    end: int
    timezone: str


class BadQuietHours(ValueError):
    """Quiet hours or a time zone that cannot be one; the message is a sentence for the user."""


def day_span(span: object) -> tuple[int, int]:
    """The span of the day written `span` ("22:00-07:00", 24-hour clock) as minutes after midnight, start and end;
    BadQuietHours for what is not one, and for a span that starts where it ends (all the day or none of it?)."""
    found = _SPAN.fullmatch(span) if isinstance(span, str) else None
    if found is None:
        raise BadQuietHours('must be a span of the day such as "22:00-07:00" (24-hour clock, HH:MM-HH:MM)')
    hours_from, minutes_from, hours_to, minutes_to = (int(part) for part in found.groups())
    if max(hours_from, hours_to) > 23 or max(minutes_from, minutes_to) > 59:
        raise BadQuietHours("%r is no span of the day: hours run 00 to 23, minutes 00 to 59" % span)
    start, end = hours_from * 60 + minutes_from, hours_to * 60 + minutes_to
    if start == end:
        raise BadQuietHours("%r starts and ends at the same time: give a span that holds some of the day" % span)
    return start, end


def time_zone(name: object) -> ZoneInfo:
    """The zoneinfo time zone named `name` ("Europe/London"); BadQuietHours when there is none by that name."""
    # Imported here: every command reads the configuration, and only one with quiet hours needs the zones.
    import zoneinfo

    if not isinstance(name, str) or not name.strip():
        raise BadQuietHours('must be a time zone\'s name, such as "Europe/London"')
    try:
        return zoneinfo.ZoneInfo(name)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError):
        # ValueError: a name that cannot be a key at all ("../etc", an absolute path).
        hint = "" if zoneinfo.available_timezones() else " (this machine has no time zone data: install tzdata)"
        raise BadQuietHours('no time zone is named %r; give a name such as "Europe/London"%s' % (name, hint)) from None
