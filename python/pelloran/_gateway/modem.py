"""What the gateway knows of its modem, and the deliverer that sends the outbox's messages in the same process.

The deliverer holds the modem while it sends, so readiness is what its last session showed: a send that went out
says the modem was ready, one that failed for want of a modem says it was not. Between sessions it probes the port
(without a PIN, and under the device lock like any send) when the last check is older than PROBE_EVERY seconds,
sooner while no modem is ready. A check older than STALE_AFTER seconds is not trusted: /readyz answers 503.
"""

from __future__ import annotations

import dataclasses
import logging
import threading
import time
from collections.abc import Sequence
from typing import Callable

from pelloran import _waits, outbox
from pelloran._gateway.metrics import Metrics

PROBE_EVERY = 60.0
PROBE_EVERY_UNREADY = 10.0
STALE_AFTER = 180.0

log = logging.getLogger("pelloran.serve")


@dataclasses.dataclass(frozen=True)
class Check:
    """One look at the modem: by a send (`signal` and `registration` unknown) or by a probe."""

    ready: bool
    detail: str
    signal_dbm: int | None = None
    registration: str | None = None


class ModemState:
    """The latest check, shared by the deliverer's thread (which writes it) and the HTTP handlers (which read it)."""

    def __init__(self, metrics: Metrics, clock: Callable[[], float] = time.time) -> None:
        self._metrics = metrics
        self._clock = clock
        self._lock = threading.Lock()
        self._check: Check | None = None
        self._at = 0.0
        self.halted: str | None = None  # why the deliverer stopped for good (a PIN), if it did

    def record(self, check: Check) -> None:
        with self._lock:
            self._check, self._at = check, self._clock()
        self._metrics.modem_ready.set(1 if check.ready else 0)
        self._metrics.modem_checked.set(self._at)
        if check.signal_dbm is not None or check.registration is not None:
            self._metrics.modem_signal.set(float("nan") if check.signal_dbm is None else check.signal_dbm)
            self._metrics.modem_registration.clear()
            self._metrics.modem_registration.labels(check.registration or "unknown").set(1)

    def age(self) -> float | None:
        with self._lock:
            return None if self._check is None else self._clock() - self._at

    def view(self) -> dict[str, object]:
        """What /readyz shows: ready only when the last check found a modem and is recent enough to trust."""
        with self._lock:
            check, at = self._check, self._at
        if self.halted:
            return {"ready": False, "reason": self.halted}
        if check is None:
            return {"ready": False, "reason": "the modem has not been checked yet"}
        age = self._clock() - at
        view: dict[str, object] = {"ready": check.ready, "checked_seconds_ago": round(age, 1), "detail": check.detail}
        if check.signal_dbm is not None:
            view["signal_dbm"] = check.signal_dbm
        if check.registration is not None:
            view["registration"] = check.registration
        if age > STALE_AFTER:
            view["ready"] = False
            view["reason"] = "the last check is older than %d s" % STALE_AFTER
        elif not check.ready:
            view["reason"] = check.detail
        return view


class Deliverer(threading.Thread):
    """Sends what is due, wakes when a message is stored, and probes the modem between sessions."""

    def __init__(
        self,
        box: outbox.Outbox,
        send: outbox.Send | Sequence[outbox.Send],
        probe: Callable[[], Check],
        state: ModemState,
        metrics: Metrics,
        *,
        pin: str | None = None,
        poll: float = 5.0,
    ) -> None:
        super().__init__(name="pelloran deliverer", daemon=True)
        self.stop = threading.Event()
        self.wake = threading.Event()
        self._box = box
        self._send = send
        self._probe = probe
        self._state = state
        self._metrics = metrics
        self._pin = pin
        self._poll = poll
        self._send_began: float | None = None
        self.failure: BaseException | None = None

    def run(self) -> None:
        try:
            self._loop()
        except _waits.Stopped:
            # The gateway stopped while the message in hand waited for its port: it went back untouched.
            log.info("the message in hand waited for its port; it stays in the outbox for the next run")
        except BaseException as exc:  # noqa: B036 - reported by the service, which ends with a failure
            self.failure = exc
            log.error("the deliverer stopped: %s", exc)

    def _loop(self) -> None:
        now = False
        while not self.stop.is_set():
            self.wake.clear()
            try:
                # The PIN is masked in what is stored and reported, held to the memory of rejected PINs, and
                # added to it when the SIM rejects it.
                summary = self._box.deliver(self._send, now=now, stop=self.stop, report=self._report, pin=self._pin)
            except outbox.RejectedPin as exc:
                # Another run found the PIN wrong meanwhile: offering it again would spend one of the SIM's tries.
                self._halt(str(exc))
                return
            except outbox.OutboxError as exc:
                log.warning("the outbox cannot be read: %s", exc)
                self.stop.wait(self._poll)
                continue
            now = False
            if summary.stopped:
                self._halt(summary.stopped)
                return
            if self.stop.is_set():
                return
            age = self._state.age()
            ready = self._state.view().get("ready") is True
            if age is None or age >= (PROBE_EVERY if ready else PROBE_EVERY_UNREADY):
                check = self._probe()
                self._state.record(check)
                if check.ready and not ready:
                    # The modem is back: what waits for its back-off is tried now rather than at its due time.
                    log.info("modem ready: %s", check.detail)
                    now = True
                    continue
            self._wait()

    def _halt(self, why: str) -> None:
        self._state.halted = "delivery stopped: %s" % why
        self._state.record(Check(False, why))
        log.error("delivery stopped: %s; messages are still accepted and kept", why)

    def _wait(self) -> None:
        pause = self._poll
        try:
            due = self._box.store.next_due()
        except Exception:
            due = None
        # A due time already past belongs to something the last pass could not claim (a message behind an earlier
        # one to its number, another deliverer's lease): waiting for it would spin, so the poll's worth is waited.
        left = None if due is None else due - time.time()
        if left is not None and left > 0:
            pause = min(pause, left)
        self.wake.wait(pause)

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
