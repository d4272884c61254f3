"""What another user of the same host can do through the files pelloran reads: the configuration, secrets, outboxes.

Each attack is made as that user would make it: files they own or that they
may write, placed where root's run reads them, and symbolic links where root's
run writes. The program must refuse each one, saying how to fix it, before
anything reaches a modem or a file.
"""

import contextlib
import os
import shutil
import sqlite3
import subprocess

import pytest

from conftest import unused_id
from pelloran._cli import config
from pelloran.outbox import Outbox

PIN = "4321"
NUMBER = "+15555550123"
PREMIUM = "+449099000123"


@pytest.fixture
def give():
    """Gives a file to another user, as if they had made it (needs root)."""
    if os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    uid = unused_id()

    def to_them(path):
        os.chown(str(path), uid, uid)

    return to_them


def owned(path, owner, mode, give):
    """`path` owned by `owner` ("me", or "them": another user) with `mode`."""
    if owner == "them":
        give(path)
    os.chmod(str(path), mode)
    return str(path)


# ---------------------------------------------------------------------------
# The configuration file chooses the port the PIN goes to
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "owner, mode, fixes",
    [
        pytest.param("them", 0o666, ["chown root", "chmod go-w"], id="theirs-writable-by-all"),
        pytest.param("them", 0o600, ["chown root"], id="theirs-private"),
        pytest.param("me", 0o666, ["chmod go-w"], id="mine-writable-by-all"),
        pytest.param("me", 0o664, ["chmod go-w"], id="mine-writable-by-the-group"),
        pytest.param("me", 0o644, None, id="mine-readable-by-all"),
    ],
)
def test_the_pin_goes_only_to_a_port_that_a_sound_configuration_names(
    simulators, tmp_path, give, run, owner, mode, fixes
):
    sim = simulators("pin", pin=PIN)
    if owner == "them":
        give(sim.path)  # their own pseudo-terminal, standing in for a modem
    path = tmp_path / "config.toml"
    path.write_text('port = "%s"\n' % sim.path)
    owned(path, owner, mode, give)

    done = run(["send", "--config", str(path), NUMBER, "disk full"], env={"PELLORAN_PIN": PIN})

    if fixes is None:
        assert done.returncode == 0, done.stderr
        assert 'AT+CPIN="%s"' % PIN in sim.commands
        return
    assert done.returncode == 1 and done.stdout == ""
    assert sim.transcript == []  # nothing at all reached the port
    assert done.stderr.startswith("pelloran: %s: " % path)
    assert all("%s %s" % (fix, path) in done.stderr for fix in fixes), done.stderr
    assert PIN not in done.stderr


# ---------------------------------------------------------------------------
# Files that hold a secret
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("owner", ["them", "me"])
@pytest.mark.parametrize("source", ["pin_file", "PELLORAN_PIN_FILE", "credential"])
def test_a_pin_file_of_another_user_is_refused_before_any_port(simulators, tmp_path, give, run, source, owner):
    sim = simulators("pin", pin=PIN)
    secret = tmp_path / "credentials" / config.PIN_CREDENTIAL
    secret.parent.mkdir()
    secret.write_text(PIN + "\n")
    owned(secret, owner, 0o600, give)
    path = tmp_path / "config.toml"
    path.write_text('port = "%s"\n' % sim.path + ('pin_file = "%s"\n' % secret if source == "pin_file" else ""))
    os.chmod(str(path), 0o600)
    env = {
        "PELLORAN_PIN_FILE": {"PELLORAN_PIN_FILE": str(secret)},
        "credential": {"CREDENTIALS_DIRECTORY": str(secret.parent)},
    }.get(source, {})

    done = run(["send", "--config", str(path), NUMBER, "disk full"], env=env)

    if owner == "me":
        assert done.returncode == 0, done.stderr
        assert 'AT+CPIN="%s"' % PIN in sim.commands
        return
    assert done.returncode == 1 and sim.transcript == []
    assert "not to root: chown root %s" % secret in done.stderr


@pytest.mark.parametrize(
    "key, text",
    [
        ("pin_file", 'pin_file = "{}"'),
        ("store_password_file", 'store_password_file = "{}"'),
        ("serve.token_file", '[serve]\ntoken_file = "{}"'),
    ],
)
@pytest.mark.parametrize(
    "owner, mode, fix",
    [
        pytest.param("them", 0o600, "chown root", id="theirs"),
        pytest.param("them", 0o644, "chmod 600", id="theirs-readable"),
        pytest.param("me", 0o620, "chmod 600", id="mine-writable-by-the-group"),
    ],
)
def test_every_file_that_holds_a_secret_is_held_to_the_same_rule(tmp_path, give, key, text, owner, mode, fix):
    secret = tmp_path / "secret"
    secret.write_text("s3cret-Value\n")
    owned(secret, owner, mode, give)
    path = tmp_path / "config.toml"
    path.write_text(text.format(secret) + "\n")
    os.chmod(str(path), 0o600)

    (error,) = config.check(str(path))

    assert error.key == key and "%s %s" % (fix, secret) in str(error)
    assert "s3cret" not in str(error)


