"""Alertmanager itself notifying `pelloran serve`, which sends through the simulated modem.

Alertmanager's waits are short here (group_wait 1 s, group_interval 2 s); every outcome is polled for with a
deadline of tens of seconds, never timed to the second.
"""

import collections
import os
import re

import pytest

pytest.importorskip("aiohttp", reason="the gateway needs the serve extra")

import alertmanager  # noqa: E402
from gateway_server import Gateway, wait_until  # noqa: E402
from pelloran.outbox import Outbox  # noqa: E402

pytestmark = [
    pytest.mark.timeout(170),
    pytest.mark.skipif(alertmanager.program() is None, reason="Alertmanager is not installed (scripts/setup.sh)"),
]

TOKEN = "am-token-for-tests"
ONCALL = "+4915112345601"


def write_config(folder, rate_limit="", token=TOKEN):
    path = os.path.join(str(folder), "pelloran.toml")
    with open(path, "w", encoding="utf-8") as stream:
        stream.write('[receivers]\noncall = ["%s"]\n\n[serve]\ntokens = ["%s"]\n%s' % (ONCALL, token, rate_limit))
    os.chmod(path, 0o600)
    return path


@pytest.fixture
def stack(tmp_path, simulators):
    """Starts a gateway (extra serve arguments, config text) and an Alertmanager whose receiver points at it."""
    started = []

    def start(serve_args=(), *, rate_limit="", am_token=TOKEN, port=None, **am_settings):
        sim = None
        if port is None:
            sim = simulators("healthy")
            port = sim.path
        config = write_config(tmp_path, rate_limit)
        store = "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
        gateway = Gateway(["--port", port, "--store", store, "--config", config] + list(serve_args))
        started.append(gateway)
        url = "http://127.0.0.1:%d/v1/alertmanager?receiver=oncall" % gateway.port
        manager = alertmanager.Alertmanager(
            str(tmp_path / "alertmanager"), alertmanager.config(url, token=am_token, **am_settings)
        )
        started.append(manager)
        return sim, gateway, manager, store

    yield start
    for each in reversed(started):
        each.kill() if isinstance(each, Gateway) else each.stop()


def texts(sim):
    return [message.text for message in sim.messages]


def figure(gateway, name, **labels):
    status, page, _ = gateway.request("GET", "/metrics")
    assert status == 200
    shown = ",".join('%s="%s"' % item for item in sorted(labels.items()))
    pattern = re.escape(name + ("{%s}" % shown if labels else "")) + r" ([0-9.e+]+)$"
    match = re.search(pattern, page, re.MULTILINE)
    return float(match.group(1)) if match else None


def test_firing_then_resolved_each_arrive_once(stack):
    sim, gateway, manager, _ = stack()
    alert = {
        "labels": {"alertname": "HighCPU", "severity": "critical", "instance": "db1:9100"},
        "annotations": {"summary": "CPU above 90%"},
        "startsAt": alertmanager.stamp(-60),
    }

    manager.post([alert])

    sim.wait_for_messages(1, timeout=60)
    manager.post([dict(alert, endsAt=alertmanager.stamp(-1))])
    sim.wait_for_messages(2, timeout=60)
    # Alertmanager notified at each group_interval tick meanwhile; nothing more went out.
    wait_until(
        lambda: figure(gateway, "pelloran_http_requests_total", endpoint="/v1/alertmanager", status="202"),
        30,
        "the notifications answered",
    )
    assert texts(sim) == [
        "FIRING HighCPU severity=critical instance=db1:9100: CPU above 90%",
        "RESOLVED HighCPU severity=critical instance=db1:9100: CPU above 90%",
    ]
    assert [m.number for m in sim.messages] == [ONCALL, ONCALL]
    assert gateway.stop() == 0
    assert TOKEN not in manager.log() and not [line for line in gateway.log if TOKEN in line]


def test_a_wrong_token_is_refused_and_nothing_is_sent(stack):
    sim, gateway, manager, store = stack(am_token="not-the-token")

    manager.post([{"labels": {"alertname": "Refused"}, "annotations": {}}])

    wait_until(
        lambda: figure(gateway, "pelloran_http_requests_total", endpoint="/v1/alertmanager", status="401"),
        60,
        "Alertmanager's notification refused",
    )
    assert gateway.stop() == 0
    with Outbox(store) as box:
        assert sim.messages == [] and box.messages() == []
    assert "not-the-token" not in "\n".join(gateway.log)


