"""What events cost the senders, and how soon a receiver has them, on SQLite and on Redis.

- Emit: EVENTS events emitted one after another, each timed, while a sender posts them to a receiver that answers
  at once; and again while the receiver takes every post and answers only after HANG seconds (a receiver that is
  slow or down). Target: p99 at most EMIT_P99 either way: an emit is a write to the store, and waits for no receiver.
- Delivery: the time from each emit to its POST at the receiver that answers at once, the sender in the same
  process. Target: p99 at most DELIVERY_P99.

Run it with the interpreter of a venv where pelloran is installed: `python benchmarks/events_bench.py`.
"""

import http.server
import os
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from outbox_bench import RedisServer, _fresh_url  # noqa: E402

EVENTS = 300
HANG = 2.0
EMIT_P99 = 0.020
DELIVERY_P99 = 0.5


class _Receiver:
    """Records when each event's POST came (by the payload's `n`), answering after `hang` seconds."""

    def __init__(self, hang: float) -> None:
        self.arrived: dict = {}
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self) -> None:
                import json

                body = self.rfile.read(int(self.headers["Content-Length"]))
                owner.arrived.setdefault(json.loads(body)["payload"]["n"], time.perf_counter())
                time.sleep(hang)
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args: object) -> None:
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d/hook" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


def _percentile(values: list, share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def measure(url: str, hang: float) -> tuple:
    """(emit seconds, emit-to-POST seconds) of EVENTS events through a sender to a receiver answering after `hang`."""
    from pelloran import _events, _webhooks
    from pelloran.outbox import Outbox

    receiver = _Receiver(hang)
    emitted = {}
    emits = []
    try:
        with Outbox(url) as box:
            receivers = [_events.Receiver(receiver.url, ("given-up",), "bench-key")]
            with _webhooks.Sender(box.store, receivers):
                for n in range(EVENTS):
                    started = time.perf_counter()
                    _events.emit(box.store, "given-up", {"n": n})
                    emitted[n] = time.perf_counter()
                    emits.append(emitted[n] - started)
                    time.sleep(0.002)
                if hang == 0:
                    deadline = time.monotonic() + 60
                    while len(receiver.arrived) < EVENTS and time.monotonic() < deadline:
                        time.sleep(0.05)
            # Leaving the block waits for the POST under way; the rest stay in the store.
    finally:
        receiver.close()
    delays = [receiver.arrived[n] - emitted[n] for n in emitted if n in receiver.arrived]
    return emits, delays


def main() -> int:
    redis = RedisServer().start()
    scratch = tempfile.mkdtemp(prefix="pelloran-bench-events-")
    met = True
    try:
        print("%-8s %-26s %-12s %-12s %s" % ("store", "receiver", "emit p50", "emit p99", "emit to POST p50 / p99"))
        for kind in ("sqlite", "redis"):
            for hang in (0.0, HANG):
                url = _fresh_url(kind, scratch, redis, "events-%s" % hang)
                if url is None:
                    print("%-8s (no redis-server)" % kind)
                    continue
                emits, delays = measure(url, hang)
                p99 = _percentile(emits, 0.99)
                met &= p99 <= EMIT_P99
                if hang == 0:
                    late = "%.1f ms / %.1f ms (%d of %d)" % (
                        _percentile(delays, 0.5) * 1000,
                        _percentile(delays, 0.99) * 1000,
                        len(delays),
                        EVENTS,
                    )
                    met &= len(delays) == EVENTS and _percentile(delays, 0.99) <= DELIVERY_P99
                    who = "answers at once"
                else:
                    late = "-"
                    who = "answers after %.0f s" % hang
                print(
                    "%-8s %-26s %-12s %-12s %s"
                    % (kind, who, "%.2f ms" % (_percentile(emits, 0.5) * 1000), "%.2f ms" % (p99 * 1000), late)
                )
    finally:
        if redis is not None:
            redis.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    print("targets: emit p99 <= %.0f ms; emit to POST p99 <= %.0f ms: %s" % (
        EMIT_P99 * 1000, DELIVERY_P99 * 1000, "met" if met else "NOT MET"))  # fmt: skip
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
