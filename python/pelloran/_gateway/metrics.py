"""The gateway's figures for Prometheus, kept in a registry of its own and served by `/metrics`."""

from __future__ import annotations

import threading
import time
from collections.abc import Iterator
from typing import Callable

from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram, disable_created_metrics
from prometheus_client.core import GaugeMetricFamily
from prometheus_client.registry import Collector

from pelloran._outbox_store import CORRUPT, STATES

# Sends through the driver take seconds: buckets from a quick send to a slow network.
SEND_BUCKETS = (0.5, 1.0, 2.0, 3.0, 5.0, 8.0, 13.0, 20.0, 30.0, 60.0, 120.0)


class _Depth(Collector):
    """The outbox's messages by state, asked of the store in one query (Store.counts) and kept a few seconds.

    One refresh at a time: scrapes that come together while the store is asked wait for that answer and share it,
    instead of each asking again.
    """

    def __init__(
        self, count: Callable[[], dict[str, int]], count_inbox: Callable[[], int] | None = None, keep: float = 2.0
    ) -> None:
        self._count = count
        self._count_inbox = count_inbox
        self._keep = keep
        self._cached: tuple[float, dict[str, int], int | None] | None = None
        self._refresh = threading.Lock()

    def collect(self) -> Iterator[GaugeMetricFamily]:
        family = GaugeMetricFamily("pelloran_outbox_messages", "Messages in the outbox, by state", labels=["state"])
        with self._refresh:
            if self._cached is None or time.monotonic() - self._cached[0] > self._keep:
                try:
                    inbox = self._count_inbox() if self._count_inbox is not None else None
                    self._cached = (time.monotonic(), self._count(), inbox)
                except Exception:
                    # A store that does not answer: no figure rather than an old one; /healthz says why.
                    self._cached = None
                    return
            _, counts, inbox = self._cached
        for state in STATES + (CORRUPT,):
            family.add_metric([state], counts.get(state, 0))
        yield family
        if inbox is not None:
            yield GaugeMetricFamily("pelloran_inbox_messages", "Messages received and kept in the inbox", value=inbox)


class Metrics:
    def __init__(
        self, count_states: Callable[[], dict[str, int]], count_inbox: Callable[[], int] | None = None
    ) -> None:
        # The *_created series say when this process started counting; Prometheus knows that from the counters'
        # resets, and they double the page.
        disable_created_metrics()  # type: ignore[no-untyped-call]  # the client leaves this one unannotated
        self.registry = CollectorRegistry()
        registry = self.registry
        self.accepted = Counter(
            "pelloran_accepted",
            "Messages stored in the outbox, by the endpoint that took them",
            ["source"],
            registry=registry,
        )
        self.held = Counter(
            "pelloran_alerts_held",
            "Alert texts not sent on their own: folded into a digest (rate-limit) or already sent (duplicate)",
            ["reason"],
            registry=registry,
        )
        self.digests = Counter(
            "pelloran_digests", "Digests stored for alerts held by the rate limit", registry=registry
        )
        self.requests = Counter(
            "pelloran_http_requests",
            "HTTP requests answered, by endpoint and status",
            ["endpoint", "status"],
            registry=registry,
        )
        self.outcomes = Counter(
            "pelloran_deliveries",
            "Send attempts by this process's deliverer, by outcome",
            ["outcome"],
            registry=registry,
        )
        self.send_seconds = Histogram(
            "pelloran_send_duration_seconds",
            "Time one send through the modem took, success or not",
            buckets=SEND_BUCKETS,
            registry=registry,
        )
        self.modem_ready = Gauge(
            "pelloran_modem_ready", "1 when a modem was ready at the last check", registry=registry
        )
        self.modem_signal = Gauge(
            "pelloran_modem_signal_dbm",
            "The modem's signal at the last probe, in dBm (NaN when unknown)",
            registry=registry,
        )
        self.modem_registration = Gauge(
            "pelloran_modem_registration",
            "The modem's network registration at the last probe: 1 for the state it reported",
            ["state"],
            registry=registry,
        )
        self.modem_checked = Gauge(
            "pelloran_modem_last_check_timestamp_seconds",
            "When the modem was last checked (a send or a probe)",
            registry=registry,
        )
        for outcome in ("sent", "retrying", "given-up", "uncertain"):
            self.outcomes.labels(outcome)
        for reason in ("rate-limit", "duplicate"):
            self.held.labels(reason)
        for source in ("messages", "alertmanager", "grafana", "digest"):
            self.accepted.labels(source)
        self.modem_signal.set(float("nan"))
        registry.register(_Depth(count_states, count_inbox))
