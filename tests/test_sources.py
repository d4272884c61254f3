"""Each alert source as its own tool reaches `pelloran serve`: the payload it sends, the configuration the examples
give it, and the text that arrives at the simulated modem."""

import base64
import hashlib
import hmac
import json
import os
import subprocess
import sys
import time
import urllib.parse

import pytest
import yaml

pytest.importorskip("aiohttp", reason="the gateway needs the serve extra")

import alertmanager  # noqa: E402
from gateway_server import Gateway, environment  # noqa: E402

pytestmark = pytest.mark.timeout(170)

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples", "gateway")
TOKEN = "t0ken-of-the-sources-tests"
ONCALL = ["+4915112345601", "+4915112345602"]

CONFIG = """
[receivers]
oncall = ["%s", "%s"]

[serve]
tokens = ["%s"]
""" % (ONCALL[0], ONCALL[1], TOKEN)


def payload(name):
    with open(os.path.join(HERE, "payloads", name), "rb") as stream:
        return stream.read()


def example(name):
    with open(os.path.join(EXAMPLES, name), encoding="utf-8") as stream:
        return stream.read()


@pytest.fixture
def gateway(tmp_path, simulators):
    """A gateway on a healthy simulated modem with CONFIG (extra [serve] lines may be given); killed afterwards."""
    started = []

    def start(extra="", env=None):
        sim = simulators("healthy")
        path = tmp_path / "pelloran.toml"
        path.write_text(CONFIG + extra, encoding="utf-8")
        path.chmod(0o600)
        store = "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
        started.append(Gateway(["--port", sim.path, "--store", store, "--config", str(path)], env=env))
        return started[-1], sim

    yield start
    for one in started:
        one.kill()


def test_uptime_kuma_down_up_and_its_test_button_reach_the_phones(gateway):
    served, sim = gateway()
    # The notification as Uptime Kuma keeps it, from the example: its URL, its body kind and its additional headers.
    notification = json.loads(example("uptime-kuma-notification.json"))
    assert notification["webhookContentType"] == "json"
    url = urllib.parse.urlsplit(notification["webhookURL"])
    headers = json.loads(notification["webhookAdditionalHeaders"].replace("TOKEN", TOKEN))

    texts = []
    for name, text in [
        ("uptime-kuma-down.json", "DOWN Shop front: connect ECONNREFUSED 10.0.0.7:443"),
        ("uptime-kuma-up.json", "UP Shop front: 200 - OK"),
        ("uptime-kuma-test.json", "TEST Uptime Kuma: SMS Testing"),
    ]:
        status, body, _ = served.request("POST", url.path + "?" + url.query, raw=payload(name), headers=dict(headers))
        assert (status, len(body["messages"])) == (202, 2), body
        texts.append(text)

    arrived = sim.wait_for_messages(6, timeout=60)
    assert sorted((m.number, m.text) for m in arrived) == sorted((n, t) for n in ONCALL for t in texts)
    assert served.stop() == 0


UPTIME_KUMA_REFUSED = [
    ("status-pending", {"heartbeat": {"status": 2}, "monitor": {"name": "x"}, "msg": ""}, "heartbeat.status must be"),
    ("status-true", {"heartbeat": {"status": True}, "monitor": {"name": "x"}}, "heartbeat.status must be"),
    ("monitor-null", {"heartbeat": {"status": 0}, "monitor": None, "msg": "x"}, "monitor must be a JSON object"),
    ("no-name", {"heartbeat": {"status": 0}, "monitor": {"id": 1}, "msg": "x"}, "monitor.name must be"),
    ("test-without-text", {"heartbeat": None, "monitor": None, "msg": " "}, "msg must be the notification's text"),
    ("msg-number", {"heartbeat": None, "monitor": None, "msg": 5}, "msg must be text"),
    ("a-list", [], "the body must be a JSON object"),
]


