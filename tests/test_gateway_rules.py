"""The gateway's rules that need no server: alert payloads read field by field, the texts, the storm guard."""

import json
import math

import pytest

pytest.importorskip("aiohttp", reason="the gateway needs the serve extra")

from pelloran._gateway import alerts, limits, storm  # noqa: E402
from pelloran._gateway.templates import TemplateError, Templates  # noqa: E402

CPU = alerts.Alert(
    "firing",
    {"alertname": "HighCPU", "severity": "critical", "instance": "db1:9100", "job": "node", "replica": "a"},
    {"summary": "CPU above 90% for 5 minutes", "runbook_url": "https://runbooks.example/cpu"},
)


# ---------------------------------------------------------------------------
# Payloads
# ---------------------------------------------------------------------------


def alertmanager_payload(**changes):
    payload = {
        "version": "4",
        "groupKey": '{}:{alertname="HighCPU"}',
        "truncatedAlerts": 0,
        "status": "firing",
        "receiver": "sms",
        "groupLabels": {"alertname": "HighCPU"},
        "commonLabels": {},
        "commonAnnotations": {},
        "externalURL": "http://alertmanager.example:9093",
        "alerts": [
            {
                "status": "firing",
                "labels": {"alertname": "HighCPU", "instance": "db1:9100"},
                "annotations": {"summary": "CPU above 90%"},
                "startsAt": "2026-12-15T01:00:00Z",
                "endsAt": "0001-01-01T00:00:00Z",
                "generatorURL": "http://prometheus.example/graph",
                "fingerprint": "c0ffee",
            }
        ],
    }
    payload.update(changes)
    return payload


def test_an_alertmanager_notification_is_read_alert_by_alert():
    [alert] = alerts.alertmanager(alertmanager_payload())
    assert (alert.status, alert.name, alert.labels["instance"], alert.annotations["summary"]) == (
        "firing",
        "HighCPU",
        "db1:9100",
        "CPU above 90%",
    )


@pytest.mark.parametrize(
    "read, payload, field",
    [
        (alerts.alertmanager, [], "the body must be a JSON object, not a list"),
        (alerts.alertmanager, alertmanager_payload(version="3"), 'version must be "4"'),
        (alerts.alertmanager, alertmanager_payload(alerts=None), "alerts must be a list of alerts, not missing"),
        (alerts.alertmanager, alertmanager_payload(alerts={}), "alerts must be a list of alerts, not an object"),
        (alerts.alertmanager, alertmanager_payload(alerts=["x"]), "alerts[0] must be a JSON object, not text"),
        (alerts.alertmanager, alertmanager_payload(status="on fire"), 'status must be "firing" or "resolved"'),
        (
            alerts.alertmanager,
            alertmanager_payload(alerts=[{"status": "firing", "labels": {"alertname": 3}}]),
            "alerts[0].labels.alertname must be text, not a number",
        ),
        (
            alerts.grafana,
            {"status": "firing", "alerts": [{"labels": {}}, {"status": "paused"}]},
            'alerts[1].status must be "firing" or "resolved"',
        ),
        (
            alerts.grafana,
            {"alerts": [{"status": "firing", "annotations": []}]},
            "alerts[0].annotations must be a JSON object, not a list",
        ),
    ],
)
def test_a_payload_that_is_not_a_notification_is_refused_naming_the_field(read, payload, field):
    with pytest.raises(alerts.PayloadError) as caught:
        read(payload)
    assert field in str(caught.value)


# ---------------------------------------------------------------------------
# Texts
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "alert, text",
    [
        (CPU, "FIRING HighCPU severity=critical instance=db1:9100 job=node: CPU above 90% for 5 minutes"),
        (
            alerts.Alert("resolved", CPU.labels, CPU.annotations),
            "RESOLVED HighCPU severity=critical instance=db1:9100 job=node: CPU above 90% for 5 minutes",
        ),
        # Nothing but a name: no dangling separators.
        (alerts.Alert("firing", {}, {}), "FIRING alert"),
        (alerts.Alert("firing", {"alertname": "Watchdog"}, {"description": "always on"}), "FIRING Watchdog: always on"),
    ],
    ids=["firing", "resolved", "bare", "description"],
)
def test_default_texts(alert, text):
    assert Templates().render(alert) == text


