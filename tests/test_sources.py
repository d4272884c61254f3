"""Each alert source as its own tool reaches `pelloran serve`: the payload it sends, the configuration the examples
give it, and the text that arrives at the simulated modem."""

import json
import os
import urllib.parse

import pytest

pytest.importorskip("aiohttp", reason="the gateway needs the serve extra")

from gateway_server import Gateway  # noqa: E402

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
