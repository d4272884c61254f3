"""`pelloran serve` as a process: messages and webhooks over real HTTP, sent through the simulated modem."""

import base64
import collections
import concurrent.futures
import fcntl
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import time

import pytest

pytest.importorskip("aiohttp", reason="the gateway needs the serve extra")

from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

import outside  # noqa: E402
from conftest import places_in_line  # noqa: E402
from gateway_server import Gateway, environment, wait_until  # noqa: E402
from pelloran.outbox import Outbox  # noqa: E402

pytestmark = pytest.mark.timeout(170)

TOKEN = "s3cret-token-for-tests"
ONCALL = ["+4915112345601", "+4915112345602"]


def write_config(folder, text):
    path = os.path.join(str(folder), "pelloran.toml")
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(text)
    os.chmod(path, 0o600)
    return path


CONFIG = """
[receivers]
oncall = ["%s", "%s"]

emergency = ["+4915112345601", "999"]

[numbers]
allow = ["88888"]

[serve]
tokens = ["%s"]
""" % (ONCALL[0], ONCALL[1], TOKEN)


@pytest.fixture
def serve():
    """Starts gateways (arguments as on the command line); each is killed after the test if it still runs."""
    started = []

    def start(*args, **options):
        gateway = Gateway(args, **options)
        started.append(gateway)
        return gateway

    yield start
    for gateway in started:
        gateway.kill()


def listing(store):
    with Outbox(store) as box:
        return {message.id: message for message in box.messages()}


# ---------------------------------------------------------------------------
# Messages and webhooks, sent
# ---------------------------------------------------------------------------


def test_the_gateway_sends_through_every_modem_named_each_message_once(store_url, simulators, serve):
    # A worker process per modem, each claiming from the one store.
    sims = [simulators("healthy") for _ in range(2)]
    gateway = serve("--port", sims[0].path, "--port", sims[1].path, "--store", store_url)
    numbers = ["+49151123456%02d" % n for n in range(8)]
    for number in numbers:
        status, _, _ = gateway.request("POST", "/v1/messages", {"to": number, "text": "to %s" % number})
        assert status == 202
    wait_until(lambda: sum(len(sim.messages) for sim in sims) >= len(numbers), 60, "every message sent")
    wait_until(lambda: {m.state for m in listing(store_url).values()} == {"sent"}, 30, "every message recorded")
    assert sorted(m.number for sim in sims for m in sim.messages) == numbers
    status, page, _ = gateway.request("GET", "/metrics")
    assert status == 200 and 'pelloran_deliveries_total{outcome="sent"} 8.0' in page


def test_messages_go_out_and_read_back_as_the_outbox_lists_them(store_url, simulators, serve):
    sim = simulators("healthy")
    store = store_url
    gateway = serve("--port", sim.path, "--store", store)

    status, body, _ = gateway.request("POST", "/v1/messages", {"to": ONCALL, "text": "Disk full on db1"})

    assert status == 202
    assert body == {
        "messages": [{"id": 1, "to": ONCALL[0], "state": "pending"}, {"id": 2, "to": ONCALL[1], "state": "pending"}]
    }
    arrived = sim.wait_for_messages(2, timeout=60)
    assert sorted((m.number, m.text) for m in arrived) == [(number, "Disk full on db1") for number in ONCALL]
    wait_until(lambda: gateway.request("GET", "/v1/messages/2")[1].get("state") == "sent", 30, "message 2 sent")
    status, entry, _ = gateway.request("GET", "/v1/messages/1")
    listed = subprocess.run(
        [sys.executable, "-m", "pelloran.cli", "outbox", "--json", "--store", store],
        capture_output=True,
        text=True,
        env=environment(),
        timeout=60,
    )
    assert status == 200 and entry == json.loads(listed.stdout)[-1]  # newest first: message 1 last
    assert (entry["state"], entry["attempts"], entry["status"]) == ("sent", 1, "ENROUTE")

    # The figures, as Prometheus reads them.
    status, page, headers = gateway.request("GET", "/metrics")
    assert status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4")
    samples = {
        (sample.name, tuple(sorted(sample.labels.items()))): sample.value
        for family in text_string_to_metric_families(page)
        for sample in family.samples
    }
    assert samples[("pelloran_accepted_total", (("source", "messages"),))] == 2
    assert samples[("pelloran_deliveries_total", (("outcome", "sent"),))] == 2
    assert samples[("pelloran_outbox_messages", (("state", "sent"),))] == 2
    assert samples[("pelloran_send_duration_seconds_count", ())] == 2
    assert samples[("pelloran_modem_ready", ())] == 1
    assert ("pelloran_modem_signal_dbm", ()) in samples
    assert ("pelloran_alerts_held_total", (("reason", "rate-limit"),)) in samples
    # promtool's reading of the page: test_the_metrics_page_passes_promtools_check.
    assert gateway.stop() == 0


