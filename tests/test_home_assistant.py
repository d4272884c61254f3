"""Home Assistant's RESTful notify platform against `pelloran serve`: the YAML of docs/home-assistant.md, and the
requests Home Assistant makes from it, byte for byte, over a socket."""

import http.client
import json
import os
import re
import signal
import socket
import urllib.parse

import pytest

pytest.importorskip("aiohttp", reason="the gateway needs the serve extra")
yaml = pytest.importorskip("yaml")

from conftest import start_program  # noqa: E402
from gateway_server import Gateway  # noqa: E402

pytestmark = pytest.mark.timeout(120)

PAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs", "home-assistant.md")
# Home Assistant 2025.4 sends through httpx 0.28.1 (its pinned release), under its own name.
USER_AGENT = "HomeAssistant/2025.4.4 httpx/0.28.1 Python/3.13"
TEXT = "Wasserleck im Keller\nSensor: Küche \U0001f4a7"


class Secret(str):
    """A `!secret NAME` of Home Assistant's YAML, resolved later from secrets.yaml."""


class HomeAssistantLoader(yaml.SafeLoader):
    pass


HomeAssistantLoader.add_constructor("!secret", lambda loader, node: Secret(loader.construct_scalar(node)))


def page_yaml():
    """Every YAML block of the page, loaded as Home Assistant reads it (with `!secret`)."""
    with open(PAGE, encoding="utf-8") as stream:
        text = stream.read()
    return [
        yaml.load(block, Loader=HomeAssistantLoader) for block in re.findall(r"^```yaml\n(.*?)^```", text, re.M | re.S)
    ]


def page_settings():
    """(the notifiers by name, secrets.yaml, the automations) as the page gives them."""
    notifiers, secrets, automations = {}, {}, []
    for block in page_yaml():
        for entry in block.get("notify", []):
            notifiers[entry["name"]] = entry
        automations += block.get("automation", [])
        secrets.update({key: value for key, value in block.items() if key.startswith("pelloran_")})
    return notifiers, secrets, automations


