"""The device lock's rules, written once in the extension and met through every way in.

One table of lock-folder cases runs through the private submodule the probe
uses, `pelloran probe`, serial_ports() and send_sms(), its forged and linked
lock files among them. Then the lock file's own safety, places in line forged
by other users of a shared lock folder, the waiting lines that serve senders in
the order they came, and the bound and the end of a wait. Real pyserial and driver against the
simulator; discovery through a rebound `glob`.
"""

import fcntl
import json
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import textwrap
import threading
import time
from pathlib import Path
from typing import Callable, NamedTuple, Optional

import pytest
from gsmmodem.modem import SentSms
from gsmmodem.serial_comms import SerialComms

import pelloran._device_lock as device_lock
from pelloran.simulator import ModemSimulator

NUMBER = "+15555550123"
NOT_FOUND = ("Gsm Device Not Found",)
PROGRAM = os.path.join(os.path.dirname(sys.executable), "pelloran")


@pytest.fixture(autouse=True)
def lock_dir(tmp_path, monkeypatch):
    """UUCP lock files and waiting lines go to a folder of the test's own, here and in the processes it starts."""
    folder = tmp_path / "locks"
    folder.mkdir()
    monkeypatch.setenv("PELLORAN_LOCK_DIR", str(folder))
    monkeypatch.delenv("PELLORAN_LOCK_TIMEOUT", raising=False)
    return folder


@pytest.fixture(autouse=True)
def quick_reader(monkeypatch):
    """The driver's reader polls with a 1 s timeout that close() sits out; a short poll keeps tests quick."""
    monkeypatch.setattr(SerialComms, "timeout", 0.05)


@pytest.fixture
def modem():
    with ModemSimulator() as sim:
        yield sim
        assert sim.errors == []


class Glob:
    def __init__(self, paths):
        self.paths = list(paths)

    def glob(self, pattern):
        return list(self.paths)


@pytest.fixture
def discover(module, monkeypatch):
    """Makes serial_ports() of this process probe the given devices."""
    return lambda paths: monkeypatch.setattr(module, "glob", Glob(paths))


def descriptors():
    return sorted(os.listdir("/proc/self/fd"))


def listing(folder):
    """The lock folder: each name with what it is (a folder, a FIFO, or a file's text)."""
    seen = {}
    for entry in sorted(Path(folder).iterdir()):
        if entry.is_dir():
            seen[entry.name] = "<folder>"
        elif entry.is_fifo():
            seen[entry.name] = "<fifo>"
        else:
            seen[entry.name] = entry.read_text()
    return seen


def lock_file(folder, device):
    return Path(folder) / ("LCK.." + os.path.basename(os.path.realpath(device)))


def dead_pid():
    process = subprocess.Popen([sys.executable, "-c", "pass"])
    process.wait()
    return process.pid


@pytest.fixture
def live_process():
    """A process that runs (named "sleep" in /proc/PID/comm) for as long as the test."""
    process = subprocess.Popen(["sleep", "120"])
    # Until the child has executed `sleep`, it bears this interpreter's name: a sentence built then would name
    # another process than the one the lock later finds.
    ours = Path("/proc/self/comm").read_text()
    deadline = time.monotonic() + 30
    while Path("/proc/%d/comm" % process.pid).read_text() == ours and time.monotonic() < deadline:
        time.sleep(0.01)
    yield process
    process.kill()
    process.wait()


# ---------------------------------------------------------------------------
# One table of cases, every way in


class Case(NamedTuple):
    # Prepares the lock folder for the device at `port` (a modem's path unless `port` says otherwise) and returns
    # the PID of a live holder, if there is one.
    arrange: Callable[[Path, object], Optional[int]]
    port: Optional[str] = None  # another node than the modem: no terminal, so no lock at all
    kept: bool = False  # what `arrange` put in the folder is still there afterwards


def _folder(file, live):
    file.mkdir()


