"""Alerts as Alertmanager's, Grafana's and Uptime Kuma's webhooks and PagerDuty's Events v2 carry them, read into
one shape and checked field by field.

A body is read as a stream of JSON events (ijson), chunk by chunk as it arrives: an alert is built, checked and
either kept or only counted before the next is read, so a notification of any number of alerts costs the memory
of the alerts kept, not of the body.
"""

from __future__ import annotations

import collections
import dataclasses
import json
from collections.abc import Mapping
from typing import Any

import ijson  # type: ignore[import-untyped]  # it ships no type information

FIRING, RESOLVED = "firing", "resolved"
# Uptime Kuma's: a monitor went down or came up, or someone pressed its notification's Test button.
DOWN, UP, TEST = "down", "up", "test"
# The heartbeat statuses Uptime Kuma notifies of (2 is pending, 3 maintenance: it sends no notification for those).
_HEARTBEATS = {0: DOWN, 1: UP}
# A PagerDuty Events v2 trigger; its event actions and severities.
TRIGGER = "trigger"
ACKNOWLEDGE, RESOLVE = "acknowledge", "resolve"
SEVERITIES = ("critical", "error", "warning", "info")
# PagerDuty's own bound on a dedup_key.
DEDUP_KEY_LIMIT = 255

# The longest label or annotation value a text is made from, in characters: more than any SMS of a few parts holds.
# Values are cut to it as they are read, before any template sees them, so the work a text costs stays small
# whatever an alert carries.
VALUE_LIMIT = 1024


class PayloadError(ValueError):
    """A request body that is not what the endpoint takes; the message names the field."""


@dataclasses.dataclass(frozen=True)
class Alert:
    """One alert of a notification: whether it fires or has resolved, its labels and its annotations."""

    status: str
    labels: Mapping[str, str]
    annotations: Mapping[str, str]

    @property
    def name(self) -> str:
        return self.labels.get("alertname") or "alert"


def _object(value: object, field: str) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise PayloadError("%s must be a JSON object, not %s" % (field, _kind(value)))
    return value


def capped(text: str) -> str:
    """`text` cut to VALUE_LIMIT characters, the cut marked with an ellipsis."""
    return text if len(text) <= VALUE_LIMIT else text[: VALUE_LIMIT - 1] + "\u2026"


def _strings(value: object, field: str) -> dict[str, str]:
    """A label or annotation set: an object of text values (absent or null counts as empty), each value capped."""
    if value is None:
        return {}
    mapping = _object(value, field)
    for key, item in mapping.items():
        if not isinstance(item, str):
            raise PayloadError("%s.%s must be text, not %s" % (field, _shown_key(key), _kind(item)))
    return {key: capped(item) for key, item in mapping.items()}


def _shown_key(key: str) -> str:
    return key if len(key) <= 40 else key[:37] + "..."


def _status(value: object, field: str) -> str:
    if value not in (FIRING, RESOLVED):
        raise PayloadError('%s must be "firing" or "resolved", not %s' % (field, _shown(value)))
    return str(value)


def _kind(value: object) -> str:
    return {dict: "an object", list: "a list", str: "text", bool: "true/false", type(None): "null"}.get(
        type(value), "a number"
    )


def _shown(value: object) -> str:
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


@dataclasses.dataclass(frozen=True)
class Notification:
    """One webhook notification as read: the first alerts in full, the rest only counted.

    `alerts` holds at most the reader's `keep` alerts; `folded` counts those past them by name, and `not_shown` the
    alerts the sender counted but left out of the body (Alertmanager's truncatedAlerts, its max_alerts at work).
    """

    alerts: list[Alert]
    folded: collections.Counter[str]
    not_shown: int

    @property
    def count(self) -> int:
        return len(self.alerts) + sum(self.folded.values()) + self.not_shown


# How deep an alert's own values may nest (labels in an alert, Grafana's values), and how many entries one object
# or list of it may hold: past these an alert's parts are dropped as they are read, so that one alert costs bounded
# memory whatever the body holds.
_NESTING = 3
_ENTRIES = 256
# The distinct names counted among the folded alerts; past this many, an alert counts among those not shown.
_FOLDED_NAMES = 1000