@pytest.mark.parametrize("quiet", [False, True], ids=["default", "quiet"])
def test_quiet_logs_the_start_and_the_stop_and_no_message(tmp_path, simulators, serve, quiet):
    sim = simulators("healthy")
    gateway = serve("--port", sim.path, "--store", "sqlite:///%s" % (tmp_path / "outbox.sqlite3"), *(["-q"] * quiet))
    status, _, _ = gateway.request("POST", "/v1/messages", {"to": ONCALL[0], "text": "quietly"})
    assert status == 202
    wait_until(lambda: gateway.request("GET", "/v1/messages/1")[1].get("state") == "sent", 30, "message 1 sent")
    assert gateway.stop() == 0
    said = [line[len("pelloran serve: ") :] for line in gateway.log]
    assert said[0].startswith("listening on http://127.0.0.1:") and said[-1] == "stopped"
    assert any(line.startswith("message 1 sent to %s" % ONCALL[0]) for line in said) is not quiet
    if quiet:
        assert said[1:-1] == ["stopping: no new requests; finishing the requests and the send in hand"]


def test_scrapes_of_a_large_outbox_come_together_while_health_checks_go_on(tmp_path, serve):
    path = tmp_path / "outbox.sqlite3"
    with Outbox("sqlite:///%s" % path):
        pass  # the schema, as the outbox writes it
    rows = [(1, "+4915100000%03d" % (n % 1000), "load %d" % n, "pending", 0, 0.0, 0.0, 0.0) for n in range(50_000)]
    rows += [(1, "+4915100000001", "sent %d" % n, "sent", 1, 0.0, 0.0, 0.0) for n in range(14_000)]
    db = sqlite3.connect(str(path))
    db.executemany(
        "INSERT INTO messages (format, number, text, state, attempts, created, since, due) VALUES (?,?,?,?,?,?,?,?)",
        rows,
    )
    db.commit()
    db.close()
    gateway = serve("--no-deliver", "--store", "sqlite:///%s" % path)

    with concurrent.futures.ThreadPoolExecutor(50) as pool:
        scrapes = [pool.submit(gateway.request, "GET", "/metrics", timeout=60) for _ in range(50)]
        assert gateway.request("GET", "/healthz", timeout=10)[0] == 200
        pages = [scrape.result()[1] for scrape in scrapes]

    for page in pages:
        assert 'pelloran_outbox_messages{state="pending"} 50000.0' in page
        assert 'pelloran_outbox_messages{state="sent"} 14000.0' in page
    assert gateway.stop() == 0


GRAFANA = {
    "receiver": "sms",
    "status": "firing",
    "orgId": 1,
    "alerts": [
        {
            "status": "firing",
            "labels": {"alertname": "DiskFull", "grafana_folder": "Servers", "instance": "db1"},
            "annotations": {"summary": "/var is 97% full"},
            "startsAt": "2026-12-15T01:00:00Z",
            "endsAt": "0001-01-01T00:00:00Z",
            "generatorURL": "http://grafana.example/alerting/grafana/abc/view",
            "fingerprint": "57c6d9296de2ad39",
            "silenceURL": "http://grafana.example/alerting/silence/new",
            "dashboardURL": "",
            "panelURL": "",
            "values": {"B": 97.1, "C": 1},
            "valueString": "[ var='B' labels={instance=db1} value=97.1 ]",
        },
        {
            "status": "resolved",
            "labels": {"alertname": "HighLoad", "severity": "warning"},
            "annotations": {},
            "startsAt": "2026-12-15T00:00:00Z",
            "endsAt": "2026-12-15T00:30:00Z",
            "generatorURL": "",
            "fingerprint": "a1b2c3",
            "values": None,
            "valueString": "",
        },
    ],
    "groupLabels": {"alertname": "DiskFull"},
    "commonLabels": {},
    "commonAnnotations": {},
    "externalURL": "http://grafana.example/",
    "version": "1",
    "groupKey": '{}:{alertname="DiskFull"}',
    "truncatedAlerts": 0,
    "title": "[FIRING:1] DiskFull",
    "state": "alerting",
    "message": "**Firing**\n\nValue: B=97.1",
}


def test_the_metrics_page_passes_promtools_check(tmp_path, simulators, serve):
    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.skip("promtool is not installed (scripts/test.sh installs Debian's prometheus)")
    sim = simulators("healthy")
    store = "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
    gateway = serve("--port", sim.path, "--store", store)
    assert gateway.request("POST", "/v1/messages", {"to": ONCALL[0], "text": "counted"})[0] == 202
    sim.wait_for_messages(1, timeout=60)
    wait_until(lambda: listing(store)[1].state == "sent", 30, "the message recorded sent")

    status, page, _ = gateway.request("GET", "/metrics")

    assert status == 200
    checked = subprocess.run(
        [promtool, "check", "metrics"],
        input=page,
        capture_output=True,
        text=True,
        env=outside.environment(),
        timeout=60,
    )
    assert (checked.returncode, checked.stdout + checked.stderr) == (0, "")


def test_a_grafana_notification_becomes_one_text_per_alert(tmp_path, simulators, serve):
    sim = simulators("healthy")
    gateway = serve("--port", sim.path, "--store", "sqlite:///%s" % (tmp_path / "outbox.sqlite3"))

    # An unescaped "+" in a query reads as a space; the number is still understood.
    status, body, _ = gateway.request("POST", "/v1/grafana?to=+4915112345601", GRAFANA)

    assert status == 202 and (body["held"], body["duplicates"], len(body["messages"])) == (0, 0, 2)
    texts = sorted(m.text for m in sim.wait_for_messages(2, timeout=60))
    assert texts == ["FIRING DiskFull instance=db1: /var is 97% full", "RESOLVED HighLoad severity=warning"]
    assert {m.number for m in sim.messages} == {"+4915112345601"}
    assert gateway.stop() == 0


