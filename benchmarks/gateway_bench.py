"""Times `pelloran serve`: POST /v1/messages on SQLite with 32 clients, and an alert to SMS beside a direct send.

The first row runs an accepting-only gateway (--no-deliver) on a fresh SQLite store and 32 client connections
posting as fast as the answers come, after a warm-up; every answer must be 202. Targets: 500 accepted per second,
and a 99th percentile under 50 ms.

The second pair sends through one simulated modem with the real driver and its usual pauses: `pelloran send --port`
started afresh for each message (from the start of the process to the simulator's acceptance), and an Alertmanager
notification (the version 4 payload Alertmanager posts) to a running gateway that delivers in the same process (from
the POST to the simulator's acceptance). Target: the gateway's median at most 1.2 times the direct send's.

The last rows are a hostile client's requests, each timed beside /healthz asked every 0.1 s meanwhile: an alert
whose summary is ":" * 100000 + "x", three notifications of 9,000 alerts to 100 numbers (with the gateway's memory
after each and the log lines they wrote), one notification of 80,000 alerts (48 MB, read as it arrives), and
/metrics scraped once and 50 times at once over 64,000 rows.

Run it in a venv with pelloran[serve] installed: python benchmarks/gateway_bench.py (--hostile: those rows alone)
"""

import asyncio
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from typing import Callable

import aiohttp

POSTS = 4000
WARM_UP = 200
CLIENTS = 32
SENDS = 5
TARGET_RATE = 500.0
TARGET_P99 = 0.050
TARGET_RATIO = 1.2
NUMBER = "+15551234567"


def start_gateway(args: list[str], folder: str) -> tuple[subprocess.Popen, int, list[str]]:
    env = dict(os.environ, PELLORAN_STATE_DIR=os.path.join(folder, "state"))
    env.pop("PELLORAN_STORE", None)
    process = subprocess.Popen(
        [sys.executable, "-m", "pelloran.cli", "serve", "--listen", "127.0.0.1:0"] + args,
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
    )  # fmt: skip
    log: list[str] = []
    assert process.stderr is not None
    for raw in process.stderr:
        line = raw.decode("utf-8", "replace").rstrip()
        log.append(line)
        match = re.search(r"listening on http://127\.0\.0\.1:(\d+)", line)
        if match:
            threading.Thread(target=lambda: [log.append(x.decode()) for x in process.stderr], daemon=True).start()
            return process, int(match.group(1)), log
    raise RuntimeError("pelloran serve did not start:\n" + "\n".join(log))


def stop_gateway(process: subprocess.Popen) -> int:
    process.send_signal(signal.SIGTERM)
    return process.wait(timeout=60)


async def hammer(port: int, posts: int, clients: int) -> tuple[float, list[float], int]:
    """(seconds, latencies, answers that were not 202) of `posts` posts spread over `clients` connections."""
    url = "http://127.0.0.1:%d/v1/messages" % port
    latencies: list[float] = []
    refused = 0
    counter = iter(range(posts))
    connector = aiohttp.TCPConnector(limit=clients)
    async with aiohttp.ClientSession(connector=connector) as session:

        async def client() -> None:
            nonlocal refused
            for index in counter:
                began = time.perf_counter()
                async with session.post(url, json={"to": NUMBER, "text": "load %d" % index}) as answer:
                    await answer.read()
                    if answer.status != 202:
                        refused += 1
                latencies.append(time.perf_counter() - began)

        started = time.perf_counter()
        await asyncio.gather(*(client() for _ in range(clients)))
        return time.perf_counter() - started, latencies, refused


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def accept_rows(print_row: Callable[[str], None]) -> bool:
    with tempfile.TemporaryDirectory(prefix="pelloran-bench-serve-") as folder:
        store = "sqlite:///%s" % os.path.join(folder, "outbox.sqlite3")
        # The rate is what is measured here: the one caller's budget of messages a minute is lifted.
        config = os.path.join(folder, "config.toml")
        with open(config, "w", encoding="utf-8") as stream:
            stream.write("[serve.limits]\nper_token_per_minute = 1000000\n")
        os.chmod(config, 0o600)
        process, port, log = start_gateway(["--no-deliver", "--store", store, "--config", config], folder)
        try:
            asyncio.run(hammer(port, WARM_UP, CLIENTS))
            seconds, latencies, refused = asyncio.run(hammer(port, POSTS, CLIENTS))
        finally:
            status = stop_gateway(process)
    rate = len(latencies) / seconds
    p50, p99 = percentile(latencies, 0.50), percentile(latencies, 0.99)
    ok = rate >= TARGET_RATE and p99 <= TARGET_P99 and refused == 0 and status == 0
    layout = "%-44s %8s %10s %9s %9s  %s"
    print_row(layout % ("POST /v1/messages, SQLite, %d clients" % CLIENTS, "posts", "rate", "p50", "p99", "target"))
    print_row(
        layout
        % ("", len(latencies), "%.0f /s" % rate, "%.1f ms" % (p50 * 1000), "%.1f ms" % (p99 * 1000),
           "%s (>= %.0f /s, p99 <= %.0f ms)" % ("met" if ok else "MISSED", TARGET_RATE, TARGET_P99 * 1000))
    )  # fmt: skip
    if refused or status:
        print_row("  %d answers were not 202; the gateway exited %s" % (refused, status))
    return ok


