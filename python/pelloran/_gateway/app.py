"""The gateway's HTTP face: the aiohttp application, its endpoints, and the checks every request goes through.

A message's body is read whole, within BODY_LIMIT bytes (413 past it) and BODY_SECONDS seconds (408), before it
is parsed; a webhook's is parsed as it arrives, within WEBHOOK_LIMIT bytes and WEBHOOK_SECONDS seconds. Every
error is JSON, `{"error": "..."}`, naming the field at fault. The storm guard lives on the event
loop's thread and is only touched there; the outbox's store is called on a small pool of threads, so a slow commit
holds one request, never the loop.
"""

from __future__ import annotations

import asyncio
import base64
import binascii
import collections
import concurrent.futures
import functools
import hashlib
import hmac
import json
import logging
import math
import time
import uuid
from collections.abc import Awaitable, Mapping, Sequence
from typing import Any, Callable

from aiohttp import web
from prometheus_client import generate_latest

from pelloran import _numbers, outbox, text as sms_text
from pelloran._gateway import alerts, openapi, storm
from pelloran._gateway.limits import Budget, RequestLimits
from pelloran._gateway.metrics import Metrics
from pelloran._gateway.readiness import ModemState
from pelloran._gateway.signatures import BadSignature, Signature
from pelloran._gateway.templates import Templates
from pelloran._outbox_store import PENDING, KeyHeld

# generate_latest writes the classic text format (names escaped with underscores, which ours never need); newer
# clients label it version 1.0.0, which Prometheus releases before 3.0 do not know. Every release reads 0.0.4.
METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8"
BODY_LIMIT = 1024 * 1024
BODY_SECONDS = 10.0
# A webhook's body is read as it arrives and never whole, so an alert storm's notification can be large: about
# 100,000 alerts of Alertmanager's. Past the alerts kept, alerts are only counted by name, for the digest.
WEBHOOK_LIMIT = 64 * 1024 * 1024
WEBHOOK_SECONDS = 60.0
CHUNK = 256 * 1024
# How many storm-guard decisions a notification makes between two turns of the loop.
YIELD_EVERY = 500


log = logging.getLogger("pelloran.serve")

# Whose request it is, kept on the request: the place of its token, or ANYONE when the gateway has no tokens. A typed
# key where aiohttp has them (3.14 warns of a string key); 3.13, the last release for CPython 3.9, has none.
_REQUEST_KEY: Any = getattr(web, "RequestKey", None)
CALLER: Any = _REQUEST_KEY("caller", int) if _REQUEST_KEY is not None else "pelloran.caller"
ANYONE = -1

Handler = Callable[[web.Request], Awaitable[web.StreamResponse]]


class Refusal(Exception):
    """A request refused with a status and one sentence (and headers, such as Retry-After)."""

    def __init__(self, status: int, message: str, headers: Mapping[str, str] | None = None) -> None:
        super().__init__(message)
        self.status = status
        self.headers = headers


def _error(status: int, message: str, headers: Mapping[str, str] | None = None) -> web.Response:
    return web.json_response({"error": message}, status=status, headers=headers)


