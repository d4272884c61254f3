"""Shared fixtures: fresh interpreters for once-per-process behaviour, and the scriptable fakes bound into pelloran.send_sms."""

import gc
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
import tracemalloc
import types
from typing import NamedTuple

import pytest

# pytester runs test files of a made-up user project, as with the sms_modem plugin.
pytest_plugins = ["pytester"]

TESTS = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(TESTS, "fakes")
# A mark for the tests that probe real device nodes on Linux.
needs_linux = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="probes Linux device nodes")
needs_dictless_modules = pytest.mark.skipif(
    types.ModuleType.__new__(types.ModuleType).__dict__ is not None,
    reason="this interpreter gives every module object a namespace",
)


def run_fresh(code, *, fakes=False, path=(), cwd=None, env=None, timeout=60):
    """Runs `code` in a new interpreter and returns the JSON value it prints last.

    With `fakes`, the scriptable stand-ins come first on sys.path, so the
    submodule imports them as `serial` and `gsmmodem.modem`; `path` adds
    further directories in front. A failing child fails the test with its
    output.
    """
    prelude = "import sys, json\n"
    entries = list(path) + ([FAKES] if fakes else [])
    if entries:
        prelude += "sys.path[:0] = %r\n" % (entries,)
    environment = dict(os.environ)
    environment.pop("PYTHONPATH", None)
    environment.update(env or {})
    completed = subprocess.run(
        [sys.executable, "-X", "dev", "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        cwd=cwd or TESTS,
        env=environment,
        timeout=timeout,
    )
    if completed.returncode != 0:
        pytest.fail(
            "child interpreter failed (%d):\n%s\n%s" % (completed.returncode, completed.stdout, completed.stderr)
        )
    lines = completed.stdout.strip().splitlines()
    if not lines:
        pytest.fail("child interpreter printed nothing:\n%s" % completed.stderr)
    return json.loads(lines[-1])


# Bytes the traced allocations may grow by over the second half of a sweep's
# rounds: a leak of one small object per call, over the thousands of calls of
# those rounds, is well above it.
GROWTH_BOUND = 64 * 1024
# Under a leak checker of its own (memcheck.sh and sanitize.sh set
# PELLORAN_LEAK_CHECKER), tracemalloc stays off: both report its bookkeeping,
# which it keeps where they cannot follow, as lost memory.
TRACE_MEMORY = not os.environ.get("PELLORAN_LEAK_CHECKER")


class Sweep(NamedTuple):
    before: list  # reference counts of the tracked objects after the warm-up
    after: list  # and after the measured rounds
    growth: int  # bytes by which the traced allocations grew over the second half of those rounds


def reference_counts(run, tracked, *, warm_up=5, rounds=300):
    """Runs `run` until caches are warm, then `rounds` times more.

    Returns the reference counts of the `tracked` objects before and after the
    measured rounds, and the growth of the traced memory (tracemalloc) over
    their second half: equal lists mean nothing was leaked on them, and a
    growth below GROWTH_BOUND that no new object was kept either. The first
    half lets the interpreter's own caches settle: on 3.11 to 3.13 the traced
    memory of the send_sms sweep grew by 60 to 80 KiB over 300 rounds, of which
    under 10 KiB in the second half, and not in proportion to the calls.
    """
    for _ in range(warm_up):
        run()
    start = TRACE_MEMORY and not tracemalloc.is_tracing()
    if start:
        tracemalloc.start()
    try:
        gc.collect()
        before = [sys.getrefcount(obj) for obj in tracked]
        for _ in range(rounds // 2):
            run()
        gc.collect()
        traced = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds - rounds // 2):
            run()
        gc.collect()
        growth = tracemalloc.get_traced_memory()[0] - traced  # 0 where nothing is traced
        # Counted as before: a zip() would hold each object in its reused result tuple.
        after = [sys.getrefcount(obj) for obj in tracked]
    finally:
        if start:
            tracemalloc.stop()
    return Sweep(before, after, growth)


# The installed console script, beside the interpreter running the tests.
SCRIPT = os.path.join(os.path.dirname(sys.executable), "pelloran")
ROOT = os.path.dirname(TESTS)


class Run(NamedTuple):
    returncode: int
    stdout: str
    stderr: str
    seconds: float
    ended: float  # time.monotonic() when the process had exited


def program_environment(env=None):
    """The test's environment for a program it starts, without a PIN or an outbox store of the caller's own."""
    environment = {k: v for k, v in os.environ.items() if k not in ("PELLORAN_PIN", "PELLORAN_STORE")}
    environment["PYTHONIOENCODING"] = "utf-8"
    if "ASAN_OPTIONS" in environment:
        # In the sanitizer run, LeakSanitizer's exit-time scan of a deliverer whose lease renewals ran crashed in
        # its own tracer ("Tracer caught signal 11 ... LeakSanitizer has encountered a fatal error"), failing the
        # exit status the tests check. Leaks are the test process's own checks; the children's memory errors
        # are still caught.
        environment["ASAN_OPTIONS"] += ":detect_leaks=0"
    environment.update(env or {})
    return environment


def start_program(args, *, command=None, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, env=None):
    """Starts the program (the console script, or `command`) with `args` in a new session, without a terminal."""
    if not os.path.isfile(SCRIPT):
        pytest.fail("console script not installed at %s" % SCRIPT)
    return subprocess.Popen(
        list(command or [SCRIPT]) + list(args),
        stdin=stdin,
        stdout=subprocess.PIPE,
        stderr=stderr,
        env=program_environment(env),
        cwd=ROOT,
        start_new_session=True,
    )


def run_program(args, *, stdin="", env=None, timeout=60, command=None, wrap=list):
    """Runs the program to its end (`wrap` may put a command in front, as without_root_rights does); a Run."""
    started = time.monotonic()
    process = start_program([], command=wrap(list(command or [SCRIPT]) + list(args)), stdin=subprocess.PIPE, env=env)
    try:
        out, err = process.communicate(stdin.encode("utf-8"), timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        pytest.fail("pelloran %s still running after %d s:\n%s" % (" ".join(args), timeout, err.decode()))
    ended = time.monotonic()
    return Run(process.returncode, out.decode("utf-8"), err.decode("utf-8"), ended - started, ended)


@pytest.fixture
def run():
    """Runs the program to its end: run_program."""
    return run_program


@pytest.fixture(autouse=True)
def state_folder(tmp_path_factory, monkeypatch):
    """Every test gets an empty state folder of its own (PELLORAN_STATE_DIR), children included,
    so nothing a test runs reads or writes what the user's own runs remember."""
    path = tmp_path_factory.mktemp("state")
    monkeypatch.setenv("PELLORAN_STATE_DIR", str(path))
    return path


@pytest.fixture(autouse=True)
def no_configuration(tmp_path_factory, monkeypatch):
    """No test reads the user's configuration file or secrets: the user's config folder is an empty one of the
    test's own, and the variables that name a file, a PIN or credentials are unset, children included."""
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path_factory.mktemp("config")))
    for variable in ("PELLORAN_CONFIG", "PELLORAN_PIN_FILE", "PELLORAN_STORE_PASSWORD_FILE", "CREDENTIALS_DIRECTORY"):
        monkeypatch.delenv(variable, raising=False)


@pytest.fixture(autouse=True)
def lock_folder(tmp_path_factory, monkeypatch):
    """Every test gets an empty lock folder of its own (PELLORAN_LOCK_DIR), children included, so that no test
    writes UUCP lock files into the machine's /var/lock or meets another test's."""
    path = tmp_path_factory.mktemp("locks")
    monkeypatch.setenv("PELLORAN_LOCK_DIR", str(path))
    return path


# Processes that a fixture wider than one test starts for the tests it serves (the session's redis-server).
OUTLIVING = set()


def _proc_file(path):
    """A file of /proc, read whole through the descriptor calls (a test may have replaced the built-in open)."""
    descriptor = os.open(path, os.O_RDONLY)
    try:
        chunks = []
        while True:
            chunk = os.read(descriptor, 65536)
            if not chunk:
                return b"".join(chunks).decode("utf-8", "replace")
            chunks.append(chunk)
    finally:
        os.close(descriptor)


def running_children():
    """The PIDs of this process's children that still run (one that has ended and is not yet reaped is left out)."""
    found = set()
    for listing in glob.glob("/proc/self/task/*/children"):
        try:
            found.update(int(pid) for pid in _proc_file(listing).split())
        except OSError:
            pass
    return {pid for pid in found if _runs(pid)}


def _runs(pid):
    try:
        state = _proc_file("/proc/%d/stat" % pid).rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def _command_line(pid):
    try:
        return _proc_file("/proc/%d/cmdline" % pid).replace("\0", " ").strip()
    except OSError:
        return "?"


@pytest.fixture(autouse=True)
def no_process_left():
    """Every process a test starts ends with the test. One left running could go on after the test: a sender
    pointed at a pseudo-terminal would reach whichever simulator, of this run or of another interpreter's run beside
    it, is given that name next. One that is still running a while after the test is killed, with its process
    group, and fails the test."""
    if not os.path.isdir("/proc/self/task"):
        yield
        return
    before = running_children()
    yield
    # A while for one that was told to stop, or killed, to be gone.
    deadline = time.monotonic() + 10
    left = running_children() - before - OUTLIVING
    while left and time.monotonic() < deadline:
        time.sleep(0.1)
        left &= running_children()
    if left:
        described = ["%d: %s" % (pid, _command_line(pid)) for pid in sorted(left)]
        for pid in left:
            try:
                if os.getpgid(pid) == pid:
                    os.killpg(pid, signal.SIGKILL)
                else:
                    os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        pytest.fail("the test left processes running (killed now):\n" + "\n".join(described), pytrace=False)


def places_in_line(lock_folder):
    """The places in the ports' waiting lines, a file each in the lock folder: one is there from the moment a sender
    waits for a port that another sender or program holds until that wait ends."""
    return sorted(name for name in os.listdir(lock_folder) if name.startswith("LWT."))


def wait_for_handler(process, signal_number, timeout=60):
    """Waits until `process` has set a handler of its own for the signal (SigCgt in /proc): a program that stops
    cleanly on it is ready to from then on, where before it the signal's default action would end it."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            status = dict(line.split(":", 1) for line in _proc_file("/proc/%d/status" % process.pid).splitlines())
            if int(status["SigCgt"], 16) >> (signal_number - 1) & 1:
                return
        except (OSError, ValueError, KeyError):
            pass
        if process.poll() is not None or time.monotonic() > deadline:
            pytest.fail("%s never set a handler for %s" % (process.args, signal.Signals(signal_number).name))
        time.sleep(0.05)


@pytest.fixture
def fresh():
    """Runs a snippet in a fresh interpreter; the snippet prints json.dumps(result) last."""
    return run_fresh


@pytest.fixture(scope="session")
def module():
    """The submodule pelloran.send_sms, imported with the real pyserial and driver."""
    import pelloran.send_sms

    return pelloran.send_sms


@pytest.fixture
def fake_serial(module, monkeypatch):
    """The fake pyserial, reset and bound as `serial` in the submodule namespace."""
    from fakes import serial

    serial.reset()
    monkeypatch.setattr(module, "serial", serial)
    return serial


@pytest.fixture
def fake_driver(module, monkeypatch):
    """The fake driver module, reset, with its GsmModem and SentSms bound in the submodule namespace."""
    from fakes.gsmmodem import modem

    modem.reset()
    monkeypatch.setattr(module, "GsmModem", modem.GsmModem)
    monkeypatch.setattr(module, "SentSms", modem.SentSms)
    return modem


@pytest.fixture
def device_nodes(tmp_path):
    """Paths of each kind a glob of /dev may list: `pty` (a pseudo-terminal, which pyserial opens and configures),
    `missing`, `file` (a regular file: opens, but is no terminal), `directory`; each name, once, in a new node."""
    held = []
    made = {}

    def make(kind):
        index = sum(1 for name in made if name.startswith(kind))
        name = "%s%d" % (kind, index)
        if kind == "pty":
            controller, terminal = os.openpty()
            held.extend((controller, terminal))
            made[name] = os.ttyname(terminal)
        elif kind == "missing":
            made[name] = str(tmp_path / name)
        elif kind == "file":
            (tmp_path / name).write_text("not a terminal")
            made[name] = str(tmp_path / name)
        else:
            (tmp_path / name).mkdir()
            made[name] = str(tmp_path / name)
        return made[name]

    yield make
    for fd in held:
        os.close(fd)


@pytest.fixture
def discovered(module, monkeypatch):
    """Binds the paths that the real serial_ports() (and the probe) of this process discover: `glob` in the
    submodule's namespace becomes the pytest plugin's stand-in, which answers every pattern with them."""
    from pelloran.pytest_plugin import _OnlyThese

    def bind(paths):
        fixed = list(paths)  # the stand-in asks for the paths at each search: these never move
        monkeypatch.setattr(module, "glob", _OnlyThese(lambda: list(fixed)))

    return bind


def unused_id():
    """A user and group id that no account on this machine has: "another user" for a test that runs as root."""
    import pwd

    for candidate in range(64990, 60000, -1):
        try:
            pwd.getpwuid(candidate)
        except KeyError:
            return candidate
    pytest.fail("no unused uid")


def without_root_rights(command):
    """`command` run so that file modes and tty exclusivity bind it: as it is for an ordinary user, and for root
    with the capabilities that override them dropped (setpriv), as CI runs the suite."""
    if os.geteuid() != 0:
        return list(command)
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("running as root without setpriv: permissions cannot bind")
    dropped = "-dac_override,-dac_read_search,-sys_admin"
    return [setpriv, "--bounding-set=" + dropped, "--inh-caps=" + dropped] + list(command)


@pytest.fixture
def quick_reader(monkeypatch):
    """The driver's reader thread polls the line with a 1 s read timeout and close() joins it, so each close waits
    out up to a second. A short poll keeps the tests quick; close() still stops, joins and closes the same way."""
    from gsmmodem.serial_comms import SerialComms

    monkeypatch.setattr(SerialComms, "timeout", 0.05)


@pytest.fixture
def platform(module, monkeypatch):
    """Binds a stand-in for `sys` whose platform is the given text."""

    def bind(name):
        monkeypatch.setattr(module, "sys", types.SimpleNamespace(platform=name))

    return bind


@pytest.fixture
def ports(module, monkeypatch):
    """Rebinds `serial_ports` to return the given names, as a caller who knows the port would."""

    def bind(names):
        monkeypatch.setattr(module, "serial_ports", lambda: list(names))

    return bind


@pytest.fixture(scope="session")
def redis_server(tmp_path_factory):
    """A redis-server started for this test session on a loopback port, and stopped at its end."""
    from redis_server import RedisServer

    server = RedisServer(tmp_path_factory.mktemp("redis")).start()
    OUTLIVING.add(server.process.pid)
    yield server
    server.stop()


@pytest.fixture(params=["sqlite", "redis"])
def store_url(request, tmp_path):
    """The URL of an empty outbox store: a SQLite file, or the session's redis-server emptied for the test."""
    if request.param == "sqlite":
        return "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
    import redis

    server = request.getfixturevalue("redis_server")
    client = redis.Redis.from_url(server.url)
    client.flushall()
    client.close()
    return server.url


def pytest_collection_modifyitems(config, items):
    """Tests marked `slow` (soaks, many processes through one modem) run only where PELLORAN_SLOW=1.

    The test command sets it for one interpreter's run, so the long soaks run
    once per test command and not once per interpreter and build.
    """
    if os.environ.get("PELLORAN_SLOW") == "1":
        return
    skip = pytest.mark.skip(reason="slow: runs where PELLORAN_SLOW=1 (the CPython 3.9 run of the test command)")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


@pytest.fixture
def simulators():
    """Starts simulated modems from named scenarios; all are closed afterwards and must have seen no error.

    Each records in `arrivals` the monotonic time and the message of everything it accepted.
    """
    from pelloran.simulator import ModemSimulator

    started = []

    def start(scenario="healthy", **overrides):
        arrivals = []
        sim = ModemSimulator.scenario(
            scenario, on_message=lambda message: arrivals.append((time.monotonic(), message)), **overrides
        )
        sim.arrivals = arrivals
        started.append(sim)
        return sim.start()

    yield start
    for sim in started:
        sim.close()
    for sim in started:
        assert sim.errors == [], "simulator failed:\n" + "\n".join(sim.errors)