# ---------------------------------------------------------------------------
# The outbox file chooses what is sent, and where root writes
# ---------------------------------------------------------------------------


def _rows(path):
    # A connection's own with block ends a transaction, not the connection: closing() closes it.
    with contextlib.closing(sqlite3.connect(path)) as db:
        return db.execute("SELECT number, text FROM messages ORDER BY id").fetchall()


@pytest.mark.parametrize(
    "owner, mode, fixes",
    [
        pytest.param("them", 0o666, ["chown root", "chmod go-w"], id="theirs-writable-by-all"),
        pytest.param("them", 0o600, ["chown root"], id="theirs-private"),
        pytest.param("me", 0o666, ["chmod go-w"], id="mine-writable-by-all"),
        pytest.param("me", 0o660, ["chmod go-w"], id="mine-writable-by-the-group"),
        pytest.param("me", 0o640, None, id="mine-readable-by-the-group"),
    ],
)
def test_an_outbox_file_that_someone_else_could_write_is_refused(tmp_path, give, run, owner, mode, fixes):
    # Their outbox, with their message to a premium number waiting in it.
    store = str(tmp_path / "outbox.sqlite3")
    with Outbox("sqlite://" + store) as box:
        box.put(PREMIUM, "win a prize")
    owned(store, owner, mode, give)
    url = "sqlite://" + store

    listed = run(["outbox", "--json", "--store", url])
    put = run(
        ["send", "--queue", "--port", "/dev/pelloran-no-such-port", "--store", url, NUMBER, "db-3 password reset"]
    )

    if fixes is None:
        assert listed.returncode == 0, listed.stderr
        assert [number for number, _ in _rows(store)] == [PREMIUM, NUMBER]
        return
    for done in (listed, put):
        assert done.returncode == 1 and done.stdout == ""
        assert "cannot use %s as an outbox" % store in done.stderr
        assert all("%s %s" % (fix, store) in done.stderr for fix in fixes), done.stderr
    assert _rows(store) == [(PREMIUM, "win a prize")]  # root's text never reached their file


@pytest.mark.parametrize(
    "link, target_exists",
    [
        pytest.param("", False, id="dangling-link-as-the-outbox"),
        pytest.param("", True, id="link-to-a-file-as-the-outbox"),
        pytest.param("-wal", True, id="link-as-the-wal"),
        pytest.param("-shm", True, id="link-as-the-shared-memory"),
        pytest.param("-journal", True, id="link-as-the-journal"),
    ],
)
def test_an_outbox_is_never_opened_through_a_symbolic_link(tmp_path, run, link, target_exists):
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(str(shared), 0o1777)  # as /tmp and /run/lock are
    store = str(shared / "outbox.sqlite3")
    if link:
        with Outbox("sqlite://" + store) as box:
            box.put(NUMBER, "already here")
    target = tmp_path / "precious"
    if target_exists:
        target.write_bytes(b"root's own file\n")
    os.symlink(str(target), store + link)

    done = run(
        ["send", "--queue", "--port", "/dev/pelloran-no-such-port", "--store", "sqlite://" + store, NUMBER, "hi"]
    )

    assert done.returncode == 1 and done.stdout == ""
    assert "%s is a symbolic link" % (store + link) in done.stderr
    if target_exists:
        assert target.read_bytes() == b"root's own file\n"
    else:
        assert not target.exists()


# ---------------------------------------------------------------------------
# The gateway's TLS key
# ---------------------------------------------------------------------------


@pytest.mark.skipif(shutil.which("openssl") is None, reason="openssl is not installed")
@pytest.mark.parametrize(
    "holder, owner, mode, fix",
    [
        pytest.param("key", "me", 0o644, "chmod 600", id="key-readable-by-all"),
        pytest.param("key", "me", 0o660, "chmod 600", id="key-writable-by-the-group"),
        pytest.param("key", "them", 0o600, "chown root", id="key-of-another-user"),
        pytest.param("certificate", "me", 0o644, "chmod 600", id="key-inside-a-certificate-readable-by-all"),
    ],
)
def test_serve_refuses_a_tls_key_that_others_could_read_or_write(tmp_path, give, run, holder, owner, mode, fix):
    pytest.importorskip("aiohttp", reason="the gateway needs the serve extra")
    certificate, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
         "-keyout", str(key), "-out", str(certificate)],
        check=True, capture_output=True, timeout=60,
    )  # fmt: skip
    if holder == "certificate":
        certificate.write_bytes(certificate.read_bytes() + key.read_bytes())
        key.unlink()
        arguments, secret = ["--tls-cert", str(certificate)], certificate
    else:
        arguments, secret = ["--tls-cert", str(certificate), "--tls-key", str(key)], key
    owned(secret, owner, mode, give)
    store = "sqlite://%s" % (tmp_path / "outbox.sqlite3")

    done = run(["serve", "--no-deliver", "--store", store, "--listen", "127.0.0.1:0"] + arguments, timeout=30)

    assert done.returncode == 1
    assert done.stderr.startswith("pelloran: cannot use the TLS key %s: " % secret)
    assert "%s %s" % (fix, secret) in done.stderr