@pytest.fixture(scope="module")
def accepting(tmp_path_factory):
    """A gateway that only accepts, without tokens, for the refusals."""
    folder = tmp_path_factory.mktemp("accepting")
    served = Gateway(["--no-deliver", "--store", "sqlite:///%s" % (folder / "outbox.sqlite3")])
    yield served
    served.kill()


@pytest.mark.parametrize(
    "body, fragment", [case[1:] for case in UPTIME_KUMA_REFUSED], ids=[case[0] for case in UPTIME_KUMA_REFUSED]
)
def test_uptime_kuma_bodies_it_never_sends_get_a_sentence(accepting, body, fragment):
    status, answer, _ = accepting.request("POST", "/v1/uptime-kuma?to=%2B4915112345601", body)
    assert (status, fragment in answer["error"]) == (400, True), answer


# ---------------------------------------------------------------------------
# PagerDuty Events v2
# ---------------------------------------------------------------------------

ROUTING_KEY = "d2a7c4e0b3f14a5c9e8d7f6a5b4c3d2e"


def routing_keys(folder, key=ROUTING_KEY):
    """The example routing key file, with a key of the test's, as a secret file."""
    path = os.path.join(str(folder), "routing-keys")
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(example("routing-keys").replace("ROUTING_KEY", key))
    os.chmod(path, 0o600)
    return '\nrouting_key_file = "%s"\n' % path


def test_alertmanagers_pagerduty_receiver_texts_the_routing_keys_receiver(tmp_path, gateway):
    manager_program = alertmanager.program()
    if manager_program is None:
        pytest.skip("Alertmanager is not installed (scripts/setup.sh)")
    served, sim = gateway(routing_keys(tmp_path))
    config = yaml.safe_load(example("alertmanager-pagerduty.yml"))
    config["route"].update(group_by=["alertname"], group_wait="1s", group_interval="2s", repeat_interval="1h")
    [receiver] = config["receivers"][0]["pagerduty_configs"]
    receiver["url"] = receiver["url"].replace("127.0.0.1:9725", "127.0.0.1:%d" % served.port)
    receiver["routing_key"] = ROUTING_KEY
    manager = alertmanager.Alertmanager(str(tmp_path / "alertmanager"), json.dumps(config))
    try:
        alert = {
            "labels": {"alertname": "DiskFull", "instance": "db1", "severity": "critical"},
            "startsAt": alertmanager.stamp(-60),
        }
        manager.post([alert])
        arrived = sim.wait_for_messages(2, timeout=60)
        text = "error on Alertmanager: [FIRING:1] DiskFull (db1 critical)"
        assert sorted((m.number, m.text) for m in arrived) == [(number, text) for number in ONCALL]
        # Resolved: accepted as PagerDuty would, and nothing sent.
        manager.post([dict(alert, endsAt=alertmanager.stamp(-1))])
        resolved = served.wait_for_log(r"pagerduty: resolve for '[0-9a-f]{64}': accepted, nothing to send")
        assert resolved, "\n".join(served.log) + manager.log()
        assert "error" not in manager.log().lower().replace("severity", ""), manager.log()
    finally:
        manager.stop()
    assert sorted(m.number for m in sim.messages) == ONCALL
    assert served.stop() == 0
    assert not [line for line in served.log if ROUTING_KEY in line]


def test_uptime_kumas_pagerduty_notification_and_its_resolve(tmp_path, gateway):
    served, sim = gateway(routing_keys(tmp_path))
    event = json.loads(payload("uptime-kuma-pagerduty.json").decode("utf-8").replace("ROUTING_KEY", ROUTING_KEY))

    answers = [served.request("POST", "/v2/enqueue", event)[:2]]
    answers.append(served.request("POST", "/v2/enqueue", dict(event, event_action="resolve"))[:2])

    success = {"status": "success", "message": "Event processed", "dedup_key": "Uptime Kuma/3"}
    assert answers == [(202, success), (202, success)]
    arrived = sim.wait_for_messages(2, timeout=60)
    text = "warning on https://shop.example.com: [Shop front] [\U0001f534 Down] connect ECONNREFUSED 10.0.0.7:443"
    assert sorted((m.number, m.text) for m in arrived) == [(number, text) for number in ONCALL]
    # A trigger without a dedup_key is given one, as PagerDuty gives it.
    status, answer, _ = served.request("POST", "/v2/enqueue", {k: v for k, v in event.items() if k != "dedup_key"})
    assert (status, answer["status"], len(answer["dedup_key"])) == (202, "success", 32)
    assert served.stop() == 0