class Gateway:
    """The state the endpoints share: the outbox, the receivers, the tokens, the templates and the storm guard."""

    def __init__(
        self,
        box: outbox.Outbox,
        *,
        receivers: Mapping[str, Sequence[str]],
        tokens: Sequence[str],
        templates: Templates,
        limits: storm.Limits,
        request_limits: RequestLimits | None = None,
        metrics: Metrics,
        modem: ModemState | None,
        clock: Callable[[], float] = time.monotonic,
        threads: int = 8,
        country: str | None = None,
        max_parts: int | None = None,
        allow: frozenset[str] = frozenset(),
        routing_keys: Mapping[str, str] | None = None,
        grafana_signature: Signature | None = None,
        wall_clock: Callable[[], float] = time.time,
    ) -> None:
        self.box = box
        self.country = country  # two letters: national numbers are made international for this country
        self.allow = allow  # the short numbers the configuration allows, as _numbers.allowed made them
        self.max_parts = max_parts  # the cap on a text's parts, unless a request sets its own
        self.receivers = {name: tuple(numbers) for name, numbers in receivers.items()}
        self._tokens = [token.encode("utf-8") for token in tokens]
        # PagerDuty Events v2's routing keys, each with the name it routes to (a receiver).
        self.grafana_signature = grafana_signature
        self._wall_clock = wall_clock  # what a signed timestamp is held against
        self._routes = [(key.encode("utf-8"), name) for key, name in (routing_keys or {}).items()]
        self.templates = templates
        self.guard = storm.StormGuard(limits)
        self.request_limits = request_limits or RequestLimits()
        self.budget = Budget(self.request_limits.per_token_per_minute)
        self.metrics = metrics
        self.modem = modem
        self._clock = clock
        self._pool = concurrent.futures.ThreadPoolExecutor(threads, thread_name_prefix="pelloran store")
        # Puts take turns on one thread of their own. SQLite lets one writer in at a time, and a writer that finds
        # the lock taken sleeps in its busy handler for up to 100 ms before it looks again: side by side, puts
        # spend their time waiting for each other, and the slowest wait for longest. In turn, each waits only for
        # the commits before it.
        self._writer = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="pelloran put")
        # Scrapes take turns on a thread of their own: however many come at once, they hold no thread that a put or
        # a health check needs, and the store is asked for its counts once for all of them.
        self._scrapes = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="pelloran metrics")
        self._flusher: asyncio.Task[None] | None = None
        # Webhook bodies are parsed and their texts rendered here, off the loop, a chunk at a time.
        self._intake = concurrent.futures.ThreadPoolExecutor(2, thread_name_prefix="pelloran intake")

    # -- the store, off the loop -------------------------------------------------------------------

    async def _store(self, call: Callable[..., Any], *args: Any) -> Any:
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._pool, call, *args)

    async def message(self, id: str) -> outbox.Message:
        """The message with this id, as the outbox reads it (UnknownMessage, CorruptEntry, OutboxError)."""
        message: outbox.Message = await self._store(self.box.get, id)
        return message

    async def listing(self, states: list[str] | None, since: int, limit: int) -> list[outbox.Message]:
        """The messages in `states` (all when None) with an id greater than `since`, newest first, at most `limit`."""

        def page() -> list[outbox.Message]:
            # Newest first, a page at a time from the store, up to the first entry at or below `since`.
            found: list[outbox.Message] = []
            for message in self.box.newest(states):
                if 0 < message.id <= since:
                    break
                found.append(message)
                if len(found) >= limit:
                    break
            return found

        listed: list[outbox.Message] = await self._store(page)
        return listed

    async def inbox(self, since: int, limit: int) -> list[outbox.Incoming]:
        """The messages received with an id greater than `since`, oldest first, at most `limit`."""
        found: list[outbox.Incoming] = await self._store(self.box.inbox, since, limit)
        return found

    async def store_answers(self) -> None:
        """Returns when the store answers a read; OutboxError (or the store's own error) when it does not."""
        await self._store(self.box.store.next_due)

    async def store_takes_messages(self) -> str | None:
        """None when the store can take a message now; else why not (a full disk, a read-only file system)."""
        why: str | None = await self._store(self.box.store.writable)
        return why

    async def metrics_page(self) -> bytes:
        """The metrics in Prometheus' text format; the outbox depth is read from the store, off the loop, one
        scrape at a time."""
        page: bytes = await asyncio.get_running_loop().run_in_executor(
            self._scrapes, generate_latest, self.metrics.registry
        )
        return page

    async def hold_key(self, key: str, fingerprint: str) -> KeyHeld | None:
        """Takes an Idempotency-Key for this request (None), or what the key already holds (Store.hold_key)."""
        now = self._wall_clock()
        hold = functools.partial(
            self.box.store.hold_key, key, fingerprint, now, now - KEY_SECONDS, now - KEY_STALE_SECONDS
        )
        try:
            held: KeyHeld | None = await asyncio.get_running_loop().run_in_executor(self._writer, hold)
        except outbox.OutboxError as exc:
            log.error("cannot keep an %s: %s", IDEMPOTENCY_KEY, exc)
            raise Refusal(503, "the outbox cannot store messages now: %s" % exc) from None
        return held

    async def settle_key(self, key: str, answer: str | None) -> None:
        """Keeps a request's answer under its key, or lets the key go (None). A store that fails here is logged:
        the messages are stored, and the answer goes out."""
        settle = functools.partial(self.box.store.settle_key, key, answer)
        try:
            await asyncio.get_running_loop().run_in_executor(self._writer, settle)
        except outbox.OutboxError as exc:
            log.error("cannot keep the answer of an %s: %s", IDEMPOTENCY_KEY, exc)

    async def put(self, number: str, text: str, source: str, max_parts: int | None = None) -> dict[str, object]:
        """Stores one text for one number (already read by `recipient`); 202's entry for it."""
        store = functools.partial(self.box.put, number, text, max_parts=max_parts or self.max_parts, allow=self.allow)
        try:
            id = await asyncio.get_running_loop().run_in_executor(self._writer, store)
        except _numbers.BadNumber as exc:
            raise Refusal(400, "to: %s" % exc) from None
        except ValueError as exc:
            # A text that cannot go out as SMS (an unpaired surrogate, more than 255 parts).
            raise Refusal(400, "text: %s" % exc) from None
        except outbox.OutboxError as exc:
            log.error("cannot store a message: %s", exc)
            raise Refusal(503, "the outbox cannot store messages now: %s" % exc) from None
        # The outbox's deliverers hear of the put from the store (and this process's own at once): no wake-up here.
        self.metrics.accepted.labels(source).inc()
        return {"id": id, "to": number, "state": PENDING}

    # -- checks ------------------------------------------------------------------------------------

    def caller(self, request: web.Request) -> int | None:
        """Whose request it is: the place of its token in the configuration (ANYONE when there are no tokens);
        None when it has no valid token."""
        if not self._tokens:
            return ANYONE
        given = presented_token(request.headers.get("Authorization", ""))
        # Every token is compared, in constant time each, whatever matched: the time taken tells nothing.
        matched = None
        for index, token in enumerate(self._tokens):
            if hmac.compare_digest(given, token):
                matched = index
        return matched

    def route(self, key: object) -> tuple[int, str] | None:
        """The place and the target of a PagerDuty routing key; None when it is none of the gateway's. Compared
        as the tokens are: each in constant time, whatever matched."""
        given = key.encode("utf-8", "replace") if isinstance(key, str) else b""
        matched = None
        for index, (routing_key, name) in enumerate(self._routes):
            if hmac.compare_digest(given, routing_key):
                matched = (index, name)
        return matched

    def spend(self, request: web.Request, count: int) -> float:
        """Takes `count` messages from the caller's budget: 0, or the seconds until it could (nothing taken)."""
        return self.budget.take(request.get(CALLER, ANYONE), count, self._clock())

    def within_recipients(self, count: int, field: str) -> None:
        most = self.request_limits.recipients_per_request
        if count > most:
            raise Refusal(
                400,
                "%s names %d numbers; one request may name at most %d ([serve.limits] recipients_per_request)"
                % (field, count, most),
            )

    def recipient(self, value: object, field: str) -> str:
        """A number as people write it, by the program's one rule; 400 naming the field when it cannot be one."""
        if not isinstance(value, str):
            raise Refusal(400, "%s must be a phone number as text" % field)
        try:
            return _numbers.recipient(value, self.country, self.allow)
        except ValueError as exc:
            raise Refusal(400, "%s: %s" % (field, exc)) from None

    def recipients(self, request: web.Request) -> list[str]:
        """The numbers a webhook names: every ?to=, and the numbers of every ?receiver= from the config file."""
        numbers = [self.recipient(_plus(value), "to") for value in request.query.getall("to", [])]
        for name in request.query.getall("receiver", []):
            numbers.extend(self.receiver(name))
        if not numbers:
            raise Refusal(400, "name the recipients with ?to=NUMBER or ?receiver=NAME")
        numbers = list(dict.fromkeys(numbers))
        self.within_recipients(len(numbers), "the query")
        return numbers

    def receiver(self, name: str) -> list[str]:
        """The numbers of a receiver of the config file; 404 when there is none of that name."""
        if name not in self.receivers:
            raise Refusal(404, "no receiver %r in the config file" % name)
        # Held to the same rule as a ?to=: an emergency number in the file is never an alert's recipient.
        return [self.recipient(number, "receiver %s" % name) for number in self.receivers[name]]

    # -- alerts ------------------------------------------------------------------------------------

    async def read_alerts(self, request: web.Request, source: str) -> tuple[alerts.Notification, list[str]]:
        """The webhook's notification and each kept alert's text, read as the body arrives (within WEBHOOK_LIMIT
        bytes and WEBHOOK_SECONDS seconds), parsed and rendered on the intake thread, never on the loop."""
        if request.content_length is not None and request.content_length > WEBHOOK_LIMIT:
            raise Refusal(413, "the body is larger than %d bytes" % WEBHOOK_LIMIT)
        loop = asyncio.get_running_loop()
        # No more alerts are kept whole than one request may store texts for.
        intake = alerts.Intake(source, self.request_limits.messages_per_request)
        verifier = None
        if source == "grafana" and self.grafana_signature is not None:
            try:
                verifier = self.grafana_signature.verifier(request.headers, self._wall_clock())
            except BadSignature as exc:
                raise Refusal(401, str(exc)) from None
        deadline = loop.time() + WEBHOOK_SECONDS
        size = 0
        try:
            while True:
                chunk = await asyncio.wait_for(request.content.read(CHUNK), max(0.0, deadline - loop.time()))
                if not chunk:
                    break
                size += len(chunk)
                if size > WEBHOOK_LIMIT:
                    raise Refusal(413, "the body is larger than %d bytes" % WEBHOOK_LIMIT)
                if verifier is not None:
                    verifier.update(chunk)
                await loop.run_in_executor(self._intake, intake.feed, chunk)
            if verifier is not None:
                verifier.check()
            notification = await loop.run_in_executor(self._intake, intake.close)
            texts = await loop.run_in_executor(
                self._intake, lambda: [self.templates.render(alert) for alert in notification.alerts]
            )
        except asyncio.TimeoutError:
            raise Refusal(408, "the body did not arrive within %d s" % WEBHOOK_SECONDS) from None
        except alerts.PayloadError as exc:
            raise Refusal(400, str(exc)) from None
        except BadSignature as exc:
            raise Refusal(401, str(exc)) from None
        return notification, texts

    async def alerts(
        self,
        request: web.Request,
        notification: alerts.Notification,
        texts: list[str],
        numbers: list[str],
        source: str,
    ) -> dict[str, object]:
        """Stores each kept alert's text for each number, as the storm guard decides; what it holds, every alert
        past those kept, and every text past the request's or the caller's limits wait for the number's digest.
        One log line for the whole notification."""
        stored: list[dict[str, object]] = []
        held = duplicates = 0
        now = self._clock()
        decided = 0
        for alert, text in zip(notification.alerts, texts):
            for number in numbers:
                decided += 1
                if decided % YIELD_EVERY == 0:
                    await asyncio.sleep(0)  # a long notification lets health checks and other requests in
                verdict, ticket = self.guard.decide(number, text, alert.name, now)
                if verdict == storm.DUPLICATE:
                    duplicates += 1
                    continue
                if verdict == storm.HELD:
                    held += 1
                    continue
                assert ticket is not None
                if len(stored) >= self.request_limits.messages_per_request or self.spend(request, 1):
                    # Over what one request or one caller may store: the alert is not lost, it waits for the digest.
                    self.guard.cancel(ticket)
                    self.guard.hold(number, collections.Counter({alert.name: 1}))
                    held += 1
                    continue
                try:
                    stored.append(await self.put(number, text, source))
                except Refusal:
                    self.guard.cancel(ticket)
                    raise
        unseen = notification.count - len(notification.alerts)
        if unseen:
            for number in numbers:
                self.guard.hold(number, notification.folded, notification.not_shown)
            held += unseen * len(numbers)
        if duplicates:
            self.metrics.held.labels("duplicate").inc(duplicates)
        if held:
            self.metrics.held.labels("rate-limit").inc(held)
            self._schedule()
        log.info(
            "%s: %s alert%s for %d number%s: %s stored, %s held for a digest, %s sent less than %d s ago%s",
            source,
            f"{notification.count:,}",
            "" if notification.count == 1 else "s",
            len(numbers),
            "" if len(numbers) == 1 else "s",
            f"{len(stored):,}",
            f"{held:,}",
            f"{duplicates:,}",
            self.guard.limits.dedupe,
            ", %s not in the body" % f"{notification.not_shown:,}" if notification.not_shown else "",
        )
        return {"messages": stored, "held": held, "duplicates": duplicates}

    def _schedule(self) -> None:
        if self._flusher is None or self._flusher.done():
            self._flusher = asyncio.get_running_loop().create_task(self._flush_when_open())

    async def _flush_when_open(self) -> None:
        while True:
            opening = self.guard.next_opening()
            if opening is None:
                return
            await asyncio.sleep(max(0.0, opening - self._clock()) + 0.01)
            await self.flush()

    async def flush(self, everything: bool = False) -> None:
        """Stores the digests whose recipients have room again (all of them when the service stops)."""
        for digest in self.guard.digests(self._clock(), everything):
            try:
                await self.put(digest.recipient, digest.text, "digest")
            except Refusal:
                self.guard.restore([digest])
                if everything:
                    log.error("digest to %s lost: %s", digest.recipient, digest.text)
                continue
            self.metrics.digests.inc()
            log.info("digest to %s: %s", digest.recipient, digest.text)

    async def close(self) -> None:
        if self._flusher is not None:
            self._flusher.cancel()
        # Held alerts are accepted alerts: on the way out they go into the outbox, whatever the window says.
        await self.flush(everything=True)
        self._writer.shutdown(wait=True)
        self._pool.shutdown(wait=True)
        self._scrapes.shutdown(wait=True)
        self._intake.shutdown(wait=True)