def test_any_text_to_numbers_as_people_write_them_within_the_cap(tmp_path, simulators, serve):
    sim = simulators("healthy")
    gateway = serve("--port", sim.path, "--store", "sqlite:///%s" % (tmp_path / "outbox.sqlite3"))
    long = "\U0001f525 db1 is on fire " + "and the disk is full " * 10

    status, body, _ = gateway.request(
        "POST", "/v1/messages", {"to": ["+49 151 1234-5601", "0049 151 12345602"], "text": long, "max_parts": 1}
    )

    assert status == 202 and [m["to"] for m in body["messages"]] == ONCALL
    arrived = sim.wait_for_messages(2, timeout=60)
    assert {m.number for m in arrived} == set(ONCALL)
    [text] = {m.text for m in arrived}
    assert text.startswith("\U0001f525 db1 is on fire") and text.endswith("\u2026") and len(text) < len(long)
    assert gateway.stop() == 0


def test_200_concurrent_posts_are_each_sent_once(tmp_path, simulators, serve):
    sim = simulators("healthy")
    store = "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
    gateway = serve("--port", sim.path, "--store", store)

    def post(index):
        return gateway.request("POST", "/v1/messages", {"to": "+4915100000%03d" % index, "text": "load %d" % index})

    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        answers = list(pool.map(post, range(200)))

    assert [status for status, _, _ in answers] == [202] * 200
    ids = [body["messages"][0]["id"] for _, body, _ in answers]
    assert sorted(ids) == list(range(1, 201))
    sim.wait_for_messages(200, timeout=150)
    # Sent, and delivered once the deliverer has read the network's report on it.
    wait_until(
        lambda: all(m.state in ("sent", "delivered") for m in listing(store).values()),
        30,
        "every message recorded sent",
    )
    assert gateway.stop() == 0
    counts = collections.Counter(m.text for m in sim.messages)
    assert len(counts) == 200 and set(counts.values()) == {1}
    assert len(sim.submissions) == 200


PUTTER = """
import sys
from pelloran.outbox import Outbox
with Outbox(sys.argv[1]) as box:
    print(box.put(sys.argv[2], sys.argv[3]))
"""


def test_a_put_by_another_process_is_sent_long_before_the_gateways_poll(store_url, simulators, serve):
    # The gateway's deliverer looks at the store by itself only every 600 s: a message that another process puts
    # (send --queue, a --no-deliver gateway on a shared Redis) reaches it through the store's news of the change.
    sim = simulators("healthy")
    gateway = serve("--port", sim.path, "--store", store_url, poll=600)
    # Ready: the deliverer's first pass is over and its probe has found the modem; it waits on the store from here.
    wait_until(lambda: gateway.request("GET", "/readyz")[0] == 200, 60, "the gateway ready")

    put = subprocess.run(
        [sys.executable, "-c", PUTTER, store_url, ONCALL[0], "from elsewhere"],
        capture_output=True,
        text=True,
        env=environment(),
        timeout=60,
    )
    assert put.returncode == 0, put.stderr
    put_at = time.monotonic()

    [arrived] = sim.wait_for_messages(1, timeout=60)
    took = time.monotonic() - put_at
    assert (arrived.number, arrived.text) == (ONCALL[0], "from elsewhere")
    assert took < 10, "sent %.1f s after the put" % took
    wait_until(lambda: listing(store_url)[int(put.stdout)].state == "sent", 30, "the message recorded sent")
    assert gateway.stop() == 0


def test_sigterm_during_a_send_finishes_it_and_keeps_the_rest(tmp_path, simulators, serve):
    sim = simulators("healthy", delay=0.1)  # a tenth of a second before every answer: the send takes seconds
    store = "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
    gateway = serve("--port", sim.path, "--store", store)
    gateway.request("POST", "/v1/messages", {"to": ONCALL[0], "text": "in hand"})
    # The message's own submission: the deliverer's first session may be one that only reads the modem.
    sim.wait_for_command("AT+CMGS", timeout=60)
    assert gateway.request("POST", "/v1/messages", {"to": ONCALL[1], "text": "accepted, not yet sent"})[0] == 202

    assert gateway.stop() == 0

    assert [m.text for m in sim.messages] == ["in hand"]
    kept = listing(store)
    assert (kept[1].state, kept[2].state) == ("sent", "pending")
    assert any("stopping" in line for line in gateway.log)


