"""Several modems and twice as many senders, through the device lock's waiting lines: the rate against four times one
modem's, and the longest single send against a lone send. Real pyserial and driver, real discovery (glob rebound in
each sender), the library's send_sms with the driver's own timings; senders as threads of one process and as
processes."""

import os
import sys
import tempfile
import threading
import time
from typing import NamedTuple

from _processes import run_together
from pelloran.simulator import ModemSimulator

NUMBER = "+15551234567"
MODEMS = 4
SENDERS = 8
EACH = 3  # messages per sender

# A sender process, once run_together has pointed its discovery at the given devices and said "go": one send_sms
# per text; prints each send's outcome and seconds.
SENDER = r"""
results = []
for text in config["texts"]:
    started = time.monotonic()
    try:
        outcome = module.send_sms(config["number"], text)
    except Exception as error:
        outcome = repr(error)
    results.append([outcome, time.monotonic() - started])
print(json.dumps(results), flush=True)
"""


class Run(NamedTuple):
    seconds: float  # from "go" until the last sender was done
    longest: float  # the longest single send_sms call
    messages: int
    ok: bool  # every call returned ENROUTE and every message arrived


def _texts(sender, count):
    return ["sender %d message %d" % (sender, index) for index in range(count)]


def _in_processes(paths, batches, environment):
    finished = run_together(
        SENDER, [{"paths": paths, "texts": texts, "number": NUMBER} for texts in batches], environment, timeout=900
    )
    results = []
    for _, report in finished:
        results.extend(report if report is not None else [["failed", 0.0]])
    return max(seconds for seconds, _ in finished), results


def _in_threads(paths, batches):
    import pelloran.send_sms as module

    class Glob:
        def glob(self, pattern):
            return list(paths)

    saved = module.glob
    module.glob = Glob()
    barrier = threading.Barrier(len(batches) + 1)
    results = []

    def run(texts):
        barrier.wait()
        for text in texts:
            begun = time.monotonic()
            try:
                outcome = module.send_sms(NUMBER, text)
            except Exception as error:
                outcome = repr(error)
            results.append([outcome, time.monotonic() - begun])

    threads = [threading.Thread(target=run, args=(texts,)) for texts in batches]
    try:
        for thread in threads:
            thread.start()
        barrier.wait()
        started = time.monotonic()
        for thread in threads:
            thread.join(900)
        return time.monotonic() - started, results
    finally:
        module.glob = saved


def run(modems, senders, each, how) -> Run:
    """`senders` senders of `each` messages, told to go at once, over `modems` fresh simulated modems."""
    with tempfile.TemporaryDirectory() as locks:
        environment = dict(os.environ, PELLORAN_LOCK_DIR=locks)
        environment.pop("PELLORAN_LOCK_TIMEOUT", None)
        saved = os.environ.get("PELLORAN_LOCK_DIR")
        os.environ["PELLORAN_LOCK_DIR"] = locks
        sims = [ModemSimulator().start() for _ in range(modems)]
        try:
            paths = [sim.path for sim in sims]
            batches = [_texts(sender, each) for sender in range(senders)]
            if how == "processes":
                seconds, results = _in_processes(paths, batches, environment)
            else:
                seconds, results = _in_threads(paths, batches)
            total = senders * each
            ok = [outcome for outcome, _ in results] == [0] * total
            if ok:
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and sum(len(sim.messages) for sim in sims) < total:
                    time.sleep(0.05)
                ok = sum(len(sim.messages) for sim in sims) == total
            ok = ok and not any(sim.errors for sim in sims)
            return Run(seconds, max(took for _, took in results), total, ok)
        finally:
            for sim in sims:
                sim.close()
            if saved is None:
                os.environ.pop("PELLORAN_LOCK_DIR", None)
            else:
                os.environ["PELLORAN_LOCK_DIR"] = saved


def rows(row, modems=MODEMS, senders=SENDERS, each=EACH):
    """The printed rows: yields lines in bench.py's `row` layout; the last item is True when every message went
    out."""
    lone = run(1, 1, each, "threads")
    one_rate = lone.messages / lone.seconds * 60
    lone_send = lone.longest
    ok = lone.ok
    yield row % (
        "%d modems, %d senders, real driver" % (modems, senders),
        "messages",
        "ideal",
        "measured",
        "ratio",
        "target",
    )
    for how in ("threads", "processes"):
        shared = run(modems, senders, each, how)
        ok = ok and shared.ok
        rate = shared.messages / shared.seconds * 60
        ideal = modems * one_rate
        yield row % (
            "rate, %s" % how,
            "%d" % shared.messages,
            "%.1f/min" % ideal,
            "%.1f/min" % rate,
            "%.3f" % (rate / ideal),
            ">= 0.95 %s" % ("met" if rate >= 0.95 * ideal else "MISSED"),
        )
        yield row % (
            "longest send, %s" % how,
            "%d" % shared.messages,
            "%.2f s" % lone_send,
            "%.2f s" % shared.longest,
            "%.3f" % (shared.longest / lone_send),
            "<= 3 %s" % ("met" if shared.longest <= 3 * lone_send else "MISSED"),
        )
    yield ok


if __name__ == "__main__":
    passed = True
    for line in rows("%-36s %-9s %-11s %-11s %-7s %s"):
        if isinstance(line, bool):
            passed = line
        else:
            print(line, flush=True)
    sys.exit(0 if passed else 1)
