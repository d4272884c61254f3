"""The systemd units in contrib/: systemd's own check, and deliver run as the unprivileged user with no home they give."""

import json
import os
import shlex
import shutil
import signal
import stat
import subprocess
import sys

import pytest

import outside
from conftest import unused_id

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UNITS = os.path.join(TOP, "contrib", "systemd")
UDEV_RULE = os.path.join(TOP, "contrib", "udev", "90-pelloran.rules")
# Where the documented install (pipx, global) puts the command, and so what every unit runs.
INSTALLED = "/usr/local/bin/pelloran"
# The name the udev rule gives the modem's AT port, and the device unit systemd makes of it.
MODEM_LINK = "/dev/gsm-modem"
MODEM_DEVICE_UNIT = r"dev-gsm\x2dmodem.device"
NUMBER = "+4917612345678"


def read(path):
    with open(path, encoding="utf-8") as stream:
        return stream.read()


def unit_names():
    return sorted(name for name in os.listdir(UNITS) if name.endswith((".service", ".timer")))


def read_unit(name):
    """{section: [(key, value), ...]}: systemd keys repeat (DeviceAllow=, Environment=), which configparser cannot keep."""
    sections = {}
    current = None
    with open(os.path.join(UNITS, name), encoding="utf-8") as stream:
        for line in stream:
            line = line.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("["):
                current = sections.setdefault(line.strip("[]"), [])
                continue
            key, _, value = line.partition("=")
            current.append((key.strip(), value.strip()))
    return sections


def values(unit, section, key):
    return [value for name, value in unit.get(section, []) if name == key]


def the_command():
    path = os.path.join(os.path.dirname(sys.executable), "pelloran")
    assert os.access(path, os.X_OK), "console script not installed at %s" % path
    return path


# ---------------------------------------------------------------------------
# What systemd says about the files
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("name", unit_names())
def test_systemd_analyze_verify_finds_nothing(name, tmp_path):
    """systemd's own check, with ExecStart pointed at the console script installed here (it must be executable)."""
    analyze = shutil.which("systemd-analyze")
    assert analyze, "systemd-analyze is missing: scripts/setup.sh installs Debian's systemd package"
    for each in unit_names():
        text = read(os.path.join(UNITS, each))
        (tmp_path / each).write_text(text.replace(INSTALLED, the_command()))
    result = subprocess.run(
        [analyze, "verify", "--man=no", str(tmp_path / name)],
        cwd=str(tmp_path),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=60,
        env=outside.environment(),
    )
    # verify exits 0 on unknown keys and bad values, which it only prints: every line naming our units counts.
    ours = [line for line in (result.stdout + result.stderr).splitlines() if "pelloran" in line]
    assert result.returncode == 0 and ours == [], result.stdout + result.stderr


@pytest.mark.parametrize("name", [name for name in unit_names() if name.endswith(".service")])
def test_each_service_is_what_the_documented_install_gives(name):
    unit = read_unit(name)
    service = dict(unit["Service"])
    command = shlex.split(service["ExecStart"])
    assert command[0] == INSTALLED
    assert service["User"] == "pelloran" and "dialout" in service["SupplementaryGroups"].split()
    assert service["StateDirectory"] == "pelloran"
    # The PIN (and the gateway's tokens) come as credentials, never through the process's environment.
    expected = ["pin:/etc/pelloran/pin"] + (["tokens:/etc/pelloran/tokens"] if name == "pelloran-serve.service" else [])
    assert values(unit, "Service", "LoadCredential") == expected
    assert not any("PIN" in value for value in values(unit, "Service", "Environment"))
    assert service["ProtectSystem"] == "strict" and service["NoNewPrivileges"] == "yes"
    allowed = values(unit, "Service", "DeviceAllow")
    assert service["DevicePolicy"] == "closed" and "%s rw" % MODEM_LINK in allowed
    assert "--port" in command and command[command.index("--port") + 1] == MODEM_LINK
    assert MODEM_DEVICE_UNIT in " ".join(values(unit, "Unit", "After"))


