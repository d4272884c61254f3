"""The events' sender: each stored event posted to each receiver configured for it, signed, retried with back-off.

Every receiver has a thread of its own, which claims the receiver's next
event from the store, posts it, and records the outcome. A receiver that is
slow or down holds up only its own thread: never a send, which only stores
its events (`pelloran._events.emit`), and never another receiver.

The POST is made with urllib, on that thread: the sender runs in `deliver
--follow` as well as in `serve`, and the first may run without the serve
extra (aiohttp); one request at a time per receiver needs nothing more.

A POST that fails (no connection, no answer in TIMEOUT seconds, any answer
but 2xx, a redirect, which is not followed) is tried again after a back-off
that doubles from 5 s to 10 min, until RETRY_FOR seconds after the event
happened; meanwhile the receiver is left alone, so that one that is down is
asked once per back-off and not once per waiting event. Retries are kept in
the store, so a restart goes on where the last run stopped.

Signature: `X-Pelloran-Signature: sha256=<hex HMAC-SHA256 of the timestamp, a
dot, and the body>`, keyed with the receiver's secret, and the timestamp
(Unix seconds at the POST, not at the event) in `X-Pelloran-Timestamp`.
"""

from __future__ import annotations

import hashlib
import hmac
import http.client
import logging
import random
import socket
import threading
import time
import urllib.error
import urllib.request
import uuid
from collections.abc import Sequence
from typing import Callable

from pelloran import _events
from pelloran._events import Receiver, Stored
from pelloran._outbox_entries import Policy, duration
from pelloran._outbox_store import Store

# How long one POST may take, connection included.
TIMEOUT = 10.0
# How long a claimed event is held by its sender: well past a POST's TIMEOUT.
LEASE = 60.0
# How often a sender looks for events stored by another process (those of its own process wake it at once).
POLL = 2.0
# The retries' back-off (only its delays are used).
BACK_OFF = Policy(first_delay=5.0, max_delay=600.0)

log = logging.getLogger("pelloran.webhooks")


class PostFailed(Exception):
    """A POST the receiver did not take; the text says why, without the URL."""


def sign(secret: str, timestamp: int, body: bytes) -> str:
    """The X-Pelloran-Signature of `body` posted at `timestamp` (Unix seconds)."""
    signed = b"%d." % timestamp + body
    return "sha256=" + hmac.new(secret.encode("utf-8"), signed, hashlib.sha256).hexdigest()


class _NoRedirects(urllib.request.HTTPRedirectHandler):
    # A redirect is answered as a failure: following it would post the event, signed, where the configuration
    # never said it should go (and urllib would turn the POST into a GET without the body).
    def redirect_request(self, *args: object, **kwargs: object) -> None:
        return None


_opener = urllib.request.build_opener(_NoRedirects)


def post(receiver: Receiver, event: Stored, now: float) -> None:
    """Posts `event` to `receiver`, signed at `now`; PostFailed when the receiver did not answer 2xx."""
    body = _events.body(event)
    timestamp = int(now)
    request = urllib.request.Request(
        receiver.url,
        data=body,
        method="POST",
        headers={
            "Content-Type": "application/json",
            "User-Agent": "pelloran",
            "X-Pelloran-Event": event.name,
            "X-Pelloran-Timestamp": str(timestamp),
            "X-Pelloran-Signature": sign(receiver.secret, timestamp, body),
        },
    )
    try:
        with _opener.open(request, timeout=TIMEOUT) as answer:
            status = answer.status
    except urllib.error.HTTPError as exc:
        exc.close()
        raise PostFailed("it answered %d %s" % (exc.code, exc.reason)) from None
    except urllib.error.URLError as exc:
        raise PostFailed(_reason(exc.reason)) from None
    except (OSError, http.client.HTTPException) as exc:
        raise PostFailed(_reason(exc)) from None
    except ValueError:
        raise PostFailed("its URL cannot be used") from None
    if not 200 <= status < 300:
        raise PostFailed("it answered %d" % status)


def _reason(reason: object) -> str:
    # The reason's own words, which never hold the URL: an OSError's strerror, a timeout as one.
    if isinstance(reason, socket.timeout):
        return "no answer within %s" % duration(TIMEOUT)
    if isinstance(reason, OSError) and reason.strerror:
        return str(reason.strerror).lower()
    if isinstance(reason, http.client.HTTPException):
        return "its answer was not HTTP (%s)" % type(reason).__name__
    if isinstance(reason, str):
        return reason
    return type(reason).__name__


