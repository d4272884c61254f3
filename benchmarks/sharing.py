"""Several senders sharing one simulated modem through the device lock: messages per minute, and the slowest of
four senders behind a silent line, each against one sender alone. Real pyserial and driver, real discovery (glob
rebound in each sender), one process per sender, the driver's own timings."""

import os
import sys
import tempfile
from typing import NamedTuple

from _processes import run_together
from pelloran.simulator import ModemSimulator

NUMBER = "+15551234567"
MESSAGES = 20
SENDERS = 4

# A sender, once run_together has pointed its discovery at the given devices and said "go": one send_sms per text;
# reports what each returned.
SENDER = r"""
statuses = [module.send_sms(config["number"], text) for text in config["texts"]]
print(json.dumps(statuses), flush=True)
"""


class Run(NamedTuple):
    seconds: float  # from "go" until the last sender was done
    slowest: float  # the longest any one sender took
    statuses: list
    received: int
    errors: int


def run_senders(batches, silent_first=False) -> Run:
    """One sender process per batch of texts, all told to go at once, on a fresh modem (behind a silent line)."""
    with tempfile.TemporaryDirectory() as locks:
        environment = dict(os.environ, PELLORAN_LOCK_DIR=locks)
        environment.pop("PELLORAN_LOCK_TIMEOUT", None)
        with ModemSimulator.scenario("dead") as silent, ModemSimulator() as modem:
            paths = ([silent.path] if silent_first else []) + [modem.path]
            configs = [{"paths": paths, "texts": texts, "number": NUMBER} for texts in batches]
            finished = run_together(SENDER, configs, environment, timeout=600)
            took = [seconds for seconds, _ in finished]
            statuses = []
            for _, report in finished:
                statuses.extend(report if report is not None else ["failed"])
            total = sum(len(texts) for texts in batches)
            received = len(modem.wait_for_messages(total, timeout=10)) if "failed" not in statuses else 0
            return Run(max(took), max(took), statuses, received, len(modem.errors) + len(silent.errors))


def texts(count, start=0):
    return ["message %03d" % index for index in range(start, start + count)]


def measure(messages=MESSAGES, senders=SENDERS, silent=True):
    """The runs behind the rows: one sender and `senders` sharing `messages` in all; then, with `silent`, one
    sender and `senders` at once behind a silent line."""
    runs = {
        "alone": run_senders([texts(messages)]),
        "shared": run_senders([texts(messages // senders, i * messages) for i in range(senders)]),
    }
    if silent:
        runs["silent alone"] = run_senders([texts(1)], silent_first=True)
        runs["silent shared"] = run_senders([texts(1, i) for i in range(senders)], silent_first=True)
    return runs


def report(row, messages=MESSAGES, senders=SENDERS) -> bool:
    """Prints the rows in bench.py's `row` layout; True when every message went out."""
    runs = measure(messages, senders)
    print(row % ("sharing one modem, real driver", "messages", "one sender", "%d senders" % senders, "ratio", "target"))
    alone_rate = messages / runs["alone"].seconds * 60
    shared_rate = messages / runs["shared"].seconds * 60
    print(
        row
        % (
            "messages per minute",
            "%d" % messages,
            "%.1f/min" % alone_rate,
            "%.1f/min" % shared_rate,
            "%.3f" % (shared_rate / alone_rate),
            ">= 0.9 %s" % ("met" if shared_rate >= 0.9 * alone_rate else "MISSED"),
        )
    )
    alone, slowest = runs["silent alone"].slowest, runs["silent shared"].slowest
    print(
        row
        % (
            "slowest sender, silent line before modem",
            "%d x 1" % senders,
            "%.2f s" % alone,
            "%.2f s" % slowest,
            "%.3f" % (slowest / alone),
            "<= 1.5 %s" % ("met" if slowest <= 1.5 * alone else "MISSED"),
        )
    )
    ok = all(run.statuses == [0] * len(run.statuses) and run.received == len(run.statuses) for run in runs.values())
    print(
        "  sharing: %d messages sent, all ENROUTE and received: %s; simulator errors: %d"
        % (sum(len(run.statuses) for run in runs.values()), ok, sum(run.errors for run in runs.values()))
    )
    return ok and not any(run.errors for run in runs.values())


if __name__ == "__main__":
    sys.exit(0 if report("%-42s %-13s %-11s %-11s %-9s %s") else 1)