@pytest.fixture(scope="module")
def pagerduty(tmp_path_factory):
    """A gateway that only accepts, with tokens and a routing key, for the refusals."""
    folder = tmp_path_factory.mktemp("pagerduty")
    path = folder / "pelloran.toml"
    path.write_text(CONFIG + routing_keys(folder), encoding="utf-8")
    path.chmod(0o600)
    served = Gateway(["--no-deliver", "--config", str(path), "--store", "sqlite:///%s" % (folder / "o.sqlite3")])
    yield served
    served.kill()


TRIGGER = {
    "routing_key": ROUTING_KEY,
    "event_action": "trigger",
    "payload": {"summary": "Disk full", "source": "db1", "severity": "critical"},
}


def _without(mapping, key):
    return {k: v for k, v in mapping.items() if k != key}


PAGERDUTY_REFUSED = [
    ("unknown-key", dict(TRIGGER, routing_key="0" * 32), "routing_key is not one of the gateway's"),
    ("key-prefix", dict(TRIGGER, routing_key=ROUTING_KEY[:-1]), "routing_key is not one of the gateway's"),
    ("no-key", _without(TRIGGER, "routing_key"), "routing_key is not one of the gateway's"),
    ("key-not-text", dict(TRIGGER, routing_key=7), "routing_key is not one of the gateway's"),
    ("a-list", [TRIGGER], "the body must be a JSON object"),
    ("bad-action", dict(TRIGGER, event_action="escalate"), "event_action must be"),
    ("no-payload", _without(TRIGGER, "payload"), "payload must be a JSON object"),
    ("no-summary", dict(TRIGGER, payload={"source": "db1", "severity": "info"}), "payload.summary must be"),
    ("blank-source", dict(TRIGGER, payload=dict(TRIGGER["payload"], source=" ")), "payload.source must be"),
    ("bad-severity", dict(TRIGGER, payload=dict(TRIGGER["payload"], severity="fatal")), "payload.severity must be"),
    ("long-dedup-key", dict(TRIGGER, dedup_key="k" * 256), "dedup_key must be text of 1 to 255"),
    ("resolve-without-dedup-key", dict(TRIGGER, event_action="resolve"), "dedup_key is needed to resolve"),
    ("ack-without-dedup-key", dict(TRIGGER, event_action="acknowledge"), "dedup_key is needed to acknowledge"),
]


@pytest.mark.parametrize(
    "body, fragment", [case[1:] for case in PAGERDUTY_REFUSED], ids=[case[0] for case in PAGERDUTY_REFUSED]
)
def test_pagerduty_events_refused_as_pagerduty_refuses_them(pagerduty, body, fragment):
    # No Authorization header: these senders send none.
    status, answer, _ = pagerduty.request("POST", "/v2/enqueue", body)
    assert (status, answer["status"], answer["message"]) == (400, "invalid event", "Event object is invalid"), answer
    assert [fragment in error for error in answer["errors"]] == [True], answer
    assert not [line for line in pagerduty.log if ROUTING_KEY in line]


def test_a_routing_key_is_no_token_and_a_token_no_routing_key(pagerduty):
    status, answer, _ = pagerduty.request("POST", "/v1/messages", {"to": "+15550001", "text": "x"}, token=ROUTING_KEY)
    assert status == 401, answer
    status, answer, _ = pagerduty.request("POST", "/v2/enqueue", dict(TRIGGER, routing_key=TOKEN))
    assert (status, answer["status"]) == (400, "invalid event"), answer
    # The operator hears of a sender with a wrong key, and never what the key was.
    assert pagerduty.wait_for_log("pagerduty: refused an event whose routing_key is none of", timeout=30)
    assert not [line for line in pagerduty.log if TOKEN in line]


