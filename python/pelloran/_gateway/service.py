"""Putting the gateway together from its settings, and running it until SIGTERM."""

from __future__ import annotations

import contextlib
import dataclasses
import logging
import ssl
from collections.abc import Mapping, Sequence
from typing import Callable

from pelloran import _webhooks, outbox
from pelloran._events import Receiver
from pelloran._gateway import deliverer as delivering, server, storm
from pelloran._gateway.app import Gateway
from pelloran._gateway.deliverer import Deliverer
from pelloran._gateway.limits import RequestLimits
from pelloran._gateway.metrics import Metrics
from pelloran._gateway.readiness import Check, ModemState
from pelloran._gateway.signatures import Signature
from pelloran._gateway.templates import Templates

log = logging.getLogger("pelloran.serve")


@dataclasses.dataclass(frozen=True)
class Delivery:
    """How the gateway's own deliverer sends and checks the modem; None in Settings when it only accepts."""

    send: outbox.Send | Sequence[outbox.Send]  # one per modem: the deliverer sends through all at once
    probe: Callable[[], Check]
    # The PIN the sends offer: a secret, so kept out of the repr.
    pin: str | None = dataclasses.field(default=None, repr=False)
    # The deliverer runs in a worker process of its own, where there is fork (the program's gateway), rather than
    # as a thread of the accepting process.
    in_worker: bool = False


@dataclasses.dataclass(frozen=True)
class Settings:
    host: str
    port: int
    store: str | None
    receivers: Mapping[str, Sequence[str]]
    tokens: Sequence[str]
    templates: Templates
    limits: storm.Limits
    delivery: Delivery | None
    policy: outbox.Policy | None = None
    request_limits: RequestLimits = RequestLimits()
    allowed_numbers: frozenset[str] = frozenset()
    tls: ssl.SSLContext | None = None
    access_log: bool = False
    country: str | None = None
    max_parts: int | None = None
    # The store's password when it is not in the URL: a secret, so kept out of the settings' repr.
    store_password: str | None = dataclasses.field(default=None, repr=False)
    # PagerDuty Events v2's routing keys (secrets as well), each with the receiver it routes to.
    routing_keys: Mapping[str, str] = dataclasses.field(default_factory=dict, repr=False)
    # Where the store's events are posted (each receiver's repr hides its key).
    webhooks: Sequence[Receiver] = ()
    grafana_signature: Signature | None = None


LOGGERS = ("pelloran.serve", "pelloran.serve.access", "pelloran.serve.http", _webhooks.log.name)


def run(settings: Settings) -> bool:
    """Serves until SIGTERM; False when the deliverer failed on the way. OutboxError, OSError when it cannot start.

    What it logs goes to the loggers named in LOGGERS, at INFO and above.
    """
    store = outbox.open_store(settings.store, password=settings.store_password)
    with outbox.Outbox(store, settings.policy, poll=delivering.POLL) as box:
        metrics = Metrics(box.store.counts, box.store.incoming_count)
        deliverer: Deliverer | None = None
        modem: ModemState | None = None
        if settings.delivery is not None:
            modem = ModemState(metrics)
            deliverer = Deliverer(
                box,
                settings.delivery.send,
                settings.delivery.probe,
                modem,
                metrics,
                pin=settings.delivery.pin,
                reopen=_reopen(settings) if settings.delivery.in_worker else None,
            )
        gateway = Gateway(
            box,
            receivers=settings.receivers,
            tokens=settings.tokens,
            templates=settings.templates,
            limits=settings.limits,
            request_limits=settings.request_limits,
            allow=settings.allowed_numbers,
            metrics=metrics,
            modem=modem,
            country=settings.country,
            max_parts=settings.max_parts,
            routing_keys=settings.routing_keys,
            grafana_signature=settings.grafana_signature,
        )
        # The events of the whole store, its other deliverers' included, whether or not this one delivers.
        sending = _webhooks.Sender(box.store, settings.webhooks) if settings.webhooks else contextlib.nullcontext()
        with sending:
            server.run(
                gateway, deliverer, settings.host, settings.port, tls=settings.tls, access_log=settings.access_log
            )
    if deliverer is not None and deliverer.failure is not None:
        return False
    log.info("stopped", extra=server.LIFECYCLE)
    return True


def _reopen(settings: Settings) -> Callable[[], outbox.Outbox]:
    """The gateway's outbox opened anew, for a deliverer's worker process: a store connection is never shared across
    a fork."""

    def reopen() -> outbox.Outbox:
        store = outbox.open_store(settings.store, password=settings.store_password)
        return outbox.Outbox(store, settings.policy, poll=delivering.POLL)

    return reopen
