"""Events posted to webhook receivers: signed as the docs say, sent only where configured, retried while a receiver is
down (across a restart of the deliverer too), and the key never shown."""

import hashlib
import hmac
import http.server
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import ROOT, start_program
from gateway_server import Gateway
from pelloran import _events, _webhooks
from pelloran._cli import config
from pelloran._cli.status import ExitStatus
from pelloran.outbox import Outbox

NUMBER = "+4917612345678"
KEY = "k3y-0f-the-receiver"
# A key of the receiver's own in the URL's path, as many webhook URLs carry: no log may show it either.
PATH = "/hooks/p4th-t0ken"
MISSING_PORT = "/dev/pelloran-test-no-such-port"


def documented_check():
    """The signature check that docs/webhooks.md gives receivers, as one would paste it."""
    with open(os.path.join(ROOT, "docs", "webhooks.md"), encoding="utf-8") as page:
        text = page.read()
    [block] = [block for block in re.findall(r"```python\n(.*?)```", text, re.S) if "def is_from_pelloran" in block]
    namespace = {}
    exec(block, namespace)
    return namespace["is_from_pelloran"]


is_from_pelloran = documented_check()


class Receiver:
    """A webhook receiver on 127.0.0.1 that keeps every POST (headers, body, whether the documented check passed)
    and answers with what `answers` (a list, taken in order, the last one kept) says: a status, or "hang" to answer
    nothing until `release` is set."""

    def __init__(self, port=0, answers=(204,)):
        self.posts = []
        # Set once the test has moved the sender's clock: each post records whether it came after that.
        self.moved = threading.Event()
        self.answers = list(answers)
        self.release = threading.Event()
        self._arrived = threading.Condition()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                headers = dict(self.headers)
                signed = is_from_pelloran(
                    KEY.encode(),
                    headers.get("X-Pelloran-Timestamp", ""),
                    headers.get("X-Pelloran-Signature", ""),
                    body,
                )
                with owner._arrived:
                    answer = owner.answers.pop(0) if len(owner.answers) > 1 else owner.answers[0]
                    owner.posts.append((self.path, headers, body, signed, owner.moved.is_set()))
                    owner._arrived.notify_all()
                if answer == "hang":
                    owner.release.wait(60)
                    return
                self.send_response(answer)
                if answer in (301, 302, 307, 308):
                    self.send_header("Location", "/elsewhere")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d%s" % (self.port, PATH)
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def wait(self, count, timeout=60):
        """The first `count` posts, once they have come."""
        deadline = time.monotonic() + timeout
        with self._arrived:
            while len(self.posts) < count:
                left = deadline - time.monotonic()
                assert left > 0, "the receiver got %d posts of %d in %d s" % (len(self.posts), count, timeout)
                self._arrived.wait(left)
            return list(self.posts[:count])

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def receivers():
    started = []

    def start(**options):
        receiver = Receiver(**options)
        started.append(receiver)
        return receiver

    yield start
    for receiver in started:
        receiver.close()