def test_an_alert_waits_in_the_outbox_while_the_modem_is_away(stack, tmp_path, simulators):
    modem = str(tmp_path / "modem")  # a device link that is not there yet: the modem is unplugged
    _, gateway, manager, store = stack(["--retry-delay", "1"], port=modem)

    manager.post([{"labels": {"alertname": "DiskFull", "instance": "db2"}, "annotations": {"summary": "97%"}}])

    def waiting():
        with Outbox(store) as box:
            return [m for m in box.messages() if m.state == "pending" and m.error]

    [message] = wait_until(waiting, 60, "the alert stored and tried")
    assert "No GSM modem was found" in message.error
    status, view, _ = gateway.request("GET", "/readyz")
    assert status == 503 and view["ready"] is False

    sim = simulators("healthy")
    os.symlink(sim.path, modem)  # plugged in

    [arrived] = sim.wait_for_messages(1, timeout=90)
    assert arrived.text == "FIRING DiskFull instance=db2: 97%"
    wait_until(lambda: gateway.request("GET", "/readyz")[0] == 200, 60, "ready again")
    assert gateway.stop() == 0
    with Outbox(store) as box:
        [sent] = box.messages()
    assert sent.state == "sent" and sent.attempts >= 2
    assert len(sim.messages) == 1


def test_a_storm_of_50_alerts_is_folded_into_a_digest(stack):
    limit = "\n[serve.rate_limit]\nmessages = 5\nwindow = 10\ndedupe = 300\n"
    sim, gateway, manager, _ = stack(rate_limit=limit, group_by=("job",))
    names = ["HighCPU"] * 20 + ["DiskFull"] * 30
    storm = [
        {"labels": {"alertname": name, "job": "node", "instance": "host%02d" % index}, "annotations": {}}
        for index, name in enumerate(names)
    ]

    manager.post(storm)

    sim.wait_for_messages(6, timeout=90)
    wait_until(lambda: figure(gateway, "pelloran_digests_total") == 1, 30, "the digest counted")
    assert gateway.stop() == 0
    first, digest = texts(sim)[:5], texts(sim)[5]
    assert len(texts(sim)) == 6
    assert all(re.fullmatch(r"FIRING (HighCPU|DiskFull) instance=host\d\d job=node", text) for text in first), first
    match = re.fullmatch(r"\+45 more: (\w+) x(\d+), (\w+) x(\d+)", digest)
    assert match, digest
    folded = {match.group(1): int(match.group(2)), match.group(3): int(match.group(4))}
    sent = collections.Counter(text.split()[1] for text in first)
    assert {name: folded.get(name, 0) + sent[name] for name in ("HighCPU", "DiskFull")} == {
        "HighCPU": 20,
        "DiskFull": 30,
    }


def test_grouping_sends_what_is_new_and_a_repeat_after_the_window(stack):
    # Alertmanager sends the whole group again when an alert joins it, and again after repeat_interval.
    limit = "\n[serve.rate_limit]\nmessages = 10\nwindow = 600\ndedupe = 20\n"
    sim, gateway, manager, _ = stack(rate_limit=limit, group_by=("job",), repeat_interval="30s")
    first = {"labels": {"alertname": "HighCPU", "job": "node", "instance": "a"}, "annotations": {}}
    second = {"labels": {"alertname": "HighCPU", "job": "node", "instance": "b"}, "annotations": {}}

    manager.post([first])
    sim.wait_for_messages(1, timeout=60)
    manager.post([first, second])
    sim.wait_for_messages(2, timeout=60)
    wait_until(
        lambda: (figure(gateway, "pelloran_alerts_held_total", reason="duplicate") or 0) >= 1,
        60,
        "the group's old alert not sent twice",
    )
    assert texts(sim) == ["FIRING HighCPU instance=a job=node", "FIRING HighCPU instance=b job=node"]

    sim.wait_for_messages(4, timeout=120)  # the repeat, past the 20 s window
    assert gateway.stop() == 0
    assert sorted(texts(sim)[2:4]) == texts(sim)[:2]


@pytest.mark.parametrize(
    "max_alerts, tail",
    [(0, ""), (500, ", 2,500 not shown")],
    ids=["whole-group", "max-alerts-500"],
)
def test_a_group_of_3000_alerts_becomes_texts_and_one_digest(stack, max_alerts, tail):
    limit = "\n[serve.rate_limit]\nmessages = 5\nwindow = 10\ndedupe = 300\n"
    sim, gateway, manager, _ = stack(rate_limit=limit, group_by=("job",), max_alerts=max_alerts)
    # About 600 bytes an alert, as Prometheus's alerts are: 1.8 MB in one notification.
    group = [
        {
            "labels": {"alertname": "HighCPU" if n % 3 else "DiskFull", "job": "node", "instance": "host%04d" % n},
            "annotations": {"summary": "CPU above 90%% on host%04d" % n, "description": "d" * 400},
        }
        for n in range(3000)
    ]

    manager.post(group)

    sim.wait_for_messages(6, timeout=120)
    wait_until(lambda: figure(gateway, "pelloran_digests_total") == 1, 60, "the digest counted")
    assert figure(gateway, "pelloran_http_requests_total", endpoint="/v1/alertmanager", status="413") is None
    assert gateway.stop() == 0
    assert len(texts(sim)) == 6
    digest = texts(sim)[5]
    match = re.fullmatch(r"\+2,995 more: (\w+) x([0-9,]+), (\w+) x([0-9,]+)" + re.escape(tail), digest)
    assert match, digest
    named = int(match.group(2).replace(",", "")) + int(match.group(4).replace(",", ""))
    assert named == 2995 - (2500 if max_alerts else 0)
