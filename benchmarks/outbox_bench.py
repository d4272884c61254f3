"""Times the outbox: put throughput on SQLite and Redis, and messages per minute through one simulated modem.

The end-to-end rows send the same number of messages three ways through one simulated modem with the real driver:
send_sms called in a loop, the outbox with one deliverer, and the outbox with four deliverer threads, whose sends
take turns on the modem through send_sms's lock on the device. The outbox's cost is the share of the loop's rate
that it loses.
"""

import contextlib
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from collections.abc import Iterator
from typing import Callable, NamedTuple, Optional

NUMBER = "+15551234567"
PUTS = 2000
SENDS = 8
TARGET = 0.05  # the outbox may cost at most this share of the modem's own rate


class Row(NamedTuple):
    name: str
    count: int
    seconds: float


# ---------------------------------------------------------------------------
# Stores
# ---------------------------------------------------------------------------


class RedisServer:
    """A throwaway redis-server on a free loopback port, saving nothing; None where none is installed."""

    def __init__(self) -> None:
        self.process: Optional[subprocess.Popen] = None
        self.directory = tempfile.mkdtemp(prefix="pelloran-bench-redis-")
        self.url = ""

    def start(self) -> Optional["RedisServer"]:
        binary = shutil.which("redis-server")
        if binary is None:
            return None
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        self.process = subprocess.Popen(
            [binary, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", self.directory],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
        )  # fmt: skip
        self.url = "redis://127.0.0.1:%d/0" % port
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        self.stop()
        return None

    def stop(self) -> None:
        if self.process is not None:
            self.process.terminate()
            self.process.wait(timeout=10)
            self.process = None
        shutil.rmtree(self.directory, ignore_errors=True)


def time_puts(url: str, puts: int = PUTS) -> Row:
    """Seconds for `puts` puts, one after another from one process, each committed before the next."""
    from pelloran.outbox import Outbox

    with Outbox(url) as box:
        box.put(NUMBER, "warm-up")
        start = time.perf_counter()
        for n in range(puts):
            box.put(NUMBER, "message %d" % n)
        return Row("put", puts, time.perf_counter() - start)


# ---------------------------------------------------------------------------
# End to end
# ---------------------------------------------------------------------------


def _send(number: str, text: str) -> object:
    import pelloran.send_sms as module

    return module.send_sms(number, text)


@contextlib.contextmanager
def _on(device: str) -> Iterator[None]:
    """send_sms finds the modem on `device` for the duration of the block (bound once: the deliverers are threads)."""
    import pelloran.send_sms as module
    from pelloran._rebinding import rebound

    with rebound(module, {"serial_ports": lambda: [device]}):
        yield


def time_loop(device: str, sends: int = SENDS) -> Row:
    with _on(device):
        start = time.perf_counter()
        for n in range(sends):
            _send(NUMBER, "loop %d" % n)
        return Row("send_sms in a loop", sends, time.perf_counter() - start)


def time_outbox(url: str, device: str, deliverers: int, sends: int = SENDS) -> Row:
    """Seconds from the first put to the last message recorded as sent, with `deliverers` threads delivering."""
    from pelloran.outbox import Outbox

    boxes = [Outbox(url) for _ in range(deliverers)]
    try:
        with _on(device):
            start = time.perf_counter()
            for n in range(sends):
                boxes[0].put(NUMBER, "outbox %d" % n)
            threads = [threading.Thread(target=box.deliver, args=(_send,)) for box in boxes]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            seconds = time.perf_counter() - start
        states = [message.state for message in boxes[0].messages()]
    finally:
        for box in boxes:
            box.close()
    if states.count("sent") != len(states):
        raise RuntimeError("not every message went out: %s" % states)
    plural = "s" if deliverers > 1 else ""
    return Row("outbox, %d deliverer%s" % (deliverers, plural), sends, seconds)


def _fresh_url(kind: str, scratch: str, redis: Optional[RedisServer], name: str) -> Optional[str]:
    if kind == "sqlite":
        return "sqlite:///" + os.path.join(scratch, name + ".sqlite3")
    if redis is None:
        return None
    import redis as client

    connection = client.Redis.from_url(redis.url)
    connection.flushall()
    connection.close()
    return redis.url


def run(print_row: Callable[[str], None], puts: int = PUTS, sends: int = SENDS) -> bool:
    """Prints the outbox's rows; True when every end-to-end row costs less than TARGET of the loop's rate."""
    from pelloran.simulator import ModemSimulator

    redis = RedisServer().start()
    scratch = tempfile.mkdtemp(prefix="pelloran-bench-outbox-")
    met = True
    try:
        layout = "%-42s %-13s %-11s %-13s %s"
        print_row(layout % ("outbox put, one process", "puts", "each", "rate", ""))
        for kind in ("sqlite", "redis"):
            url = _fresh_url(kind, scratch, redis, "puts")
            if url is None:
                print_row(layout % ("put on Redis", "-", "-", "-", "no redis-server installed"))
                continue
            row = time_puts(url, puts)
            print_row(layout % ("put on %s" % ("SQLite" if kind == "sqlite" else "Redis"), row.count,
                                "%.3f ms" % (row.seconds / row.count * 1e3), "%.0f /s" % (row.count / row.seconds),
                                ""))  # fmt: skip
        print_row("")
        print_row(layout % ("end to end, one simulated modem", "messages", "wall", "rate", "outbox cost (target)"))
        with ModemSimulator() as simulator:
            loop = time_loop(simulator.path, sends)
            base = loop.count / loop.seconds * 60
            print_row(layout % (loop.name, loop.count, "%.2f s" % loop.seconds, "%.1f /min" % base, ""))
            for kind in ("sqlite", "redis"):
                for deliverers in (1, 4):
                    url = _fresh_url(kind, scratch, redis, "e2e-%d" % deliverers)
                    if url is None:
                        continue
                    row = time_outbox(url, simulator.path, deliverers, sends)
                    rate = row.count / row.seconds * 60
                    cost = 1 - rate / base
                    met = met and cost < TARGET
                    verdict = "%+.1f%% (< %.0f%% %s)" % (cost * 100, TARGET * 100, "met" if cost < TARGET else "MISSED")
                    name = "%s on %s" % (row.name, "SQLite" if kind == "sqlite" else "Redis")
                    print_row(layout % (name, row.count, "%.2f s" % row.seconds, "%.1f /min" % rate, verdict))
            received = len(simulator.messages)
            errors = simulator.errors
        print_row("  %d messages received by the simulator, %d simulator errors" % (received, len(errors)))
        if errors:
            met = False
    finally:
        if redis is not None:
            redis.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    return met


if __name__ == "__main__":
    import sys

    sys.exit(0 if run(print) else 1)
