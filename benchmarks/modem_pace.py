"""Times `pelloran deliver` on one simulated modem against the modem's own pace: the driver's sendSms in a loop.

Real pyserial, the real driver, a simulated modem on a pseudo-terminal.

- The pace: one GsmModem of the driver, connected once (the 50 ms read timeout send_sms gives it), then sendSms for
  each of MESSAGES messages. That is what the simulator takes at most.
- deliver: the same number of messages put in a SQLite outbox (and a Redis one, with redis-server on the PATH),
  then one `pelloran deliver --port` run in this process sends them all. Each message is claimed, sent and recorded
  as sent in the store (one transaction each, on disk), and the modem's session stays open through a burst.

The two are timed in turn, ROUNDS times, and the medians set side by side (target: deliver at least 0.8 of the
pace). Run alone (`python benchmarks/modem_pace.py`) or from bench.py.
"""

import contextlib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from typing import Callable, Optional

MESSAGES = 200
ROUNDS = 3
TARGET = 0.8
NUMBER = "+15551234567"


def _pace(path: str, count: int) -> float:
    from gsmmodem.modem import GsmModem

    modem = GsmModem(path, 115200)
    modem.timeout = 0.05
    modem.connect(None)
    try:
        started = time.perf_counter()
        for n in range(count):
            modem.sendSms(NUMBER, "pace %d" % n)
        return time.perf_counter() - started
    finally:
        modem.close()


def _deliver(url: str, path: str, count: int) -> tuple:
    """(seconds, sessions) for one `pelloran deliver` to send `count` messages put beforehand."""
    from pelloran.cli import main
    from pelloran.outbox import Outbox

    with Outbox(url) as box:
        for n in range(count):
            box.put(NUMBER, "deliver %d" % n)
    started = time.perf_counter()
    status = main(["deliver", "--quiet", "--store", url, "--port", path])
    seconds = time.perf_counter() - started
    with Outbox(url) as box:
        states = {message.state for message in box.messages()}
    if status != 0 or states != {"sent"}:
        raise RuntimeError("deliver ended with %d, messages %s" % (status, states))
    return seconds


@contextlib.contextmanager
def _redis(scratch: str) -> Iterator[Optional[str]]:
    """A redis-server of this run's own on a free port, or None without one on the PATH."""
    server = shutil.which("redis-server")
    if server is None:
        yield None
        return
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    process = subprocess.Popen(
        [server, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--dir", scratch, "--databases", "16"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or process.poll() is not None:
                    raise RuntimeError("redis-server did not start") from None
                time.sleep(0.1)
        yield "redis://127.0.0.1:%d" % port
    finally:
        process.terminate()
        process.wait(30)


def time_pace(print_row: Callable[[str], None], scratch: str, count: int = MESSAGES, rounds: int = ROUNDS) -> bool:
    from pelloran.simulator import ModemSimulator

    layout = "%-40s %-9s %-10s %-13s %s"
    print_row(layout % ("%d messages, one modem" % count, "sessions", "wall", "rate", "against the pace"))
    met = True
    with ModemSimulator() as sim, _redis(scratch) as redis_url:
        stores = [("deliver, SQLite", lambda n: "sqlite:///" + os.path.join(scratch, "pace-%d.sqlite3" % n))]
        if redis_url is not None:
            stores.append(("deliver, Redis", lambda n: "%s/%d" % (redis_url, n % 16)))
        times: dict = {"the driver's sendSms in a loop": []}
        sessions: dict = {}
        for name, _ in stores:
            times[name] = []
        run = 0
        for _ in range(rounds):
            times["the driver's sendSms in a loop"].append(_pace(sim.path, count))
            for name, url in stores:
                before = _connects(sim)
                times[name].append(_deliver(url(run), sim.path, count))
                sessions[name] = _connects(sim) - before
                run += 1
        base = statistics.median(times["the driver's sendSms in a loop"])
        for name, seconds in times.items():
            wall = statistics.median(seconds)
            verdict = ""
            if name in sessions:
                ratio = base / wall
                verdict = "%.3f (target >= %.1f%s)" % (ratio, TARGET, " met" if ratio >= TARGET else ", missed")
                met = met and ratio >= TARGET
            print_row(
                layout % (name, sessions.get(name, 1), "%.2f s" % wall, "%.0f /min" % (count / wall * 60), verdict)
            )
        if sim.errors:
            print_row("  simulator errors: %s" % sim.errors)
            met = False
    return met


def _connects(sim: object) -> int:
    """How many sessions the modem has seen: the driver's connect starts each with ATZ."""
    return sum(1 for command in sim.commands if command.upper() == "ATZ")  # type: ignore[attr-defined]


def main() -> int:
    with tempfile.TemporaryDirectory() as scratch:
        os.environ["PELLORAN_LOCK_DIR"] = scratch
        os.environ["PELLORAN_STATE_DIR"] = scratch
        met = time_pace(print, scratch)
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
