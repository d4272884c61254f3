"""Incidents without a store: which step is due when, the moves between states, and quiet hours, at their edges."""

import datetime

import pytest

from pelloran import _incidents as incidents
from pelloran._escalation import Policy, QuietHours, Step

START = 1_000_000.0
# Step 0 at the start, step 1 five minutes on, then the round again from 15 minutes on; it runs out at 30 minutes.
POLICY = Policy((Step(("oncall",), 300.0), Step(("lead",), 600.0, call=True)), repeat=1)
ONCE = POLICY._replace(repeat=0)


@pytest.mark.parametrize(
    "policy, number, at",
    [
        (POLICY, 0, START),
        (POLICY, 1, START + 300),
        (POLICY, 2, START + 900),
        (POLICY, 3, START + 1200),
        (Policy((Step(("a",), 60.0),), repeat=3), 3, START + 180),
    ],
)
def test_when_each_step_falls_due(policy, number, at):
    assert incidents.due_at(policy, START, number) == at


@pytest.mark.parametrize(
    "policy, taken, since_start, state, now_taken, steps",
    [
        pytest.param(POLICY, 0, -1, "open", 0, [], id="before the start"),
        pytest.param(POLICY, 0, 0, "open", 1, [0], id="the first step at the start"),
        pytest.param(POLICY, 1, 0, "open", 1, [], id="a step is taken once"),
        pytest.param(POLICY, 1, 299, "open", 1, [], id="a second before the second step"),
        pytest.param(POLICY, 1, 300, "open", 2, [1], id="the second step when the first's after has passed"),
        pytest.param(POLICY, 2, 899, "open", 2, [], id="a second before the repeat"),
        pytest.param(POLICY, 2, 900, "open", 3, [0], id="the repeat starts again at the first step"),
        pytest.param(POLICY, 3, 1200, "open", 4, [1], id="the repeat's second step"),
        pytest.param(POLICY, 4, 1799, "open", 4, [], id="a second before it runs out"),
        pytest.param(POLICY, 4, 1800, "exhausted", 4, [], id="it runs out when the last step's after has passed"),
        pytest.param(ONCE, 2, 899, "open", 2, [], id="without repeat, a second before it runs out"),
        pytest.param(ONCE, 2, 900, "exhausted", 2, [], id="without repeat it runs out after one round"),
        pytest.param(POLICY, 0, 300, "open", 2, [0, 1], id="steps missed while down are all taken"),
        pytest.param(POLICY, 1, 1200, "open", 4, [1, 0], id="a step missed in two rounds is taken once"),
        pytest.param(POLICY, 0, 86400, "exhausted", 4, [0, 1], id="down past the end: told once, then exhausted"),
    ],
)
def test_an_open_incident_advances_with_the_clock(policy, taken, since_start, state, now_taken, steps):
    now = START + since_start
    moved, due = incidents.advance(incidents.Incident(policy, START, taken=taken), now)
    assert (moved.state, moved.taken, due) == (state, now_taken, steps)
    assert moved.ended == (incidents.exhausted_at(policy, START) if state == "exhausted" else None)


@pytest.mark.parametrize("state", ["acknowledged", "resolved", "exhausted"])
def test_only_an_open_incident_advances(state):
    incident = incidents.Incident(POLICY, START, state=state, taken=1, ended=START + 10)
    assert incidents.advance(incident, START + 86400) == (incident, [])


@pytest.mark.parametrize(
    "state, move, result",
    [
        ("open", incidents.acknowledge, "acknowledged"),
        ("open", incidents.resolve, "resolved"),
        ("acknowledged", incidents.resolve, "resolved"),
        ("exhausted", incidents.acknowledge, "acknowledged"),
        ("exhausted", incidents.resolve, "resolved"),
        ("acknowledged", incidents.acknowledge, "the incident is acknowledged: it cannot be acknowledged"),
        ("resolved", incidents.acknowledge, "the incident is resolved: it cannot be acknowledged"),
        ("resolved", incidents.resolve, "the incident is resolved: it cannot be resolved"),
    ],
    ids=lambda value: getattr(value, "__name__", value if " " not in str(value) else "refused"),
)
def test_the_moves_between_states(state, move, result):
    ended = None if state == "open" else START + 60
    incident = incidents.Incident(POLICY, START, state=state, taken=1, ended=ended)
    if " " in result:
        with pytest.raises(incidents.Move, match=result):
            move(incident, START + 120)
        return
    moved = move(incident, START + 120)
    # The moment it left open is kept: an incident acknowledged after it ran out still ran out then.
    assert (moved.state, moved.ended, moved.taken) == (result, ended or START + 120, 1)


