"""The gateway's deliverer: a thread beside the HTTP server that runs the outbox's delivery loop.

It follows the store as `deliver --follow` does, with the same loop: a put through the gateway, or by any other
process on the same store, wakes it at once. Between passes, while no message is being sent, it probes the port
(without a PIN, and under the device lock like any send) when the last check of the modem is older than PROBE_EVERY
seconds, sooner while no modem is ready; when a probe finds the modem back, the next pass tries every pending
message whatever its back-off.
"""

from __future__ import annotations

import logging
import threading
import time
from collections.abc import Sequence
from typing import Callable

from pelloran import _waits, outbox
from pelloran._gateway.metrics import Metrics
from pelloran._gateway.readiness import Check, ModemState

# How often the deliverer looks at the store when nothing has woken it. A put wakes it at once, whoever makes it;
# this bounds only what a store cannot announce.
POLL = 5.0
PROBE_EVERY = 60.0
PROBE_EVERY_UNREADY = 10.0

log = logging.getLogger("pelloran.serve")


class Deliverer(threading.Thread):
    """Sends what is due as it is put or comes due, and probes the modem between passes; ends when `stop` is set."""

    def __init__(
        self,
        box: outbox.Outbox,
        send: outbox.Send | Sequence[outbox.Send],
        probe: Callable[[], Check],
        state: ModemState,
        metrics: Metrics,
        *,
        pin: str | None = None,
    ) -> None:
        super().__init__(name="pelloran deliverer", daemon=True)
        self.stop = threading.Event()
        self._box = box
        self._send = send
        self._probe = probe
        self._state = state
        self._metrics = metrics
        self._pin = pin
        self._send_began: float | None = None
        self.failure: BaseException | None = None

    def run(self) -> None:
        try:
            self._follow()
        except _waits.Stopped:
            # The gateway stopped while the message in hand waited for its port: it went back untouched.
            log.info("the message in hand waited for its port; it stays in the outbox for the next run")
        except BaseException as exc:  # noqa: B036 - reported by the service, which ends with a failure
            self.failure = exc
            log.error("the deliverer stopped: %s", exc)

    def _follow(self) -> None:
        while not self.stop.is_set():
            try:
                # The PIN is masked in what is stored and reported, held to the memory of rejected PINs, and
                # added to it when the SIM rejects it.
                summary = self._box.deliver(
                    self._send,
                    follow=True,
                    stop=self.stop,
                    report=self._report,
                    pin=self._pin,
                    between_passes=self._between_passes,
                )
            except outbox.RejectedPin as exc:
                # Another run found the PIN wrong meanwhile: offering it again would spend one of the SIM's tries.
                self._halt(str(exc))
                return
            except outbox.OutboxError as exc:
                log.warning("the outbox cannot be read: %s", exc)
                self.stop.wait(POLL)
                continue
            if summary.stopped:
                self._halt(summary.stopped)
            return

    def _between_passes(self) -> outbox.NextPass:
        age = self._state.age()
        ready = self._state.view().get("ready") is True
        every = PROBE_EVERY if ready else PROBE_EVERY_UNREADY
        if age is None or age >= every:
            check = self._probe()
            self._state.record(check)
            every, age = (PROBE_EVERY if check.ready else PROBE_EVERY_UNREADY), 0.0
            if check.ready and not ready:
                # The modem is back: what waits for its back-off is tried now rather than at its due time.
                log.info("modem ready: %s", check.detail)
                return outbox.NextPass(at_once=True, within=every)
        return outbox.NextPass(within=every - age)

    def _halt(self, why: str) -> None:
        self._state.halted = "delivery stopped: %s" % why
        self._state.record(Check(False, why))
        log.error("delivery stopped: %s; messages are still accepted and kept", why)

    def _report(self, event: str, message: outbox.Message, detail: str) -> None:
        if event == "sending":
            self._send_began = time.monotonic()
            return
        if self._send_began is not None and event in ("sent", "retrying", "given-up", "uncertain"):
            self._metrics.send_seconds.observe(time.monotonic() - self._send_began)
            self._send_began = None
        if event in ("sent", "retrying", "given-up", "uncertain"):
            self._metrics.outcomes.labels(event).inc()
        if event == "sent":
            self._state.record(Check(True, "message %d sent" % message.id))
            log.info("message %d sent to %s (%s)", message.id, message.number, detail)
        elif event == "retrying":
            self._state.record(Check(False, detail))
            log.warning("message %d not sent, to retry: %s", message.id, detail)
        else:
            log.warning("message %s %s: %s", message.id, event.replace("-", " "), detail)