class Arrivals:
    def __init__(self) -> None:
        self.times: dict[str, float] = {}
        self.seen = threading.Condition()

    def __call__(self, message: object) -> None:
        with self.seen:
            self.times[message.text] = time.monotonic()
            self.seen.notify_all()

    def wait(self, text: str, timeout: float = 120) -> float:
        deadline = time.monotonic() + timeout
        with self.seen:
            while text not in self.times:
                if not self.seen.wait(max(0.0, deadline - time.monotonic())):
                    raise RuntimeError("%r did not arrive" % text)
            return self.times[text]


def alert_rows(print_row: Callable[[str], None]) -> bool:
    from pelloran.simulator import ModemSimulator

    arrivals = Arrivals()
    sim = ModemSimulator.scenario("healthy", on_message=arrivals).start()
    direct: list[float] = []
    gateway: list[float] = []
    try:
        with tempfile.TemporaryDirectory(prefix="pelloran-bench-alert-") as folder:
            env = dict(os.environ, PELLORAN_STATE_DIR=os.path.join(folder, "state"))
            for index in range(SENDS):
                text = "direct %d" % index
                began = time.monotonic()
                subprocess.run(
                    [sys.executable, "-m", "pelloran.cli", "send", "--port", sim.path, NUMBER, text],
                    check=True, stdout=subprocess.DEVNULL, env=env, timeout=120,
                )  # fmt: skip
                direct.append(arrivals.wait(text) - began)
            store = "sqlite:///%s" % os.path.join(folder, "outbox.sqlite3")
            process, port, log = start_gateway(["--port", sim.path, "--store", store], folder)
            try:
                import urllib.request

                # Ready: the start-up probe is over, so the modem is free for the first alert.
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    try:
                        with urllib.request.urlopen("http://127.0.0.1:%d/readyz" % port, timeout=10) as answer:
                            if answer.status == 200:
                                break
                    except OSError:
                        pass
                    time.sleep(0.2)
                for index in range(SENDS):
                    name = "Bench%d" % index
                    payload = {
                        "version": "4", "status": "firing", "receiver": "sms", "groupLabels": {},
                        "commonLabels": {}, "commonAnnotations": {}, "externalURL": "", "groupKey": name,
                        "truncatedAlerts": 0,
                        "alerts": [{"status": "firing", "labels": {"alertname": name}, "annotations": {}}],
                    }  # fmt: skip
                    request = urllib.request.Request(
                        "http://127.0.0.1:%d/v1/alertmanager?to=%%2B15551234567" % port,
                        data=json.dumps(payload).encode(), headers={"Content-Type": "application/json"},
                    )  # fmt: skip
                    began = time.monotonic()
                    with urllib.request.urlopen(request, timeout=30) as answer:
                        assert answer.status == 202
                    gateway.append(arrivals.wait("FIRING " + name) - began)
                    # As each direct send starts on an idle modem, so does each alert: the driver's close after
                    # the previous message (its reader's poll, about a second) is over.
                    time.sleep(2.0)
            finally:
                stop_gateway(process)
    finally:
        sim.close()
    base, through = statistics.median(direct), statistics.median(gateway)
    ok = through <= base * TARGET_RATIO
    layout = "%-44s %8s %10s %10s  %s"
    print_row(layout % ("one SMS through the simulated modem", "messages", "median", "worst", "ratio (target)"))
    print_row(layout % ("pelloran send --port (a fresh process)", len(direct), "%.2f s" % base,
                        "%.2f s" % max(direct), ""))  # fmt: skip
    print_row(layout % ("Alertmanager payload to pelloran serve", len(gateway), "%.2f s" % through,
                        "%.2f s" % max(gateway), "%.2fx %s (<= %.1fx)" % (through / base, "met" if ok else "MISSED",
                                                                           TARGET_RATIO)))  # fmt: skip
    return ok


def timed_get(port: int, path: str, timeout: float = 120) -> tuple[int, float]:
    import urllib.request

    began = time.monotonic()
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=timeout) as answer:
        answer.read()
        return answer.status, time.monotonic() - began


def timed_post(port: int, path: str, payload: object, timeout: float = 300) -> tuple[int, float]:
    import urllib.error
    import urllib.request

    request = urllib.request.Request(
        "http://127.0.0.1:%d%s" % (port, path), data=json.dumps(payload).encode(),
        headers={"Content-Type": "application/json"},
    )  # fmt: skip
    began = time.monotonic()
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            answer.read()
            status = answer.status
    except urllib.error.HTTPError as error:
        status = error.code
    return status, time.monotonic() - began


def beside_health_checks(port: int, work: Callable[[], object]) -> tuple[object, float, float]:
    """(what `work` returned, its seconds, the slowest /healthz answered every 0.1 s while it ran)."""
    import concurrent.futures

    slowest = 0.0
    began = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        done = pool.submit(work)
        while not done.done():
            slowest = max(slowest, timed_get(port, "/healthz")[1])
            time.sleep(0.1)
        result = done.result()
    return result, time.monotonic() - began, slowest


