"""The child processes the benchmarks start: sender programs released together, and one timed `pelloran send`."""

import json
import subprocess
import sys
import time


def run_together(program: str, configs: list, environment: dict, timeout: float) -> list:
    """Runs `program` once per config (given to it as JSON in argv[1]), all told to go at once.

    Each child prints "ready" once it is set up and then waits for a line on its standard input; none is told to go
    before all are ready, so that start-up is not timed. Returns, child by child in order, (seconds from "go" until
    it was done, the JSON of its last line, or None when it failed)."""
    senders = [
        subprocess.Popen(
            [sys.executable, "-c", program, json.dumps(config)],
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
