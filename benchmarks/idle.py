"""What an idle deliverer costs: `pelloran deliver --follow` and `pelloran serve`, each on a simulated modem, on
SQLite and on Redis, all four side by side with nothing to send; the CPU time each takes in WINDOW seconds (its
child processes included),
as CPU-seconds per idle minute, against the target. Then, for each, how soon it claims a put made by another
process, since an idle deliverer that sleeps longer must still wake at once for a put.

Run it with the interpreter of a venv where pelloran[serve] is installed: `python benchmarks/idle.py [window]`.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

WINDOW = 60.0
TARGET = 0.1  # CPU-seconds per idle minute
PUTS = 5


def _cpu_seconds(pid: int) -> float:
    """The CPU time of the process and of its children that are running (the gateway's deliverer is one)."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii") as stream:
            fields = stream.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return 0.0
    total = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task), encoding="ascii") as stream:
            total += sum(_cpu_seconds(int(child)) for child in stream.read().split())
    return total


def main() -> int:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from drain import FOLLOWERS, _claim_latencies, _ready
    from outbox_bench import RedisServer
    from pelloran.simulator import ModemSimulator

    window = float(sys.argv[1]) if len(sys.argv) > 1 else WINDOW
    script = os.path.join(os.path.dirname(sys.executable), "pelloran")
    redis = RedisServer().start()
    met = True
    sims = []
    running = []
    try:
        with tempfile.TemporaryDirectory(prefix="pelloran-idle-") as scratch:
            cases = []
            for follower, arguments in FOLLOWERS.items():
                for kind in ("sqlite", "redis"):
                    if kind == "redis" and redis is None:
                        continue
                    if kind == "sqlite":
                        url = "sqlite:///%s/%s.sqlite3" % (scratch, follower.split()[0])
                    else:
                        url = "%s%d" % (redis.url.rsplit("/", 1)[0] + "/", 1 + len(cases))
                    cases.append((follower, kind, arguments, url))
            for _, _, arguments, url in cases:
                sim = ModemSimulator().start()
                sims.append(sim)
                env = dict(os.environ, PELLORAN_STATE_DIR=os.path.join(scratch, "state-%d" % len(running)))
                process = subprocess.Popen(
                    [script, *arguments, "--port", sim.path, "--store", url],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                )  # fmt: skip
                running.append(process)
                _ready(process, arguments)
            time.sleep(2.0)  # past the start and the first pass
            before = [_cpu_seconds(process.pid) for process in running]
            time.sleep(window)
            after = [_cpu_seconds(process.pid) for process in running]
            layout = "%-30s %16s %14s %s"
            print(layout % ("idle, %.0f s side by side" % window, "CPU-s / minute", "ratio", "target"))
            for case, start, end in zip(cases, before, after):
                per_minute = (end - start) * 60.0 / window
                met &= per_minute <= TARGET
                print(layout % ("%s on %s" % (case[0], case[1]), "%.3f" % per_minute, "%.2f x target" % (per_minute / TARGET),
                                "<= %.1f %s" % (TARGET, "met" if per_minute <= TARGET else "MISSED")))  # fmt: skip
            for process in running:
                process.terminate()
                process.wait(timeout=60)
            running = []
            print()
            print(layout % ("put by another process to claim", "median", "longest", ""))
            for (follower, kind, arguments, url), sim in zip(cases, sims):
                latencies = _claim_latencies(url, sim.path, PUTS, arguments)
                print(layout % ("%s on %s" % (follower, kind), "%.3f s" % statistics.median(latencies),
                                "%.3f s" % max(latencies), ""))  # fmt: skip
    finally:
        for process in running:
            process.terminate()
            process.wait(timeout=60)
        for sim in sims:
            sim.close()
        if redis is not None:
            redis.stop()
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