def test_sigterm_while_the_send_waits_for_a_held_port_ends_the_wait(tmp_path, lock_folder, simulators, serve):
    sim = simulators("healthy")
    store = "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
    # Another program holds the line for longer than the gateway's deliverer would wait (120 s).
    holder = os.open(sim.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
    try:
        gateway = serve("--port", sim.path, "--store", store)
        assert gateway.request("POST", "/v1/messages", {"to": ONCALL[0], "text": "waits for its port"})[0] == 202
        wait_until(lambda: places_in_line(lock_folder), 60, "the deliverer waiting in line for the port")
        signalled = time.monotonic()
        assert gateway.stop(timeout=100) == 0
        took = time.monotonic() - signalled
    finally:
        os.close(holder)
    assert took < 30  # not the rest of the 120 s wait
    # Handed back untouched: pending again, the attempt not counted, nothing said to the modem.
    message = listing(store)[1]
    assert (message.state, message.attempts) == ("pending", 0)
    assert sim.commands == []


def test_a_pin_the_sim_rejects_is_offered_once_and_remembered(tmp_path, simulators, serve):
    from pelloran import _rejected_pins

    sim = simulators("pin")  # its SIM wants 1234
    store = "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
    # Waiting before the gateway starts, so that its first session is the first message's send (a session that
    # only reads the modem would otherwise be as likely to meet the SIM first).
    with Outbox(store) as box:
        for number in ONCALL:
            box.put(number, "wrong PIN")
    gateway = serve("--port", sim.path, "--store", store, env={"PELLORAN_PIN": "0000"})
    assert gateway.wait_for_log("delivery stopped", timeout=120) is not None, "\n".join(gateway.log)
    assert gateway.stop() == 0

    assert [c for c in sim.commands if c.startswith("AT+CPIN=")] == ['AT+CPIN="0000"']
    # Nothing given up: both wait, the one tried with the reason, for a gateway with another PIN.
    assert [(m.state, m.kind) for m in listing(store).values()] == [("pending", "pin-rejected"), ("pending", None)]
    # Remembered for the next run of any command, which refuses it before touching a port.
    assert _rejected_pins.rejected("0000") is not None
    assert "0000" not in "\n".join(gateway.log)


# ---------------------------------------------------------------------------
# Abuse: one accepting-only gateway answers the whole table
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def guarded(tmp_path_factory):
    folder = tmp_path_factory.mktemp("guarded")
    config = write_config(folder, CONFIG)
    gateway = Gateway(
        ["--no-deliver", "--config", config, "--store", "sqlite:///%s" % (folder / "outbox.sqlite3")],
        env={"PELLORAN_STATE_DIR": str(folder / "state")},
    )
    yield gateway
    gateway.kill()


ALERT = {"version": "4", "status": "firing", "alerts": [{"status": "firing", "labels": {"alertname": "A"}}]}
OVERSIZE = b'{"to": "+15550001", "text": "' + b"x" * (1024 * 1024) + b'"}'

ABUSE = [
    ("no-token", "POST", "/v1/messages", {"to": "+15550001", "text": "hi"}, None, 401, "bearer token"),
    ("wrong-token", "POST", "/v1/messages", {"to": "+15550001", "text": "hi"}, "wrong", 401, "bearer token"),
    ("token-prefix", "POST", "/v1/messages", {"to": "+15550001", "text": "hi"}, TOKEN[:-1], 401, "bearer token"),
    ("empty-token", "POST", "/v1/messages", {"to": "+15550001", "text": "hi"}, "", 401, "bearer token"),
    ("accepted", "POST", "/v1/messages", {"to": "+15550001", "text": "hi"}, TOKEN, 202, '"state": "pending"'),
    ("oversize", "POST", "/v1/messages", OVERSIZE, TOKEN, 413, "larger than 1048576 bytes"),
    ("broken-json", "POST", "/v1/messages", b'{"to": "+1', TOKEN, 400, "the body is not JSON"),
    ("not-utf8", "POST", "/v1/messages", b'{"text": "\xff"}', TOKEN, 400, "the body is not JSON"),
    ("no-text", "POST", "/v1/messages", {"to": "+15550001"}, TOKEN, 400, "text must be non-empty text"),
    ("blank-text", "POST", "/v1/messages", {"to": "+15550001", "text": " \n\t"}, TOKEN, 400, "not white space alone"),
    (
        "bad-number",
        "POST",
        "/v1/messages",
        {"to": ["+15550001", "call me"], "text": "x"},
        TOKEN,
        400,
        "to[1]: the phone number",
    ),
    ("lone-surrogate", "POST", "/v1/messages", b'{"to": "+15550001", "text": "\\ud83d"}', TOKEN, 400, "text: "),
    ("bad-parts", "POST", "/v1/messages", {"to": "+15550001", "text": "x", "max_parts": 0}, TOKEN, 400, "max_parts"),
    (
        "emergency",
        "POST",
        "/v1/messages",
        {"to": ["+15550001", "112"], "text": "x"},
        TOKEN,
        400,
        "to[1]: the phone number '112' is an emergency",
    ),
    (
        "emergency-alert",
        "POST",
        "/v1/alertmanager?to=911",
        ALERT,
        TOKEN,
        400,
        "to: the phone number '911' is an emergency",
    ),
    (
        "emergency-receiver",
        "POST",
        "/v1/alertmanager?receiver=emergency",
        ALERT,
        TOKEN,
        400,
        "receiver emergency: the phone number '999' is an emergency",
    ),
    ("short-code", "POST", "/v1/messages", {"to": "+0", "text": "x"}, TOKEN, 400, "[numbers] allow"),
    ("allowed-short-code", "POST", "/v1/messages", {"to": "88888", "text": "x"}, TOKEN, 202, '"to": "88888"'),
    ("unknown-receiver", "POST", "/v1/alertmanager?receiver=nobody", ALERT, TOKEN, 404, "no receiver 'nobody'"),
    ("no-recipient", "POST", "/v1/alertmanager", ALERT, TOKEN, 400, "?to=NUMBER or ?receiver=NAME"),
    (
        "bad-alert",
        "POST",
        "/v1/alertmanager?receiver=oncall",
        dict(ALERT, alerts=[{"status": "x"}]),
        TOKEN,
        400,
        "alerts[0].status must be",
    ),
    ("grafana-list", "POST", "/v1/grafana?to=%2B15550001", [], TOKEN, 400, "the body must be a JSON object"),
    ("unknown-id", "GET", "/v1/messages/999", None, TOKEN, 404, "no message 999"),
    ("not-an-id", "GET", "/v1/messages/abc", None, TOKEN, 404, "is not a message id"),
    ("past-64-bits", "GET", "/v1/messages/99999999999999999999999", None, TOKEN, 404, "no message 9999"),
    ("no-route", "GET", "/v2/messages", None, TOKEN, 404, "Not Found"),
    ("wrong-method", "GET", "/v1/alertmanager", None, TOKEN, 405, "Method Not Allowed"),
    ("health-is-open", "GET", "/healthz", None, None, 200, '"ok": true'),
    ("ready-is-the-store", "GET", "/readyz", None, None, 200, '"ok": true'),
]


@pytest.mark.parametrize(
    "method, path, body, token, status, fragment", [case[1:] for case in ABUSE], ids=[case[0] for case in ABUSE]
)
def test_requests_get_the_right_status_and_a_sentence(guarded, method, path, body, token, status, fragment):
    raw = body if isinstance(body, bytes) else None
    got, answer, headers = guarded.request(method, path, None if raw else body, raw=raw, token=token)
    shown = answer if isinstance(answer, str) else json.dumps(answer)
    assert (got, fragment in shown) == (status, True), shown
    assert headers["Content-Type"].startswith("application/json")
    if status == 401:
        assert headers["WWW-Authenticate"] == "Bearer"


def _basic(credentials):
    return "Basic " + base64.b64encode(credentials.encode("utf-8")).decode("ascii")


AUTHORIZATION = [
    ("bearer-lower-case", "bearer " + TOKEN, 202),
    ("bearer-upper-case", "BEARER " + TOKEN, 202),
    ("basic-any-user", _basic("grafana:" + TOKEN), 202),
    ("basic-no-user", _basic(":" + TOKEN), 202),
    ("basic-wrong-password", _basic("grafana:wrong"), 401),
    ("basic-token-as-user", _basic(TOKEN + ":"), 401),
    ("basic-no-colon", _basic(TOKEN), 401),
    ("basic-not-base64", "Basic %s!" % TOKEN, 401),
    ("other-scheme", "Token " + TOKEN, 401),
    ("no-scheme", TOKEN, 401),
]


@pytest.mark.parametrize(
    "header, status", [case[1:] for case in AUTHORIZATION], ids=[case[0] for case in AUTHORIZATION]
)
def test_the_token_comes_as_bearer_in_any_case_or_as_basic_auths_password(guarded, header, status):
    got, answer, _ = guarded.request(
        "POST", "/v1/messages", {"to": "+15550001", "text": "hi"}, headers={"Authorization": header}
    )
    assert got == status, answer


def test_a_receiver_names_its_numbers_and_the_token_shows_nowhere(guarded):
    status, body, _ = guarded.request("POST", "/v1/alertmanager?receiver=oncall", ALERT, token=TOKEN)
    assert status == 202 and [m["to"] for m in body["messages"]] == ONCALL
    status, page, _ = guarded.request("GET", "/metrics")
    assert status == 200 and TOKEN not in page
    assert 'pelloran_http_requests_total{endpoint="/v1/messages",status="401"}' in page
    assert not [line for line in guarded.log if TOKEN in line]


@pytest.mark.parametrize(
    "alert",
    [
        pytest.param({"annotations": {"summary": ":" * 100_000 + "x"}}, id="separators-not-ending-the-text"),
        pytest.param({"labels": {"alertname": "Big", "instance": "-" * 200_000 + "x"}}, id="long-label"),
    ],
)
def test_a_hostile_alert_is_answered_while_health_checks_go_on(guarded, alert):
    alert = dict({"status": "firing", "labels": {"alertname": "Colons"}}, **alert)
    payload = dict(ALERT, alerts=[alert])
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        posted = pool.submit(
            guarded.request, "POST", "/v1/alertmanager?to=%2B15550001", payload, token=TOKEN, timeout=20
        )
        # The loop is free meanwhile: a health check is answered whether or not the alert is done.
        assert guarded.request("GET", "/healthz", timeout=10)[0] == 200
        status, body, _ = posted.result()
    assert status == 202, body
    [message] = body["messages"]
    got = guarded.request("GET", "/v1/messages/%d" % message["id"], token=TOKEN)[1]
    assert got["text"].startswith("FIRING") and got["text"].endswith("\u2026")
    assert guarded.request("GET", "/healthz", timeout=10)[0] == 200


def test_a_large_group_to_many_numbers_is_one_log_line_and_the_loop_stays_free(guarded):
    numbers = ["%2B49151999" + "%05d" % n for n in range(50)]
    group = [
        {"status": "firing", "labels": {"alertname": "Flood%d" % (n % 7), "instance": "h%d" % n}} for n in range(9000)
    ]
    query = "/v1/alertmanager?" + "&".join("to=" + number for number in numbers)
    before = len(guarded.log)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        posted = pool.submit(guarded.request, "POST", query, dict(ALERT, alerts=group), token=TOKEN, timeout=120)
        assert guarded.request("GET", "/healthz", timeout=10)[0] == 200
        status, body, _ = posted.result()
    assert status == 202, body
    # The rate limit (10 a window) lets each number have its first 10 texts; the rest wait for its digest.
    assert (len(body["messages"]), body["held"], body["duplicates"]) == (500, 8990 * 50, 0)
    lines = [line for line in guarded.log[before:] if "alertmanager" in line]
    assert lines == ["pelloran serve: alertmanager: 9,000 alerts for 50 numbers: 500 stored, 449,500 held for a "
                     "digest, 0 sent less than 300 s ago"]  # fmt: skip


def test_a_slow_client_is_cut_off_and_does_not_hold_up_the_others(guarded):
    # One client trickles its request head, another sends a whole head and then trickles the body.
    head = socket.create_connection(("127.0.0.1", guarded.port), timeout=60)
    body = socket.create_connection(("127.0.0.1", guarded.port), timeout=60)
    try:
        head.sendall(b"POST /v1/messages HTTP/1.1\r\nHost: x\r\n")
        body.sendall(
            b"POST /v1/messages HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\nContent-Length: 100\r\n\r\n{"
            % TOKEN.encode()
        )
        started = time.monotonic()
        # Meanwhile everybody else is served as usual.
        assert guarded.request("GET", "/healthz", timeout=5)[0] == 200
        closed = {}
        while len(closed) < 2 and time.monotonic() - started < 60:
            for name, sock in (("head", head), ("body", body)):
                if name in closed:
                    continue
                sock.settimeout(1)
                try:
                    sock.sendall(b"X-Slow: 1\r\n" if name == "head" else b" ")
                    data = sock.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    data = b""
                closed[name] = (time.monotonic() - started, data)
    finally:
        head.close()
        body.close()
    assert set(closed) == {"head", "body"}, closed
    assert closed["body"][1].startswith(b"HTTP/1.1 408")
    assert closed["head"][1] in (b"",) or closed["head"][1].startswith(b"HTTP/1.1 4")
    assert guarded.request("GET", "/healthz", timeout=5)[0] == 200


HOSTILE_NAME = "\x1b]0;PWNED\x07\x1b[31mDiskFull\u202eexe.\x9b2J"
MALFORMED = [
    pytest.param(b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Evil: \x1b]0;PWNED\x07\r\n\r\n", id="control-in-header"),
    pytest.param(b"GET /\x1b[31m HTTP/1.1\r\nHost: x\r\n\r\n", id="control-in-path"),
    pytest.param(b"POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", id="bad-length"),
    pytest.param(
        b"POST /v1/messages HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", id="bad-chunk"
    ),
    pytest.param(b"GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * 10000 + b"\r\n\r\n", id="long-header"),
    pytest.param(b"GET / HTTP/1.1\r\nHost: x\r\nNo Colon\r\n\r\n", id="header-without-colon"),
]


def test_every_line_serve_writes_is_one_line_and_escaped(tmp_path, serve):
    config = write_config(tmp_path, "[serve.rate_limit]\nmessages = 1\n")
    gateway = serve("--no-deliver", "--config", config, "--store", "sqlite:///%s" % (tmp_path / "o.sqlite3"))
    # Alerts named to take over a terminal: held past the limit, logged, and folded into a digest at the stop.
    hostile = dict(
        ALERT,
        alerts=[{"status": "firing", "labels": {"alertname": HOSTILE_NAME, "instance": str(i)}} for i in range(3)],
    )
    assert gateway.request("POST", "/v1/alertmanager?to=%2B15550001", hostile)[0] == 202
    for raw in [case.values[0] for case in MALFORMED]:
        with socket.create_connection(("127.0.0.1", gateway.port), timeout=30) as client:
            client.sendall(raw)
            assert client.recv(65536).startswith(b"HTTP/1.")
    assert gateway.stop() == 0

    assert all(line.startswith("pelloran serve: ") for line in gateway.log), gateway.log  # no traceback
    assert [line for line in gateway.log if "malformed request" in line and "400" in line] == [
        line for line in gateway.log if "malformed request" in line
    ]
    assert len([line for line in gateway.log if "malformed request" in line]) == len(MALFORMED)
    acted_on = re.compile("[\x00-\x1f\x7f-\x9f\u202e]")
    assert not [line for line in gateway.log if acted_on.search(line)]
    assert any("\\x1b]0;PWNED\\x07\\x1b[31mDiskFull\\u202eexe.\\u009b2J" in line for line in gateway.log), gateway.log


# ---------------------------------------------------------------------------
# The country of a national number: one order for send and serve
# ---------------------------------------------------------------------------


def sent_to(command, folder, config, env):
    """The number a national number is sent to by `send --dry-run`, or stored for by a gateway it is posted to."""
    if command == "send":
        done = subprocess.run(
            [sys.executable, "-m", "pelloran.cli", "send", "--dry-run", "--config", config, "07700 900123", "hi"],
            capture_output=True,
            text=True,
            env=environment(env),
            timeout=60,
        )
        assert done.returncode == 0, done.stderr
        return re.search(r"^to: (\S+)$", done.stdout, re.MULTILINE).group(1)
    gateway = Gateway(["--no-deliver", "--config", config, "--store", "sqlite:///%s" % (folder / "o.sqlite3")], env=env)
    try:
        status, answer, _ = gateway.request("POST", "/v1/messages", {"to": "07700 900123", "text": "hi"}, token=TOKEN)
    finally:
        gateway.kill()
    assert status == 202, answer
    return answer["messages"][0]["to"]


@pytest.mark.parametrize("command", ["send", "serve"])
@pytest.mark.parametrize(
    "variable, number",
    [("GB", "+447700900123"), (None, "+497700900123")],
    ids=["environment-over-file", "file-alone"],
)
def test_the_environment_wins_over_the_file_in_every_command(tmp_path, command, variable, number):
    config = write_config(tmp_path, 'country = "DE"\n' + CONFIG)
    # An empty variable is no country, whatever the environment the tests run in holds.
    env = {"PELLORAN_STATE_DIR": str(tmp_path / "state"), "PELLORAN_COUNTRY": variable or ""}
    assert sent_to(command, tmp_path, config, env) == number


LIMITED = """
[serve]
tokens = ["token-a", "token-b"]

[serve.limits]
recipients_per_request = 3
messages_per_request = 4
per_token_per_minute = 6
"""
TRIO = ["+4915112345601", "+4915112345602", "+4915112345603"]


def test_one_request_or_one_token_cannot_store_any_number_of_messages(tmp_path, serve):
    store = "sqlite:///%s" % (tmp_path / "o.sqlite3")
    gateway = serve("--no-deliver", "--config", write_config(tmp_path, LIMITED), "--store", store)

    def post(to, token="token-a"):
        return gateway.request("POST", "/v1/messages", {"to": to, "text": "hi"}, token=token)

    status, body, _ = post(["+1555%07d" % n for n in range(60_000)])
    assert (status, body["error"]) == (
        400,
        "to names 60000 numbers; one request may name at most 3 ([serve.limits] recipients_per_request)",
    )
    assert post(TRIO + ["+4915112345604"])[0] == 400
    assert post(TRIO)[0] == 202 and post(TRIO)[0] == 202  # six: the token's minute is spent
    status, body, headers = post(TRIO[0])
    assert status == 429 and "per_token_per_minute" in body["error"] and int(headers["Retry-After"]) >= 1
    assert post(TRIO[0], token="token-b")[0] == 202  # another token has its own minute

    # A webhook's texts past the request's limit wait for the digest; a webhook naming too many numbers is refused.
    group = dict(
        ALERT, alerts=[{"status": "firing", "labels": {"alertname": "A", "instance": str(n)}} for n in range(10)]
    )
    query = "/v1/alertmanager?" + "&".join("to=%2B" + number[1:] for number in TRIO)
    status, body, _ = gateway.request("POST", query, group, token="token-b")
    assert (status, len(body["messages"]), body["held"]) == (202, 4, 26)
    status, body, _ = gateway.request("POST", query + "&to=%2B4915112345604", group, token="token-b")
    assert status == 400 and "recipients_per_request" in body["error"]
    assert gateway.stop() == 0
    # Every alert is accounted for: the held ones went into each number's digest at the stop.
    digests = [m.text for m in listing(store).values() if m.text.startswith("+")]
    assert sorted(digests) == ["+8 more: A x8", "+9 more: A x9", "+9 more: A x9"]


def test_on_a_full_disk_readyz_says_why_and_healthz_stays_a_liveness_check(tmp_path):
    # The store sits on a 2 MiB tmpfs in a mount namespace of the gateway's own; the disk is filled, and emptied,
    # from inside that namespace.
    if os.geteuid() != 0 or not (shutil.which("unshare") and shutil.which("nsenter")):
        pytest.skip("a mount namespace of the gateway's own needs root, unshare and nsenter")
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("this machine does not allow a mount namespace here")
    folder = tmp_path / "small-disk"
    folder.mkdir()
    mounted = 'mount -t tmpfs -o size=2m pelloran-test "$0" && exec "$@"'
    gateway = Gateway(
        ["--no-deliver", "--store", "sqlite://%s" % (folder / "outbox.sqlite3")],
        wrap=["unshare", "--mount", "sh", "-c", mounted, str(folder)],
    )
    try:
        inside = ["nsenter", "--mount=/proc/%d/ns/mnt" % gateway.process.pid, "sh", "-c"]
        assert gateway.request("GET", "/readyz")[:2] == (200, {"ok": True})
        subprocess.run(inside + ['cat /dev/zero > "$0"/filler', str(folder)], capture_output=True, timeout=60)

        status, body, _ = gateway.request("GET", "/readyz")
        assert status == 503 and body["ready"] is False
        assert "the outbox cannot store messages: the disk holding" in body["reason"] and "is full" in body["reason"]
        assert gateway.request("GET", "/healthz")[:2] == (200, {"ok": True})
        assert gateway.request("POST", "/v1/messages", {"to": ONCALL[0], "text": "no room"})[0] == 503

        subprocess.run(inside + ['rm "$0"/filler', str(folder)], check=True, timeout=60)
        assert gateway.request("GET", "/readyz")[0] == 200
        assert gateway.request("POST", "/v1/messages", {"to": ONCALL[0], "text": "room again"})[0] == 202
        assert gateway.stop() == 0
    finally:
        gateway.kill()


# ---------------------------------------------------------------------------
# Start-up refusals
# ---------------------------------------------------------------------------


def run_serve(args, tmp_path):
    env = environment({"PELLORAN_STATE_DIR": str(tmp_path / "state")})
    return subprocess.run(
        [sys.executable, "-m", "pelloran.cli", "serve"] + args, capture_output=True, text=True, env=env, timeout=60
    )


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["--listen", "0.0.0.0:0", "--no-deliver"], 2, "without a token would let anyone on the network send SMS"),
        (["--listen", "[::]:0", "--no-deliver"], 2, "without a token"),
        (["--listen", "9725", "--no-deliver"], 2, "--listen must be HOST:PORT"),
    ],
    ids=["any-ipv4", "any-ipv6", "no-host"],
)
def test_start_up_refusals(tmp_path, args, status, message):
    completed = run_serve(args + ["--store", "sqlite:///%s" % (tmp_path / "o.sqlite3")], tmp_path)
    assert completed.returncode == status and message in completed.stderr, completed.stderr


