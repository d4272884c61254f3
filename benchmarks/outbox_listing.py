"""Reading a large outbox: GET /metrics and the `outbox` listings at 10^6 stored entries, and `outbox --json --all`
at 10^5 beside 10^4, where its time should grow with the count and its memory should not.

- /metrics: `pelloran serve --no-deliver` on a SQLite store of LARGE entries (sent, given up, a few pending and
  uncertain); the first scrape timed (the counts are cached a few seconds after it), the gateway's RSS after it, and
  GET /healthz timed beside it. Targets: at most 20 ms and 60 MiB.
- Listings: `pelloran outbox` (the newest 100), `--state uncertain`, `--limit 1000`, each a process's wall time.
  Target: at most 0.3 s each.
- `outbox --json --all` at JSON_LARGE and JSON_SMALL: wall time and the process's peak RSS. Targets: at most 2 s at
  JSON_LARGE, and a peak RSS at JSON_LARGE within 5 MiB of the one at JSON_SMALL.

Run it with the interpreter of a venv where pelloran[serve] is installed: `python benchmarks/outbox_listing.py`.
"""

import os
import subprocess
import sys
import tempfile
import time

LARGE = 1_000_000
JSON_LARGE = 100_000
JSON_SMALL = 10_000
METRICS_SECONDS = 0.020
METRICS_MIB = 60
LISTING_SECONDS = 0.3
JSON_SECONDS = 2.0
JSON_GROWTH_MIB = 5


def _fill(path: str, count: int) -> None:
    """`count` entries written in bulk through the store's own connection (its triggers keep the counts)."""
    from pelloran.outbox import open_store

    store = open_store("sqlite://" + path)
    now = time.time() - count
    states = ["sent"] * 90 + ["given-up"] * 8 + ["uncertain", "pending"]
    try:
        for first in range(0, count, 50_000):
            rows = [
                ("+1555%07d" % (n % 5000), "a message of some length, number %d" % n, states[n % 100], now + n)
                for n in range(first, min(count, first + 50_000))
            ]

            def insert(db, rows=rows):
                db.executemany(
                    "INSERT INTO messages (format, number, text, state, attempts, created, since, due, sent_at, status)"
                    " VALUES (1, ?, ?, ?, 1, ?4, ?4, ?4, ?4, 'sent')",
                    rows,
                )

            store._write(insert)
    finally:
        store.close()


def _wall(args: list, env: dict) -> float:
    """The wall time of one `pelloran` process."""
    began = time.perf_counter()
    done = subprocess.run([sys.executable, "-m", "pelloran.cli"] + args, env=env, stdout=subprocess.DEVNULL)
    seconds = time.perf_counter() - began
    if done.returncode != 0:
        raise SystemExit("pelloran %s exited %d" % (" ".join(args), done.returncode))
    return seconds


def _peak_kib(args: list, env: dict) -> int:
    """The peak RSS in KiB of one `pelloran` process: wait4's account of that child alone."""
    process = subprocess.Popen([sys.executable, "-m", "pelloran.cli"] + args, env=env, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status
    return usage.ru_maxrss


def main() -> int:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from gateway_bench import rss_kib, start_gateway, stop_gateway, timed_get

    large = int(sys.argv[1]) if len(sys.argv) > 1 else LARGE
    met = True
    with tempfile.TemporaryDirectory(prefix="pelloran-listing-") as folder:
        path = os.path.join(folder, "large.sqlite3")
        began = time.perf_counter()
        _fill(path, large)
        print("%d entries written in %.1f s (set-up)" % (large, time.perf_counter() - began))
        env = dict(os.environ, PELLORAN_STORE="sqlite://" + path, PELLORAN_STATE_DIR=os.path.join(folder, "state"))

        layout = "%-40s %10s %10s %s"
        print(layout % ("at %d entries" % large, "measured", "beside", "target"))
        process, port, _ = start_gateway(["--no-deliver", "--store", "sqlite://" + path], folder)
        try:
            _, healthz = timed_get(port, "/healthz")
            status, scrape = timed_get(port, "/metrics")
            rss = rss_kib(process) / 1024
        finally:
            stop_gateway(process)
        ok = status == 200 and scrape <= METRICS_SECONDS
        met &= ok and rss <= METRICS_MIB
        print(layout % ("GET /metrics, first scrape", "%.1f ms" % (scrape * 1000), "%.1f ms /healthz" % (healthz * 1000),
                        "<= %d ms %s" % (METRICS_SECONDS * 1000, "met" if ok else "MISSED")))  # fmt: skip
        print(layout % ("the gateway's RSS after it", "%.1f MiB" % rss, "",
                        "<= %d MiB %s" % (METRICS_MIB, "met" if rss <= METRICS_MIB else "MISSED")))  # fmt: skip
        version = _wall(["--version"], env)
        for args in (["outbox"], ["outbox", "--state", "uncertain"], ["outbox", "--limit", "1000"]):
            seconds = _wall(args, env)
            ok = seconds <= LISTING_SECONDS
            met &= ok
            print(layout % ("pelloran " + " ".join(args), "%.3f s" % seconds, "%.3f s --version" % version,
                            "<= %.1f s %s" % (LISTING_SECONDS, "met" if ok else "MISSED")))  # fmt: skip

        print()
        print(layout % ("outbox --json --all", "wall", "peak RSS", "target"))
        peaks = {}
        for count in (JSON_SMALL, JSON_LARGE):
            small = os.path.join(folder, "%d.sqlite3" % count)
            _fill(small, count)
            env["PELLORAN_STORE"] = "sqlite://" + small
            seconds = _wall(["outbox", "--json", "--all"], env)
            peaks[count] = _peak_kib(["outbox", "--json", "--all"], env) / 1024
            ok = count != JSON_LARGE or seconds <= JSON_SECONDS
            met &= ok
            print(layout % ("at %d entries" % count, "%.2f s" % seconds, "%.1f MiB" % peaks[count],
                            ("<= %.0f s %s" % (JSON_SECONDS, "met" if ok else "MISSED")) if count == JSON_LARGE
                            else ""))  # fmt: skip
        growth = peaks[JSON_LARGE] - peaks[JSON_SMALL]
        ok = growth <= JSON_GROWTH_MIB
        met &= ok
        print(layout % ("peak RSS, %d against %d" % (JSON_LARGE, JSON_SMALL), "%+.1f MiB" % growth, "",
                        "<= %+d MiB %s" % (JSON_GROWTH_MIB, "met" if ok else "MISSED")))  # fmt: skip
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