def presented_token(header: str) -> bytes:
    """The token an Authorization header carries: a bearer token, or the password of Basic credentials (Grafana and
    Uptime Kuma offer Basic auth; the user name means nothing here). The scheme is read in any case, as HTTP has
    it. Empty when the header carries none, which matches no token."""
    scheme, _, credentials = header.strip().partition(" ")
    scheme, credentials = scheme.lower(), credentials.strip()
    if scheme == "bearer":
        return credentials.encode("utf-8", "replace")
    if scheme == "basic":
        try:
            decoded = base64.b64decode(credentials.encode("ascii", "replace"), validate=True)
        except (binascii.Error, ValueError):
            return b""
        _, colon, password = decoded.partition(b":")
        return password if colon else b""
    return b""


def _plus(value: str) -> str:
    """A query's number as written: an unescaped "+" in a URL's query reads as a space, "?to=+4477..." included."""
    if value[:1] == " " and value[1:].isdigit():
        return "+" + value[1:]
    return value


async def _body(request: web.Request) -> object:
    """The request's JSON, read whole within the size and time limits."""
    try:
        raw = await asyncio.wait_for(request.read(), BODY_SECONDS)
    except asyncio.TimeoutError:
        raise Refusal(408, "the body did not arrive within %d s" % BODY_SECONDS) from None
    try:
        return json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as exc:
        raise Refusal(400, "the body is not JSON: %s" % exc) from None


