"""Events the long-running commands tell other programs of: their names, `emit`, and what a receiver is sent.

An event is stored in the outbox's store, beside the messages, the moment it
happens (`emit`), and sent from there to every receiver configured for its
name (`pelloran._webhooks`). Storing first means that a receiver that is down,
or a sender that stops, loses nothing; it also means that `emit` costs one
write to the store and never waits for a receiver, so no send waits for one.

Each receiver is sent an event for RETRY_FOR seconds after it happened, then
it is given up for that receiver. Every event is removed from the store
KEEP_FOR seconds after it happened, sent or not, by the `emit` of a later one.
"""

from __future__ import annotations

import json
import threading
import time
from collections.abc import Mapping
from typing import NamedTuple

from pelloran._outbox_store import Store

# Every event a receiver may ask for by name, with what it means; a new event is one line here.
NAMES = {
    "received": "a message came in and is in the inbox",
    "delivered": "the phone got every part of a message, by the network's report",
    "undelivered": "the network reported that a message cannot be delivered",
    "given-up": "the outbox gave a message up: it will not be sent unless retried",
    "acknowledged": "someone acknowledged an incident: its escalation stops",
    "escalated": "nobody acknowledged an incident in time: its policy's next step was taken",
}

# How long an event is tried for each receiver, from the moment it happened.
RETRY_FOR = 24 * 3600.0
# How long an event stays in the store, from the moment it happened, whatever became of it.
KEEP_FOR = 7 * 24 * 3600.0


class Receiver(NamedTuple):
    """A program told of events: where they are posted, which it is sent, and the key that signs them."""

    url: str
    events: tuple[str, ...]
    secret: str

    def __repr__(self) -> str:
        # The key is a secret: a repr in a traceback or a log never shows it.
        return "Receiver(url=%r, events=%r, secret=<hidden>)" % (shown_url(self.url), self.events)


class Stored(NamedTuple):
    """An event as the store hands it to a sender: its id, name, payload (JSON text), time, and the attempts made to
    send it to the receiver that claimed it, this one included."""

    id: int
    name: str
    payload: str
    created: float
    attempts: int


def emit(store: Store, name: str, payload: Mapping[str, object], *, now: float | None = None) -> int:
    """Stores the event `name`, which happened `now` (seconds since the epoch; by default the time of the call), for
    every receiver configured for it; returns its id. `payload` is what the receiver is told of it, as JSON.

    Senders in this process are woken at once; those of other processes on the same store find it at their next
    look. ValueError for a name that is not in NAMES; TypeError or ValueError for a payload that is not JSON;
    StoreError when the store cannot take it.
    """
    if name not in NAMES:
        raise ValueError("unknown event %r (known: %s)" % (name, ", ".join(NAMES)))
    text = json.dumps(dict(payload), ensure_ascii=False, allow_nan=False, sort_keys=True)
    moment = time.time() if now is None else now
    id = store.add_event(name, text, moment, moment - KEEP_FOR)
    with _lock:
        listeners = list(_listeners)
    for wake in listeners:
        wake.set()
    return id


def about_message(id: int, number: str | None, text: str | None, attempts: int, **details: object) -> dict[str, object]:
    """The payload of an event about one outbox message: the message, and what the event adds (`details`)."""
    return {"message": {"id": id, "to": number, "text": text, "attempts": attempts, **details}}


def body(event: Stored) -> bytes:
    """What a receiver is sent: `{"id": ..., "event": ..., "time": ..., "payload": {...}}` as UTF-8 JSON.

    The id is the same at every attempt, so that a receiver that got an event twice can tell.
    """
    payload = json.loads(event.payload)
    document = {"id": event.id, "event": event.name, "time": event.created, "payload": payload}
    return json.dumps(document, ensure_ascii=False, allow_nan=False).encode("utf-8")


def shown_url(url: str) -> str:
    """A receiver's URL as logs show it: its scheme and host alone. A webhook URL often carries its key in the path
    or the query (and a password before the host), and a log is no place for any of them."""
    import urllib.parse

    try:
        parts = urllib.parse.urlsplit(url)
        host = parts.hostname or "?"
        port = ":%d" % parts.port if parts.port else ""
    except ValueError:
        return "<a URL that cannot be read>"
    if ":" in host:
        host = "[%s]" % host
    return "%s://%s%s/..." % (parts.scheme, host, port)


# The wake-ups of this process's senders, set by each emit.
_lock = threading.Lock()
_listeners: list[threading.Event] = []


def listen(wake: threading.Event) -> None:
    """`wake` is set by every later emit in this process."""
    with _lock:
        _listeners.append(wake)


def unlisten(wake: threading.Event) -> None:
    with _lock:
        if wake in _listeners:
            _listeners.remove(wake)
