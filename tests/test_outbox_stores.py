"""What the outbox's stores keep safe under faults: outcomes across store failures, descriptors, file modes, passwords."""

import json
import os
import shutil
import stat
import subprocess
import sys
import textwrap
import threading

import pytest

from pelloran import _outbox_journal, outbox
from pelloran._outbox_sqlite import SQLiteStore
from pelloran.outbox import Outbox, Policy, StoreError
from redis_server import RedisServer
from store_faults import RedisDown, SQLiteLocked, commit_through

NUMBER = "+4917612345678"
ENROUTE = 0
TESTS = os.path.dirname(os.path.abspath(__file__))
PASSWORD = "s3cret-Pa55"


# ---------------------------------------------------------------------------
# The store fails at the commit after the modem took the message
# ---------------------------------------------------------------------------


@pytest.fixture
def durable_redis(tmp_path):
    server = RedisServer(tmp_path / "redis", durable=True, password=PASSWORD)
    os.makedirs(server.directory)
    server.start()
    yield server
    server.stop()


def _sqlite_full(tmp_path, outage, patience):
    """The disk-full case, run in a mount namespace of its own where a 1 MiB tmpfs holds the SQLite file."""
    if not shutil.which("unshare"):
        pytest.skip("unshare (util-linux) is not installed")
    folder = tmp_path / "small-disk"
    folder.mkdir()
    code = textwrap.dedent(
        """
        import json, sys
        sys.path.insert(0, %r)
        from store_faults import SQLiteFull, commit_through
        print(json.dumps(commit_through(SQLiteFull(%r), %r, %r)))
        """
        % (TESTS, str(folder / "outbox.sqlite3"), outage, patience)
    )
    mount = 'mount -t tmpfs -o size=1m pelloran-test %s && exec %s -c "$0"' % (folder, sys.executable)
    namespace = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--mount"]
    if subprocess.run(namespace + ["true"], capture_output=True).returncode != 0:
        pytest.skip("this machine does not allow a mount namespace here")
    done = subprocess.run(namespace + ["sh", "-c", mount, code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("disk", ["full", "read-only"])
def test_a_listing_only_reads_and_works_on_a_full_or_read_only_disk(tmp_path, disk):
    if not shutil.which("unshare"):
        pytest.skip("unshare (util-linux) is not installed")
    namespace = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--mount"]
    if subprocess.run(namespace + ["true"], capture_output=True).returncode != 0:
        pytest.skip("this machine does not allow a mount namespace here")
    folder = tmp_path / "small-disk"
    folder.mkdir()
    url = "sqlite://%s" % (folder / "outbox.sqlite3")
    put = (
        "from pelloran.outbox import Outbox\nwith Outbox(%r) as box:\n    box.put(%r, 'one')\n    box.put(%r, 'two')"
        % (
            url,
            NUMBER,
            NUMBER,
        )
    )
    spoil = {"full": 'cat /dev/zero > "$0"/filler 2>/dev/null; ', "read-only": 'mount -o remount,ro "$0" && '}[disk]
    script = (
        'mount -t tmpfs -o size=1m pelloran-test "$0" && "$1" -c "$2" && %s'
        'exec "$1" -m pelloran.cli outbox --json --store "$3"' % spoil
    )
    env = dict(os.environ, PELLORAN_STATE_DIR=str(tmp_path / "state"))
    done = subprocess.run(
        namespace + ["sh", "-c", script, str(folder), sys.executable, put, url],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert [(m["text"], m["state"]) for m in json.loads(done.stdout)] == [("two", "pending"), ("one", "pending")]


def test_a_listing_of_a_store_not_made_yet_makes_nothing(tmp_path):
    missing = tmp_path / "nothing-here" / "outbox.sqlite3"
    done = subprocess.run(
        [sys.executable, "-m", "pelloran.cli", "outbox", "--json", "--store", "sqlite://%s" % missing],
        capture_output=True,
        text=True,
        env=dict(os.environ, PELLORAN_STATE_DIR=str(tmp_path / "state")),
        timeout=60,
    )
    assert (done.returncode, json.loads(done.stdout)) == (0, [])
    assert not (tmp_path / "nothing-here").exists()


def _through(fault, tmp_path, durable_redis, outage, patience):
    if fault == "sqlite-full":
        return _sqlite_full(tmp_path, outage, patience)
    if fault == "redis-down":
        url = "redis://:%s@127.0.0.1:%d/0" % (PASSWORD, durable_redis.port)
        return commit_through(RedisDown(durable_redis, url), outage, patience)
    return commit_through(SQLiteLocked(str(tmp_path / "outbox.sqlite3")), outage, patience)


FAULTS = ["redis-down", "sqlite-locked", "sqlite-full"]


@pytest.mark.parametrize("fault", FAULTS)
def test_a_store_down_for_3_s_at_the_commit_is_waited_for(fault, tmp_path, request):
    durable_redis = request.getfixturevalue("durable_redis") if fault == "redis-down" else None

    seen = _through(fault, tmp_path, durable_redis, outage=3.0, patience=30.0)

    # The commit was tried again, holding the claim, until the store came back: sent once, recorded once.
    assert seen["first"] == {"sent": [1], "lost": []}
    assert seen["calls"] == 1 and seen["second"] == {"sent": []}
    assert seen["message"] == {"state": "sent", "status": "ENROUTE", "attempts": 1}
    assert any("could not be recorded yet" in warning for warning in seen["warnings"])
    assert not any(PASSWORD in warning for warning in seen["warnings"])


@pytest.mark.parametrize("fault", FAULTS)
def test_an_outcome_the_store_cannot_take_is_journaled_and_recorded_at_the_next_start(fault, tmp_path, request):
    durable_redis = request.getfixturevalue("durable_redis") if fault == "redis-down" else None

    seen = _through(fault, tmp_path, durable_redis, outage=None, patience=1.0)

    # The first deliverer gave up on the store, keeping the outcome; the next one recorded it before claiming.
    assert seen["first"]["error"] == "StoreError"
    assert "message 1 was sent" in seen["first"]["text"] and "outbox-outcomes-" in seen["first"]["text"]
    assert PASSWORD not in seen["first"]["text"]
    assert seen["calls"] == 1 and seen["second"] == {"sent": []}
    assert seen["message"] == {"state": "sent", "status": "ENROUTE", "attempts": 1}


def test_the_journal_is_private_and_emptied_once_recorded(tmp_path, durable_redis):
    url = "redis://:%s@127.0.0.1:%d/0" % (PASSWORD, durable_redis.port)
    with Outbox(url, commit_patience=0.5) as box:
        id = box.put(NUMBER, "kept aside")

        def send(number, text):
            durable_redis.stop()
            return ENROUTE

        with pytest.raises(StoreError) as raised:
            box.deliver(send)
    path = _outbox_journal.path_for(outbox.redacted(url))
    assert path in str(raised.value)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with open(path, encoding="utf-8") as stream:
        [kept] = [json.loads(line) for line in stream]
    assert (kept["id"], kept["state"], kept["sent"]) == (id, "sent", True)
    assert PASSWORD not in json.dumps(kept) and "kept aside" not in json.dumps(kept)

    durable_redis.start()
    with Outbox(url) as box:
        assert box.deliver(lambda number, text: pytest.fail("sent twice")).sent == []
        assert box.get(id).state == "sent"
    assert os.path.getsize(path) == 0


# ---------------------------------------------------------------------------
# Lease renewals
# ---------------------------------------------------------------------------


def _descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts descriptors through /proc")
def test_renewals_leave_no_descriptor_behind(tmp_path):
    store = SQLiteStore(str(tmp_path / "outbox.sqlite3"))
    renewed = threading.Event()
    renew = store.renew

    def counted_renew(*args):
        result = renew(*args)
        renewed.set()
        return result

    store.renew = counted_renew

    def send(number, text):
        # Each send lasts until its claim has been renewed at least once, however slow the machine.
        renewed.clear()
        assert renewed.wait(30)
        return ENROUTE

    with Outbox(store, Policy(lease=0.3)) as box:
        ids = [box.put(NUMBER, "m%d" % n) for n in range(31)]
        assert box.deliver(send, only=ids[0]).sent == ids[:1]
        before = _descriptors()
        summary = box.deliver(send)
        after = _descriptors()
    assert summary.sent == ids[1:]
    # Each renewal thread used to open a connection of its own (database and WAL) and leave it open: 60 more here.
    assert after - before <= 2


class Clock:
    def __init__(self):
        self.now = 1_000_000.0

    def __call__(self):
        return self.now


@pytest.mark.parametrize("renewal", ["fails", "refused"])
def test_a_renewal_that_fails_is_logged_and_the_claim_then_counts_as_lost(store_url, caplog, renewal):
    clock = Clock()
    with Outbox(store_url, Policy(lease=0.3), clock=clock) as box:
        id = box.put(NUMBER, "renewal trouble")
        tried = threading.Event()

        def renew(*args):
            tried.set()
            if renewal == "fails":
                raise StoreError("the store is away")
            return False  # another deliverer has the claim

        box.store.renew = renew

        def send(number, text):
            assert tried.wait(30)
            clock.now += 1.0  # past the lease the claim secured
            return ENROUTE

        events = []
        summary = box.deliver(send, report=lambda event, message, detail: events.append(event))

        assert summary.lost_claims == [id] and "lost-claim" in events
        assert box.get(id).state == "sent"  # the message went out: recorded whoever holds the claim
    words = "the store is away" if renewal == "fails" else "taken over"
    assert any(words in record.getMessage() for record in caplog.records if record.name == "pelloran.outbox")


# ---------------------------------------------------------------------------
# SQLite files are private, wherever they are and whatever the umask
# ---------------------------------------------------------------------------

MODES = """
import os, stat, sys, json
from pelloran.outbox import Outbox
os.umask(int(sys.argv[1], 8))
modes = {}
for path in sys.argv[2:]:
    with Outbox("sqlite://" + path) as box:
        box.put("+15550001", "private")
        modes[path] = {suffix: oct(stat.S_IMODE(os.stat(path + suffix).st_mode)) for suffix in ("", "-wal", "-shm")}
print(json.dumps(modes))
"""


@pytest.mark.parametrize("umask", ["022", "000", "277"])
def test_a_new_sqlite_outbox_is_readable_by_its_owner_alone(tmp_path, umask):
    folders = {"new": tmp_path / "new" / "folder", "open": tmp_path / "open", "shared": tmp_path / "shared"}
    folders["open"].mkdir(mode=0o755)
    folders["shared"].mkdir()
    os.chmod(folders["shared"], 0o1777)
    paths = [str(folder / "outbox.sqlite3") for folder in folders.values()]
    done = subprocess.run([sys.executable, "-c", MODES, umask] + paths, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    modes = json.loads(done.stdout)
    assert modes == {path: {"": "0o600", "-wal": "0o600", "-shm": "0o600"} for path in paths}


def test_an_outbox_a_group_may_read_keeps_its_mode_and_gives_it_to_its_wal(tmp_path):
    path = str(tmp_path / "outbox.sqlite3")
    Outbox("sqlite://" + path).close()
    os.chmod(path, 0o640)
    with Outbox("sqlite://" + path) as box:
        box.put(NUMBER, "read by the group")
        modes = {suffix: stat.S_IMODE(os.stat(path + suffix).st_mode) for suffix in ("", "-wal", "-shm")}
    assert modes == {"": 0o640, "-wal": 0o640, "-shm": 0o640}


# ---------------------------------------------------------------------------
# Redis passwords
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "url, shown",
    [
        pytest.param("redis://:pw@host:6379/0", "redis://****@host:6379/0", id="password"),
        pytest.param("redis://user:p%40w@host/2", "redis://****@host/2", id="user-and-quoted-password"),
        pytest.param("rediss://u:p@w@host:1/0", "rediss://****@host:1/0", id="at-sign-in-password"),
        pytest.param("redis://:rEd1s#Pass@127.0.0.1:16379/0", "redis://****@127.0.0.1:16379/0", id="hash"),
        pytest.param("redis://:rEd1s?Pass@host/0", "redis://****@host/0", id="question-mark"),
        pytest.param("redis://:rEd1s/Pass@host/0", "redis://****@host/0", id="slash"),
        pytest.param("redis://:[pw12]@host/0", "redis://****@host/0", id="brackets"),
        pytest.param("redis://host/0?password=pw&db=1", "redis://host/0?password=****&db=1", id="query"),
        pytest.param("redis://host/0?password=p#w&db=1", "redis://host/0?password=****&db=1", id="hash-in-query"),
        pytest.param("unix://:pw@/run/redis.sock?db=0", "unix://****@/run/redis.sock?db=0", id="socket"),
        pytest.param("redis://user@host/0", "redis://****@host/0", id="user-alone"),
        pytest.param("sqlite:///var/lib/o.sqlite3", "sqlite:///var/lib/o.sqlite3", id="sqlite"),
        pytest.param(
            "sqlite:///run/user@1000/o.sqlite3", "sqlite:///run/user@1000/o.sqlite3", id="sqlite-path-with-at"
        ),
    ],
)
def test_a_password_in_a_store_url_is_masked(url, shown):
    assert outbox.redacted(url) == shown


def test_the_password_can_come_from_the_environment(tmp_path, monkeypatch):
    server = RedisServer(tmp_path, password=PASSWORD).start()
    try:
        url = "redis://127.0.0.1:%d/0" % server.port
        with pytest.raises(StoreError, match="cannot reach"):
            Outbox(url)
        monkeypatch.setenv("PELLORAN_STORE_PASSWORD", PASSWORD)
        with Outbox(url) as box:
            assert box.get(box.put(NUMBER, "let in")).text == "let in"
        # The config's way in: the URL and a password handed to open_store.
        monkeypatch.delenv("PELLORAN_STORE_PASSWORD")
        with Outbox(outbox.open_store(url, password=PASSWORD)) as box:
            assert [m.text for m in box.messages()] == ["let in"]
    finally:
        server.stop()


def _program(args, env):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("PELLORAN_STORE")}
    environment.update(env)
    script = os.path.join(os.path.dirname(sys.executable), "pelloran")
    done = subprocess.run([script] + args, capture_output=True, text=True, env=environment, timeout=60)
    return done.returncode, done.stdout + done.stderr


@pytest.fixture(scope="module")
def locked_redis(tmp_path_factory):
    server = RedisServer(tmp_path_factory.mktemp("locked-redis"), password=PASSWORD).start()
    yield server
    server.stop()


@pytest.mark.parametrize("given", ["--store", "PELLORAN_STORE"])
@pytest.mark.parametrize(
    "url",
    [
        pytest.param("redis://:%s@127.0.0.1:1/0" % PASSWORD, id="nothing-listens"),
        pytest.param("redis://:%s-wrong@127.0.0.1:{port}/0" % PASSWORD, id="wrong-password"),
        pytest.param("redis://127.0.0.1:{port}/0?password=%s-wrong" % PASSWORD, id="wrong-password-in-query"),
        pytest.param("redis://:%s@127.0.0.1:{port}/99999" % PASSWORD, id="no-such-database"),
    ],
)
@pytest.mark.parametrize(
    "command",
    [
        ["outbox"],
        ["outbox", "--json"],
        ["deliver", "--port", "/dev/pelloran-no-such-port"],
        ["send", "--queue", "--port", "/dev/pelloran-no-such-port", NUMBER, "hi"],
    ],
    ids=" ".join,
)
def test_no_command_shows_the_redis_password(locked_redis, given, url, command):
    url = url.format(port=locked_redis.port)
    if given == "--store":
        code, shown = _program(command + ["--store", url], {})
    else:
        code, shown = _program(command, {"PELLORAN_STORE": url})
    assert code == 1 and "pelloran: " in shown
    assert PASSWORD not in shown and "****" in shown


# Passwords as people write them into a URL, unencoded (but the last), each with what the server wants. Every run
# below is checked for each run of three letters and digits of the password, so that a password cut at a # or a /
# does not show in part either.
PASSWORD_FORMS = [
    pytest.param(("Qx7#Vw4", "Qx7#Vw4"), id="hash"),
    pytest.param(("Qx7?Vw4", "Qx7?Vw4"), id="question-mark"),
    pytest.param(("Qx7/Vw4", "Qx7/Vw4"), id="slash"),
    pytest.param(("[Qx7Vw4]", "[Qx7Vw4]"), id="brackets"),
    pytest.param(("Qx7@:Vw4", "Qx7@:Vw4"), id="at-sign-and-colon"),
    pytest.param(("Qx7%23Vw4", "Qx7#Vw4"), id="percent-encoded"),
]
PIECES = ("Qx7", "Vw4")
COMMANDS = [
    ["outbox"],
    ["outbox", "--json"],
    ["deliver", "--port", "/dev/pelloran-no-such-port"],
    ["send", "--queue", "--port", "/dev/pelloran-no-such-port", NUMBER, "hi"],
]


@pytest.fixture(scope="module", params=PASSWORD_FORMS)
def redis_of_form(request, tmp_path_factory):
    """A redis-server that wants a password with characters a URL parser reads as its own; (as written, server)."""
    written, password = request.param
    server = RedisServer(tmp_path_factory.mktemp("redis-form"), password=password).start()
    yield written, server
    server.stop()


@pytest.mark.parametrize("command", COMMANDS, ids=" ".join)
def test_a_wrong_password_of_any_form_never_shows(redis_of_form, command):
    written, server = redis_of_form
    code, shown = _program(command + ["--store", "redis://:%sZ@127.0.0.1:%d/0" % (written, server.port)], {})
    assert code == 1 and "pelloran: " in shown and "redis://****@127.0.0.1:%d/0" % server.port in shown
    assert not [piece for piece in PIECES if piece in shown], shown


def test_a_password_of_any_form_in_the_url_opens_the_store(redis_of_form):
    written, server = redis_of_form
    url = "redis://:%s@127.0.0.1:%d/0" % (written, server.port)
    put = _program(["send", "--queue", "--port", "/dev/pelloran-no-such-port", "--store", url, NUMBER, "let in"], {})
    code, shown = _program(["outbox", "--json", "--store", url], {})
    assert code == 0, shown
    assert [entry["text"] for entry in json.loads(shown)] == ["let in"]
    assert not [piece for piece in PIECES if piece in put[1] + shown], put[1] + shown


def test_the_program_takes_the_password_from_a_file(locked_redis, tmp_path):
    secret = tmp_path / "store-password"
    secret.write_text(PASSWORD + "\n")
    os.chmod(secret, 0o600)
    url = "redis://127.0.0.1:%d/0" % locked_redis.port
    assert _program(["outbox", "--json", "--store", url], {})[0] == 1
    code, shown = _program(["outbox", "--json", "--store", url], {"PELLORAN_STORE_PASSWORD_FILE": str(secret)})
    assert (code, shown) == (0, "[]\n")
