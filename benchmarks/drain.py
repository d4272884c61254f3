"""Times `pelloran deliver` over several simulated modems against one, and how soon a following deliverer claims a put.

Real pyserial, the real driver with its own timings, simulated modems on pseudo-terminals.

- Drain: the same number of messages per modem, sent by `pelloran deliver` (run in this process) through one modem,
  then through four named with --port, then through the four found by the search. The rate over four modems is set
  against four times the rate through one (target: at least 0.95).
- Put to claim: a `pelloran deliver --follow` process on one modem, with its default poll, then a `pelloran serve`
  process that delivers in the same process, with its own; a message is put by this process, sent, and the next
  put after a short pause. The latency is the message's own claim time less its put time, both written by the store
  from this host's clock (target: at most 0.1 s). The gateway's row needs the serve extra.
"""

import os
import statistics
import sys
import tempfile
import time
import types
from typing import Any, Callable, Optional

PER_MODEM = 8
MODEMS = 4
PUTS = 10
DRAIN_TARGET = 0.95
CLAIM_TARGET = 0.1


def _numbers(count: int) -> list:
    return ["+1555%07d" % n for n in range(count)]


def _fill(url: str, count: int) -> None:
    from pelloran.outbox import Outbox

    with Outbox(url) as box:
        for number in _numbers(count):
            box.put(number, "drain")


def _deliver(url: str, arguments: list) -> float:
    """Seconds for one `pelloran deliver` to send every message of the store (in this process)."""
    from pelloran.cli import main
    from pelloran.outbox import Outbox

    start = time.perf_counter()
    status = main(["deliver", "--store", url] + arguments)
    seconds = time.perf_counter() - start
    with Outbox(url) as box:
        states = {message.state for message in box.messages()}
    if status != 0 or states != {"sent"}:
        raise RuntimeError("deliver ended with %d, messages %s" % (status, states))
    return seconds


def time_drain(print_row: Callable[[str], None], scratch: str) -> bool:
    import pelloran.send_sms as module
    from pelloran._rebinding import rebound
    from pelloran.simulator import ModemSimulator

    layout = "%-44s %-9s %-9s %-12s %s"
    print_row(layout % ("deliver, %d messages per modem" % PER_MODEM, "messages", "wall", "rate", "against 4 x one"))
    sims = [ModemSimulator().start() for _ in range(MODEMS)]
    try:
        paths = [sim.path for sim in sims]
        # The search finds exactly these four: glob answers with their paths, as the tests bind it.
        with rebound(module, {"glob": types.SimpleNamespace(glob=lambda pattern: list(paths))}):
            runs = [
                ("one modem, --port", PER_MODEM, ["--port", paths[0]]),
                ("%d modems, --port x%d" % (MODEMS, MODEMS), PER_MODEM * MODEMS,
                 [word for path in paths for word in ("--port", path)]),
                ("%d modems found by the search" % MODEMS, PER_MODEM * MODEMS, []),
            ]  # fmt: skip
            base: Optional[float] = None
            met = True
            for index, (name, count, arguments) in enumerate(runs):
                url = "sqlite:///" + os.path.join(scratch, "drain-%d.sqlite3" % index)
                _fill(url, count)
                seconds = _deliver(url, arguments)
                rate = count / seconds * 60
                if base is None:
                    base = rate
                    verdict = ""
                else:
                    ratio = rate / (MODEMS * base)
                    verdict = "%.3f (target >= %.2f)" % (ratio, DRAIN_TARGET)
                    if arguments:
                        met = met and ratio >= DRAIN_TARGET
                print_row(layout % (name, count, "%.2f s" % seconds, "%.1f /min" % rate, verdict))
        received = sum(len(sim.messages) for sim in sims)
        errors = sum(len(sim.errors) for sim in sims)
        print_row("  %d messages received by the simulators, %d simulator errors" % (received, errors))
        return met and errors == 0
    finally:
        for sim in sims:
            sim.close()


