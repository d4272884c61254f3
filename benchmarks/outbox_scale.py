"""The outbox's cost as it grows: the claim per message at a large backlog against a small one, and the latency of
puts from another process while a deliverer drains that backlog, on SQLite and on Redis.

- Claim: the store holds SMALL, then LARGE pending messages (to NUMBERS recipients in turn); a deliverer claims and
  finishes CLAIMS of them as sent, as the delivery loop does, with no modem. Target: the claim per message at LARGE
  at most 2 times the claim at SMALL.
- Puts during a drain: LARGE pending, one process claims and finishes with SEND seconds between (the modem's share)
  while another puts PUTS messages, one every 5 ms, each timed. Target: p99 at most 20 ms.

Run it with the interpreter of a venv where pelloran is installed: `python benchmarks/outbox_scale.py [large]`.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import uuid

SMALL = 10
LARGE = 100_000
NUMBERS = 1000
CLAIMS = 500
PUTS = 400
CLAIM_RATIO = 2.0
PUT_P99 = 0.020
# The drain's stand-in for a modem's send between claim and outcome: a tenth of what one message costs on the
# simulator with the real driver, so that the store is kept busier than any modem keeps it.
SEND = 0.010

# The other process: puts one message every 5 ms, and prints each put's seconds as one JSON list.
_PUTTER = r"""
import json, sys, time
from pelloran.outbox import open_store
store = open_store(sys.argv[1])
times = []
for n in range(int(sys.argv[2])):
    started = time.perf_counter()
    store.add("+15559%06d" % n, "put during a drain", time.time())
    times.append(time.perf_counter() - started)
    time.sleep(0.005)
print(json.dumps(times))
"""


def _fill(store, count: int) -> None:
    """`count` pending messages written in bulk (a benchmark's set-up, not a put's cost), each put a microsecond
    after the one before, as puts come in, so that they are due in the order they were put."""
    start = time.time() - count * 1e-6
    rows = [("+1555%07d" % (n % NUMBERS), "backlog %d" % n, start + n * 1e-6) for n in range(count)]
    if hasattr(store, "path"):

        def insert(db):
            db.executemany(
                "INSERT INTO messages (format, number, text, state, attempts, created, since, due)"
                " VALUES (1, ?, ?, 'pending', 0, ?, ?, ?)",
                [(number, text, now, now, now) for number, text, now in rows],
            )

        store._write(insert)
        return
    for first in range(0, count, 5000):
        pipe = store._client.pipeline(transaction=False)
        for number, text, now in rows[first : first + 5000]:
            store._add(args=[store.prefix, 1, number, text, now], client=pipe)
        pipe.execute()


def _drain(store, count: int, send: float = 0.0) -> float:
    """Seconds per message for `count` claims, each finished as sent, as one deliverer makes them; `send` stands for
    the modem's time between the claim and the outcome."""
    token = uuid.uuid4().hex
    started = time.time()
    begin = time.perf_counter()
    for _ in range(count):
        now = time.time()
        claimed, _ = store.claim(
            now=now, lease_until=now + 60, token=token, started=started, ignore_due=False, only=None
        )
        if claimed is None:
            raise SystemExit("nothing to claim: the backlog ran out")
        time.sleep(send)
        store.finish(claimed[0], token, "sent", now, status="sent", sent=True)
    return (time.perf_counter() - begin) / count


def _fresh(kind: str, scratch: str, redis):
    from pelloran.outbox import open_store

    if kind == "sqlite":
        return open_store("sqlite:///%s/%s.sqlite3" % (scratch, uuid.uuid4().hex))
    import redis as client

    connection = client.Redis.from_url(redis.url)
    connection.flushall()
    connection.close()
    return open_store(redis.url)


def _percentile(values: list, share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main() -> int:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from outbox_bench import RedisServer

    large = int(sys.argv[1]) if len(sys.argv) > 1 else LARGE
    redis = RedisServer().start()
    met = True
    layout = "%-34s %12s %12s %8s %s"
    print(layout % ("claim per message", "at %d" % SMALL, "at %d" % large, "ratio", "target"))
    try:
        with tempfile.TemporaryDirectory(prefix="pelloran-scale-") as scratch:
            kinds = ["sqlite"] + (["redis"] if redis is not None else [])
            for kind in kinds:
                seconds = {}
                for size in (SMALL, large):
                    store = _fresh(kind, scratch, redis)
                    try:
                        # The small store is topped up as it drains, so that it holds about SMALL throughout.
                        _fill(store, size if size > SMALL else SMALL + CLAIMS)
                        seconds[size] = _drain(store, CLAIMS)
                    finally:
                        store.close()
                ratio = seconds[large] / seconds[SMALL]
                met &= ratio <= CLAIM_RATIO
                print(
                    layout
                    % (
                        kind,
                        "%.3f ms" % (seconds[SMALL] * 1000),
                        "%.3f ms" % (seconds[large] * 1000),
                        "%.2f" % ratio,
                        "<= %.1f %s" % (CLAIM_RATIO, "met" if ratio <= CLAIM_RATIO else "MISSED"),
                    )
                )
            print()
            layout = "%-34s %10s %10s %10s %s"
            print(layout % ("puts while %d drain" % large, "p50", "p99", "longest", "target"))
            for kind in kinds:
                for draining in (False, True):
                    store = _fresh(kind, scratch, redis)
                    try:
                        _fill(store, large)
                        url = store.url if kind == "redis" else "sqlite://" + store.path
                        putter = subprocess.Popen(
                            [sys.executable, "-c", _PUTTER, url, str(PUTS)], stdout=subprocess.PIPE, text=True
                        )
                        while draining and putter.poll() is None:
                            _drain(store, 1, SEND)
                        out, _ = putter.communicate(timeout=600)
                    finally:
                        store.close()
                    times = json.loads(out)
                    p99 = _percentile(times, 0.99)
                    if draining:
                        met &= p99 <= PUT_P99
                    print(
                        layout
                        % (
                            "%s, %s" % (kind, "while a deliverer drains" if draining else "no deliverer"),
                            "%.2f ms" % (_percentile(times, 0.5) * 1000),
                            "%.2f ms" % (p99 * 1000),
                            "%.2f ms" % (max(times) * 1000),
                            ("p99 <= %d ms %s" % (PUT_P99 * 1000, "met" if p99 <= PUT_P99 else "MISSED"))
                            if draining
                            else "(for comparison)",
                        )
                    )
    finally:
        if redis is not None:
            redis.stop()
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