# -- quiet hours ---------------------------------------------------------------------------------------------------


def at(text):
    return datetime.datetime.fromisoformat(text).timestamp()


NIGHT_LONDON = QuietHours(22 * 60, 7 * 60, "Europe/London")
# 2026's changes in London: on 29 March at 01:00 UTC the clocks skip 01:00-02:00; on 25 October at 01:00 UTC they go
# back from 02:00 to 01:00, so 01:00-02:00 is shown twice.
EARLY_LONDON = QuietHours(0, 90, "Europe/London")


@pytest.mark.parametrize(
    "hours, now, until",
    [
        pytest.param(NIGHT_LONDON, "2026-01-10T21:59:00+00:00", None, id="winter, a minute before"),
        pytest.param(NIGHT_LONDON, "2026-01-10T22:00:00+00:00", "2026-01-11T07:00:00+00:00", id="winter, at start"),
        pytest.param(NIGHT_LONDON, "2026-01-11T06:59:59+00:00", "2026-01-11T07:00:00+00:00", id="winter, last second"),
        pytest.param(NIGHT_LONDON, "2026-01-11T07:00:00+00:00", None, id="winter, at the end"),
        pytest.param(NIGHT_LONDON, "2026-07-10T20:59:59+00:00", None, id="summer, a second before (22:00 BST)"),
        pytest.param(NIGHT_LONDON, "2026-07-10T21:00:00+00:00", "2026-07-11T06:00:00+00:00", id="summer, at start"),
        pytest.param(NIGHT_LONDON, "2026-07-11T05:59:59+00:00", "2026-07-11T06:00:00+00:00", id="summer, before end"),
        pytest.param(NIGHT_LONDON, "2026-07-11T06:00:00+00:00", None, id="summer, at the end"),
        pytest.param(
            QuietHours(9 * 60, 17 * 60, "Asia/Tokyo"),
            "2026-01-10T00:00:00+00:00",
            "2026-01-10T08:00:00+00:00",
            id="a span within one day, on a clock ahead of UTC",
        ),
        pytest.param(QuietHours(9 * 60, 17 * 60, "Asia/Tokyo"), "2026-01-10T08:00:00+00:00", None, id="its end"),
        pytest.param(
            EARLY_LONDON, "2026-03-29T00:10:00+00:00", "2026-03-29T01:00:00+00:00", id="an end the clocks skip"
        ),
        pytest.param(
            EARLY_LONDON, "2026-10-25T00:10:00+00:00", "2026-10-25T00:30:00+00:00", id="an end shown twice, first"
        ),
        pytest.param(EARLY_LONDON, "2026-10-25T00:40:00+00:00", None, id="between the two times it is shown"),
        pytest.param(
            EARLY_LONDON, "2026-10-25T01:10:00+00:00", "2026-10-25T01:30:00+00:00", id="the hour again, quiet again"
        ),
    ],
)
def test_quiet_hours_on_the_receivers_clock(hours, now, until):
    assert incidents.quiet_until(hours, at(now)) == (None if until is None else at(until))


SEVERITIES = ("info", "warning", "critical")
QUIET = "2026-01-10T23:00:00+00:00"
MORNING = "2026-01-11T07:00:00+00:00"


@pytest.mark.parametrize(
    "hours, now, severity, bypass, released",
    [
        pytest.param(NIGHT_LONDON, QUIET, "critical", "critical", QUIET, id="at the bypass"),
        pytest.param(NIGHT_LONDON, QUIET, "critical", "warning", QUIET, id="above the bypass"),
        pytest.param(NIGHT_LONDON, QUIET, "warning", "critical", MORNING, id="below the bypass waits"),
        pytest.param(NIGHT_LONDON, QUIET, None, "critical", MORNING, id="no severity waits"),
        pytest.param(NIGHT_LONDON, QUIET, "page", "info", MORNING, id="an unlisted severity waits"),
        pytest.param(NIGHT_LONDON, QUIET, "critical", None, MORNING, id="without a bypass all wait"),
        pytest.param(NIGHT_LONDON, MORNING, "info", None, MORNING, id="outside quiet hours"),
        pytest.param(None, QUIET, "info", None, QUIET, id="a receiver without quiet hours"),
    ],
)
def test_when_a_notice_may_reach_a_receiver(hours, now, severity, bypass, released):
    assert incidents.release_at(hours, at(now), severity, SEVERITIES, bypass) == at(released)
