"""Debian's Alertmanager as the tests start it: on a loopback port, no cluster gossip, state in a temporary folder."""

import json
import os
import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.request

import outside

NAMES = ("prometheus-alertmanager", "alertmanager")


def program():
    """The Alertmanager binary, or None where it is not installed."""
    for name in NAMES:
        found = shutil.which(name)
        if found:
            return found
    return None


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def config(
    webhook_url,
    *,
    token=None,
    group_by=("alertname",),
    group_wait="1s",
    group_interval="2s",
    repeat_interval="1h",
    max_alerts=0,
):
    """An Alertmanager config (JSON is YAML) that sends every alert to one webhook, resolved ones too."""
    webhook = {"url": webhook_url, "send_resolved": True, "max_alerts": max_alerts}
    if token is not None:
        webhook["http_config"] = {"authorization": {"type": "Bearer", "credentials": token}}
    return json.dumps(
        {
            "route": {
                "receiver": "sms",
                "group_by": list(group_by),
                "group_wait": group_wait,
                "group_interval": group_interval,
                "repeat_interval": repeat_interval,
            },
            "receivers": [{"name": "sms", "webhook_configs": [webhook]}],
        },
        indent=2,
    )


class Alertmanager:
    def __init__(self, folder, config_text, timeout=60):
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "alertmanager.yml")
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(config_text)
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self._log = open(os.path.join(folder, "alertmanager.log"), "wb")
        self.log_path = self._log.name
        self.process = subprocess.Popen(
            [
                program(),
                "--config.file=" + path,
                "--storage.path=" + os.path.join(folder, "data"),
                "--web.listen-address=127.0.0.1:%d" % self.port,
                # Empty: no gossip port, which would otherwise open on every address.
                "--cluster.listen-address=",
            ],
            stdin=subprocess.DEVNULL,
            stdout=self._log,
            stderr=subprocess.STDOUT,
            start_new_session=True,
            env=outside.environment(),
        )
        deadline = time.monotonic() + timeout
        while True:
            try:
                with urllib.request.urlopen(self.url + "/-/ready", timeout=5) as answer:
                    if answer.status == 200:
                        break
            except (OSError, urllib.error.URLError):
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise AssertionError("Alertmanager did not start:\n" + self.log())
            time.sleep(0.2)

    def post(self, alerts):
        """Posts alerts to Alertmanager's own API, as Prometheus does."""
        request = urllib.request.Request(
            self.url + "/api/v2/alerts",
            data=json.dumps(alerts).encode("utf-8"),
            headers={"Content-Type": "application/json"},
            method="POST",
        )
        with urllib.request.urlopen(request, timeout=30) as answer:
            assert answer.status == 200, answer.read()

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as stream:
            return stream.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()


def stamp(seconds_from_now=0.0):
    """An RFC 3339 time, as Alertmanager's API takes them."""
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + seconds_from_now))