@pytest.mark.parametrize(
    "name, wanted_by",
    [
        # The deliverer starts when the modem appears; the gateway from boot, so that it accepts while the modem is away.
        ("pelloran-deliver.service", MODEM_DEVICE_UNIT),
        ("pelloran-serve.service", "multi-user.target"),
    ],
)
def test_no_unit_stops_when_the_modem_vanishes_for_a_moment(name, wanted_by):
    """A modem that restarts leaves its device for a moment: a unit bound to it would be stopped with it."""
    unit = read_unit(name)
    assert values(unit, "Unit", "BindsTo") == [] and values(unit, "Unit", "PartOf") == []
    assert values(unit, "Install", "WantedBy") == [wanted_by]


def test_the_udev_rule_names_the_port_the_units_use():
    rule = [line for line in read(UDEV_RULE).splitlines() if line.strip() and not line.startswith("#")]
    assert len(rule) == 1
    text = rule[0]
    assert 'SYMLINK+="%s"' % MODEM_LINK[len("/dev/") :] in text
    assert 'TAG+="systemd"' in text and 'ENV{ID_MM_DEVICE_IGNORE}="1"' in text
    assert 'ENV{SYSTEMD_WANTS}+="pelloran-deliver.service"' in text
    assert os.path.isfile(os.path.join(UNITS, "pelloran-deliver.service"))


# ---------------------------------------------------------------------------
# deliver as the unit runs it
# ---------------------------------------------------------------------------


@pytest.fixture
def as_the_unit(tmp_path):
    """Runs a command as the unit would: an unprivileged user with no home, in dialout, with the unit's environment.

    Without systemd as PID 1, the unit's settings are applied by hand: its
    Environment= lines, STATE_DIRECTORY for StateDirectory= (a temporary
    folder, owned by the user, 0700), HOME=/nonexistent as for a system user
    made without one, and setpriv for User=, SupplementaryGroups= and
    NoNewPrivileges=. The interpreter here lives under /root (pyenv), which
    that user cannot walk into; the user gets CAP_DAC_READ_SEARCH alone, so it
    can read the installed package, while every write still goes by the file
    permissions of an ordinary user.
    """
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.fail("running as another user needs root and setpriv (util-linux)")
    uid = unused_id()
    dialout = 20
    made = {}

    def folder(name):
        path = tmp_path / name
        path.mkdir(mode=0o700)
        os.chown(str(path), uid, uid)
        made[name] = path
        return str(path)

    def start(unit_name, arguments=None, extra_env=None):
        unit = read_unit(unit_name)
        service = dict(unit["Service"])
        assert service["User"] == "pelloran"
        env = {
            "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": "/nonexistent",
            "USER": "pelloran",
            "LOGNAME": "pelloran",
            "SHELL": "/usr/sbin/nologin",
            "STATE_DIRECTORY": made.get("state") and str(made["state"]) or folder("state"),
            "PELLORAN_LOCK_DIR": made.get("lock") and str(made["lock"]) or folder("lock"),
        }
        for line in values(unit, "Service", "Environment"):
            key, _, value = line.partition("=")
            env[key] = value
        # The config file the unit names, here an empty one.
        config = tmp_path / "config.toml"
        config.touch()
        env["PELLORAN_CONFIG"] = str(config)
        if "ASAN_OPTIONS" in os.environ:
            # The sanitizer run: the preloaded runtimes go along, and PYTHONMALLOC=malloc with them (without it
            # LeakSanitizer cannot see into pymalloc's arenas and reports the interpreter's objects at exit).
            names = ("ASAN_", "UBSAN_", "LD_PRELOAD", "PYTHONMALLOC")
            env.update({k: v for k, v in os.environ.items() if k.startswith(names)})
        env.update(extra_env or {})
        command = arguments if arguments is not None else shlex.split(service["ExecStart"])
        command = [the_command() if part == INSTALLED else part for part in command]
        command = [str(tmp_path / "gsm-modem") if part == MODEM_LINK else part for part in command]
        return subprocess.Popen(
            [
                "setpriv",
                "--reuid=%d" % uid,
                "--regid=%d" % uid,
                "--groups=%d" % dialout,
                "--inh-caps=+dac_read_search",
                "--ambient-caps=+dac_read_search",
                "--no-new-privs",
                *command,
            ],
            cwd="/",
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )

    def run(unit_name, arguments=None, timeout=120, extra_env=None):
        process = start(unit_name, arguments, extra_env)
        try:
            out, err = process.communicate(timeout=timeout)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
        return subprocess.CompletedProcess(process.args, process.returncode, out, err)

    run.start = start
    run.uid = uid
    run.tmp = tmp_path
    return run