# ---------------------------------------------------------------------------
# Endpoints
# ---------------------------------------------------------------------------

GATEWAY = web.AppKey("gateway", Gateway)


async def post_message(request: web.Request) -> web.Response:
    gateway = request.app[GATEWAY]
    body = await _body(request)
    if not isinstance(body, dict):
        raise Refusal(400, "the body must be a JSON object with to and text")
    to = body.get("to")
    if isinstance(to, str):
        numbers = [gateway.recipient(to, "to")]
    elif isinstance(to, list) and to:
        # Counted before any number is read: a list of 60,000 costs its refusal, not 60,000 readings.
        gateway.within_recipients(len(to), "to")
        numbers = list(dict.fromkeys(gateway.recipient(number, "to[%d]" % index) for index, number in enumerate(to)))
    else:
        raise Refusal(400, "to must be a phone number or a non-empty list of them")
    text = body.get("text")
    if not isinstance(text, str) or sms_text.blank(text):
        raise Refusal(400, "text must be non-empty text, not white space alone")
    max_parts = body.get("max_parts")
    if max_parts is not None and (isinstance(max_parts, bool) or not isinstance(max_parts, int) or max_parts < 1):
        raise Refusal(400, "max_parts must be a whole number above 0")
    most = gateway.request_limits.messages_per_request
    if len(numbers) > most:
        raise Refusal(
            400,
            "the request would store %d messages; one request may store at most %d ([serve.limits] "
            "messages_per_request)" % (len(numbers), most),
        )
    key = _idempotency_key(request)
    if key is not None:
        fingerprint = hashlib.sha256(json.dumps([numbers, text, max_parts]).encode("utf-8")).hexdigest()
        held = await gateway.hold_key(key, fingerprint)
        if held is not None:
            return _replayed(held, fingerprint)
    try:
        stored = await _store_messages(request, gateway, numbers, text, max_parts)
    except BaseException:
        if key is not None:
            # Nothing was answered: the key is let go, so that the request may be sent again.
            await gateway.settle_key(key, None)
        raise
    answer = {"messages": stored}
    if key is not None:
        await gateway.settle_key(key, json.dumps(answer))
    return web.json_response(answer, status=202)