def _fifo(file, live):
    os.mkfifo(file)


def _pid(text):
    def arrange(file, live):
        file.write_text(text)

    return arrange


def _live(file, live):
    file.write_text("%10d\n" % live.pid)
    return live.pid


def _stale(file, live):
    file.write_text("%10d\n" % dead_pid())


def other_uid():
    """A user id that names no user of this host: a user who may not open the device (nor is root)."""
    if os.geteuid() != 0:
        pytest.skip("a file of another user needs root to make")
    for candidate in range(64990, 60000, -1):
        try:
            pwd.getpwuid(candidate)
        except KeyError:
            return candidate
    pytest.fail("no unused uid")


def _foreign_live(file, live):
    # The attack on the UUCP convention itself: anyone may write a lock file that names a process that runs.
    file.write_text("%10d\n" % live.pid)
    os.chown(file, other_uid(), -1)


def _link_to_root_only(file, live):
    # A link from a user who wants the sender to read a file it should not, and to read "1" as the holder.
    target = file.parent.parent / "root-only"
    target.write_text("%10d\n" % 1)
    target.chmod(0o600)
    file.symlink_to(target)


def _link_to_fifo(file, live):
    target = file.parent.parent / "fifo"
    os.mkfifo(target)
    file.symlink_to(target)


CASES = {
    "lock-file-is-a-folder": Case(_folder, kept=True),
    "lock-file-is-a-fifo": Case(_fifo),
    "pid-out-of-range": Case(_pid("99999999999\n")),
    "pid-negative": Case(_pid("-5\n")),
    "pid-of-a-dead-process": Case(_stale),
    "pid-of-a-live-process": Case(_live, kept=True),
    "pid-of-a-live-process-from-a-user-who-may-not-use-the-device": Case(_foreign_live),
    "link-to-a-root-only-file-naming-pid-1": Case(_link_to_root_only),
    "link-to-a-fifo": Case(_link_to_fifo),
    "dev-null": Case(lambda file, live: None, port="/dev/null"),
    "plain-file": Case(lambda file, live: None, port="plain"),
}


def holder_sentence(file, pid):
    # The name the kernel gives the process ("sleep"; another under a tool that runs it, such as valgrind).
    name = Path("/proc/%d/comm" % pid).read_text().strip()
    return "lock file %s names process %d (%s), which is running" % (file, pid, name)


@pytest.fixture
def arranged(request, lock_dir, modem, live_process, tmp_path):
    """The case's port, its lock file, the live holder's PID (or None), and the folder as the case left it."""
    case = CASES[request.param]
    port = modem.path
    if case.port == "plain":
        port = str(tmp_path / "plain")
        Path(port).write_text("not a device\n")
    elif case.port:
        port = case.port
    file = lock_file(lock_dir, port)
    holder = case.arrange(file, live_process)
    return port, file, holder, listing(lock_dir) if case.kept else {}, case.port is None