def _hours(seconds: float) -> str:
    return "%g hours" % (seconds / 3600)


class Sender:
    """Sends `store`'s events to `receivers`, a thread each, from `start` until `stop` (or as a with block).

    `clock` (seconds since the epoch) and `rng` are there for tests.
    """

    def __init__(
        self,
        store: Store,
        receivers: Sequence[Receiver],
        *,
        clock: Callable[[], float] = time.time,
        rng: random.Random | None = None,
        poll: float = POLL,
    ) -> None:
        self._store = store
        self._receivers = list(receivers)
        self._clock = clock
        self._rng = rng or random.Random()
        self._poll = poll
        self._stop = threading.Event()
        self._wakes = [threading.Event() for _ in self._receivers]
        self._threads = [
            threading.Thread(
                target=self._run, args=(number, receiver, wake), name="webhook %d" % (number + 1), daemon=True
            )
            for number, (receiver, wake) in enumerate(zip(self._receivers, self._wakes))
        ]

    def start(self) -> Sender:
        for wake, thread in zip(self._wakes, self._threads):
            _events.listen(wake)
            thread.start()
        return self

    def stop(self) -> None:
        """Stops every thread; a POST under way is let finish (TIMEOUT at most), and its outcome recorded."""
        self._stop.set()
        for wake in self._wakes:
            wake.set()
            _events.unlisten(wake)
        for thread in self._threads:
            if thread.is_alive():
                thread.join()

    def __enter__(self) -> Sender:
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()

    def _run(self, number: int, receiver: Receiver, wake: threading.Event) -> None:
        name = "webhook %d (%s)" % (number + 1, _events.shown_url(receiver.url))
        courier = _Courier(self._store, receiver, name, self._clock, self._rng)
        while not self._stop.is_set():
            wake.clear()
            try:
                busy = courier.round()
            except Exception as exc:  # a store that fails, or anything else: the thread goes on
                courier.trouble(exc)
                busy = False
            if not busy:
                wake.wait(courier.pause(self._poll))


class _Courier:
    """One receiver's sending, one event at a time, and what it has said of the receiver in the log."""

    def __init__(
        self, store: Store, receiver: Receiver, name: str, clock: Callable[[], float], rng: random.Random
    ) -> None:
        self._store = store
        self._receiver = receiver
        self._name = name
        self._clock = clock
        self._rng = rng
        self._resting = 0.0  # after a failure no event is posted before this time
        self._failures = 0
        self._troubled = False

    def round(self) -> bool:
        """Posts the next due event; True when there was one (and so perhaps another), False to wait."""
        now = self._clock()
        if now < self._resting:
            return False
        token = uuid.uuid4().hex
        url = self._receiver.url
        found = self._store.claim_event(url, self._receiver.events, now=now, lease_until=now + LEASE, token=token)
        if self._troubled:
            log.info("%s: the store answers again", self._name)
            self._troubled = False
        if found is None:
            return False
        event = Stored(*found)
        if now - event.created >= _events.RETRY_FOR:
            self._store.finish_event(url, event.id, token, None)
            log.error(
                "%s: event %d (%s) given up: not taken within %s",
                self._name,
                event.id,
                event.name,
                _hours(_events.RETRY_FOR),
            )
            return True
        try:
            post(self._receiver, event, self._clock())
        except PostFailed as exc:
            moment = self._clock()
            due = moment + BACK_OFF.delay(event.attempts, self._rng)
            self._store.finish_event(url, event.id, token, due)
            self._resting = due
            if self._failures == 0:
                log.warning(
                    "%s: event %d (%s) not taken: %s; each event is tried again for %s after it happened",
                    self._name,
                    event.id,
                    event.name,
                    exc,
                    _hours(_events.RETRY_FOR),
                )
            self._failures += 1
            return False
        self._store.finish_event(url, event.id, token, None)
        if self._failures:
            log.warning("%s: takes events again, after %d failed attempts", self._name, self._failures)
            self._failures = 0
        log.info("%s: event %d (%s) sent", self._name, event.id, event.name)
        return True

    def trouble(self, exc: Exception) -> None:
        if not self._troubled:
            log.warning("%s: events cannot be sent for now: %s", self._name, exc)
            self._troubled = True

    def pause(self, poll: float) -> float:
        """How long to wait before the next round: until a retry or a claim's end comes due, at most `poll`."""
        try:
            due = self._store.next_event_due(self._receiver.url)
        except Exception:
            due = None
        until = max(due or 0.0, self._resting)
        left = until - self._clock()
        return min(poll, left) if left > 0 else poll