# The deliverers timed for put to claim: the program's arguments before --port and --store.
FOLLOWERS = {"deliver --follow": ["deliver", "--follow"], "serve": ["serve", "--listen", "127.0.0.1:0"]}


def _ready(deliverer: Any, arguments: list) -> None:
    """Returns once the deliverer waits on the store: for the gateway, once /readyz says its modem was probed."""
    import re
    import threading
    import urllib.error
    import urllib.request

    if arguments[0] != "serve":
        time.sleep(2.0)
        return
    assert deliverer.stderr is not None
    for raw in deliverer.stderr:
        match = re.search(rb"listening on http://127\.0\.0\.1:(\d+)", raw)
        if match:
            break
    else:
        raise RuntimeError("pelloran serve did not start (is the serve extra installed?)")
    threading.Thread(target=deliverer.stderr.read, daemon=True).start()
    deadline = time.monotonic() + 60
    while True:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%s/readyz" % match.group(1).decode(), timeout=10):
                return
        except urllib.error.HTTPError:
            if time.monotonic() > deadline:
                raise RuntimeError("pelloran serve not ready within 60 s") from None
            time.sleep(0.1)


def _claim_latencies(url: str, port: str, puts: int, arguments: list) -> list:
    import subprocess

    from pelloran.outbox import Outbox

    script = os.path.join(os.path.dirname(sys.executable), "pelloran")
    deliverer = subprocess.Popen(
        [script, *arguments, "--port", port, "--store", url],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
    )  # fmt: skip
    latencies = []
    try:
        _ready(deliverer, arguments)
        with Outbox(url) as box:
            for n in range(puts):
                id = box.put("+15551234567", "claim %d" % n)
                deadline = time.monotonic() + 60
                while box.get(id).state != "sent":
                    if time.monotonic() > deadline:
                        raise RuntimeError("message %d not sent within 60 s" % id)
                    time.sleep(0.05)
                message = box.get(id)
                assert message.tried is not None and message.created is not None
                latencies.append(message.tried - message.created)
                time.sleep(0.37)  # off any rhythm the deliverer's waits might keep
    finally:
        deliverer.terminate()
        deliverer.wait(timeout=60)
    return latencies


def time_claims(print_row: Callable[[str], None], scratch: str) -> bool:
    from outbox_bench import RedisServer, _fresh_url
    from pelloran.simulator import ModemSimulator

    layout = "%-44s %-9s %-9s %-12s %s"
    print_row(layout % ("put by another process to claim", "puts", "median", "longest", "target"))
    redis = RedisServer().start()
    met = True
    try:
        with ModemSimulator() as sim:
            for follower, arguments in FOLLOWERS.items():
                for kind in ("sqlite", "redis"):
                    name = "%s on %s, default poll" % (follower, "SQLite" if kind == "sqlite" else "Redis")
                    url = _fresh_url(kind, scratch, redis, "claims-" + arguments[0])
                    if url is None:
                        print_row(layout % (name, "-", "-", "-", "no redis-server installed"))
                        continue
                    latencies = _claim_latencies(url, sim.path, PUTS, arguments)
                    median = statistics.median(latencies)
                    met = met and median <= CLAIM_TARGET
                    verdict = "<= %.2f s %s" % (CLAIM_TARGET, "met" if median <= CLAIM_TARGET else "MISSED")
                    row = (name, len(latencies), "%.3f s" % median, "%.3f s" % max(latencies), verdict)
                    print_row(layout % row)
    finally:
        if redis is not None:
            redis.stop()
    return met


def run(print_row: Callable[[str], None]) -> bool:
    scratch = tempfile.mkdtemp(prefix="pelloran-bench-drain-")
    try:
        drained = time_drain(print_row, scratch)
        print_row("")
        claimed = time_claims(print_row, scratch)
    finally:
        import shutil

        shutil.rmtree(scratch, ignore_errors=True)
    return drained and claimed


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.exit(0 if run(print) else 1)