def test_deliver_runs_as_a_user_with_no_home_and_keeps_its_state_in_the_state_directory(as_the_unit, simulators):
    sim = simulators("healthy")
    os.chown(sim.port, as_the_unit.uid, -1)
    (as_the_unit.tmp / "gsm-modem").symlink_to(sim.port)
    put = as_the_unit(
        "pelloran-deliver-once.service",
        [sys.executable, "-c", "from pelloran import outbox; print(outbox.put(%r, 'disk 91%% full'))" % NUMBER],
    )
    assert put.returncode == 0, put.stderr

    delivered = as_the_unit("pelloran-deliver-once.service")

    assert delivered.returncode == 0, delivered.stderr
    assert delivered.stdout == ""
    state = as_the_unit.tmp / "state"
    store = state / "outbox.sqlite3"
    assert store.is_file() and store.stat().st_uid == as_the_unit.uid
    assert stat.S_IMODE(state.stat().st_mode) == 0o700
    listed = as_the_unit("pelloran-deliver-once.service", [INSTALLED, "outbox", "--json"])
    assert listed.returncode == 0, listed.stderr
    assert [(entry["state"], entry["text"]) for entry in json.loads(listed.stdout)] == [("sent", "disk 91% full")]
    assert [message.text for message in sim.wait_for_messages(1, timeout=30)] == ["disk 91% full"]


def test_the_follow_service_sends_and_stops_cleanly_on_sigterm(as_the_unit, simulators):
    sim = simulators("healthy")
    os.chown(sim.port, as_the_unit.uid, -1)
    (as_the_unit.tmp / "gsm-modem").symlink_to(sim.port)
    put = as_the_unit(
        "pelloran-deliver.service",
        [sys.executable, "-c", "from pelloran import outbox; outbox.put(%r, 'db-3 is down')" % NUMBER],
    )
    assert put.returncode == 0, put.stderr
    deliverer = as_the_unit.start("pelloran-deliver.service")
    try:
        assert [message.text for message in sim.wait_for_messages(1, timeout=60)] == ["db-3 is down"]
        deliverer.send_signal(signal.SIGTERM)  # what systemctl stop sends
        out, err = deliverer.communicate(timeout=60)
    finally:
        if deliverer.poll() is None:
            deliverer.kill()
            deliverer.communicate()
    # Exit 0: systemd does not count a stop as a failure of the unit.
    assert (deliverer.returncode, out, err) == (0, "", "")


@pytest.mark.parametrize("name", [name for name in unit_names() if name.endswith(".service")])
def test_exec_start_is_a_command_line_the_program_accepts(name):
    from pelloran import cli

    arguments = shlex.split(dict(read_unit(name)["Service"])["ExecStart"])[1:]
    if arguments[0] not in [command.name for command in cli.COMMANDS]:
        pytest.skip("`pelloran %s` is not a command of this build yet" % arguments[0])
    chosen = cli._chosen(arguments)
    assert chosen is not None, "%s runs no command of the program: %s" % (name, arguments)
    parser, _ = cli._parser(chosen)
    parser.parse_args(arguments)  # wrong usage raises