# The header a client names a request by, to send it again safely (after a timeout, a lost answer). The same key
# within KEY_SECONDS gives back the first answer and stores nothing new.
IDEMPOTENCY_KEY = "Idempotency-Key"
KEY_SECONDS = 24 * 3600.0
KEY_LENGTH = 255
# A key whose request gave no answer in this long (its gateway stopped on the way) may be taken by another.
KEY_STALE_SECONDS = 120.0


def _idempotency_key(request: web.Request) -> str | None:
    key = request.headers.get(IDEMPOTENCY_KEY)
    if key is None:
        return None
    if not 0 < len(key) <= KEY_LENGTH or not key.isascii() or not key.isprintable():
        raise Refusal(400, "%s must be 1 to %d printable ASCII characters" % (IDEMPOTENCY_KEY, KEY_LENGTH))
    return key


def _replayed(held: KeyHeld, fingerprint: str) -> web.Response:
    first, answer = held
    if first != fingerprint:
        raise Refusal(
            422, "this %s was given to another request (other numbers or text) in the last 24 h" % IDEMPOTENCY_KEY
        )
    if answer is None:
        raise Refusal(
            409,
            "a request with this %s is being served now; send it again once it has its answer" % IDEMPOTENCY_KEY,
            {"Retry-After": "1"},
        )
    return web.json_response(json.loads(answer), status=202, headers={"Idempotent-Replayed": "true"})


