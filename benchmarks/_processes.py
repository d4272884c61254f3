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
# Anything but "go" (the end of the input, when the benchmark that started it failed or ended) ends the sender
# without a send: the devices in its config may have been handed to another program since.
if sys.stdin.readline() != "go\n":
    sys.exit("not told to go")
"""


def run_together(sends: str, configs: list, environment: dict, timeout: float) -> list:
    """One sender process per config, all told to go at once.

    `sends` is the sender's program after "go", with `config` (its config) and `module` (pelloran.send_sms, discovery
    rebound to config["paths"]) defined. None is told to go before all are ready, so that start-up is not timed.
    Returns, sender by sender in order, (seconds from "go" until it was done, the JSON of its last line or None when
    it failed)."""
    senders: list = []
    try:
        for config in configs:
            senders.append(
                subprocess.Popen(
                    [sys.executable, "-c", _SENDER_START + sends, json.dumps(config)],
                    stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE,
                    text=True,
                    env=environment,
                )
            )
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
    finally:
        # None outlives the run, whatever ended it.
        for sender in senders:
            if sender.poll() is None:
                sender.kill()
            sender.wait()
            for stream in (sender.stdin, sender.stdout):
                if not stream.closed:
                    stream.close()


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