class Intake:
    """Reads one webhook body as it arrives, chunk by chunk, in bounded memory: `feed` each chunk, then `close`.

    Not thread-safe: one caller at a time (the gateway calls it on a thread of its own, off the event loop). Every
    alert is checked field by field as before; PayloadError names the first field at fault.
    """

    def __init__(self, source: str, keep: int) -> None:
        self._source = source
        self._keep = keep
        self._events = ijson.sendable_list()
        self._parser = ijson.basic_parse_coro(self._events, use_float=True)
        self._started = False
        self._depth = 0  # inside the body's object: 1
        self._key: str | None = None
        self._top: dict[str, object] = {}
        self._alerts: str | None = None  # what `alerts` turned out to be, "a list" once seen
        self._in_alerts = False
        self._skipping = 0  # depth of a container being passed over
        self._stack: list[Any] = []  # the containers of the alert being built
        self._keys: list[str | None] = []
        self._index = 0
        self._kept: list[tuple[int, Alert, bool]] = []  # index, alert, whether it carried its own status
        self._folded: collections.Counter[str] = collections.Counter()
        self._overflow = 0

    def feed(self, chunk: bytes) -> None:
        try:
            self._parser.send(chunk)
        except ijson.JSONError as exc:
            raise PayloadError("the body is not JSON: %s" % _first_line(exc)) from None
        self._consume()

    def close(self) -> Notification:
        try:
            self._parser.close()
        except ijson.JSONError as exc:
            raise PayloadError("the body is not JSON: %s" % _first_line(exc)) from None
        self._consume()
        top = self._top
        if self._source == "alertmanager" and top.get("version") != "4":
            raise PayloadError(
                'version must be "4" (Alertmanager\'s webhook payload), not %s' % _shown(top.get("version"))
            )
        if self._alerts != "a list":
            raise PayloadError("alerts must be a list of alerts, not %s" % (self._alerts or "missing"))
        status = _status(top["status"], "status") if "status" in top else None
        alerts = []
        for index, alert, own in self._kept:
            if not own:
                alert = dataclasses.replace(alert, status=_status(status, "alerts[%d].status" % index))
            alerts.append(alert)
        truncated = top.get("truncatedAlerts")
        not_shown = int(truncated) if isinstance(truncated, (int, float)) and not isinstance(truncated, bool) else 0
        return Notification(alerts, self._folded, max(0, not_shown) + self._overflow)

    # -- the parser's events -------------------------------------------------------------------------------------

    def _consume(self) -> None:
        events, self._events[:] = list(self._events), []
        for event, value in events:
            self._event(event, value)

    def _event(self, event: str, value: Any) -> None:
        if self._skipping:
            self._skipping += {"start_map": 1, "start_array": 1, "end_map": -1, "end_array": -1}.get(event, 0)
            return
        if self._stack:
            self._build(event, value)
            return
        if not self._started:
            self._started = True
            if event != "start_map":
                raise PayloadError("the body must be a JSON object, not %s" % _event_kind(event, value))
            self._depth = 1
            return
        if self._in_alerts:
            if event == "end_array":
                self._in_alerts = False
            elif event == "start_map":
                self._stack, self._keys = [{}], [None]
            else:
                raise PayloadError(
                    "alerts[%d] must be a JSON object, not %s" % (self._index, _event_kind(event, value))
                )
            return
        if event == "map_key":
            self._key = capped(value)
            return
        if event == "end_map":
            self._depth = 0
            return
        key = self._key
        if key == "alerts":
            # null reads as missing, as a JSON decoder's dict.get would have it
            self._alerts = None if event == "null" else _event_kind(event, value)
            if event == "start_array":
                self._in_alerts = True
                return
        if event in ("start_map", "start_array"):
            self._skipping = 1
            value = {} if event == "start_map" else []
        if key is not None:
            self._top[key] = capped(value) if isinstance(value, str) else value

    def _build(self, event: str, value: Any) -> None:
        if event == "map_key":
            self._keys[-1] = capped(value)
            return
        if event in ("end_map", "end_array"):
            done = self._stack.pop()
            self._keys.pop()
            if not self._stack:
                self._take(done)
            return
        if event in ("start_map", "start_array"):
            if len(self._stack) >= _NESTING:
                self._skipping = 1
                self._attach(None)
                return
            container: Any = {} if event == "start_map" else []
            self._attach(container)
            self._stack.append(container)
            self._keys.append(None)
            return
        self._attach(capped(value) if isinstance(value, str) else value)

    def _attach(self, value: Any) -> None:
        parent = self._stack[-1]
        if len(parent) >= _ENTRIES:
            return
        if isinstance(parent, dict):
            parent[self._keys[-1]] = value
        else:
            parent.append(value)

    def _take(self, item: dict[str, Any]) -> None:
        index, self._index = self._index, self._index + 1
        field = "alerts[%d]" % index
        labels = _strings(item.get("labels"), field + ".labels")
        annotations = _strings(item.get("annotations"), field + ".annotations")
        own = "status" in item
        status = _status(item["status"], field + ".status") if own else ""
        if len(self._kept) < self._keep:
            self._kept.append((index, Alert(status, labels, annotations), own))
            return
        name = labels.get("alertname") or "alert"
        if name in self._folded or len(self._folded) < _FOLDED_NAMES:
            self._folded[name] += 1
        else:
            self._overflow += 1


def _event_kind(event: str, value: object) -> str:
    if event == "start_map":
        return "an object"
    if event == "start_array":
        return "a list"
    return _kind(value)