async def _store_messages(
    request: web.Request, gateway: Gateway, numbers: list[str], text: str, max_parts: int | None
) -> list[dict[str, object]]:
    wait = gateway.spend(request, len(numbers))
    if wait:
        per_minute = gateway.request_limits.per_token_per_minute
        if wait == math.inf:
            raise Refusal(
                429, "%d messages are more than a token may store in a minute (%d)" % (len(numbers), per_minute)
            )
        raise Refusal(
            429,
            "this token stored its %d messages of the minute ([serve.limits] per_token_per_minute); try again in %d s"
            % (per_minute, math.ceil(wait)),
            {"Retry-After": str(math.ceil(wait))},
        )
    return [await gateway.put(number, text, "messages", max_parts) for number in numbers]


async def get_message(request: web.Request) -> web.Response:
    gateway = request.app[GATEWAY]
    try:
        message = await gateway.message(request.match_info["id"])
    except outbox.UnknownMessage as exc:
        raise Refusal(404, str(exc)) from None
    except outbox.CorruptEntry as exc:
        raise Refusal(500, str(exc)) from None
    except outbox.OutboxError as exc:
        raise Refusal(503, "the outbox cannot be read now: %s" % exc) from None
    return web.json_response(message.as_dict())


# The most entries one listing gives, and how many it gives when not told.
LIST_LIMIT = 1000
LIST_DEFAULT = 100


def _whole(request: web.Request, name: str, default: int, low: int, high: int | None = None) -> int:
    """A whole-number query argument, within its bounds; a 400 naming it otherwise."""
    value = request.query.get(name)
    if value is None:
        return default
    try:
        number = int(value)
    except ValueError:
        raise Refusal(400, "%s: %r is not a whole number" % (name, value)) from None
    if number < low or (high is not None and number > high):
        bounds = "from %d to %d" % (low, high) if high is not None else "of %d or more" % low
        raise Refusal(400, "%s: %d is out of range (%s)" % (name, number, bounds))
    return number