def free_port():
    """A loopback port that nothing listens on: a receiver that is down."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def secret_file(folder, mode=0o600, content=KEY + "\n"):
    path = folder / "webhook-secret"
    path.write_text(content)
    path.chmod(mode)
    return path


def config_file(folder, *tables):
    """A configuration file with one [[webhooks]] table per (url, events, secret file)."""
    text = "".join(
        '[[webhooks]]\nurl = "%s"\nevents = %s\nsecret_file = "%s"\n' % (url, json.dumps(list(events)), secret)
        for url, events, secret in tables
    )
    path = folder / "config.toml"
    path.write_text(text)
    path.chmod(0o600)
    return str(path)


def event_of(post):
    path, headers, body, signed, _ = post
    document = json.loads(body)
    assert headers["X-Pelloran-Event"] == document["event"]
    assert headers["Content-Type"] == "application/json"
    return document


# ---------------------------------------------------------------------------
# The signature, as a receiver checks it
# ---------------------------------------------------------------------------


def test_the_signature_is_the_hmac_of_timestamp_dot_body():
    body = b'{"id": 1}'
    expected = hmac.new(KEY.encode(), b"1767225600." + body, hashlib.sha256).hexdigest()
    assert _webhooks.sign(KEY, 1767225600, body) == "sha256=" + expected


@pytest.mark.parametrize(
    "key, age, body, accepted",
    [
        pytest.param(KEY, 0, b'{"id": 1}', True, id="fresh"),
        pytest.param(KEY, 290, b'{"id": 1}', True, id="290-s-old"),
        pytest.param(KEY, 310, b'{"id": 1}', False, id="310-s-old-a-replay"),
        pytest.param(KEY, -310, b'{"id": 1}', False, id="from-a-clock-far-ahead"),
        pytest.param(KEY, 0, b'{"id": 2}', False, id="body-changed"),
        pytest.param("another-key", 0, b'{"id": 1}', False, id="another-key"),
    ],
)
def test_the_documented_check_takes_a_fresh_signed_post_and_nothing_else(key, age, body, accepted):
    timestamp = int(time.time()) - age
    signature = _webhooks.sign(key, timestamp, b'{"id": 1}')
    assert is_from_pelloran(KEY.encode(), str(timestamp), signature, body) is accepted


def test_the_docs_list_every_event_there_is():
    with open(os.path.join(ROOT, "docs", "webhooks.md"), encoding="utf-8") as page:
        text = page.read()
    table = text[text.index("| Event | When |") :].split("\n\n")[0]
    assert re.findall(r"^\| `([a-z-]+)` \|", table, re.M) == list(_events.NAMES)


# ---------------------------------------------------------------------------
# The sender, in the process
# ---------------------------------------------------------------------------


def test_each_event_goes_signed_to_the_receivers_that_name_it_and_nowhere_else(store_url, receivers):
    one, both = receivers(), receivers()
    with Outbox(store_url) as box:
        received = _events.emit(box.store, "received", {"from": NUMBER, "text": "yes"})
        given_up = _events.emit(box.store, "given-up", {"message": {"id": 3}})
        wanted = [
            _events.Receiver(one.url, ("given-up",), KEY),
            _events.Receiver(both.url, ("received", "given-up"), KEY),
        ]
        with _webhooks.Sender(box.store, wanted):
            got_one = one.wait(1)
            got_both = both.wait(2)
            # Stored after the sender started: it wakes at once, not at its next look.
            later = _events.emit(box.store, "given-up", {"message": {"id": 4}})
            got_one = one.wait(2)
            got_both = both.wait(3)
    # The sender has stopped: nothing more can come, and "received" never came to the first.
    assert len(one.posts) == 2 and len(both.posts) == 3
    assert [event_of(post)["id"] for post in got_one] == [given_up, later]
    assert sorted(event_of(post)["id"] for post in got_both) == [received, given_up, later]
    for path, _, _, signed, _ in got_one + got_both:
        assert path == PATH and signed
    first = event_of(got_both[0]) if event_of(got_both[0])["id"] == received else event_of(got_both[1])
    assert first["event"] == "received" and first["payload"] == {"from": NUMBER, "text": "yes"}
    assert abs(first["time"] - time.time()) < 600


class Watched:
    """A store whose waits the test can follow: the sender asks `next_event_due` each time it is about to wait."""

    def __init__(self, store):
        self._store = store
        self._asked = threading.Condition()
        self.waits = 0

    def __getattr__(self, name):
        return getattr(self._store, name)

    def next_event_due(self, receiver):
        with self._asked:
            self.waits += 1
            self._asked.notify_all()
        return self._store.next_event_due(receiver)

    def wait_for_waits(self, count, timeout=60):
        deadline = time.monotonic() + timeout
        with self._asked:
            while self.waits < count:
                left = deadline - time.monotonic()
                assert left > 0, "the sender did not go back to waiting"
                self._asked.wait(left)


class Clock:
    """The sender's clock, which moves only when the test says."""

    def __init__(self):
        self.now = time.time()

    def __call__(self):
        return self.now


