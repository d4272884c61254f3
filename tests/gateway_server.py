"""`pelloran serve` as a test meets it: a process on a loopback port, its log read as it goes, HTTP by http.client."""

import http.client
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

# The driver waits out fixed pauses in every send (its reader's 1 s poll, 1 s between the coverage checks); the
# gateway under test runs with both cut short, as the outbox's load tests run their deliverers, so that a storm of
# sends fits the time. Every command and answer on the line stays the same. `poll` replaces how often the gateway's
# deliverer looks at the store when nothing has woken it.
PROGRAM = """
import sys, time, types
import gsmmodem.modem
from gsmmodem.serial_comms import SerialComms
if %(quick)r:
    SerialComms.timeout = 0.05
    gsmmodem.modem.time = types.SimpleNamespace(**vars(time))
    gsmmodem.modem.time.sleep = lambda seconds: time.sleep(min(seconds, 0.05))
if %(poll)r is not None:
    from pelloran._gateway import deliverer
    deliverer.POLL = %(poll)r
from pelloran.cli import main
sys.exit(main(sys.argv[1:]))
"""

LISTENING = re.compile(r"listening on (https?)://([0-9.]+):([0-9]+)")


def environment(extra=None):
    env = {k: v for k, v in os.environ.items() if k not in ("PELLORAN_PIN", "PELLORAN_STORE", "PELLORAN_CONFIG")}
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    env["PYTHONIOENCODING"] = "utf-8"
    env.update(extra or {})
    return env


class Gateway:
    """One `pelloran serve` process. `log` holds its standard error, line by line, as it comes."""

    def __init__(self, args, *, env=None, quick=True, timeout=60, poll=None, wrap=()):
        """`wrap`: a command that runs the gateway's own (its arguments follow), such as a mount namespace's."""
        self.args = ["serve", "--listen", "127.0.0.1:0"] + list(args)
        self.process = subprocess.Popen(
            list(wrap) + [sys.executable, "-c", PROGRAM % {"quick": quick, "poll": poll}] + self.args,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=environment(env),
            start_new_session=True,
        )
        self.log = []
        self._seen = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        match = self.wait_for_log(LISTENING, timeout)
        if match is None:
            self.kill()
            raise AssertionError("pelloran serve did not start:\n" + "\n".join(self.log))
        self.port = int(match.group(3))
        self.scheme = match.group(1)
        self.tls = None  # an ssl.SSLContext that trusts the gateway's certificate, for https

    def _read(self):
        for raw in self.process.stderr:
            with self._seen:
                self.log.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._seen.notify_all()
        with self._seen:
            self._seen.notify_all()

    def wait_for_log(self, pattern, timeout=60):
        """The first log line matching `pattern` (a regex or its text), waited for; None if none came in time."""
        pattern = re.compile(pattern) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + timeout
        with self._seen:
            while True:
                for line in self.log:
                    match = pattern.search(line)
                    if match:
                        return match
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self._reader.is_alive()):
                    return None
                self._seen.wait(min(left, 0.5))

    def request(self, method, path, body=None, *, token=None, headers=None, raw=None, timeout=30):
        """(status, decoded JSON or text, headers) of one request on a fresh connection."""
        if self.scheme == "https":
            connection = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout, context=self.tls)
        else:
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        sent = dict(headers or {})
        if token is not None:
            sent["Authorization"] = "Bearer " + token
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode("utf-8"))
        if data is not None:
            sent.setdefault("Content-Type", "application/json")
        try:
            connection.request(method, path, body=data, headers=sent)
            response = connection.getresponse()
            payload = response.read()
        finally:
            connection.close()
        text = payload.decode("utf-8")
        try:
            decoded = json.loads(text)
        except ValueError:
            decoded = text
        return response.status, decoded, dict(response.getheaders())

    def stop(self, timeout=60):
        """SIGTERM; the exit status, once the process has ended by itself."""
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("pelloran serve did not end within %d s of SIGTERM" % timeout) from None
        self._reader.join(10)
        self._close()
        return self.process.returncode

    def _close(self):
        for stream in (self.process.stdout, self.process.stderr):
            stream.close()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._reader.join(10)
        self._close()


def wait_until(predicate, timeout, message="condition", interval=0.2):
    """Polls `predicate` until it returns a true value (which is returned) or `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s not reached within %d s" % (message, timeout))
        time.sleep(interval)