async def list_messages(request: web.Request) -> web.Response:
    gateway = request.app[GATEWAY]
    states = [state for value in request.query.getall("state", []) for state in value.split(",") if state] or None
    unknown = [state for state in states or [] if state not in outbox.STATES]
    if unknown:
        raise Refusal(400, "state: %r is not one of %s" % (unknown[0], ", ".join(outbox.STATES)))
    since = _whole(request, "since", 0, 0)
    limit = _whole(request, "limit", LIST_DEFAULT, 1, LIST_LIMIT)
    try:
        found = await gateway.listing(states, since, limit)
    except outbox.OutboxError as exc:
        raise Refusal(503, "the outbox cannot be read now: %s" % exc) from None
    return web.json_response({"messages": [message.as_dict() for message in found]})


async def get_inbox(request: web.Request) -> web.Response:
    gateway = request.app[GATEWAY]
    since = _whole(request, "since", 0, 0)
    limit = _whole(request, "limit", LIST_DEFAULT, 1, LIST_LIMIT)
    try:
        found = await gateway.inbox(since, limit)
    except outbox.OutboxError as exc:
        raise Refusal(503, "the inbox cannot be read now: %s" % exc) from None
    return web.json_response({"messages": [message.as_dict() for message in found]})


def _webhook(source: str) -> Handler:
    async def receive(request: web.Request) -> web.Response:
        gateway = request.app[GATEWAY]
        numbers = gateway.recipients(request)
        notification, texts = await gateway.read_alerts(request, source)
        return web.json_response(await gateway.alerts(request, notification, texts, numbers, source), status=202)

    return receive


async def uptime_kuma(request: web.Request) -> web.Response:
    # Its body is one small object: read whole, within BODY_LIMIT, as a message's is.
    gateway = request.app[GATEWAY]
    numbers = gateway.recipients(request)
    try:
        notification = alerts.uptime_kuma(await _body(request))
    except alerts.PayloadError as exc:
        raise Refusal(400, str(exc)) from None
    texts = [gateway.templates.render(alert) for alert in notification.alerts]
    return web.json_response(await gateway.alerts(request, notification, texts, numbers, "uptime-kuma"), status=202)


# Each routing key has a budget of its own in the per-token rate, apart from the tokens' places (0 and up) and
# ANYONE (-1).
_ROUTING_KEY_BUDGETS = -2


async def enqueue(request: web.Request) -> web.Response:
    """PagerDuty's Events v2, answered as PagerDuty answers: 202 with status, message and dedup_key; an error's
    body is PagerDuty's too, so that a sender logs it as it would PagerDuty's."""
    try:
        return await _enqueue(request)
    except Refusal as refusal:
        if refusal.status == 400:
            body: dict[str, object] = {
                "status": "invalid event",
                "message": "Event object is invalid",
                "errors": [str(refusal)],
            }
        else:
            body = {"status": "error", "message": str(refusal)}
        return web.json_response(body, status=refusal.status, headers=refusal.headers)


async def _enqueue(request: web.Request) -> web.Response:
    gateway = request.app[GATEWAY]
    body = await _body(request)
    if not isinstance(body, dict):
        raise Refusal(400, "the body must be a JSON object (an Events v2 event)")
    # These senders send no Authorization header: the routing key is the secret, and comes first.
    route = gateway.route(body.get("routing_key"))
    if route is None:
        log.warning("pagerduty: refused an event whose routing_key is none of [serve] routing_key_file's")
        raise Refusal(400, "routing_key is not one of the gateway's")
    place, target = route
    request[CALLER] = _ROUTING_KEY_BUDGETS - place
    try:
        event = alerts.pagerduty(body)
    except alerts.PayloadError as exc:
        raise Refusal(400, str(exc)) from None
    dedup_key = event.dedup_key or uuid.uuid4().hex
    if event.alert is None:
        # No incidents are kept yet: an acknowledge or a resolve is accepted and sends nothing.
        log.info("pagerduty: %s for %s: accepted, nothing to send", event.action, _shown_key(dedup_key))
    else:
        numbers = gateway.receiver(target)
        gateway.within_recipients(len(numbers), "the routing key's receiver")
        notification = alerts.Notification([event.alert], collections.Counter(), 0)
        texts = [gateway.templates.render(event.alert)]
        await gateway.alerts(request, notification, texts, numbers, "pagerduty")
    return web.json_response({"status": "success", "message": "Event processed", "dedup_key": dedup_key}, status=202)