def rss_kib(process: subprocess.Popen) -> int:
    with open("/proc/%d/status" % process.pid, encoding="ascii") as stream:
        for line in stream:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def hostile_rows(print_row: Callable[[str], None]) -> bool:
    """A hostile client's requests, each timed beside the health checks it must not hold up."""
    import sqlite3

    notification = {"version": "4", "status": "firing", "truncatedAlerts": 0, "alerts": []}
    layout = "%-52s %10s %10s %12s  %s"
    print_row(layout % ("hostile request to an accepting-only gateway", "answer", "status", "slowest /healthz", ""))
    ok = True
    with tempfile.TemporaryDirectory(prefix="pelloran-bench-hostile-") as folder:
        path = os.path.join(folder, "outbox.sqlite3")
        process, port, log = start_gateway(["--no-deliver", "--store", "sqlite:///" + path], folder)
        try:
            # An alert whose summary is a long run of separators that does not end the text.
            colons = dict(notification, alerts=[{"status": "firing", "labels": {"alertname": "Colons"},
                                                 "annotations": {"summary": ":" * 100_000 + "x"}}])  # fmt: skip
            (status, _), seconds, slowest = beside_health_checks(
                port, lambda: timed_post(port, "/v1/alertmanager?to=%2B15551234567", colons)
            )
            print_row(layout % ('summary ":" * 100000 + "x"', "%.2f s" % seconds, status, "%.2f s" % slowest, ""))
            ok = ok and status == 202
            # 9,000 alerts to 100 numbers, three times: decided, stored, folded, logged.
            query = "/v1/alertmanager?" + "&".join("to=%%2B4915199%06d" % n for n in range(100))
            group = dict(notification, alerts=[{"status": "firing", "labels": {"alertname": "Flood%d" % (n % 7),
                                                 "instance": "h%d" % n}} for n in range(9000)])  # fmt: skip
            lines = len(log)
            for round in range(3):
                (status, _), seconds, slowest = beside_health_checks(port, lambda: timed_post(port, query, group))
                print_row(layout % ("9,000 alerts to 100 numbers (round %d)" % (round + 1), "%.2f s" % seconds,
                                    status, "%.2f s" % slowest, "RSS %d MiB" % (rss_kib(process) // 1024)))  # fmt: skip
                ok = ok and status == 202
            print_row("  log lines written for the three rounds: %d" % (len(log) - lines))
            # One notification of 80,000 alerts of about 600 bytes each (48 MB): read as it arrives.
            big = dict(notification, alerts=[{"status": "firing", "labels": {"alertname": "Big%d" % (n % 5),
                       "instance": "host%05d" % n, "job": "node"}, "annotations": {"summary": "x" * 300,
                       "description": "y" * 150}} for n in range(80_000)])  # fmt: skip
            size = len(json.dumps(big))
            (status, _), seconds, slowest = beside_health_checks(
                port, lambda: timed_post(port, "/v1/alertmanager?to=%2B15551234567", big)
            )
            print_row(layout % ("80,000 alerts in one body (%d MB)" % (size // 1_000_000), "%.2f s" % seconds,
                                status, "%.2f s" % slowest, "RSS %d MiB" % (rss_kib(process) // 1024)))  # fmt: skip
            ok = ok and status == 202
        finally:
            stop_gateway(process)
        # 64,000 rows, and 50 scrapes of /metrics at once.
        db = sqlite3.connect(path)
        db.executemany(
            "INSERT INTO messages (format, number, text, state, attempts, created, since, due) VALUES (?,?,?,?,?,?,?,?)",
            [(1, "+4915100000%03d" % (n % 1000), "row %d" % n, "pending", 0, 0.0, 0.0, 0.0) for n in range(64_000)],
        )
        db.commit()
        db.close()
        process, port, log = start_gateway(["--no-deliver", "--store", "sqlite:///" + path], folder)
        try:
            import concurrent.futures

            status, one = timed_get(port, "/metrics")
            print_row(layout % ("one scrape of /metrics, 64,000+ rows", "%.2f s" % one, status, "", ""))

            def fifty() -> list[int]:
                with concurrent.futures.ThreadPoolExecutor(50) as pool:
                    return [answer[0] for answer in pool.map(lambda _: timed_get(port, "/metrics"), range(50))]

            statuses, seconds, slowest = beside_health_checks(port, fifty)
            print_row(layout % ("50 scrapes of /metrics at once", "%.2f s" % seconds,
                                "/".join(sorted(set(map(str, statuses)))), "%.2f s" % slowest, ""))  # fmt: skip
        finally:
            stop_gateway(process)
    return ok


def run(print_row: Callable[[str], None]) -> bool:
    accepted = accept_rows(print_row)
    print_row("")
    alerted = alert_rows(print_row)
    print_row("")
    hostile = hostile_rows(print_row)
    return accepted and alerted and hostile


if __name__ == "__main__":
    if "--hostile" in sys.argv[1:]:
        sys.exit(0 if hostile_rows(print) else 1)
    sys.exit(0 if run(print) else 1)
