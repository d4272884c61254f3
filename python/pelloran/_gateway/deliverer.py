"""The gateway's deliverer: a thread beside the HTTP server that runs the outbox's delivery loop.

It follows the store as `deliver --follow` does, with the same loop: a put through the gateway, or by any other
process on the same store, wakes it at once. Between passes, while no message is being sent, it probes the port
(without a PIN, and under the device lock like any send) when the last check of the modem is older than PROBE_EVERY
seconds, sooner while no modem is ready; when a probe finds the modem back, the next pass tries every pending
message whatever its back-off.
"""

from __future__ import annotations

import contextlib
import dataclasses
import json
import logging
import os
import signal
import threading
import time
from collections.abc import Sequence
from typing import IO, Any, Callable

from pelloran import _forking, _waits, outbox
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
        reopen: Callable[[], outbox.Outbox] | None = None,
    ) -> None:
        super().__init__(name="pelloran deliverer", daemon=True)
        # Given, and where there is fork: the loop runs in a worker process per modem, on the outbox this opens.
        self._reopen = reopen
        self._probing = True  # this loop probes the modem between its passes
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
        if self._reopen is not None and hasattr(os, "fork"):
            self._run_in_worker(self._reopen)
        else:
            self._run_here()

    def _run_in_worker(self, reopen: Callable[[], outbox.Outbox]) -> None:
        """Runs the loop in forked workers, one per modem, each of which tells this process what it saw (outcomes,
        checks of the modem, a halt, a failure) one JSON line at a time, for the metrics and /readyz; a stop is
        passed on as SIGTERM. The first worker also probes the modem between its passes.

        The driver reads the line a byte at a time in Python: in the accepting process, every message's send would
        take the interpreter from the requests, and in one process, the modems would share one core.
        """
        sends = list(self._send) if isinstance(self._send, Sequence) else [self._send]
        workers: list[tuple[int, int]] = []  # (pid, the end this process reads)
        for index, send in enumerate(sends):
            reading, writing = os.pipe()
            pid = _forking.fork()
            if pid == 0:
                os.close(reading)
                for _, other in workers:
                    os.close(other)
                self._send, self._probing = send, index == 0
                os._exit(self._worker(reopen, writing))
            os.close(writing)
            workers.append((pid, reading))
        ended = threading.Event()

        def pass_stop_on() -> None:
            while not ended.is_set():
                if self.stop.wait(_SLICE):
                    for pid, _ in workers:
                        with contextlib.suppress(ProcessLookupError):
                            os.kill(pid, signal.SIGTERM)
                    return

        def listen(reading: int) -> None:
            with os.fdopen(reading, "rb") as news:
                for line in news:
                    self._heard(json.loads(line))

        passing = threading.Thread(target=pass_stop_on, name="pelloran deliverer stop", daemon=True)
        passing.start()
        listening = [threading.Thread(target=listen, args=(reading,), daemon=True) for _, reading in workers]
        codes = []
        try:
            for thread in listening:
                thread.start()
            for thread in listening:
                thread.join()
        finally:
            for pid, _ in workers:
                codes.append(os.waitpid(pid, 0)[1])
            ended.set()
            passing.join()
        if any(code != 0 for code in codes) and self.failure is None:
            self.failure = RuntimeError("a worker of the deliverer ended with status %d" % max(codes))

    def _heard(self, news: dict[str, Any]) -> None:
        if "check" in news:
            self._state.record(Check(**news["check"]))
        elif "halted" in news:
            self._state.halt(str(news["halted"]))
            # A PIN the SIM rejected: no worker offers it again.
            self.stop.set()
        elif "outcome" in news:
            self._metrics.outcomes.labels(str(news["outcome"])).inc()
        elif "seconds" in news:
            self._metrics.send_seconds.observe(float(news["seconds"]))
        elif "failure" in news:
            self.failure = RuntimeError(str(news["failure"]))

    def _worker(self, reopen: Callable[[], outbox.Outbox], writing: int) -> int:
        """The worker's life: its own stop, state and outbox, and what it sees written to `writing`."""
        try:
            # The accepting process's event loop is not here: its wake-up socket must not hear this one's signals.
            signal.set_wakeup_fd(-1)
            self.stop = threading.Event()

            def stopping(signum: int, frame: object) -> None:
                self.stop.set()
                _waits.end()

            for signum in (signal.SIGTERM, signal.SIGINT):
                signal.signal(signum, stopping)
            _forking.stop_when_orphaned(lambda: os.kill(os.getpid(), signal.SIGTERM))
            with os.fdopen(writing, "w", buffering=1) as news:
                self._state = _TellingState(news)
                self._metrics = _TellingMetrics(news)  # type: ignore[assignment]
                with reopen() as box:
                    self._box = box
                    self._run_here()
                if self.failure is not None:
                    _tell(news, failure=str(self.failure))
                    return 1
            return 0
        except BaseException as exc:  # noqa: B036 - the worker ends here whatever happened
            log.error("the deliverer's worker stopped: %s", exc)
            return 1

    def _run_here(self) -> None:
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
                    between_passes=self._between_passes if self._probing else None,
                    read_modem=True,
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
        self._state.halt("delivery stopped: %s" % why)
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


# How often the thread that waits for a worker looks at the gateway's stop: each look wakes an idle gateway, and a
# stop may wait this long before it reaches the worker.
_SLICE = 0.5


def _tell(news: IO[str], **what: object) -> None:
    news.write(json.dumps(what) + "\n")


class _Quiet:
    """The worker's own metrics: nobody scrapes them, so every call is taken and dropped."""

    def __getattr__(self, name: str) -> _Quiet:
        return self

    def __call__(self, *args: object, **kwargs: object) -> _Quiet:
        return self


class _TellingState(ModemState):
    """The worker's view of the modem, which it also tells the gateway's process."""

    def __init__(self, news: IO[str]) -> None:
        super().__init__(_Quiet())  # type: ignore[arg-type]
        self._news = news

    def record(self, check: Check) -> None:
        super().record(check)
        _tell(self._news, check=dataclasses.asdict(check))

    def halt(self, why: str) -> None:
        super().halt(why)
        _tell(self._news, halted=why)


class _TellingMetrics:
    """What the loop counts, told to the gateway's process, whose metrics are scraped."""

    def __init__(self, news: IO[str]) -> None:
        self.outcomes = self
        self.send_seconds = self
        self._news = news
        self._label = ""

    def labels(self, label: str) -> _TellingMetrics:
        self._label = label
        return self

    def inc(self) -> None:
        _tell(self._news, outcome=self._label)

    def observe(self, seconds: float) -> None:
        _tell(self._news, seconds=seconds)