@pytest.mark.parametrize(
    "annotations, labels",
    [
        pytest.param({"summary": ":" * 100_000 + "x"}, {}, id="separators-not-at-the-end"),
        pytest.param({"summary": "x" + " :" * 50_000}, {}, id="separators-at-the-end"),
        pytest.param({"summary": "-" * 50_000 + "\t" * 50_000 + "x"}, {}, id="mixed-run"),
        pytest.param({}, {"alertname": "A" * 100_000, "instance": ";" * 100_000 + "x"}, id="labels"),
    ],
)
def test_hostile_values_are_capped_before_a_template_sees_them(annotations, labels):
    payload = alertmanager_payload(alerts=[{"status": "firing", "labels": labels, "annotations": annotations}])
    [alert] = alerts.alertmanager(payload)
    assert all(
        len(value) <= alerts.VALUE_LIMIT for value in list(alert.labels.values()) + list(alert.annotations.values())
    )
    text = Templates().render(alert)
    assert text.startswith("FIRING") and len(text) <= 3 * alerts.VALUE_LIMIT
    assert not text.endswith((":", ";", "-", " ", "\t"))


@pytest.mark.timeout(60)
@pytest.mark.parametrize(
    "summary, text",
    [
        pytest.param(":" * 1_000_000 + "x", "FIRING alert" + ":" * 1_000_001 + "x", id="run-not-ending-the-text"),
        pytest.param("x" + " ;-" * 300_000, "FIRING alert: x", id="run-ending-the-text"),
    ],
)
def test_tidying_a_text_takes_time_in_proportion_to_it(summary, text):
    # An alert made here, not read from a payload: no cap shortens the run. The old trimming pattern took about
    # 0.3 s for 10,000 separators and grew with the square of the run (hours for these); this takes milliseconds.
    assert Templates().render(alerts.Alert("firing", {}, {"summary": summary})) == text


def test_the_default_text_of_a_short_alert_fits_one_part():
    text = Templates().render(CPU)
    assert len(text) <= 160 and text.isascii()


@pytest.mark.parametrize(
    "sources, text",
    [
        (
            {"firing": "$alertname on ${label_instance}! $annotation_runbook_url"},
            "HighCPU on db1:9100! https://runbooks.example/cpu",
        ),
        ({"firing": "[$status] $summary ($label_missing) costs $$5"}, "[FIRING] CPU above 90% for 5 minutes costs $5"),
        (
            {"resolved": "ok $alertname"},
            "FIRING HighCPU severity=critical instance=db1:9100 job=node: CPU above 90% for 5 minutes",
        ),
    ],
    ids=["labels-and-annotations", "empty-label-and-dollar", "resolved-only"],
)
def test_configured_templates(sources, text):
    assert Templates(sources).render(CPU) == text


@pytest.mark.parametrize(
    "sources, message",
    [
        ({"firing": "$alert.__class__"}, "names $alert; it may use $status"),
        ({"firing": "${alertname.__class__}"}, "stray $ at line 1"),
        ({"firing": "{alertname.__class__.__mro__}"}, None),  # format syntax is text here, not a lookup
        ({"resolved": "ok\ncost: 5$"}, "resolved template has a stray $ at line 2"),
        ({"firing": "  "}, "the firing template is empty"),
        ({"fired": "x"}, "unknown template fired"),
    ],
)
def test_templates_are_checked_when_loaded_and_reach_only_the_alert(sources, message):
    if message is None:
        assert Templates(sources).render(CPU) == "{alertname.__class__.__mro__}"
        return
    with pytest.raises(TemplateError) as caught:
        Templates(sources)
    assert message in str(caught.value)


# ---------------------------------------------------------------------------
# Storms
# ---------------------------------------------------------------------------


def test_repeats_within_the_window_are_sent_once_and_again_after_it():
    guard = storm.StormGuard(storm.Limits(messages=10, window=600, dedupe=300))
    assert guard.decide("+1", "FIRING A", "A", 0)[0] == storm.SEND
    assert guard.decide("+1", "FIRING A", "A", 299)[0] == storm.DUPLICATE
    assert guard.decide("+2", "FIRING A", "A", 299)[0] == storm.SEND  # another recipient
    assert guard.decide("+1", "RESOLVED A", "A", 299)[0] == storm.SEND  # another text
    assert guard.decide("+1", "FIRING A", "A", 300)[0] == storm.SEND  # Alertmanager's repeat after the window


