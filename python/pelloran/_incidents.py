"""Incidents without a store: their states and moves, which step of a policy is due when, and quiet hours.

Everything here takes the time as an argument (seconds since the epoch) and
keeps nothing, so that the gateway, a restart and the tests all read the same
answers from the same facts: the policy, the moment the incident started, the
steps already taken, and now.

Step n of the run (counted from 0 across every round: round n // len(steps),
step n % len(steps)) falls due when the `after` of every step before it has
passed; step 0 at the start. The incident is exhausted when the last step of
the last round has waited its `after` too, with no acknowledgement.
"""

from __future__ import annotations

import datetime
from collections.abc import Sequence
from typing import NamedTuple

from pelloran._escalation import Policy, QuietHours, time_zone

__all__ = [
    "ACKNOWLEDGED",
    "EXHAUSTED",
    "OPEN",
    "RESOLVED",
    "Incident",
    "Move",
    "acknowledge",
    "advance",
    "due_at",
    "exhausted_at",
    "quiet_until",
    "release_at",
    "resolve",
]

OPEN = "open"
ACKNOWLEDGED = "acknowledged"
RESOLVED = "resolved"
EXHAUSTED = "exhausted"

# Where each state may go. An acknowledgement that comes after the policy ran out still says who took it; an alert
# that resolves closes the incident whoever took it. Resolved is the end.
_NEXT = {
    OPEN: {ACKNOWLEDGED, RESOLVED, EXHAUSTED},
    ACKNOWLEDGED: {RESOLVED},
    EXHAUSTED: {ACKNOWLEDGED, RESOLVED},
    RESOLVED: set(),
}


class Move(ValueError):
    """A move the incident's state does not allow (acknowledging one that is resolved); the message says why."""


class Incident(NamedTuple):
    """An incident as far as its escalation goes: its policy, when it started, its state, how many steps were taken,
    and when it left `open` (None while it is open)."""

    policy: Policy
    started: float
    state: str = OPEN
    taken: int = 0
    ended: float | None = None


def due_at(policy: Policy, started: float, number: int) -> float:
    """When step `number` of the run (0 the first step of the first round) falls due."""
    steps = policy.steps
    rounds, index = divmod(number, len(steps))
    return started + rounds * _round_length(policy) + sum(step.after for step in steps[:index])


def exhausted_at(policy: Policy, started: float) -> float:
    """When an incident under `policy` that nobody acknowledges runs out: every round of steps waited out."""
    return started + (policy.repeat + 1) * _round_length(policy)


def advance(incident: Incident, now: float) -> tuple[Incident, list[int]]:
    """The incident at `now`, and the steps to take now (indexes into the policy's steps, in order).

    Only an open incident advances. Steps that fell due while nobody looked (the gateway was down) are taken at
    once, each step of the policy once however many rounds were missed: each tells other people, and none of them
    was told. An incident whose time ran out is exhausted after taking them.
    """
    if incident.state != OPEN:
        return incident, []
    total = len(incident.policy.steps) * (incident.policy.repeat + 1)
    taken = incident.taken
    while taken < total and due_at(incident.policy, incident.started, taken) <= now:
        taken += 1
    steps = list(dict.fromkeys(number % len(incident.policy.steps) for number in range(incident.taken, taken)))
    moved = incident._replace(taken=taken)
    ends = exhausted_at(incident.policy, incident.started)
    if now >= ends:
        moved = moved._replace(state=EXHAUSTED, ended=ends)
    return moved, steps


def acknowledge(incident: Incident, now: float) -> Incident:
    """The incident acknowledged at `now`; Move when its state does not allow it (already acknowledged, resolved)."""
    return _move(incident, ACKNOWLEDGED, now)


def resolve(incident: Incident, now: float) -> Incident:
    """The incident resolved at `now` (its alert resolved); Move when it already is."""
    return _move(incident, RESOLVED, now)


def _move(incident: Incident, state: str, now: float) -> Incident:
    if state not in _NEXT[incident.state]:
        raise Move("the incident is %s: it cannot be %s" % (incident.state, state))
    # The time it left open stays the first: an exhausted incident acknowledged later still ran out then.
    return incident._replace(state=state, ended=now if incident.ended is None else incident.ended)


def _round_length(policy: Policy) -> float:
    return sum(step.after for step in policy.steps)


# -- quiet hours ---------------------------------------------------------------------------------------------------


def quiet_until(hours: QuietHours, now: float) -> float | None:
    """When the quiet hours that hold `now` end, or None when `now` is outside them.

    The span holds its start and not its end, on the receiver's clock. An end that the clocks skip (a change to
    summer time inside the span) is reached when they jump past it.
    """
    zone = time_zone(hours.timezone)
    local = datetime.datetime.fromtimestamp(now, zone)
    minute = local.hour * 60 + local.minute
    inside = (
        hours.start <= minute < hours.end if hours.start < hours.end else minute >= hours.start or minute < hours.end
    )
    if not inside:
        return None
    day = local.date() if minute < hours.end else local.date() + datetime.timedelta(days=1)
    return _reached(datetime.datetime.combine(day, datetime.time(hours.end // 60, hours.end % 60)), zone, now)


def _reached(wall: datetime.datetime, zone: datetime.tzinfo, now: float) -> float:
    """The first moment after `now` at which the clock of `zone` shows `wall` (a naive time), or, when the clock
    skips it, jumps past it."""
    early, late = sorted(wall.replace(tzinfo=zone, fold=fold).timestamp() for fold in (0, 1))
    if datetime.datetime.fromtimestamp(early, zone).replace(tzinfo=None) == wall:
        # The clock shows it; twice when it goes back, and the first time may be the one that just passed.
        return early if early > now else late
    # In a gap, fold=1 reads `wall` on the offset after the jump (a moment before it), fold=0 on the offset before
    # (a moment after it): the jump lies between. Found to the second.
    low, high = early, late
    offset = datetime.datetime.fromtimestamp(low, zone).utcoffset()
    while high - low > 1:
        middle = (low + high) // 2
        if datetime.datetime.fromtimestamp(middle, zone).utcoffset() == offset:
            low = middle
        else:
            high = middle
    return high


def release_at(
    hours: QuietHours | None, now: float, severity: str | None, severities: Sequence[str], bypass: str | None
) -> float:
    """When a notice of an alert of `severity` may reach a receiver with quiet hours `hours`: now, unless the quiet
    hours hold now and the severity is below `bypass` in `severities` (lowest first), then when they end.

    A severity that `severities` does not list, or none, is below every one; without `bypass` all are held.
    """
    until = quiet_until(hours, now) if hours is not None else None
    if until is None:
        return now
    if bypass is not None and severity in severities and severities.index(severity) >= severities.index(bypass):
        return now
    return until
