"""Sets `pelloran serve` under load against a plain aiohttp app, and with its delivery on against --no-deliver.

Every row is 32 clients posting POST /v1/messages on a fresh SQLite store as fast as the answers come (POSTS posts,
after a warm-up), every answer 202:

- the baseline (benchmarks/baseline_app.py): aiohttp writing one SQLite row per request on a thread;
- `pelloran serve --no-deliver`;
- `pelloran serve` delivering through one simulated modem (a `pelloran simulate` process of its own, the real
  driver) while it accepts.

CPU per accepted request is the server process's user and system time over the measured posts (its workers' too),
divided by the posts. Targets: serve's CPU per request at most 1.2 times the baseline's; with delivery on, the
accept rate at least 0.8 times --no-deliver's and the 99th percentile at most 50 ms. Run it in a venv with
pelloran[serve] installed: python benchmarks/gateway_load.py
"""

import asyncio
import os
import subprocess
import sys
import tempfile
from typing import Callable

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway_bench  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
POSTS = 4000
WARM_UP = 200
CLIENTS = gateway_bench.CLIENTS
CPU_TARGET = 1.2
RATE_TARGET = 0.8
P99_TARGET = 0.050


def _cpu_seconds(pid: int) -> float:
    """User and system time of a process and of its children that it has waited for."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return sum(int(fields[index]) for index in (11, 12, 13, 14)) / ticks


def _cpu_of_tree(pid: int) -> float:
    """CPU seconds of a process and of every process below it that runs now."""
    total = _cpu_seconds(pid)
    for child in _children(pid):
        total += _cpu_of_tree(child)
    return total


def _children(pid: int) -> list:
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as children:
            return [int(word) for word in children.read().split()]
    except OSError:
        return []


def _load(pid: int, port: int) -> tuple:
    """(rate, p99, CPU seconds per post) of POSTS posts, after a warm-up."""
    asyncio.run(gateway_bench.hammer(port, WARM_UP, CLIENTS))
    before = _cpu_of_tree(pid)
    seconds, latencies, refused = asyncio.run(gateway_bench.hammer(port, POSTS, CLIENTS))
    cpu = _cpu_of_tree(pid) - before
    if refused:
        raise RuntimeError("%d answers were not 202" % refused)
    return len(latencies) / seconds, gateway_bench.percentile(latencies, 0.99), cpu / len(latencies)


def _baseline(folder: str) -> tuple:
    process = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "baseline_app.py"), os.path.join(folder, "baseline.sqlite3")],
        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
    )  # fmt: skip
    try:
        assert process.stdout is not None
        port = int(process.stdout.readline())
        return _load(process.pid, port)
    finally:
        process.terminate()
        process.wait(60)


def _serve(folder: str, name: str, arguments: list) -> tuple:
    store = "sqlite:///%s" % os.path.join(folder, "%s.sqlite3" % name)
    config = os.path.join(folder, "config.toml")
    with open(config, "w", encoding="utf-8") as stream:
        stream.write("[serve.limits]\nper_token_per_minute = 1000000\n")
    os.chmod(config, 0o600)
    process, port, log = gateway_bench.start_gateway(arguments + ["--store", store, "--config", config], folder)
    try:
        return _load(process.pid, port)
    finally:
        if gateway_bench.stop_gateway(process) != 0:
            raise RuntimeError("pelloran serve failed:\n" + "\n".join(log))


def run(print_row: Callable[[str], None]) -> bool:
    script = os.path.join(os.path.dirname(sys.executable), "pelloran")
    simulator = subprocess.Popen([script, "simulate", "-q"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory(prefix="pelloran-bench-load-") as folder:
        try:
            assert simulator.stdout is not None
            path = simulator.stdout.readline().decode().strip()
            os.environ["PELLORAN_LOCK_DIR"] = folder
            base = _baseline(folder)
            accepting = _serve(folder, "no-deliver", ["--no-deliver"])
            delivering = _serve(folder, "deliver", ["--port", path])
        finally:
            simulator.terminate()
            simulator.wait(30)
    layout = "%-36s %9s %9s %13s  %s"
    print_row(layout % ("POST /v1/messages, %d clients" % CLIENTS, "rate", "p99", "CPU/request", "against"))
    print_row(layout % ("baseline aiohttp app", "%.0f /s" % base[0], "%.1f ms" % (base[1] * 1000),
                        "%.3f ms" % (base[2] * 1000), ""))  # fmt: skip
    cpu_ratio = accepting[2] / base[2]
    cpu_met = cpu_ratio <= CPU_TARGET
    print_row(layout % ("pelloran serve --no-deliver", "%.0f /s" % accepting[0], "%.1f ms" % (accepting[1] * 1000),
                        "%.3f ms" % (accepting[2] * 1000),
                        "CPU %.2f x the baseline (target <= %.1f%s)" % (cpu_ratio, CPU_TARGET,
                                                                          " met" if cpu_met else ", missed")))  # fmt: skip
    rate_ratio = delivering[0] / accepting[0]
    rate_met = rate_ratio >= RATE_TARGET and delivering[1] <= P99_TARGET
    print_row(layout % ("pelloran serve, delivering", "%.0f /s" % delivering[0], "%.1f ms" % (delivering[1] * 1000),
                        "%.3f ms" % (delivering[2] * 1000),
                        "rate %.2f x --no-deliver (target >= %.1f), p99 target <= %.0f ms%s"
                        % (rate_ratio, RATE_TARGET, P99_TARGET * 1000, " met" if rate_met else ", missed")))  # fmt: skip
    return cpu_met and rate_met


if __name__ == "__main__":
    sys.exit(0 if run(print) else 1)
