"""The child processes the benchmarks start: sender programs released together, and one timed `pelloran send`."""

import json
import subprocess
import sys
import time

# What every sender program does before its sends: discovery rebound to the devices in its config, "ready", then the
# wait for "go".
_SENDER_START = r"""
import json, sys, time
import pelloran.send_sms as module

config = json.loads(sys.argv[1])

class Glob:
    def glob(self, pattern):
        return list(config["paths"])

module.glob = Glob()
print("ready", flush=True)
sys.stdin.readline()
"""


def run_together(sends: str, configs: list, environment: dict, timeout: float) -> list:
    """One sender process per config, all told to go at once.

    `sends` is the sender's program after "go", with `config` (its config) and `module` (pelloran.send_sms, discovery
    rebound to config["paths"]) defined. None is told to go before all are ready, so that start-up is not timed.
    Returns, sender by sender in order, (seconds from "go" until it was done, the JSON of its last line or None when
    it failed)."""
    senders = [
        subprocess.Popen(
            [sys.executable, "-c", _SENDER_START + sends, json.dumps(config)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=environment,
        )
        for config in configs
    ]
    for sender in senders:
        if sender.stdout.readline().strip() != "ready":
            raise RuntimeError("a sender did not start")
    started = time.monotonic()
    for sender in senders:
        sender.stdin.write("go\n")
        sender.stdin.flush()
    finished = []
    for sender in senders:
        out, _ = sender.communicate(timeout=timeout)
        seconds = time.monotonic() - started
        finished.append((seconds, json.loads(out.strip().splitlines()[-1]) if sender.returncode == 0 else None))
    return finished


def timed_send(command: list, environment: dict) -> float:
    """Seconds that `command`, one whole `pelloran send`, took; RuntimeError unless it exited 0 printing ENROUTE."""
    started = time.perf_counter()
    completed = subprocess.run(
        command, env=environment, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120
    )
    seconds = time.perf_counter() - started
    if completed.returncode != 0 or completed.stdout != "ENROUTE\n":
        raise RuntimeError("pelloran send failed (%d): %s" % (completed.returncode, completed.stderr.strip()))
    return seconds