def test_past_the_limit_alerts_are_folded_into_one_digest_when_the_window_reopens():
    guard = storm.StormGuard(storm.Limits(messages=3, window=600, dedupe=0))
    names = ["HighCPU", "DiskFull", "HighCPU", "DiskFull", "DiskFull", "HighCPU", "HighCPU", "NodeDown"]
    verdicts = [guard.decide("+1", "alert %d" % i, name, i)[0] for i, name in enumerate(names)]
    assert verdicts == [storm.SEND] * 3 + [storm.HELD] * 5
    assert guard.next_opening() == 600
    assert guard.digests(599) == []
    [digest] = guard.digests(600)
    assert (digest.recipient, digest.text, digest.count) == ("+1", "+5 more: DiskFull x2, HighCPU x2, NodeDown x1", 5)
    assert guard.digests(700) == [] and guard.next_opening() is None
    # The digest counts against the window like any text.
    assert [guard.decide("+1", "later %d" % i, "X", 700)[0] for i in range(3)] == [storm.SEND, storm.SEND, storm.HELD]


def test_held_alerts_are_not_overtaken_and_a_stop_flushes_them():
    guard = storm.StormGuard(storm.Limits(messages=1, window=600, dedupe=0))
    guard.decide("+1", "first", "A", 0)
    assert guard.decide("+1", "second", "B", 1)[0] == storm.HELD
    [digest] = guard.digests(2, everything=True)
    assert digest.text == "+1 more: B x1"


def test_a_cancelled_send_neither_counts_nor_stops_a_retry():
    guard = storm.StormGuard(storm.Limits(messages=1, window=600, dedupe=300))
    verdict, ticket = guard.decide("+1", "text", "A", 0)
    guard.cancel(ticket)
    assert guard.decide("+1", "text", "A", 1)[0] == storm.SEND


def test_a_digest_of_many_names_stays_within_one_part():
    held = {"Alert%02d" % i: i + 1 for i in range(40)}
    import collections

    text = storm.digest_text(collections.Counter(held))
    assert len(text) <= 160
    assert text.startswith("+820 more: Alert39 x40, Alert38 x39") and text.endswith(" others")


def test_a_notification_is_read_in_chunks_keeping_the_first_alerts_and_counting_the_rest():
    storm_alerts = [
        {"status": "firing", "labels": {"alertname": "HighCPU" if n % 3 else "DiskFull", "instance": "h%d" % n}}
        for n in range(3000)
    ]
    body = json.dumps(alertmanager_payload(alerts=storm_alerts, truncatedAlerts=2500)).encode()
    intake = alerts.Intake("alertmanager", keep=10)
    for start in range(0, len(body), 1000):
        intake.feed(body[start : start + 1000])
    notification = intake.close()
    assert [alert.labels["instance"] for alert in notification.alerts] == ["h%d" % n for n in range(10)]
    assert notification.folded == {"HighCPU": 1994, "DiskFull": 996}
    assert (notification.not_shown, notification.count) == (2500, 5500)


@pytest.mark.parametrize(
    "held, not_shown, text",
    [
        ({"HighCPU": 400, "DiskFull": 90}, 2500, "+2,990 more: HighCPU x400, DiskFull x90, 2,500 not shown"),
        ({}, 2500, "+2,500 more: 2,500 not shown"),
        ({"Alert%02d" % i: 100 for i in range(30)}, 7, None),
    ],
    ids=["named-and-not-shown", "only-not-shown", "many-names"],
)
def test_a_digest_counts_the_alerts_its_sender_left_out(held, not_shown, text):
    import collections

    made = storm.digest_text(collections.Counter(held), not_shown)
    assert len(made) <= 160
    if text is not None:
        assert made == text
    else:
        assert made.startswith("+3,007 more: Alert00 x100") and made.endswith(" others, 7 not shown"), made