ROUTING_KEY_FILES = [
    ("key-alone", "%s\n" % ROUTING_KEY, "line 1 must be a routing key and a receiver's name"),
    ("unknown-receiver", "# keys\n\n%s nobody\n" % ROUTING_KEY, "line 3 names no receiver of [receivers]"),
    ("twice", "%s oncall\n%s oncall\n" % (ROUTING_KEY, ROUTING_KEY), "line 2 gives a routing key a second time"),
]


@pytest.mark.parametrize(
    "text, problem", [case[1:] for case in ROUTING_KEY_FILES], ids=[case[0] for case in ROUTING_KEY_FILES]
)
def test_a_routing_key_file_is_checked_line_by_line_and_never_shown(tmp_path, text, problem):
    keys = tmp_path / "routing-keys"
    keys.write_text(text, encoding="utf-8")
    keys.chmod(0o600)
    path = tmp_path / "pelloran.toml"
    path.write_text(CONFIG + '\nrouting_key_file = "%s"\n' % keys, encoding="utf-8")
    path.chmod(0o600)
    checked = subprocess.run(
        [sys.executable, "-m", "pelloran.cli", "serve", "--check-config", "--config", str(path)],
        capture_output=True,
        text=True,
        env=environment(),
        timeout=60,
    )
    assert (checked.returncode, "serve.routing_key_file: %s" % problem in checked.stderr) == (2, True), checked.stderr
    assert ROUTING_KEY not in checked.stdout + checked.stderr


def test_a_routing_key_file_others_can_read_is_refused(tmp_path):
    keys = tmp_path / "routing-keys"
    keys.write_text("%s oncall\n" % ROUTING_KEY, encoding="utf-8")
    keys.chmod(0o644)
    path = tmp_path / "pelloran.toml"
    path.write_text(CONFIG + '\nrouting_key_file = "%s"\n' % keys, encoding="utf-8")
    path.chmod(0o600)
    checked = subprocess.run(
        [sys.executable, "-m", "pelloran.cli", "serve", "--check-config", "--config", str(path)],
        capture_output=True,
        text=True,
        env=environment(),
        timeout=60,
    )
    assert checked.returncode == 2 and "serve.routing_key_file" in checked.stderr, checked.stderr
    assert "chmod" in checked.stderr and ROUTING_KEY not in checked.stderr


# ---------------------------------------------------------------------------
# Grafana: Basic auth and its HMAC signature
# ---------------------------------------------------------------------------

SECRET = "grafana-shared-secret"
STAMP_HEADER = "X-Grafana-Alerting-Timestamp"


def grafana_config(folder, timestamp_header=True):
    path = os.path.join(str(folder), "grafana-secret")
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(SECRET + "\n")
    os.chmod(path, 0o600)
    text = '\n[serve.grafana]\nsignature_secret_file = "%s"\n' % path
    return text + ('timestamp_header = "%s"\n' % STAMP_HEADER if timestamp_header else "")


def signed(body, stamp=None, secret=SECRET):
    text = body if stamp is None else str(stamp).encode("ascii") + b":" + body
    return hmac.new(secret.encode("utf-8"), text, hashlib.sha256).hexdigest()


def basic(password, user="grafana"):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode("utf-8")).decode("ascii")


@pytest.mark.parametrize("stamped", [True, False], ids=["timestamp-and-body", "body-alone"])
def test_grafana_signed_and_with_basic_auth_reaches_the_phones(tmp_path, gateway, stamped):
    served, sim = gateway(grafana_config(tmp_path, stamped))
    body = payload("grafana.json")
    stamp = int(time.time())
    headers = {"Authorization": basic(TOKEN), "X-Grafana-Alerting-Signature": signed(body, stamp if stamped else None)}
    if stamped:
        headers[STAMP_HEADER] = str(stamp)

    status, answer, _ = served.request("POST", "/v1/grafana?receiver=oncall", raw=body, headers=headers)

    assert (status, len(answer["messages"])) == (202, 4), answer
    arrived = sim.wait_for_messages(4, timeout=60)
    texts = ["FIRING DiskFull instance=db1: /var is 97% full", "RESOLVED HighLoad severity=warning"]
    assert sorted((m.number, m.text) for m in arrived) == sorted((n, t) for n in ONCALL for t in texts)
    assert served.stop() == 0
    assert not [line for line in served.log if SECRET in line]