@pytest.mark.parametrize(
    "answers, said",
    [
        pytest.param([500, 204], "it answered 500", id="answers-500"),
        pytest.param([401, 204], "it answered 401", id="refuses-the-signature"),
        pytest.param([307, 204], "it answered 307", id="redirects"),
        pytest.param(["hang", 204], "no answer within 5.0 s", id="does-not-answer"),
        pytest.param(None, "connection refused", id="is-down"),
    ],
)
def test_an_event_not_taken_is_tried_again_after_its_back_off_and_the_receiver_left_alone_meanwhile(
    store_url, receivers, monkeypatch, caplog, answers, said
):
    monkeypatch.setattr(_webhooks, "TIMEOUT", 5.0)
    clock = Clock()
    port = free_port()
    receiver = receivers(port=port, answers=answers) if answers is not None else None
    url = "http://127.0.0.1:%d%s" % (port, PATH)
    caplog.set_level("INFO", logger="pelloran.webhooks")
    with Outbox(store_url) as box:
        ids = [_events.emit(box.store, "given-up", {"n": n}, now=clock.now) for n in range(2)]
        store = Watched(box.store)
        sender = _webhooks.Sender(store, [_events.Receiver(url, ("given-up",), KEY)], clock=clock, poll=0.2)
        with sender:
            deadline = time.monotonic() + 60
            while "not taken" not in caplog.text:
                assert time.monotonic() < deadline, "the sender never said that the receiver did not take the event"
                time.sleep(0.1)
            if receiver is None:
                receiver = receivers(port=port)
            receiver.release.set()
            # Nothing more is posted until the back-off (5 s at most after a first failure) has gone by, on the
            # sender's clock: neither the event again nor the other one, however many times the sender looks.
            store.wait_for_waits(store.waits + 3)
            failed = len(receiver.posts)
            clock.now += 10
            receiver.moved.set()
            got = receiver.wait(failed + 2)
    assert [arrived for _, _, _, _, arrived in got] == [False] * failed + [True, True]
    assert sorted(event_of(post)["id"] for post in got[failed:]) == ids
    if answers is not None:
        assert failed == 1
        assert [post[0] for post in receiver.posts] == [PATH] * len(receiver.posts)  # no redirect followed
    assert said in caplog.text
    assert "takes events again, after 1 failed attempts" in caplog.text
    assert KEY not in caplog.text and "p4th-t0ken" not in caplog.text


def test_an_event_past_its_time_is_given_up_and_said_so(store_url, receivers, caplog):
    receiver = receivers()
    with Outbox(store_url) as box:
        old = _events.emit(box.store, "given-up", {"n": 1}, now=time.time() - _events.RETRY_FOR - 5)
        fresh = _events.emit(box.store, "given-up", {"n": 2})
        with _webhooks.Sender(box.store, [_events.Receiver(receiver.url, ("given-up",), KEY)]):
            [post] = receiver.wait(1)
    assert event_of(post)["id"] == fresh
    assert "event %d (given-up) given up: not taken within 24 hours" % old in caplog.text


# ---------------------------------------------------------------------------
# The configuration
# ---------------------------------------------------------------------------


def _table(url="https://example.org/e", events='["given-up"]', secret="SECRET", more=""):
    return '[[webhooks]]\nurl = "%s"\nevents = %s\nsecret_file = "%s"\n%s' % (url, events, secret, more)


