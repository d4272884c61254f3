"""The notification scripts of contrib/ run as their tools run them (Zabbix, Checkmk, Netdata), sending through the
simulated modem; and Zabbix's webhook media type, its JavaScript run in Duktape, the engine Zabbix embeds, with a
stand-in for Zabbix's HttpRequest posting to a real `pelloran serve`."""

import json
import os
import subprocess
import sys
import urllib.error
import urllib.request

import pytest
import yaml

from gateway_server import Gateway, environment

pytestmark = pytest.mark.timeout(170)

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NUMBER = "+4915112345601"
TOKEN = "zabbix-token-for-tests"


def contrib(*parts):
    return os.path.join(TOP, "contrib", *parts)


@pytest.fixture
def run_script(tmp_path):
    """Runs a script of contrib/ as a tool does: its arguments and environment, `pelloran` found on PATH, the modem
    named by pelloran's configuration file."""

    def run(script, args=(), env=None, port=None):
        config = tmp_path / "config.toml"
        config.write_text('port = "%s"\n' % port, encoding="utf-8")
        config.chmod(0o600)
        extra = {
            "PATH": os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""),
            "PELLORAN_CONFIG": str(config),
            "PELLORAN_STATE_DIR": str(tmp_path / "state"),
        }
        extra.update(env or {})
        return subprocess.run(
            [contrib(*script)] + list(args),
            capture_output=True,
            text=True,
            env=environment(extra),
            stdin=subprocess.DEVNULL,
            timeout=120,
        )

    return run


# ---------------------------------------------------------------------------
# Scripts
# ---------------------------------------------------------------------------

# Each: the script, its arguments, its environment, and the text that reaches the phone.
SENT = [
    (
        "zabbix-problem",
        ("zabbix", "pelloran-zabbix-sms"),
        [NUMBER, "Problem: Disk space is low on /var", "db1 High since 08:12:41"],
        {},
        "Problem: Disk space is low on /var\ndb1 High since 08:12:41",
    ),
    (
        "zabbix-no-message",
        ("zabbix", "pelloran-zabbix-sms"),
        [NUMBER, "Resolved: Disk space is low on /var", ""],
        {},
        "Resolved: Disk space is low on /var",
    ),
    (
        "netdata",
        ("netdata", "pelloran-sendsms"),
        [NUMBER, "db1 is critical, disk_space._ = 97.3% (was warning for 10 minutes)"],
        {},
        "db1 is critical, disk_space._ = 97.3% (was warning for 10 minutes)",
    ),
    (
        "checkmk-service",
        ("checkmk", "pelloran-sms"),
        [],
        {
            "NOTIFY_WHAT": "SERVICE",
            "NOTIFY_CONTACTNAME": "oncall",
            "NOTIFY_CONTACTPAGER": "+49 151 12345601",
            "NOTIFY_NOTIFICATIONTYPE": "PROBLEM",
            "NOTIFY_HOSTNAME": "db1",
            "NOTIFY_HOSTSTATE": "UP",
            "NOTIFY_SERVICEDESC": "Filesystem /var",
            "NOTIFY_SERVICESTATE": "CRIT",
            "NOTIFY_SERVICEOUTPUT": "Used: 97.30% - 38.9 GiB of 40.0 GiB",
            "NOTIFY_HOSTOUTPUT": "Packet received via smart PING",
        },
        "PROBLEM db1/Filesystem /var is CRIT: Used: 97.30% - 38.9 GiB of 40.0 GiB",
    ),
    (
        "checkmk-host-recovery",
        ("checkmk", "pelloran-sms"),
        [],
        {
            "NOTIFY_WHAT": "HOST",
            "NOTIFY_CONTACTNAME": "oncall",
            "NOTIFY_CONTACTPAGER": NUMBER,
            "NOTIFY_NOTIFICATIONTYPE": "RECOVERY",
            "NOTIFY_HOSTNAME": "db1",
            "NOTIFY_HOSTSTATE": "UP",
            "NOTIFY_HOSTOUTPUT": "Packet received via smart PING",
            "NOTIFY_PARAMETER_1": "--max-parts 1",
        },
        "RECOVERY db1 is UP: Packet received via smart PING",
    ),
]


@pytest.mark.parametrize("script, args, env, text", [case[1:] for case in SENT], ids=[case[0] for case in SENT])
def test_a_script_run_as_its_tool_runs_it_texts_the_phone(run_script, simulators, script, args, env, text):
    sim = simulators("healthy")

    done = run_script(script, args, env, port=sim.path)

    assert done.returncode == 0, done.stderr
    [message] = sim.wait_for_messages(1, timeout=60)
    assert (message.number, message.text) == (NUMBER, text)


# Each: the script, its arguments, its environment, the status the tool reads and a fragment of the error.
REFUSED = [
    ("netdata-one-argument", ("netdata", "pelloran-sendsms"), [NUMBER], {}, 2, "usage:"),
    ("zabbix-two-arguments", ("zabbix", "pelloran-zabbix-sms"), [NUMBER, "subject"], {}, 2, "usage:"),
    ("zabbix-empty", ("zabbix", "pelloran-zabbix-sms"), [NUMBER, "", ""], {}, 2, "empty"),
    ("checkmk-no-pager", ("checkmk", "pelloran-sms"), [], {"NOTIFY_CONTACTNAME": "ops"}, 2, "ops has no pager"),
    (
        "checkmk-bad-number",
        ("checkmk", "pelloran-sms"),
        [],
        {"NOTIFY_CONTACTPAGER": "call me", "NOTIFY_WHAT": "HOST"},
        2,
        "phone number",
    ),
]