@pytest.fixture(scope="module")
def signing(tmp_path_factory):
    """A gateway that only accepts, and checks Grafana's signature with a timestamp."""
    folder = tmp_path_factory.mktemp("signing")
    path = folder / "pelloran.toml"
    path.write_text(CONFIG + grafana_config(folder), encoding="utf-8")
    path.chmod(0o600)
    served = Gateway(["--no-deliver", "--config", str(path), "--store", "sqlite:///%s" % (folder / "o.sqlite3")])
    yield served
    served.kill()


def _signature_headers(case, body):
    now = int(time.time())
    other = json.dumps({"alerts": [], "version": "1"}).encode("utf-8")
    stamps = {"stale": now - 3600, "ahead": now + 3600}
    stamp = stamps.get(case, now)
    headers = {STAMP_HEADER: str(stamp), "X-Grafana-Alerting-Signature": signed(body, stamp)}
    if case == "no-signature":
        del headers["X-Grafana-Alerting-Signature"]
    elif case == "no-timestamp":
        del headers[STAMP_HEADER]
    elif case == "timestamp-not-a-number":
        headers[STAMP_HEADER] = "%d.5" % now
    elif case == "another-body":
        headers["X-Grafana-Alerting-Signature"] = signed(other, stamp)
    elif case == "another-secret":
        headers["X-Grafana-Alerting-Signature"] = signed(body, stamp, "guess")
    elif case == "body-without-timestamp":
        headers["X-Grafana-Alerting-Signature"] = signed(body)
    elif case == "upper-case-hex":
        headers["X-Grafana-Alerting-Signature"] = signed(body, stamp).upper()
    return headers


SIGNATURES = [
    ("upper-case-hex", 202, "messages"),
    ("no-signature", 401, "the X-Grafana-Alerting-Signature header is missing"),
    ("another-body", 401, "does not match the body"),
    ("another-secret", 401, "does not match the body"),
    ("body-without-timestamp", 401, "does not match the body"),
    ("no-timestamp", 401, "X-Grafana-Alerting-Timestamp header must be the time"),
    ("timestamp-not-a-number", 401, "X-Grafana-Alerting-Timestamp header must be the time"),
    ("stale", 401, "more than 300 s from the gateway's clock"),
    ("ahead", 401, "more than 300 s from the gateway's clock"),
]


@pytest.mark.parametrize("case, status, fragment", SIGNATURES, ids=[case[0] for case in SIGNATURES])
def test_a_grafana_notification_whose_signature_fails_stores_nothing(signing, case, status, fragment):
    body = payload("grafana.json")
    headers = _signature_headers(case, body)
    got, answer, _ = signing.request("POST", "/v1/grafana?to=%2B15550001", raw=body, token=TOKEN, headers=headers)
    assert (got, fragment in json.dumps(answer)) == (status, True), answer


def test_a_signature_without_a_secret_is_a_config_error(tmp_path):
    path = tmp_path / "pelloran.toml"
    path.write_text(CONFIG + '\n[serve.grafana]\ntimestamp_header = "X-Stamp"\n', encoding="utf-8")
    path.chmod(0o600)
    checked = subprocess.run(
        [sys.executable, "-m", "pelloran.cli", "serve", "--check-config", "--config", str(path)],
        capture_output=True,
        text=True,
        env=environment(),
        timeout=60,
    )
    assert checked.returncode == 2 and "serve.grafana: names no signature_secret_file" in checked.stderr
