"""Times one `pelloran deliver`, and one `pelloran serve`, over several simulated modems against the same over one.

Real pyserial, the real driver; each simulated modem is a `pelloran simulate` process of its own, as a modem is a
device of its own and takes nothing from the host's CPU. `deliver` runs in this process.

For each store (SQLite; Redis too with redis-server on the PATH), PER_MODEM messages per modem are put, then sent by
one `pelloran deliver`: through one modem named with --port, through MODEMS named with --port, and through the MODEMS
found by the search; then a `pelloran serve` started on as many, through one modem and through MODEMS named with
--port (timed from its first claim to its last message recorded, as the store wrote them). The rate over MODEMS modems is set against MODEMS times the rate through one (target: at least
0.95). Run alone (`python benchmarks/several_modems.py`).
"""

import os
import subprocess
import sys
import tempfile
import time
import types
from typing import Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from modem_pace import _redis  # noqa: E402

PER_MODEM = 200
MODEMS = 4
TARGET = 0.95
NUMBER = "+15551234567"


def _simulator() -> tuple:
    script = os.path.join(os.path.dirname(sys.executable), "pelloran")
    process = subprocess.Popen([script, "simulate", "-q"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    assert process.stdout is not None
    path = process.stdout.readline().decode().strip()
    if not path:
        process.kill()
        raise RuntimeError("pelloran simulate did not start")
    return process, path


def _deliver(url: str, count: int, arguments: list) -> float:
    from pelloran.cli import main
    from pelloran.outbox import Outbox

    with Outbox(url) as box:
        for n in range(count):
            # A number each: messages to one number wait for each other, whatever the modems.
            box.put("+1555%07d" % n, "several %d" % n)
    started = time.perf_counter()
    status = main(["deliver", "--quiet", "--store", url] + arguments)
    seconds = time.perf_counter() - started
    with Outbox(url) as box:
        states = {message.state for message in box.messages()}
    if status != 0 or states != {"sent"}:
        raise RuntimeError("deliver ended with %d, messages %s" % (status, states))
    return seconds


def _serve(url: str, count: int, arguments: list, scratch: str) -> float:
    """Seconds for a `pelloran serve` started on `count` messages put beforehand to send them all: from the first
    claim to the last message recorded as sent, both written by the store (the start-up is left out)."""
    import gateway_bench
    from pelloran.outbox import Outbox

    with Outbox(url) as box:
        for n in range(count):
            box.put("+1555%07d" % n, "several %d" % n)
    process, _, log = gateway_bench.start_gateway(arguments + ["--store", url], scratch)
    try:
        deadline = time.monotonic() + 300
        while True:
            with Outbox(url) as box:
                messages = box.messages()
            if {message.state for message in messages} == {"sent"}:
                break
            if time.monotonic() > deadline or process.poll() is not None:
                raise RuntimeError("serve did not send every message:\n" + "\n".join(log))
            time.sleep(0.2)
    finally:
        gateway_bench.stop_gateway(process)
    return max(m.sent_at or 0.0 for m in messages) - min(m.tried or 0.0 for m in messages)


def time_several(print_row: Callable[[str], None], scratch: str) -> bool:
    import pelloran.send_sms as module
    from pelloran._rebinding import rebound

    simulators = [_simulator() for _ in range(MODEMS)]
    met = True
    try:
        paths = [path for _, path in simulators]
        layout = "%-36s %-9s %-9s %-13s %s"
        print_row(
            layout % ("deliver, %d per modem" % PER_MODEM, "messages", "wall", "rate", "against %d x one" % MODEMS)
        )
        with (
            _redis(scratch) as redis_url,
            rebound(module, {"glob": types.SimpleNamespace(glob=lambda pattern: list(paths))}),
        ):
            stores = [("SQLite", lambda n: "sqlite:///" + os.path.join(scratch, "several-%d.sqlite3" % n))]
            if redis_url is not None:
                stores.append(("Redis", lambda n: "%s/%d" % (redis_url, n % 16)))
            run = 0
            for store, url in stores:
                runs = [
                    ("one modem, --port", PER_MODEM, ["--port", paths[0]]),
                    ("%d modems, --port x%d" % (MODEMS, MODEMS), PER_MODEM * MODEMS,
                     [word for path in paths for word in ("--port", path)]),
                    ("%d modems found by the search" % MODEMS, PER_MODEM * MODEMS, []),
                ]  # fmt: skip
                runs += [
                    ("serve, one modem, --port", PER_MODEM, ["serve", "--port", paths[0]]),
                    ("serve, %d modems, --port x%d" % (MODEMS, MODEMS), PER_MODEM * MODEMS,
                     ["serve"] + [word for path in paths for word in ("--port", path)]),
                ]  # fmt: skip
                base = None
                for name, count, arguments in runs:
                    if arguments and arguments[0] == "serve":
                        if name.startswith("serve, one"):
                            base = None
                        seconds = _serve(url(run), count, arguments[1:], scratch)
                    else:
                        seconds = _deliver(url(run), count, arguments)
                    run += 1
                    rate = count / seconds * 60
                    verdict = ""
                    if base is None:
                        base = rate
                    else:
                        ratio = rate / (MODEMS * base)
                        verdict = "%.3f (target >= %.2f%s)" % (ratio, TARGET, " met" if ratio >= TARGET else ", missed")
                        met = met and ratio >= TARGET
                    print_row(
                        layout % ("%s, %s" % (store, name), count, "%.2f s" % seconds, "%.0f /min" % rate, verdict)
                    )
    finally:
        for process, _ in simulators:
            process.terminate()
            process.wait(30)
    return met


def main() -> int:
    with tempfile.TemporaryDirectory() as scratch:
        os.environ["PELLORAN_LOCK_DIR"] = scratch
        os.environ["PELLORAN_STATE_DIR"] = scratch
        met = time_several(print, scratch)
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