def _shown_key(key: str) -> str:
    return repr(key if len(key) <= 100 else key[:97] + "...")


async def healthz(request: web.Request) -> web.Response:
    gateway = request.app[GATEWAY]
    try:
        await gateway.store_answers()
    except Exception as exc:
        return web.json_response({"ok": False, "store": "the outbox does not answer: %s" % exc}, status=503)
    return web.json_response({"ok": True})


async def readyz(request: web.Request) -> web.Response:
    # /healthz says the process lives and its store answers; ready also means a message posted now can be stored,
    # which a full disk or a read-only file system denies while reads still work.
    gateway = request.app[GATEWAY]
    health = await healthz(request)
    if health.status != 200:
        return health
    try:
        why = await gateway.store_takes_messages()
    except Exception as exc:
        why = str(exc)
    if why is not None:
        return web.json_response({"ready": False, "reason": "the outbox cannot store messages: %s" % why}, status=503)
    if gateway.modem is None:
        # Accepting only (--no-deliver): ready means the store takes messages.
        return health
    view = gateway.modem.view()
    return web.json_response(view, status=200 if view["ready"] else 503)


async def openapi_document(request: web.Request) -> web.Response:
    return web.json_response(openapi.document())


async def metrics(request: web.Request) -> web.Response:
    body = await request.app[GATEWAY].metrics_page()
    return web.Response(body=body, headers={"Content-Type": METRICS_TYPE})


# ---------------------------------------------------------------------------
# Every request
# ---------------------------------------------------------------------------

_OPEN = ("/healthz", "/readyz", "/metrics", openapi.PATH)
# Endpoints whose callers prove themselves by a secret in the body, not by a token.
_OWN_SECRET = ("/v2/enqueue",)


@web.middleware
async def _guarded(request: web.Request, handler: Handler) -> web.StreamResponse:
    gateway = request.app[GATEWAY]
    route = request.match_info.route.resource
    endpoint = route.canonical if route is not None else "unknown"
    try:
        free = request.path in _OPEN or request.path in _OWN_SECRET
        caller = None if free else gateway.caller(request)
        if not free and caller is None:
            response: web.StreamResponse = _error(
                401,
                "a valid bearer token is needed (Authorization: Bearer TOKEN, or Basic auth with the token as password)",
                {"WWW-Authenticate": "Bearer"},
            )
        else:
            request[CALLER] = caller
            response = await handler(request)
    except Refusal as refusal:
        response = _error(refusal.status, str(refusal), refusal.headers)
    except web.HTTPRequestEntityTooLarge:
        response = _error(413, "the body is larger than %d bytes" % BODY_LIMIT)
    except web.HTTPException as exc:
        response = _error(exc.status, exc.reason)
    gateway.metrics.requests.labels(endpoint, str(response.status)).inc()
    return response


# Every endpoint; the OpenAPI document describes each of them.
ROUTES: list[tuple[str, str, Handler]] = [
    ("POST", "/v1/messages", post_message),
    ("GET", "/v1/messages", list_messages),
    ("GET", "/v1/messages/{id}", get_message),
    ("GET", "/v1/inbox", get_inbox),
    ("POST", "/v1/alertmanager", _webhook("alertmanager")),
    ("POST", "/v1/grafana", _webhook("grafana")),
    ("POST", "/v1/uptime-kuma", uptime_kuma),
    ("POST", "/v2/enqueue", enqueue),
    ("GET", "/healthz", healthz),
    ("GET", "/readyz", readyz),
    ("GET", "/metrics", metrics),
    ("GET", openapi.PATH, openapi_document),
]


def application(gateway: Gateway) -> web.Application:
    app = web.Application(client_max_size=BODY_LIMIT, middlewares=[_guarded])
    app[GATEWAY] = gateway
    for method, path, handler in ROUTES:
        app.router.add_route(method, path, handler)
    return app