BAD_TEMPLATES = '\n[serve.templates]\nfiring = "$alert.__class__"\nresolved = "5$"\n'
# Receivers' table form and escalation policies: one error of each kind the reading collects.
BAD_ESCALATION = """
[receivers.lead]
numbers = ["+447700900125"]
quiet = "22:00-07:00"
timezone = "Mars/Olympus"

[escalation.db-team]
steps = [
  { notify = ["oncall"], after = "5m" },
  { notify = ["lead", "boss"], after = "10 minutes", call = true },
]
repeat = -1
"""


@pytest.mark.parametrize(
    "text, keys",
    [
        (CONFIG + '\n[serve.templates]\nfiring = "$alertname!"\n', []),
        (CONFIG + BAD_TEMPLATES, ["serve.templates.firing", "serve.templates.resolved"]),
        # The file's own errors, a setting the run would refuse and the gateway's: every one, not the first.
        (
            'port = 7\nmax_parts = 0\ncountry = "ZZ"\n' + CONFIG + BAD_TEMPLATES,
            ["port", "max_parts", "country", "serve.templates.firing", "serve.templates.resolved"],
        ),
        (
            'quiet_bypass = "page"\n' + CONFIG + BAD_ESCALATION,
            [
                "receivers.lead.timezone",
                "escalation.db-team.repeat",
                "escalation.db-team.steps[2].after",
                "escalation.db-team.steps[2].notify",
                "quiet_bypass",
            ],
        ),
        (
            CONFIG
            + BAD_ESCALATION.replace("Mars/Olympus", "Europe/London")
            .replace("10 minutes", "10m")
            .replace('"boss"', '"+447700900456"')
            .replace("-1", "1"),
            [],
        ),
    ],
    ids=["sound", "templates", "every-kind", "escalation", "escalation-sound"],
)
def test_check_config_names_each_error_with_its_key(tmp_path, text, keys):
    path = write_config(tmp_path, text)
    completed = run_serve(["--check-config", "--config", path], tmp_path)
    if not keys:
        assert (completed.returncode, completed.stdout, completed.stderr) == (0, "configuration OK: %s\n" % path, "")
        return
    lines = completed.stderr.splitlines()
    assert (completed.returncode, completed.stdout, len(lines)) == (2, "", len(keys)), completed.stderr
    for line, key in zip(lines, keys):
        assert line.startswith("pelloran: ") and " %s: " % key in " " + line[len("pelloran: ") :], line


EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "gateway")


def test_the_example_config_passes_its_check(tmp_path):
    tokens = tmp_path / "tokens"
    tokens.write_text("example-token\n")
    os.chmod(str(tokens), 0o600)
    with open(os.path.join(EXAMPLES, "config.toml"), encoding="utf-8") as stream:
        text = stream.read().replace("/etc/pelloran/tokens", str(tokens))
    completed = run_serve(["--check-config", "--config", write_config(tmp_path, text)], tmp_path)
    assert (completed.returncode, completed.stderr) == (0, "")


@pytest.mark.skipif(shutil.which("amtool") is None, reason="amtool (Alertmanager's package) is not installed")
def test_the_example_alertmanager_receiver_is_a_valid_config():
    checked = subprocess.run(
        ["amtool", "check-config", os.path.join(EXAMPLES, "alertmanager.yml")], capture_output=True, text=True
    )
    assert checked.returncode == 0 and "SUCCESS" in checked.stdout, checked.stdout + checked.stderr


@pytest.mark.skipif(shutil.which("openssl") is None, reason="openssl is not installed")
def test_https_with_a_certificate_of_its_own(tmp_path, serve):
    import ssl

    certificate, key = str(tmp_path / "cert.pem"), str(tmp_path / "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", certificate],
        check=True, capture_output=True, timeout=60,
    )  # fmt: skip
    gateway = serve("--no-deliver", "--store", "sqlite:///%s" % (tmp_path / "o.sqlite3"),
                    "--tls-cert", certificate, "--tls-key", key)  # fmt: skip
    assert gateway.scheme == "https"
    gateway.tls = ssl.create_default_context(cafile=certificate)
    assert gateway.request("POST", "/v1/messages", {"to": "+15550001", "text": "over TLS"})[0] == 202
    assert gateway.stop() == 0
