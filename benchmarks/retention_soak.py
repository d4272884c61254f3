"""A soak of steady traffic on a SQLite outbox with a retention of one day: the file's size day by day.

PER_HOUR messages are put and sent each simulated hour (the outbox's clock is the soak's own), and entries past the
retention are removed as the deliverers and `pelloran outbox prune` remove them. Target: from the third day on, the
file is at most 1.1 times its size at the end of the second day (the freed pages are used again).

Run it with the interpreter of a venv where pelloran is installed: `python benchmarks/retention_soak.py [days]`.
"""

import os
import sys
import tempfile

PER_HOUR = 400
DAYS = 6
GROWTH = 1.1


class Clock:
    def __init__(self) -> None:
        self.now = 1_800_000_000.0

    def __call__(self) -> float:
        return self.now


def main() -> int:
    from pelloran.outbox import Outbox, Policy

    days = int(sys.argv[1]) if len(sys.argv) > 1 else DAYS
    clock = Clock()
    sizes = []
    with tempfile.TemporaryDirectory(prefix="pelloran-soak-") as folder:
        path = os.path.join(folder, "outbox.sqlite3")
        with Outbox("sqlite://" + path, Policy(retention="1d"), clock=clock) as box:
            for _ in range(days):
                for _ in range(24):
                    for n in range(PER_HOUR):
                        box.put("+1555%07d" % (n % 50), "a steady message of about sixty characters, number %d" % n)
                    box.deliver(lambda number, text: 0)
                    box.prune()
                    clock.now += 3600
                with box.store._lock:
                    box.store._db().execute("PRAGMA wal_checkpoint(TRUNCATE)")
                sizes.append((os.path.getsize(path), sum(box.store.counts().values())))
    layout = "%-6s %14s %10s %s"
    print(layout % ("day", "file", "entries", "against day 2"))
    met = True
    for day, (size, entries) in enumerate(sizes, 1):
        ratio = size / sizes[1][0] if len(sizes) > 1 else 1.0
        if day > 2:
            met &= ratio <= GROWTH
        print(layout % (day, "%.2f MiB" % (size / 2**20), entries, "%.2f x" % ratio if day > 1 else ""))
    print("target: from day 3, at most %.1f x day 2: %s" % (GROWTH, "met" if met else "MISSED"))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