def notify_body(notifier, call):
    """The JSON body Home Assistant's rest notify platform builds for one notify action (method POST_JSON): the
    message under message_param_name, the call's first target under target_param_name, then `data` over both."""
    data = {notifier.get("message_param_name", "message"): call["message"]}
    if "target_param_name" in notifier and "target" in call:
        targets = call["target"] if isinstance(call["target"], list) else [call["target"]]
        data[notifier["target_param_name"]] = targets[0]
    data.update(notifier.get("data", {}))
    # httpx 0.28's JSON: compact, UTF-8 as is.
    return json.dumps(data, ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode("utf-8")


def notify_request(notifier, secrets, call, port):
    """The request, as the bytes httpx writes for Home Assistant, to the gateway at 127.0.0.1:`port`."""
    assert notifier["platform"] == "rest" and notifier["method"] == "POST_JSON"
    url = urllib.parse.urlsplit(notifier["resource"])
    body = notify_body(notifier, call)
    headers = [
        ("Host", "127.0.0.1:%d" % port),
        ("Accept", "*/*"),
        ("Accept-Encoding", "gzip, deflate"),
        ("Connection", "keep-alive"),
        ("User-Agent", USER_AGENT),
    ]
    for name, value in notifier.get("headers", {}).items():
        headers.append((name, secrets[value] if isinstance(value, Secret) else value))
    headers += [("Content-Length", str(len(body))), ("Content-Type", "application/json")]
    head = "POST %s HTTP/1.1\r\n" % url.path + "".join("%s: %s\r\n" % pair for pair in headers) + "\r\n"
    return head.encode("utf-8") + body


def post(port, request):
    """(status, decoded JSON) of `request` sent whole on a fresh connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
        connection.sendall(request)
        response = http.client.HTTPResponse(connection)
        response.begin()
        return response.status, json.loads(response.read())


def webhook_triggers(automation):
    return [trigger for trigger in automation.get("triggers", []) if trigger.get("trigger") == "webhook"]


def rendered(template, trigger):
    """A template of the page's automation as Home Assistant renders it, for the two forms the page uses: a value
    read from the trigger's JSON, and a comparison of one with a quoted word."""

    def value(path):
        found = {"trigger": trigger}
        for name in path.split("."):
            found = found[name]
        return found

    def expression(match):
        inside = match.group(1).strip()
        compared = re.fullmatch(r"([\w.]+) == '([^']*)'", inside)
        if compared:
            return str(value(compared.group(1)) == compared.group(2))
        return str(value(inside))

    return re.sub(r"\{\{(.*?)\}\}", expression, template)


class WebhookTrigger:
    """Home Assistant's webhook endpoint on 127.0.0.1: keeps each POST's path, content type and JSON body."""

    def __init__(self):
        import http.server
        import threading

        self.posts = []
        self.arrived = threading.Condition()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with owner.arrived:
                    owner.posts.append((self.path, self.headers.get("Content-Type"), json.loads(body)))
                    owner.arrived.notify_all()
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def wait(self, count, timeout=90):
        with self.arrived:
            assert self.arrived.wait_for(lambda: len(self.posts) >= count, timeout), "no POST came: %r" % self.posts
            return list(self.posts)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def settings():
    return page_settings()


@pytest.fixture
def gateway(tmp_path, simulators, settings):
    """`pelloran serve` on a simulated modem, with the bearer token the page's secrets.yaml holds."""
    _, secrets, _ = settings
    token = secrets["pelloran_authorization"].split(" ", 1)[1]
    config = tmp_path / "pelloran.toml"
    config.write_text('[serve]\ntokens = ["%s"]\n' % token)
    config.chmod(0o600)
    sim = simulators("healthy")
    server = Gateway(["--port", sim.path, "--config", str(config), "--store", "sqlite:///%s" % (tmp_path / "o.db")])
    yield server, sim
    server.kill()


def test_the_page_gives_what_home_assistant_needs(settings):
    notifiers, secrets, automations = settings
    assert set(notifiers) == {"sms", "sms_oncall"}
    for notifier in notifiers.values():
        assert notifier["platform"] == "rest" and notifier["method"] == "POST_JSON"
        assert urllib.parse.urlsplit(notifier["resource"]).path == "/v1/messages"
        assert notifier["headers"] == {"Authorization": "pelloran_authorization"}
        assert isinstance(notifier["headers"]["Authorization"], Secret)
    assert secrets["pelloran_authorization"].startswith("Bearer ")
    # The automation that sends calls a notifier the page defines, with a target if that notifier takes one.
    [automation] = [each for each in automations if not webhook_triggers(each)]
    [action] = automation["actions"]
    name = action["action"].split(".", 1)[1]
    assert name in notifiers
    assert ("target" in action["data"]) == ("target_param_name" in notifiers[name])


@pytest.mark.parametrize(
    "notifier, call, status, recipients",
    [
        pytest.param("sms", {"message": TEXT, "target": ["+447700900123"]}, 202, ["+447700900123"], id="target"),
        pytest.param(
            "sms",
            {"message": TEXT, "target": ["+447700900123", "+447700900124"]},
            202,
            ["+447700900123"],
            id="first-target-only",
        ),
        pytest.param("sms_oncall", {"message": TEXT}, 202, ["+447700900123", "+447700900124"], id="fixed-recipients"),
        pytest.param(
            "sms_oncall",
            {"message": TEXT, "target": ["+447700900999"]},
            202,
            ["+447700900123", "+447700900124"],
            id="fixed-recipients-no-target",
        ),
        pytest.param("sms", {"message": TEXT}, 400, [], id="no-target"),
        pytest.param("sms", {"message": TEXT, "target": ["the plumber"]}, 400, [], id="not-a-number"),
    ],
)
def test_a_notify_action_becomes_an_sms(gateway, settings, notifier, call, status, recipients):
    server, sim = gateway
    notifiers, secrets, _ = settings

    answered, body = post(server.port, notify_request(notifiers[notifier], secrets, call, server.port))

    assert answered == status, body
    if recipients:
        assert [entry["to"] for entry in body["messages"]] == recipients
        arrived = sim.wait_for_messages(len(recipients), timeout=60)
        assert sorted((message.number, message.text) for message in arrived) == [(to, TEXT) for to in recipients]
    else:
        assert "to" in body["error"]
        assert server.stop() == 0
        assert sim.messages == []


def test_a_wrong_token_is_refused_and_nothing_is_sent(gateway, settings):
    server, sim = gateway
    notifiers, secrets, _ = settings
    wrong = dict(secrets, pelloran_authorization="Bearer not-the-token")

    status, body = post(
        server.port,
        notify_request(notifiers["sms"], wrong, {"message": TEXT, "target": ["+447700900123"]}, server.port),
    )

    assert status == 401 and "error" in body
    assert server.stop() == 0
    assert sim.messages == []


def test_an_sms_received_starts_the_pages_automation(tmp_path, simulators, settings):
    """The page's [[webhooks]] table, pointed at a stand-in for Home Assistant, and its automation's templates
    rendered over what pelloran posts: the notification shows who wrote and what."""
    _, _, automations = settings
    [automation] = [each for each in automations if webhook_triggers(each)]
    [trigger] = webhook_triggers(automation)
    with open(PAGE, encoding="utf-8") as stream:
        [table] = [
            each for each in re.findall(r"^```toml\n(.*?)^```", stream.read(), re.M | re.S) if "[[webhooks]]" in each
        ]
    url = re.search(r'^url = "(.*)"$', table, re.M).group(1)
    assert urllib.parse.urlsplit(url).path == "/api/webhook/%s" % trigger["webhook_id"]
    home_assistant = WebhookTrigger()
    secret = tmp_path / "home-assistant-webhook-secret"
    secret.write_text("any key: Home Assistant does not check it\n")
    secret.chmod(0o600)
    local = urllib.parse.urlsplit(url)._replace(netloc="127.0.0.1:%d" % home_assistant.port).geturl()
    config = tmp_path / "pelloran.toml"
    config.write_text(
        re.sub(r'^url = ".*"$', 'url = "%s"' % local, table, flags=re.M).replace(
            "/etc/pelloran/home-assistant-webhook-secret", str(secret)
        )
    )
    config.chmod(0o600)
    sim = simulators("healthy")
    sim.receive("+447700900123", "Heizung aus? Ja, bitte.")
    follower = start_program(
        ["deliver", "--follow", "--port", sim.path, "--store", "sqlite:///%s" % (tmp_path / "o.db"), "--config",
         str(config), "--poll", "0.2"]
    )  # fmt: skip
    try:
        [(path, content_type, body)] = home_assistant.wait(1)
    finally:
        follower.send_signal(signal.SIGTERM)
        follower.communicate(timeout=60)
        home_assistant.close()
    assert path == urllib.parse.urlsplit(url).path and content_type == "application/json"
    # Home Assistant hands the JSON body to the automation as trigger.json.
    seen = {"json": body}
    assert all(rendered(each["value_template"], seen) == "True" for each in automation["conditions"])
    [action] = automation["actions"]
    assert action["action"] == "persistent_notification.create"
    shown = {key: rendered(value, seen) for key, value in action["data"].items()}
    assert shown == {"title": "SMS from +447700900123", "message": "Heizung aus? Ja, bitte."}