@pytest.mark.parametrize(
    "text, mode, key, problem",
    [
        pytest.param(_table(url="ftp://example.org/e"), 0o600, "webhooks[1].url", "http:// or https://", id="ftp"),
        pytest.param(_table(url="https:///e"), 0o600, "webhooks[1].url", "with a host", id="no-host"),
        pytest.param(_table(url="http://h:99999/"), 0o600, "webhooks[1].url", "http:// or https://", id="bad-port"),
        pytest.param(_table(events='["sent"]'), 0o600, "webhooks[1].events", "no such event: sent", id="unknown"),
        pytest.param(_table(events="[]"), 0o600, "webhooks[1].events", "non-empty list", id="no-events"),
        pytest.param(_table(events='"given-up"'), 0o600, "webhooks[1].events", "non-empty list", id="not-a-list"),
        pytest.param(_table(more='secret = "x"\n'), 0o600, "webhooks[1].secret", "unknown key", id="inline-secret"),
        pytest.param(_table(secret="SECRET"), 0o644, "webhooks[1].secret_file", "chmod 600", id="key-readable"),
        pytest.param(_table(secret="MISSING"), 0o600, "webhooks[1].secret_file", "cannot read", id="key-missing"),
        pytest.param(
            '[[webhooks]]\nurl = "https://example.org/e"\nevents = ["given-up"]\n',
            0o600,
            "webhooks[1]",
            "needs secret_file",
            id="no-key",
        ),
        pytest.param(_table() + _table(), 0o600, "webhooks[2].url", "same URL", id="same-url-twice"),
        pytest.param('webhooks = "https://example.org/e"\n', 0o600, "webhooks", "[[webhooks]]", id="not-tables"),
    ],
)
def test_a_webhook_that_cannot_serve_is_named_with_its_key(tmp_path, text, mode, key, problem):
    secret = secret_file(tmp_path, mode=mode)
    path = tmp_path / "config.toml"
    path.write_text(text.replace("SECRET", str(secret)).replace("MISSING", str(tmp_path / "missing")))
    path.chmod(0o600)
    errors = config.check(str(path))
    assert [error.key for error in errors] == [key]
    assert problem in errors[0].problem
    assert KEY not in str(errors[0])


def test_a_webhook_is_read_with_its_key_and_the_key_shows_in_no_repr(tmp_path):
    secret = secret_file(tmp_path, content=KEY + "\r\n")
    path = config_file(tmp_path, ("https://example.org" + PATH, ["given-up", "received", "given-up"], secret))
    loaded = config.load(path)
    assert loaded.webhooks == (_events.Receiver("https://example.org" + PATH, ("given-up", "received"), KEY),)
    assert KEY not in repr(loaded) and "p4th-t0ken" not in repr(loaded)


def test_the_deliverer_refuses_a_key_others_can_read_before_any_port(tmp_path, run):
    secret = secret_file(tmp_path, mode=0o644)
    path = config_file(tmp_path, ("http://127.0.0.1:9/e", ["given-up"], secret))
    store = "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
    done = run(["deliver", "--follow", "--port", MISSING_PORT, "--store", store, "--config", path])
    assert done.returncode == ExitStatus.FAILED
    assert "webhooks[1].secret_file" in done.stderr and "chmod 600 %s" % secret in done.stderr
    assert KEY not in done.stderr


# ---------------------------------------------------------------------------
# The real programs, against the simulator
# ---------------------------------------------------------------------------


class Follower:
    """`pelloran deliver --follow` as its own process, its standard error read line by line as it comes."""

    def __init__(self, args):
        self.process = start_program(["deliver", "--follow"] + list(args))
        self.lines = []
        self._seen = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.process.stderr:
            with self._seen:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._seen.notify_all()

    def wait_for_line(self, pattern, timeout=60):
        deadline = time.monotonic() + timeout
        with self._seen:
            while not any(re.search(pattern, line) for line in self.lines):
                left = deadline - time.monotonic()
                assert left > 0 and self.process.poll() is None, "no line %r:\n%s" % (pattern, "\n".join(self.lines))
                self._seen.wait(min(left, 0.5))

    def stop(self):
        """SIGTERM once it stops on it; the exit status."""
        try:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pass
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            self._reader.join(10)
            self.process.stdout.close()
            self.process.stderr.close()
        return self.process.returncode


