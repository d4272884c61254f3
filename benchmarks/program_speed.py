"""Times the program where its users feel it: one `pelloran send --port` as a whole command, and `deliver`'s rate.

Both through the simulated modem and the real driver:
- `pelloran send --port P` from start to exit, against a script that sends the
  same message by calling the driver directly (and cancels the driver's
  coverage timer, which would keep it alive 30 s), each in a new interpreter,
  alternately; the median of each and their ratio;
- messages per minute through one modem: a queue of messages put in a SQLite
  outbox, then one `pelloran deliver --port P` run until it has sent them all.

Run alone (`python benchmarks/program_speed.py`) or from bench.py.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Callable

NUMBER = "+15551234567"
TEXT = "pelloran bench"
RUNS = 7
QUEUED = 20
SEND_TARGET = 0.4  # pelloran send / the driver called directly
RATE_TARGET = 150.0  # messages per minute per modem through deliver

DIRECT = """
import sys, threading
from gsmmodem.modem import GsmModem
modem = GsmModem(sys.argv[1], 115200)
modem.connect(None)
modem.waitForNetworkCoverage(30)
modem.sendSms(sys.argv[2], sys.argv[3], waitForDeliveryReport=False, deliveryTimeout=30)
modem.close()
for thread in threading.enumerate():
    if isinstance(thread, threading.Timer):
        thread.cancel()
"""


def _program() -> list[str]:
    return [os.path.join(os.path.dirname(sys.executable), "pelloran")]


def _environment(state: str) -> dict[str, str]:
    environment = {key: value for key, value in os.environ.items() if key != "PELLORAN_PIN"}
    environment["PELLORAN_STATE_DIR"] = state
    return environment


def _timed(command: list[str], environment: dict[str, str]) -> float:
    started = time.perf_counter()
    subprocess.run(command, check=True, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return time.perf_counter() - started


def time_send(runs: int = RUNS) -> tuple[float, float, int]:
    """Median seconds of `pelloran send --port`, of the direct script, and the messages the simulator took."""
    from pelloran.simulator import ModemSimulator

    samples: tuple[list[float], list[float]] = ([], [])
    with tempfile.TemporaryDirectory() as state, ModemSimulator() as sim:
        environment = _environment(state)
        commands = (
            _program() + ["send", "--port", sim.path, NUMBER, TEXT],
            [sys.executable, "-c", DIRECT, sim.path, NUMBER, TEXT],
        )
        for _ in range(runs):
            for command, sink in zip(commands, samples):
                sink.append(_timed(command, environment))
        received = len(sim.messages)
    return statistics.median(samples[0]), statistics.median(samples[1]), received


def time_deliver(queued: int = QUEUED) -> tuple[float, int]:
    """Seconds one `pelloran deliver --port` run takes to send `queued` messages, and how many the simulator took."""
    from pelloran.outbox import Outbox
    from pelloran.simulator import ModemSimulator

    with tempfile.TemporaryDirectory() as scratch, ModemSimulator() as sim:
        store = "sqlite:///" + os.path.join(scratch, "outbox.db")
        with Outbox(store) as box:
            for n in range(queued):
                box.put(NUMBER, "%s %d" % (TEXT, n))
        seconds = _timed(_program() + ["deliver", "--store", store, "--port", sim.path], _environment(scratch))
        received = len(sim.messages)
    return seconds, received


def run(print_row: Callable[[str], None], runs: int = RUNS, queued: int = QUEUED) -> bool:
    """Prints the two rows; True when both targets are met."""
    layout = "%-42s %-13s %-11s %-11s %-9s %s"
    print_row(layout % ("the program, simulated modem, real driver", "runs", "program", "driver", "ratio", "target"))
    program, direct, received = time_send(runs)
    ratio = program / direct
    send_met = ratio <= SEND_TARGET and received == 2 * runs
    print_row(
        layout
        % (
            "pelloran send --port vs the driver directly",
            "%d + %d" % (runs, runs),
            "%.3f s" % program,
            "%.3f s" % direct,
            "%.3f" % ratio,
            "<= %.2f %s" % (SEND_TARGET, "met" if send_met else "MISSED"),
        )
    )
    seconds, delivered = time_deliver(queued)
    rate = delivered / seconds * 60
    rate_met = rate >= RATE_TARGET and delivered == queued
    print_row(
        layout
        % (
            "pelloran deliver, messages per minute",
            "%d queued" % queued,
            "%.2f s" % seconds,
            "",
            "%.1f /min" % rate,
            ">= %.0f /min %s" % (RATE_TARGET, "met" if rate_met else "MISSED"),
        )
    )
    return send_met and rate_met


if __name__ == "__main__":
    sys.exit(0 if run(print) else 1)