def is_terminal(port):
    fd = os.open(port, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    try:
        return os.isatty(fd)
    finally:
        os.close(fd)


def run_lock(module, discover, port, file, holder):
    """Through the private submodule, as the probe takes it."""
    lock = device_lock.DeviceLock()
    before = descriptors()
    said = lock.try_lock(port)
    if said is None:
        # Held by us: a terminal is locked (flock, and our lock file unless a folder sits in its place); any other
        # node takes no lock at all.
        other = device_lock.DeviceLock()
        terminal = is_terminal(port)
        assert (other.try_lock(port) is not None) == terminal
        assert file.is_file() == (terminal and not file.is_dir())
        if file.is_file():
            assert file.read_text() == "%10d\n" % os.getpid()
    lock.release()
    assert descriptors() == before
    return said


def run_probe(module, discover, port, file, holder):
    """Through `pelloran probe`: a held line is reported busy, with who holds it; others are probed."""
    started = time.monotonic()
    completed = subprocess.run(
        [PROGRAM, "probe", "--json", "--port", port, "--timeout", "3"],
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    # Nothing in the lock folder makes the probe wait past its own bound (a FIFO once held it for 14 s).
    assert time.monotonic() - started < 12
    [report] = json.loads(completed.stdout)["ports"]
    return report["open_detail"] if report["open_error"] == "busy" else None


def run_serial_ports(module, discover, port, file, holder):
    """Through discovery: a held port is listed without opening it; a free terminal is opened and listed."""
    discover([port])
    before = descriptors()
    found = module.serial_ports()
    assert descriptors() == before
    is_terminal = port not in ("/dev/null",) and not port.endswith("plain")
    assert found == ([port] if is_terminal else [])
    return "held" if holder else None


def run_send(module, discover, port, file, holder):
    """Through send_sms with a 1 s bound on the wait: the note names who held the port."""
    discover([port])
    os.environ["PELLORAN_LOCK_TIMEOUT"] = "1"
    try:
        assert module.send_sms(NUMBER, "through the lock") == SentSms.ENROUTE
        return None
    except Exception as error:
        assert error.args == NOT_FOUND
        notes = getattr(error, "__notes__", [])
        held = [note for note in notes if "TimeoutError" in note]
        if not held:
            return None
        prefix = "%s: TimeoutError after 1.0 s: held by another sender or program: " % port
        assert held[0].startswith(prefix)
        return held[0][len(prefix) :]
    finally:
        del os.environ["PELLORAN_LOCK_TIMEOUT"]


def run_program_send(module, discover, port, file, holder):
    """Through `pelloran send --wait 1`: the line for a held port names who held it."""
    completed = subprocess.run(
        [PROGRAM, "send", "--port", port, "--wait", "1", NUMBER, "through the lock"],
        capture_output=True,
        text=True,
        timeout=60,
        stdin=subprocess.DEVNULL,
    )
    if completed.returncode == 0:
        return None
    held = [line for line in completed.stderr.splitlines() if "for the whole wait" in line]
    if not held:
        return None
    prefix = "  %s: Held for the whole wait: " % port
    assert held[0].startswith(prefix), held[0]
    sentence, hint = held[0][len(prefix) :].split(" (after ", 1)
    assert "the lock file is stale in all but name" in hint
    return sentence


RUNNERS = {
    "lock": run_lock,
    "probe": run_probe,
    "serial_ports": run_serial_ports,
    "send": run_send,
    "program-send": run_program_send,
}


@pytest.mark.parametrize("way", RUNNERS)
@pytest.mark.parametrize("arranged", CASES, indirect=True)
def test_lock_folder_cases(module, discover, lock_dir, modem, arranged, way):
    port, file, holder, kept, is_modem = arranged
    said = RUNNERS[way](module, discover, port, file, holder)
    if holder is None:
        assert said is None
    elif way == "serial_ports":
        assert said == "held"
    else:
        assert said == holder_sentence(file, holder)
    # A held port was not touched; one that was ours is left as found, and no
    # lock file names a device that is no terminal (LCK..null).
    assert listing(lock_dir) == kept
    if holder is not None:
        assert modem.commands == []
    elif way in ("send", "program-send") and is_modem:
        assert [message.text for message in modem.wait_for_messages(1)] == ["through the lock"]


# ---------------------------------------------------------------------------
# The lock file's own safety


def test_names_placed_where_temporary_files_once_went_are_of_no_use(lock_dir, modem, tmp_path):
    """The temporary lock file's name is not to be guessed: links and files placed at the names it once had (the
    device and a PID) neither take our PID into their target nor keep the lock file from being written."""
    precious = tmp_path / "precious"
    precious.write_text("keep me\n")
    device = os.path.basename(os.path.realpath(modem.path))
    planted = [lock_dir / ("LTMP.%s.%d" % (device, os.getpid()))]
    os.link(precious, planted[0])
    for pid in range(1, 400):
        name = lock_dir / ("LTMP.%s.%d" % (device, pid))
        if not name.exists():
            name.symlink_to(precious)
            planted.append(name)
    lock = device_lock.DeviceLock()
    try:
        assert lock.try_lock(modem.path) is None
        assert lock_file(lock_dir, modem.path).read_text() == "%10d\n" % os.getpid()
        other = device_lock.DeviceLock()
        assert other.try_lock(modem.path) == "locked by another sender or program (flock)"
    finally:
        lock.release()
    assert precious.read_text() == "keep me\n"
    # Only what was planted is left: no temporary file of ours, no lock file.
    assert sorted(lock_dir.iterdir()) == sorted(planted)


def test_a_lock_file_linked_to_a_fifo_is_not_opened(lock_dir, modem, tmp_path):
    """Opening a FIFO would wake a writer that waits for a reader (or, without O_NONBLOCK, wait for one)."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    lock_file(lock_dir, modem.path).symlink_to(fifo)
    writer_ids = []

    def write():
        writer_ids.append(threading.get_native_id())
        os.close(os.open(fifo, os.O_WRONLY))

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    wait_until(lambda: writer_ids and waits_for_a_reader(writer_ids[0]), "the writer's open of the FIFO")
    lock = device_lock.DeviceLock()
    try:
        assert lock.try_lock(modem.path) is None
        assert lock_file(lock_dir, modem.path).read_text() == "%10d\n" % os.getpid()
    finally:
        lock.release()
        # Still waiting for a reader: the lock never opened the FIFO. Then its reader comes.
        opened = waits_for_a_reader(writer_ids[0])
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        writer.join(30)
        os.close(reader)
    assert opened
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)


def waits_for_a_reader(thread_id):
    """True while thread `thread_id` of this process waits in an open of a FIFO for a reader (Linux's wchan)."""
    try:
        wchan = Path("/proc/self/task/%d/wchan" % thread_id).read_text()
    except OSError:
        return False
    if wchan == "0":
        pytest.skip("the kernel does not show where a thread waits")
    return "partner" in wchan or "fifo" in wchan


# ---------------------------------------------------------------------------
# A place in line made by another user of the host


@pytest.fixture
def shared_lock_dir(monkeypatch):
    """A lock folder as /run/lock is: world-writable with the sticky bit, reachable by every user."""
    folder = Path(tempfile.mkdtemp(prefix="pelloran-locks-", dir="/tmp"))
    folder.chmod(0o1777)
    monkeypatch.setenv("PELLORAN_LOCK_DIR", str(folder))
    yield folder
    shutil.rmtree(folder)


def place_file(folder, port, place="00000000000000000000.0000000001.0000000001"):
    """A place in the waiting line of `port` (ahead of every sender by its time, 0 ns past the epoch)."""
    return folder / ("LWT.%s.%s" % (place, os.path.basename(os.path.realpath(port))))


@pytest.fixture
def place_holder():
    """Makes a place file as user `uid` and holds its flock, as a waiting sender does, until the test ends."""
    started = []

    def hold(path, uid):
        command = ["flock", "--exclusive", str(path), "sleep", "600"]
        if uid != 0:
            if os.geteuid() != 0 or not shutil.which("setpriv"):
                pytest.skip("another user needs root and setpriv")
            command = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", *command]
        process = subprocess.Popen(command, start_new_session=True, stdin=subprocess.DEVNULL)
        started.append(process)
        wait_until(lambda: is_locked(path), "the place held by uid %d" % uid)
        assert os.stat(path).st_uid == uid

    yield hold
    for process in started:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def is_locked(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


@pytest.mark.parametrize(
    "holder, honoured",
    [
        pytest.param("a-user-who-may-not-use-the-device", False, id="another-user"),
        pytest.param("the-devices-owner", True, id="owner-of-the-device"),
        pytest.param("root", True, id="root"),
    ],
)
def test_a_place_in_line_counts_only_from_a_user_who_may_use_the_device(
    module, discover, shared_lock_dir, modem, place_holder, holder, honoured
):
    device = os.path.realpath(modem.path)
    uid = 0 if holder == "root" else other_uid()
    owner = os.stat(device).st_uid
    if holder == "the-devices-owner":
        os.chown(device, uid, -1)
    try:
        forged = place_file(shared_lock_dir, modem.path)
        place_holder(forged, uid)
        said = device_lock.DeviceLock().try_lock(modem.path)
        if honoured:
            assert said == "other senders came first and wait for it"
            return
        # Ignored: the port is free to take, and a send goes out at once, with no wait allowed.
        assert said is None
        discover([modem.path])
        device_lock.set_wait_bound(0)
        try:
            assert module.send_sms(NUMBER, "past the forged place") == SentSms.ENROUTE
        finally:
            device_lock.set_wait_bound(None)
        assert [message.text for message in modem.wait_for_messages(1)] == ["past the forged place"]
        # Left where it is: not ours to remove.
        assert forged.exists()
    finally:
        os.chown(device, owner, -1)


@pytest.mark.parametrize("what", ["lock", "probe"])
def test_the_line_is_left_as_it_was_found(modem, what):
    """Whatever a holder of the lock sets on the line, release puts back the settings it found."""
    fd = os.open(modem.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        attributes = termios.tcgetattr(fd)
        attributes[2] = (attributes[2] & ~termios.CBAUD) | termios.B57600 | termios.CS8 | termios.CREAD
        attributes[3] |= termios.ICANON | termios.ECHO | termios.ISIG
        attributes[4] = attributes[5] = termios.B57600
        termios.tcsetattr(fd, termios.TCSANOW, attributes)
        before = termios.tcgetattr(fd)
        if what == "lock":
            lock = device_lock.DeviceLock()
            assert lock.try_lock(modem.path) is None
            changed = termios.tcgetattr(fd)
            changed[3] &= ~(termios.ICANON | termios.ECHO)
            changed[4] = changed[5] = termios.B9600
            termios.tcsetattr(fd, termios.TCSANOW, changed)
            lock.release()
        else:
            completed = subprocess.run(
                [PROGRAM, "probe", "--json", "--port", modem.path], capture_output=True, text=True, timeout=60
            )
            assert json.loads(completed.stdout)["ports"][0]["at"] == "ok", completed.stderr
        assert termios.tcgetattr(fd) == before
    finally:
        os.close(fd)


@pytest.mark.parametrize(
    "set_to, environment, bound",
    [
        pytest.param(None, None, 120.0, id="default"),
        pytest.param(None, "7", 7.0, id="environment"),
        pytest.param(2.5, "7", 2.5, id="set-wins-over-environment"),
        pytest.param(0, None, 0.0, id="zero-does-not-wait"),
        pytest.param(float("inf"), "bad", float("inf"), id="set-bound-skips-a-bad-variable"),
    ],
)
def test_the_bound_of_a_wait_is_the_one_set_else_the_environments(monkeypatch, set_to, environment, bound):
    if environment is not None:
        monkeypatch.setenv("PELLORAN_LOCK_TIMEOUT", environment)
    assert device_lock.set_wait_bound(set_to) is None
    try:
        assert device_lock.wait_bound() == bound
    finally:
        assert device_lock.set_wait_bound(None) == (None if set_to is None else float(set_to))


@pytest.mark.parametrize(
    "wrong, error",
    [(-1, ValueError), (float("nan"), ValueError), ("3", TypeError), (True, TypeError), (object(), TypeError)],
)
def test_a_bound_that_is_no_number_of_seconds_is_refused(wrong, error):
    with pytest.raises(error, match="set_wait_bound"):
        device_lock.set_wait_bound(wrong)
    assert device_lock.set_wait_bound(None) is None


def test_a_send_keeps_to_the_bound_set(module, discover, modem, monkeypatch):
    # Held by another, with no wait allowed by the bound set, whatever the environment says.
    monkeypatch.setenv("PELLORAN_LOCK_TIMEOUT", "120")
    holder = device_lock.DeviceLock()
    assert holder.try_lock(modem.path) is None
    discover([modem.path])
    device_lock.set_wait_bound(0)
    try:
        with pytest.raises(Exception) as caught:
            module.send_sms(NUMBER, "held")
        assert caught.value.args == NOT_FOUND
        assert any("TimeoutError after 0.0 s" in note for note in caught.value.__notes__)
    finally:
        device_lock.set_wait_bound(None)
        holder.release()
    assert modem.commands == []


def test_one_lock_object_serves_one_thread_at_a_time_and_takes_no_arguments():
    with pytest.raises(TypeError):
        device_lock.DeviceLock(1)
    lock = device_lock.DeviceLock()
    assert lock.try_lock(42) is None  # no text: no device node, no lock, no error
    assert lock.try_lock("/dev/pelloran-no-such-port") is None
    assert lock.try_lock("bad\0name") is None
    lock.release()
    lock.release()


# ---------------------------------------------------------------------------
# Waiting in line

# A sender process: on "go" from its standard input, one send_sms; prints what it returned.
SENDER = textwrap.dedent(
    r"""
    import json, sys
    from gsmmodem.serial_comms import SerialComms
    import pelloran.send_sms as module

    SerialComms.timeout = 0.05

    class Glob:
        def glob(self, pattern):
            return [sys.argv[1]]

    module.glob = Glob()
    try:
        outcome = module.send_sms("+15555550123", sys.argv[2])
    except Exception as error:
        outcome = repr(error)
    print(json.dumps(outcome), flush=True)
    """
)


def waiting(lock_dir):
    """The places in the waiting lines, in their order."""
    return sorted(name for name in os.listdir(lock_dir) if name.startswith("LWT."))


def wait_until(condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.02)


def start_sender(modem, text):
    return subprocess.Popen(
        [sys.executable, "-c", SENDER, modem.path, text], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )


def test_senders_get_a_held_port_in_the_order_they_came_and_a_returning_holder_queues(lock_dir, modem):
    holder = device_lock.DeviceLock()
    assert holder.try_lock(modem.path) is None
    senders = []
    try:
        # Each sender joins the line before the next one starts.
        for index in range(3):
            senders.append(start_sender(modem, "sender %d" % index))
            wait_until(lambda count=index + 1: len(waiting(lock_dir)) == count, "sender %d in line" % index)
    finally:
        holder.release()
    # A holder that comes back at once finds the port promised to those in line.
    said = holder.try_lock(modem.path)
    holder.release()
    assert said in ("other senders came first and wait for it", "locked by another sender or program (flock)")
    for sender in senders:
        out, err = sender.communicate(timeout=120)
        assert json.loads(out) == SentSms.ENROUTE, err
    assert [message.text for message in modem.wait_for_messages(3)] == ["sender 0", "sender 1", "sender 2"]
    assert waiting(lock_dir) == []


def test_a_killed_waiter_blocks_no_one(module, discover, lock_dir, modem, monkeypatch):
    holder = device_lock.DeviceLock()
    assert holder.try_lock(modem.path) is None
    victim = start_sender(modem, "never sent")
    try:
        wait_until(lambda: len(waiting(lock_dir)) == 1, "the waiter in line")
        victim.kill()
        victim.communicate(timeout=30)
    finally:
        holder.release()
    # Its place is still there, but no one keeps it: the next sender may not wait at all, and does not need to.
    assert len(waiting(lock_dir)) == 1
    discover([modem.path])
    monkeypatch.setenv("PELLORAN_LOCK_TIMEOUT", "0")
    assert module.send_sms(NUMBER, "next") == SentSms.ENROUTE
    assert [message.text for message in modem.wait_for_messages(1)] == ["next"]
    assert waiting(lock_dir) == []


class Stop(BaseException):
    pass


def test_end_waits_ends_a_wait_on_another_thread_holding_nothing(module, discover, lock_dir, modem, monkeypatch):
    # Signal handlers run on the main thread alone: a stop reaches a sender's wait on another thread this way.
    holder = device_lock.DeviceLock()
    assert holder.try_lock(modem.path) is None
    discover([modem.path])
    monkeypatch.setenv("PELLORAN_LOCK_TIMEOUT", "120")
    outcome = []

    def send():
        try:
            outcome.append(module.send_sms(NUMBER, "never"))
        except BaseException as error:  # noqa: B036 - the test looks at what ended the send
            outcome.append(error)

    sender = threading.Thread(target=send)
    try:
        sender.start()
        wait_until(lambda: waiting(lock_dir), "the sender's place in line")
        device_lock.end_waits(Stop)
        sender.join(30)
        assert not sender.is_alive()  # well before the 120 s bound
        assert [type(error) for error in outcome] == [Stop]
        assert waiting(lock_dir) == []
    finally:
        device_lock.end_waits(None)
        holder.release()
        sender.join(150)
    # Waits go on as usual again, and a free port is taken at once.
    assert module.send_sms(NUMBER, "next") == SentSms.ENROUTE
    for wrong in (3, Stop(), None.__class__):
        with pytest.raises(TypeError, match="exception class or None"):
            device_lock.end_waits(wrong)


# ---------------------------------------------------------------------------
# A message body left open at the "> " prompt


@pytest.fixture
def at_prompt():
    """A modem that a sender killed at the "> " prompt left reading a message body, with no time-out of its own."""
    with ModemSimulator(prompt_timeout=None) as sim:
        sim.leave_at_prompt()
        yield sim
        assert sim.errors == []


def program(*args):
    return subprocess.run([PROGRAM, *args], capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("way", ["send_sms", "pelloran send", "pelloran probe"])
def test_the_next_session_cancels_a_body_left_open(module, discover, at_prompt, way):
    if way == "send_sms":
        discover([at_prompt.path])
        assert module.send_sms(NUMBER, "after the prompt") == SentSms.ENROUTE
    elif way == "pelloran send":
        completed = program("send", "--port", at_prompt.path, NUMBER, "after the prompt")
        assert (completed.returncode, completed.stdout) == (0, "ENROUTE\n"), completed.stderr
    else:
        completed = program("probe", "--json", "--port", at_prompt.path, "--timeout", "3")
        [report] = json.loads(completed.stdout)["ports"]
        assert (completed.returncode, report["at"], report["sim"]) == (0, "ok", "ready"), completed.stderr
    assert not at_prompt.at_prompt
    if way != "pelloran probe":
        # The body left open was cancelled, not sent: only the new message arrived.
        assert [message.text for message in at_prompt.wait_for_messages(1)] == ["after the prompt"]
        assert len(at_prompt.submissions) == 1


def test_no_escape_reaches_a_port_that_is_not_about_to_be_connected(module, discover, at_prompt, monkeypatch):
    # Discovery opens and closes the port: it writes nothing to it.
    discover([at_prompt.path])
    assert module.serial_ports() == [at_prompt.path]
    assert at_prompt.at_prompt
    # A port someone else holds is left alone.
    holder = device_lock.DeviceLock()
    assert holder.try_lock(at_prompt.path) is None
    try:
        monkeypatch.setenv("PELLORAN_LOCK_TIMEOUT", "0")
        with pytest.raises(Exception) as caught:
            module.send_sms(NUMBER, "held")
        assert caught.value.args == NOT_FOUND
        assert at_prompt.at_prompt
    finally:
        holder.release()