def test_a_receiver_down_gets_the_event_once_up_after_the_deliverer_restarted(
    store_url, simulators, tmp_path, receivers
):
    sim = simulators("reject")  # the network refuses every message: each is given up at its first attempt
    port = free_port()
    path = config_file(tmp_path, ("http://127.0.0.1:%d%s" % (port, PATH), ["given-up"], secret_file(tmp_path)))
    with Outbox(store_url) as box:
        id = box.put(NUMBER, "refused by the network")
    args = ["--port", sim.path, "--store", store_url, "--config", path, "--poll", "0.2"]
    first = Follower(args)
    try:
        first.wait_for_line(r"webhook 1 \(http://127\.0\.0\.1:%d/\.\.\.\): event \d+ \(given-up\) not taken" % port)
    finally:
        assert first.stop() == 0
    receiver = receivers(port=port)
    second = Follower(args)
    try:
        [post] = receiver.wait(1)
    finally:
        assert second.stop() == 0
    path_posted, headers, body, signed, _ = post
    assert signed and path_posted == PATH
    event = event_of(post)
    assert event["event"] == "given-up"
    message = event["payload"]["message"]
    assert (message["id"], message["to"], message["text"], message["kind"]) == (
        id,
        NUMBER,
        "refused by the network",
        "permanent",
    )
    # Given up once, sent to the modem once, told once: the restart sent nothing again.
    assert len([command for command in sim.commands if command.startswith("AT+CMGS=")]) == 1
    for run in (first, second):
        shown = "\n".join(run.lines)
        assert KEY not in shown and "p4th-t0ken" not in shown


def test_serve_posts_the_events_of_its_store(tmp_path, simulators, receivers):
    sim = simulators("reject")
    receiver = receivers()
    path = config_file(tmp_path, (receiver.url, ["given-up"], secret_file(tmp_path)))
    store = "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
    gateway = Gateway(["--port", sim.path, "--store", store, "--config", path])
    try:
        status, body, _ = gateway.request("POST", "/v1/messages", {"to": [NUMBER], "text": "refused"})
        assert status == 202
        [post] = receiver.wait(1)
    finally:
        assert gateway.stop() == 0
    assert post[3]
    event = event_of(post)
    assert (event["event"], event["payload"]["message"]["id"]) == ("given-up", body["messages"][0]["id"])
    assert KEY not in "\n".join(gateway.log) and "p4th-t0ken" not in "\n".join(gateway.log)


def test_a_long_message_received_and_a_delivery_reach_a_receiver_signed(tmp_path, simulators, receivers):
    sender = "+15555550111"
    long_text = "".join("%03d " % i for i in range(100))  # three parts
    sim = simulators("healthy", report_delay=600)  # the network reports when the test says
    receiver = receivers()
    path = config_file(tmp_path, (receiver.url, ["received", "delivered"], secret_file(tmp_path)))
    store = "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
    with Outbox(store) as box:
        id = box.put(NUMBER, "are you up?")
    sim.receive(sender, long_text)  # in the SIM before the deliverer starts
    follower = Follower(["--port", sim.path, "--store", store, "--config", path, "--poll", "0.2"])
    try:
        [received] = receiver.wait(1)
        sim.wait_for_messages(1, timeout=60)
        sim.send_report(0, "delivered")
        # Read by the next session, at most 30 s later while nothing is due.
        posts = receiver.wait(2, timeout=90)
    finally:
        assert follower.stop() == 0
    assert all(post[3] for post in posts)  # each passes the documented signature check
    events = [event_of(post) for post in posts]
    assert [event["event"] for event in events] == ["received", "delivered"]
    message = events[0]["payload"]["message"]
    assert (message["from"], message["text"], message["parts"], message["complete"]) == (sender, long_text, 3, True)
    delivered = events[1]["payload"]["message"]
    assert (delivered["id"], delivered["to"], delivered["status"]) == (id, NUMBER, 0)
    assert sim.stored == []