def test_a_large_group_is_folded_into_the_digest_in_bulk():
    import collections

    guard = storm.StormGuard(storm.Limits(messages=2, window=600, dedupe=300))
    guard.decide("+1", "FIRING A", "A", 0)
    guard.hold("+1", collections.Counter({"B": 5000}), 2500)
    assert guard.decide("+1", "FIRING C", "C", 1)[0] == storm.HELD  # held alerts are not overtaken
    [digest] = guard.digests(2)
    assert (digest.text, digest.count) == ("+7,501 more: B x5,000, C x1, 2,500 not shown", 7501)


def test_the_guard_forgets_a_recipient_once_its_windows_close():
    guard = storm.StormGuard(storm.Limits(messages=1, window=600, dedupe=300))
    for n in range(10_000):
        guard.decide("+%d" % n, "FIRING A", "A", 0)
    guard.decide("+1", "FIRING B", "B", 1)  # held: kept until its digest goes
    assert guard.tracked() == 10_000
    guard.decide("+new", "FIRING A", "A", 600)
    assert guard.tracked() == 2  # the one holding an alert, and the newcomer
    assert [digest.recipient for digest in guard.digests(600)] == ["+1"]
    guard.decide("+other", "FIRING A", "A", 1800)
    assert guard.tracked() == 1


def test_a_token_spends_a_minutes_worth_at_once_then_its_share_of_each_second():
    budget = limits.Budget(per_minute=60)
    assert budget.take(0, 60, now=0.0) == 0
    assert budget.take(0, 1, now=0.0) == pytest.approx(1.0)  # nothing taken: a second's refill is one message
    assert budget.take(1, 5, now=0.0) == 0  # another token has its own
    assert budget.take(0, 1, now=1.0) == 0
    assert budget.take(0, 30, now=11.0) == pytest.approx(20.0)  # ten refilled of the thirty asked
    assert budget.take(0, 30, now=31.0) == 0
    assert budget.take(0, 61, now=1000.0) == math.inf  # more than a minute's worth can never go


@pytest.mark.parametrize(
    "settings",
    [{"recipients_per_request": 0}, {"messages_per_request": 1.5}, {"per_token_per_minute": True}],
)
def test_request_limits_are_checked(settings):
    with pytest.raises(ValueError, match="serve.limits"):
        limits.RequestLimits(**settings)


@pytest.mark.parametrize(
    "settings", [{"messages": 0}, {"messages": 1.5}, {"window": -1}, {"dedupe": float("inf")}, {"messages": True}]
)
def test_limits_are_checked(settings):
    with pytest.raises(ValueError):
        storm.Limits(**settings)


@pytest.mark.parametrize(
    "due_in, call_in, expected",
    [
        (None, None, 30.0),
        (-600.0, None, 30.0),
        (-0.001, None, 30.0),
        (10.0, None, 10.0),
        (600.0, None, 30.0),
        (None, 10.0, 10.0),
        (20.0, 10.0, 10.0),
        (10.0, 20.0, 10.0),
        (None, -5.0, 0.0),
    ],
    ids=[
        "nothing due",
        "due long ago",
        "due just now",
        "due in 10 s",
        "due after the poll",
        "hook wants a call in 10 s",
        "hook before the due time",
        "due time before the hook",
        "hook overdue",
    ],
)
def test_the_deliverer_waits_for_a_due_time_to_come_never_for_one_gone(due_in, call_in, expected):
    # A due time already past is a message the pass could not claim (behind an earlier one to its number, say):
    # a wait shortened to it would turn the deliverer into a loop that never sleeps. The gateway's hook between
    # passes (its modem probe) sets a time of its own.
    import random
    import time
    import types

    from pelloran._outbox_delivery import Changes, DeliveryLoop
    from pelloran.outbox import Policy

    now = 2e9
    store = types.SimpleNamespace(next_due=lambda: None if due_in is None else now + due_in)
    loop = DeliveryLoop(
        store,
        Policy(),
        clock=lambda: now,
        rng=random.Random(),
        poll=30.0,
        commit_patience=1.0,
        changes=Changes(),
    )
    call_by = None if call_in is None else time.monotonic() + call_in
    assert loop.pause(call_by) == pytest.approx(expected, abs=5.0)
