"""Alerts as Alertmanager's and Grafana's webhooks carry them, read into one shape and checked field by field."""

from __future__ import annotations

import dataclasses
from collections.abc import Mapping
from typing import Any

FIRING, RESOLVED = "firing", "resolved"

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


def _alerts(payload: object, source: str) -> list[Alert]:
    body = _object(payload, "the body")
    status = _status(body.get("status"), "status") if "status" in body else None
    alerts = body.get("alerts")
    if not isinstance(alerts, list):
        raise PayloadError("alerts must be a list of alerts, not %s" % ("missing" if alerts is None else _kind(alerts)))
    read = []
    for index, item in enumerate(alerts):
        field = "alerts[%d]" % index
        alert = _object(item, field)
        labels = _strings(alert.get("labels"), field + ".labels")
        annotations = _strings(alert.get("annotations"), field + ".annotations")
        each = alert.get("status", status)
        read.append(Alert(_status(each, field + ".status"), labels, annotations))
    return read


def alertmanager(payload: object) -> list[Alert]:
    """The alerts of an Alertmanager webhook notification (payload version 4)."""
    body = _object(payload, "the body")
    version = body.get("version")
    if version != "4":
        raise PayloadError('version must be "4" (Alertmanager\'s webhook payload), not %s' % _shown(version))
    return _alerts(body, "alertmanager")


def grafana(payload: object) -> list[Alert]:
    """The alerts of a Grafana webhook contact point's notification (Grafana's alerting, payload version 1)."""
    return _alerts(payload, "grafana")
