"""The gateway's API as an OpenAPI 3.1 document, served at GET /v1/openapi.json and made into docs/api.md by
tools/api_page.py. Written by hand, beside the endpoints it describes; the tests hold it to the running gateway's
routes and to an OpenAPI validator."""

from __future__ import annotations

import importlib.metadata
from typing import Any

from pelloran._gateway.alerts import SEVERITIES
from pelloran._gateway.signatures import DEFAULT_HEADER

PATH = "/v1/openapi.json"


def _json(schema: dict[str, Any], description: str) -> dict[str, Any]:
    return {"description": description, "content": {"application/json": {"schema": schema}}}


def _ref(name: str) -> dict[str, Any]:
    return {"$ref": "#/components/schemas/%s" % name}


_ERROR = _json(_ref("Error"), "refused: the error names the field at fault")
_ERRORS = {
    "400": _ERROR,
    "401": _json(_ref("Error"), "no valid token (WWW-Authenticate: Bearer)"),
    "408": _json(_ref("Error"), "the body did not arrive in time"),
    "413": _json(_ref("Error"), "the body is too large"),
    "503": _json(_ref("Error"), "the outbox cannot store messages now"),
}
_RECIPIENTS = [
    {
        "name": "to",
        "in": "query",
        "description": "a number to text (repeatable; write + as %2B, though a bare + is understood)",
        "schema": {"type": "array", "items": {"type": "string"}},
        "style": "form",
        "explode": True,
    },
    {
        "name": "receiver",
        "in": "query",
        "description": "a receiver of the configuration's [receivers], whose numbers are texted (repeatable)",
        "schema": {"type": "array", "items": {"type": "string"}},
        "style": "form",
        "explode": True,
    },
]
_ALERTS_STORED = _json(_ref("AlertsStored"), "accepted: each text stored, held for a digest, or a repeat")


def _webhook(
    summary: str, description: str, body: dict[str, Any], extra: tuple[dict[str, Any], ...] = ()
) -> dict[str, Any]:
    return {
        "post": {
            "summary": summary,
            "description": description,
            "parameters": _RECIPIENTS + list(extra),
            "requestBody": {"required": True, "content": {"application/json": {"schema": body}}},
            "responses": dict({"202": _ALERTS_STORED}, **_ERRORS, **{"404": _json(_ref("Error"), "no such receiver")}),
        }
    }


def _query(name: str, description: str, kind: str) -> dict[str, Any]:
    return {"name": name, "in": "query", "description": description, "schema": {"type": kind}}


def _listing() -> dict[str, Any]:
    return {
        "type": "object",
        "required": ["messages"],
        "properties": {"messages": {"type": "array", "items": {"type": "object"}}},
    }


def _open(summary: str, responses: dict[str, Any]) -> dict[str, Any]:
    return {"get": {"summary": summary, "security": [], "responses": responses}}