@pytest.mark.parametrize(
    "script, args, env, status, fragment", [case[1:] for case in REFUSED], ids=[case[0] for case in REFUSED]
)
def test_a_script_given_what_cannot_be_sent_says_why(run_script, simulators, script, args, env, status, fragment):
    sim = simulators("healthy")

    done = run_script(script, args, env, port=sim.path)

    assert (done.returncode, fragment in done.stderr) == (status, True), done.stderr
    assert sim.messages == []


def test_checkmk_hears_of_a_modem_away_as_a_failure_to_retry(run_script, tmp_path):
    env = {"NOTIFY_CONTACTPAGER": NUMBER, "NOTIFY_WHAT": "HOST", "NOTIFY_NOTIFICATIONTYPE": "PROBLEM"}
    done = run_script(("checkmk", "pelloran-sms"), [], env, port=str(tmp_path / "no-modem"))
    assert done.returncode == 1, done.stderr


# ---------------------------------------------------------------------------
# Zabbix's webhook
# ---------------------------------------------------------------------------

# What Zabbix gives a webhook's script beside `value`: HttpRequest and Zabbix.log, over Python's HTTP client.
ZABBIX = """
function HttpRequest() { this.headers = []; this.status = 0; }
HttpRequest.prototype.addHeader = function (header) { this.headers.push(header); };
HttpRequest.prototype.post = function (url, data) {
    var answer = call_python('post', url, this.headers, data);
    this.status = answer[0];
    return answer[1];
};
HttpRequest.prototype.getStatus = function () { return this.status; };
var Zabbix = { log: function (level, message) { call_python('log', level, message); } };
"""


def post(url, headers, data):
    fields = dict(header.split(": ", 1) for header in headers)
    request = urllib.request.Request(url, data=data.encode("utf-8"), headers=fields, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return [answer.status, answer.read().decode("utf-8")]
    except urllib.error.HTTPError as error:
        return [error.code, error.read().decode("utf-8")]


def media_type():
    with open(contrib("zabbix", "pelloran-sms.yaml"), encoding="utf-8") as stream:
        [media] = yaml.safe_load(stream)["zabbix_export"]["media_types"]
    return media


def run_webhook(dukpy, media, macros, url, token):
    """The media type's script as Zabbix runs it: its parameters, macros expanded, as the JSON string `value`."""
    params = {}
    for parameter in media["parameters"]:
        value = parameter["value"]
        for macro, expanded in macros.items():
            value = value.replace(macro, expanded)
        params[parameter["name"]] = value
    params["url"] = params["url"].replace("http://127.0.0.1:9725", url)
    params["token"] = token
    logged = []
    interpreter = dukpy.JSInterpreter()
    interpreter.export_function("post", post)
    interpreter.export_function("log", lambda level, message: logged.append((level, message)))
    code = ZABBIX + "(function (value) {\n" + media["script"] + "\n})(dukpy.value)"
    return interpreter.evaljs(code, value=json.dumps(params)), logged


def test_zabbix_webhook_texts_the_problem_and_the_recovery(tmp_path, simulators):
    dukpy = pytest.importorskip("dukpy", reason="Duktape (dukpy) runs Zabbix's webhook script")
    pytest.importorskip("aiohttp", reason="the gateway needs the serve extra")
    sim = simulators("healthy")
    config = tmp_path / "pelloran.toml"
    config.write_text('[serve]\ntokens = ["%s"]\n' % TOKEN, encoding="utf-8")
    config.chmod(0o600)
    store = "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
    served = Gateway(["--port", sim.path, "--store", store, "--config", str(config)])
    try:
        media = media_type()
        assert media["type"] == "WEBHOOK"
        url = "http://127.0.0.1:%d" % served.port
        texts = []
        for template, macros in zip(
            media["message_templates"][:2],
            [{"{EVENT.SEVERITY}": "High", "{EVENT.TIME}": "08:12:41"}, {"{EVENT.DURATION}": "5m 2s"}],
        ):
            macros = dict(macros, **{"{EVENT.NAME}": "Disk space is low on /var", "{HOST.NAME}": "db1"})
            subject, message = template["subject"], template["message"]
            for macro, expanded in macros.items():
                subject, message = subject.replace(macro, expanded), message.replace(macro, expanded)
            alert = {"{ALERT.SENDTO}": NUMBER, "{ALERT.SUBJECT}": subject, "{ALERT.MESSAGE}": message}
            assert run_webhook(dukpy, media, alert, url, TOKEN) == ("OK", [])
            texts.append(subject + "\n" + message)

        arrived = sim.wait_for_messages(2, timeout=60)
        assert sorted(m.text for m in arrived) == sorted(texts)
        assert texts[0] == "Problem: Disk space is low on /var\ndb1 High since 08:12:41"

        # A wrong token fails the alert with the gateway's reason, and Zabbix's log says it too.
        alert = {"{ALERT.SENDTO}": NUMBER, "{ALERT.SUBJECT}": "x", "{ALERT.MESSAGE}": "y"}
        with pytest.raises(dukpy.JSRuntimeError, match="Sending failed: pelloran serve answered 401: a valid bearer"):
            run_webhook(dukpy, media, alert, url, "wrong")
        # And a number that is none, with the field at fault.
        alert["{ALERT.SENDTO}"] = "db-admins"
        with pytest.raises(dukpy.JSRuntimeError, match="answered 400: to: "):
            run_webhook(dukpy, media, alert, url, TOKEN)
        alert["{ALERT.SENDTO}"] = ""
        with pytest.raises(dukpy.JSRuntimeError, match="the parameter to is empty"):
            run_webhook(dukpy, media, alert, url, TOKEN)
        assert served.stop() == 0
    finally:
        served.kill()
