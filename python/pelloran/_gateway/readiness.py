"""What the gateway knows of its modem: the latest check, by a send or by a probe, and what /readyz makes of it.

The deliverer holds the modem while it sends, so readiness is what its last session showed: a send that went out
says the modem was ready, one that failed for want of a modem says it was not. Between sessions the deliverer
probes the port. A check older than STALE_AFTER seconds is not trusted: /readyz answers 503.
"""

from __future__ import annotations

import dataclasses
import threading
import time
from typing import Callable

from pelloran._gateway.metrics import Metrics

STALE_AFTER = 180.0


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

    def halt(self, why: str) -> None:
        """The deliverer stopped for good (a PIN): /readyz says why from now on."""
        self.halted = why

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