def document() -> dict[str, Any]:
    """The OpenAPI 3.1 document of the gateway's HTTP API."""
    try:
        version = importlib.metadata.version("pelloran")
    except importlib.metadata.PackageNotFoundError:
        version = "unknown"
    messages = {
        "post": {
            "summary": "Store a text for one number or several",
            "description": "Each number is read as people write it; the texts wait in the outbox and go out in turn. "
            "Held to [serve.limits]: past recipients_per_request or messages_per_request 400, past "
            "per_token_per_minute 429 with Retry-After.",
            "parameters": [
                {
                    "name": "Idempotency-Key",
                    "in": "header",
                    "required": False,
                    "description": "names the request: sent again with the same key within 24 h, it gets the first "
                    "answer (with Idempotent-Replayed: true) and stores nothing new",
                    "schema": {"type": "string", "minLength": 1, "maxLength": 255},
                }
            ],
            "requestBody": {"required": True, "content": {"application/json": {"schema": _ref("NewMessage")}}},
            "responses": dict(
                {
                    "202": _json(_ref("Stored"), "stored, one entry for each number"),
                    "409": _json(_ref("Error"), "a request with this Idempotency-Key is being served now"),
                    "422": _json(_ref("Error"), "this Idempotency-Key was given to another request"),
                    "429": _json(_ref("Error"), "the token stored its messages of the minute"),
                },
                **_ERRORS,
            ),
        }
    }
    enqueue = {
        "post": {
            "summary": "PagerDuty Events v2",
            "description": "Authorized by the event's routing_key (one of [serve] routing_key_file), not a token. "
            "A trigger's text goes to the routing key's receiver; acknowledge and resolve are accepted and send "
            "nothing.",
            "security": [],
            "requestBody": {"required": True, "content": {"application/json": {"schema": _ref("PagerDutyEvent")}}},
            "responses": {
                "202": _json(_ref("PagerDutyAccepted"), "processed"),
                "400": _json(_ref("PagerDutyInvalid"), "an unknown routing key, or an event that is not one"),
            },
        }
    }
    signature = {
        "name": DEFAULT_HEADER,
        "in": "header",
        "required": False,
        "description": "Grafana's HMAC-SHA256 of the body (hex), required when [serve.grafana] gives a secret; "
        "the header's name is configurable",
        "schema": {"type": "string"},
    }
    return {
        "openapi": "3.1.0",
        "info": {
            "title": "pelloran serve",
            "version": version,
            "summary": "Texts over HTTP, sent through a GSM modem",
            "license": {"name": "see the source"},
        },
        "servers": [{"url": "http://127.0.0.1:9725"}],
        "security": [{"bearer": []}, {"basic": []}],
        "paths": {
            "/v1/messages": dict(
                messages,
                get={
                    "summary": "The messages, newest first, as `pelloran outbox --json` shows each",
                    "parameters": [
                        _query("state", "only messages in this state (repeatable, or comma-separated)", "string"),
                        _query("since", "only messages with a larger id", "integer"),
                        _query("limit", "at most this many (1 to 1000; 100 when not given)", "integer"),
                    ],
                    "responses": {
                        "200": _json(_listing(), "the messages: state, attempts, last error, delivered_at"),
                        "400": _ERROR,
                        "401": _ERRORS["401"],
                        "503": _json(_ref("Error"), "the outbox cannot be read now"),
                    },
                },
            ),
            "/v1/inbox": {
                "get": {
                    "summary": "The messages received, oldest first",
                    "parameters": [
                        _query("since", "only messages with a larger id", "integer"),
                        _query("limit", "at most this many (1 to 1000; 100 when not given)", "integer"),
                    ],
                    "responses": {
                        "200": _json(_listing(), "the messages: id, number, text, received, parts, complete"),
                        "400": _ERROR,
                        "401": _ERRORS["401"],
                        "503": _json(_ref("Error"), "the inbox cannot be read now"),
                    },
                }
            },
            "/v1/messages/{id}": {
                "get": {
                    "summary": "A message's entry, as `pelloran outbox --json` shows it",
                    "parameters": [{"name": "id", "in": "path", "required": True, "schema": {"type": "string"}}],
                    "responses": {
                        "200": _json({"type": "object"}, "the entry: state, attempts, the last error"),
                        "401": _ERRORS["401"],
                        "404": _json(_ref("Error"), "no such message"),
                        "503": _json(_ref("Error"), "the outbox cannot be read now"),
                    },
                }
            },
            "/v1/alertmanager": _webhook(
                "Alertmanager's webhook", "Payload version 4: one text per alert.", {"type": "object"}
            ),
            "/v1/grafana": _webhook(
                "Grafana's webhook contact point", "One text per alert.", {"type": "object"}, (signature,)
            ),
            "/v1/uptime-kuma": _webhook(
                "Uptime Kuma's webhook notification",
                "Its default JSON body; heartbeat and monitor null for its Test button.",
                _ref("UptimeKuma"),
            ),
            "/v2/enqueue": enqueue,
            "/healthz": _open(
                "Whether the process runs and its store answers",
                {"200": _json({"type": "object"}, "alive"), "503": _json({"type": "object"}, "the store fails")},
            ),
            "/readyz": _open(
                "Whether a message posted now can be stored, and the modem was ready at the last check",
                {"200": _json({"type": "object"}, "ready"), "503": _json({"type": "object"}, "not ready, and why")},
            ),
            "/metrics": _open(
                "Prometheus' text format",
                {"200": {"description": "the metrics", "content": {"text/plain": {"schema": {"type": "string"}}}}},
            ),
            PATH: _open("This document", {"200": _json({"type": "object"}, "the OpenAPI document")}),
        },
        "components": {
            "securitySchemes": {
                "bearer": {"type": "http", "scheme": "bearer", "description": "a token of [serve]"},
                "basic": {"type": "http", "scheme": "basic", "description": "the password is a token of [serve]"},
            },
            "schemas": {
                "Error": {
                    "type": "object",
                    "required": ["error"],
                    "properties": {"error": {"type": "string"}},
                },
                "NewMessage": {
                    "type": "object",
                    "required": ["to", "text"],
                    "properties": {
                        "to": {
                            "oneOf": [
                                {"type": "string"},
                                {"type": "array", "items": {"type": "string"}, "minItems": 1},
                            ],
                            "description": "a phone number as people write it, or a list of them",
                        },
                        "text": {"type": "string", "minLength": 1, "description": "not white space alone"},
                        "max_parts": {"type": "integer", "minimum": 1, "description": "longer texts are cut"},
                    },
                },
                "Stored": {
                    "type": "object",
                    "required": ["messages"],
                    "properties": {"messages": {"type": "array", "items": _ref("StoredMessage")}},
                },
                "StoredMessage": {
                    "type": "object",
                    "required": ["id", "to", "state"],
                    "properties": {
                        "id": {"type": "integer"},
                        "to": {"type": "string"},
                        "state": {"type": "string", "const": "pending"},
                    },
                },
                "AlertsStored": {
                    "type": "object",
                    "required": ["messages", "held", "duplicates"],
                    "properties": {
                        "messages": {"type": "array", "items": _ref("StoredMessage")},
                        "held": {"type": "integer", "description": "texts held for a digest"},
                        "duplicates": {"type": "integer", "description": "texts sent to the number not long ago"},
                    },
                },
                "UptimeKuma": {
                    "type": "object",
                    "properties": {
                        "heartbeat": {
                            "type": ["object", "null"],
                            "properties": {"status": {"enum": [0, 1]}, "msg": {"type": "string"}},
                        },
                        "monitor": {
                            "type": ["object", "null"],
                            "properties": {"name": {"type": "string"}, "url": {"type": ["string", "null"]}},
                        },
                        "msg": {"type": ["string", "null"]},
                    },
                },
                "PagerDutyEvent": {
                    "type": "object",
                    "required": ["routing_key", "event_action"],
                    "properties": {
                        "routing_key": {"type": "string"},
                        "event_action": {"enum": ["trigger", "acknowledge", "resolve"]},
                        "dedup_key": {"type": "string", "minLength": 1, "maxLength": 255},
                        "payload": {
                            "type": "object",
                            "required": ["summary", "source", "severity"],
                            "properties": {
                                "summary": {"type": "string"},
                                "source": {"type": "string"},
                                "severity": {"enum": list(SEVERITIES)},
                                "component": {"type": "string"},
                                "group": {"type": "string"},
                                "class": {"type": "string"},
                            },
                        },
                    },
                },
                "PagerDutyAccepted": {
                    "type": "object",
                    "required": ["status", "message", "dedup_key"],
                    "properties": {
                        "status": {"const": "success"},
                        "message": {"type": "string"},
                        "dedup_key": {"type": "string"},
                    },
                },
                "PagerDutyInvalid": {
                    "type": "object",
                    "required": ["status", "message", "errors"],
                    "properties": {
                        "status": {"const": "invalid event"},
                        "message": {"type": "string"},
                        "errors": {"type": "array", "items": {"type": "string"}},
                    },
                },
            },
        },
    }