def _first_line(exc: BaseException) -> str:
    text = exc.args[0] if exc.args else ""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    return str(text).strip().splitlines()[0] if str(text).strip() else "it ends too soon"


# As many alerts as any test or caller reading a whole payload may give.
_WHOLE = 1_000_000


def read(source: str, body: bytes, keep: int = _WHOLE) -> Notification:
    """A whole body read at once (as the gateway reads one in chunks): its notification, or PayloadError."""
    intake = Intake(source, keep)
    intake.feed(body)
    return intake.close()


def alertmanager(payload: object) -> list[Alert]:
    """The alerts of an Alertmanager webhook notification (payload version 4)."""
    return read("alertmanager", json.dumps(payload).encode("utf-8")).alerts


def grafana(payload: object) -> list[Alert]:
    """The alerts of a Grafana webhook contact point's notification (Grafana's alerting, payload version 1)."""
    return read("grafana", json.dumps(payload).encode("utf-8")).alerts


def uptime_kuma(payload: object) -> Notification:
    """The one alert of an Uptime Kuma webhook notification (its default JSON body: heartbeat, monitor and msg).

    Its Test button sends heartbeat and monitor as null: that is an alert of its own, TEST, carrying msg.
    """
    body = _object(payload, "the body")
    message = body.get("msg")
    if message is not None and not isinstance(message, str):
        raise PayloadError("msg must be text, not %s" % _kind(message))
    heartbeat, monitor = body.get("heartbeat"), body.get("monitor")
    if heartbeat is None and monitor is None:
        if not message or not message.strip():
            raise PayloadError("msg must be the notification's text when heartbeat and monitor are null")
        return Notification([Alert(TEST, {"alertname": "Uptime Kuma"}, {"summary": capped(message)})], _none(), 0)
    heartbeat, monitor = _object(heartbeat, "heartbeat"), _object(monitor, "monitor")
    status = heartbeat.get("status")
    if isinstance(status, bool) or status not in _HEARTBEATS:
        raise PayloadError("heartbeat.status must be 0 (down) or 1 (up), not %s" % _shown(status))
    name = monitor.get("name")
    if not isinstance(name, str) or not name.strip():
        raise PayloadError("monitor.name must be the monitor's name as text, not %s" % _shown(name))
    labels = {"alertname": capped(name)}
    for field in ("url", "hostname"):
        where = monitor.get(field)
        # A monitor of another kind than HTTP keeps the form's placeholder URL.
        if isinstance(where, str) and where.strip() and where not in ("https://", "http://"):
            labels["instance"] = capped(where)
            break
    summary = heartbeat.get("msg")
    if not isinstance(summary, str) or not summary.strip():
        summary = message or ""
    return Notification([Alert(_HEARTBEATS[status], labels, {"summary": capped(summary)})], _none(), 0)


def _none() -> collections.Counter[str]:
    return collections.Counter()


@dataclasses.dataclass(frozen=True)
class Event:
    """A PagerDuty Events v2 event, its routing key aside: what to do (trigger, acknowledge, resolve), to which
    incident (dedup_key: None for a trigger that names none), and for a trigger its alert."""

    action: str
    dedup_key: str | None
    alert: Alert | None


def pagerduty(payload: Mapping[str, Any]) -> Event:
    """A PagerDuty Events v2 event (its routing key is the caller's to check); PayloadError names the field."""
    action = payload.get("event_action")
    if action not in (TRIGGER, ACKNOWLEDGE, RESOLVE):
        raise PayloadError('event_action must be "trigger", "acknowledge" or "resolve", not %s' % _shown(action))
    dedup_key = payload.get("dedup_key")
    if dedup_key is not None and (not isinstance(dedup_key, str) or not dedup_key or len(dedup_key) > DEDUP_KEY_LIMIT):
        raise PayloadError("dedup_key must be text of 1 to %d characters" % DEDUP_KEY_LIMIT)
    if action != TRIGGER:
        if dedup_key is None:
            raise PayloadError("dedup_key is needed to %s an incident" % action)
        return Event(str(action), dedup_key, None)
    body = _object(payload.get("payload"), "payload")
    fields = {}
    for field in ("summary", "source", "severity"):
        value = body.get(field)
        if not isinstance(value, str) or not value.strip():
            raise PayloadError("payload.%s must be non-empty text, not %s" % (field, _shown(value)))
        fields[field] = capped(value.strip())
    if fields["severity"] not in SEVERITIES:
        raise PayloadError(
            "payload.severity must be critical, error, warning or info, not %s" % _shown(fields["severity"])
        )
    labels = {"alertname": fields["source"], "severity": fields["severity"], "source": fields["source"]}
    for field in ("component", "group", "class"):
        value = body.get(field)
        if isinstance(value, str) and value.strip():
            labels[field] = capped(value.strip())
    return Event(TRIGGER, dedup_key, Alert(TRIGGER, labels, {"summary": fields["summary"]}))
