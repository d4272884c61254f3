"""Several senders through one modem: processes and threads, the device lock, other programs' locks, clean sessions.

Everything runs against simulated modems with the real pyserial and the real
driver, and discovery is real: `glob` is rebound in the submodule's namespace
so that serial_ports() probes the simulators' devices.
"""

import faulthandler
import json
import os
import signal
import subprocess
import sys
import termios
import textwrap
import threading
import time

import pytest
import serial
from gsmmodem.modem import SentSms

from conftest import places_in_line
from pelloran.simulator import ModemSimulator

NUMBER = "+15555550123"
NOT_FOUND = ("Gsm Device Not Found",)
# Texts of one length, so that every session's dialogue is the same command for command.
TEXTS = ["alert %02d" % index for index in range(100)]


@pytest.fixture(autouse=True)
def watchdog():
    """Dump every thread's stack and abort rather than hang CI if a wait never ends."""
    faulthandler.dump_traceback_later(170, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


pytestmark = pytest.mark.usefixtures("quick_reader")


@pytest.fixture(autouse=True)
def default_wait(monkeypatch):
    """The senders wait for a held port as long as the library does by default."""
    monkeypatch.delenv("PELLORAN_LOCK_TIMEOUT", raising=False)


@pytest.fixture
def modems():
    """Starts simulators with the given settings, in order; all are closed and checked afterwards."""
    started = []

    def start(*settings):
        sims = [ModemSimulator(**options).start() for options in settings]
        started.extend(sims)
        return sims

    yield start
    for sim in started:
        sim.close()
    for sim in started:
        assert sim.errors == []


HEALTHY = {}
SILENT = {"line": "dead"}


def sessions(sim):
    """The modem's command lines, cut into sessions at each ATZ that opens one; the bare AT of the line reset before
    it (which the driver never sends) left out, so that each session is the driver's dialogue alone."""
    cut = []
    for command in sim.commands:
        if command == "AT":
            continue
        if command == "ATZ" or not cut:
            cut.append([])
        cut[-1].append(command)
    return cut


def assert_clean_dialogues(sim, texts, lone):
    """Each text arrived once, intact, and each session's dialogue is a lone session's, command for command."""
    arrived = sim.wait_for_messages(len(texts), timeout=10)
    assert sorted(message.text for message in arrived) == sorted(texts)
    assert all(message.number == NUMBER for message in arrived)
    assert all(submission.accepted for submission in sim.submissions)
    assert sessions(sim) == [lone] * len(sessions(sim))


# ---------------------------------------------------------------------------
# Sender processes

# A sender program: discovery over the given devices, then, on "go" from its
# standard input, one send_sms per text; prints what each returned and how
# long it took, and its descriptors and threads before and after.
SENDER = textwrap.dedent(
    r"""
    import json, os, sys, threading, time
    from gsmmodem.serial_comms import SerialComms
    import pelloran.send_sms as module

    config = json.loads(sys.argv[1])
    SerialComms.timeout = 0.05

    class Glob:
        def glob(self, pattern):
            return list(config["paths"])

    module.glob = Glob()

    def census():
        return sorted(os.listdir("/proc/self/fd")), sorted(thread.name for thread in threading.enumerate())

    print("ready", flush=True)
    # The end of the input is no "go": the test that started it has failed or ended, and the devices may have been
    # handed to another test's simulator since.
    if sys.stdin.readline() != "go\n":
        sys.exit("not told to go")
    before = census()
    results = []
    for text in config["texts"]:
        started = time.monotonic()
        try:
            outcome = module.send_sms(config["number"], text)
        except Exception as error:
            outcome = repr(error)
        results.append([outcome, time.monotonic() - started])
    print(json.dumps({"results": results, "before": before, "after": census()}), flush=True)
    """
)


def end_senders(senders):
    """Kills the senders still running and reaps them all: none outlives its test, however the test ends."""
    for sender in senders:
        if sender.poll() is None:
            sender.kill()
        sender.communicate()


def start_senders(paths, batches):
    """One sender process per batch of texts, all started and ready before any is told to go."""
    senders = []
    try:
        for texts in batches:
            config = json.dumps({"paths": list(paths), "texts": list(texts), "number": NUMBER})
            senders.append(
                subprocess.Popen(
                    [sys.executable, "-c", SENDER, config],
                    stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    text=True,
                )
            )
        for sender in senders:
            assert sender.stdout.readline().strip() == "ready", sender.stderr.read()
    except BaseException:
        end_senders(senders)
        raise
    return senders


def go_and_collect(senders, timeout=150):
    try:
        for sender in senders:
            sender.stdin.write("go\n")
            sender.stdin.flush()
        reports = []
        for sender in senders:
            out, err = sender.communicate(timeout=timeout)
            assert sender.returncode == 0, err
            reports.append(json.loads(out.strip().splitlines()[-1]))
        return reports
    finally:
        end_senders(senders)


def run_processes(paths, batches):
    return go_and_collect(start_senders(paths, batches))


def run_threads(module, paths, batches):
    """One thread per batch, started together in this process; the same report as a sender process's."""
    barrier = threading.Barrier(len(batches))
    reports = [None] * len(batches)

    def run(index):
        barrier.wait()
        results = []
        for text in batches[index]:
            started = time.monotonic()
            try:
                outcome = module.send_sms(NUMBER, text)
            except Exception as error:
                outcome = repr(error)
            results.append([outcome, time.monotonic() - started])
        reports[index] = {"results": results}

    threads = [threading.Thread(target=run, args=(index,)) for index in range(len(batches))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(150)
    return reports


@pytest.mark.parametrize("how", ["processes", "threads"])
@pytest.mark.parametrize(
    "layout",
    [
        pytest.param((HEALTHY,), id="modem"),
        pytest.param((SILENT, HEALTHY), id="silent-line-first"),
    ],
)
def test_six_senders_at_once_all_get_out(module, discovered, modems, how, layout):
    """Every sender returns ENROUTE and its message arrives once, with no dialogue interleaved.

    With a silent line before the modem, the slowest of them finishes within
    1.5 times what one sender alone takes on that layout, measured here.
    """
    sims = modems(*layout)
    modem = sims[-1]
    paths = [sim.path for sim in sims]
    discovered(paths)

    # One sender alone first: its dialogue is the pattern, its time the yardstick.
    lone_text = TEXTS[-1]
    [lone] = run_processes(paths, [[lone_text]]) if how == "processes" else run_threads(module, paths, [[lone_text]])
    [[status, alone]] = lone["results"]
    assert status == SentSms.ENROUTE
    modem.wait_for_messages(1)
    pattern = sessions(modem)[0]

    batches = [[text] for text in TEXTS[:6]]
    reports = run_processes(paths, batches) if how == "processes" else run_threads(module, paths, batches)

    outcomes = [outcome for report in reports for outcome, _ in report["results"]]
    assert outcomes == [SentSms.ENROUTE] * 6
    assert_clean_dialogues(modem, [lone_text] + TEXTS[:6], pattern)
    if len(layout) > 1:
        slowest = max(took for report in reports for _, took in report["results"])
        assert slowest <= 1.5 * alone, (slowest, alone)


def test_a_sender_killed_mid_dialogue_holds_up_the_next_only_by_the_drivers_recovery(
    module, discovered, modems, monkeypatch
):
    # Slow answers, so that the kill lands in the middle of the dialogue.
    [modem] = modems({"delay": 0.05})
    discovered([modem.path])
    started = time.monotonic()
    assert module.send_sms(NUMBER, "lone") == SentSms.ENROUTE
    alone = time.monotonic() - started

    [victim] = start_senders([modem.path], [["never sent"]])
    try:
        victim.stdin.write("go\n")
        victim.stdin.flush()
        modem.wait_for_command("AT+CMGF", timeout=30)
    finally:
        end_senders([victim])

    # Not a moment of waiting allowed: the kernel dropped the dead sender's
    # lock, and the lock file it left names a process that no longer lives.
    monkeypatch.setenv("PELLORAN_LOCK_TIMEOUT", "0")
    started = time.monotonic()
    assert module.send_sms(NUMBER, "next") == SentSms.ENROUTE
    # The driver's recovery is a moment; a command left to the driver's 5 s time-out would show.
    assert time.monotonic() - started < alone + 4.0
    assert [message.text for message in modem.wait_for_messages(2)] == ["lone", "next"]


# ---------------------------------------------------------------------------
# Other holders of the line


def send_in_thread(module):
    """Starts send_sms in a thread; the returned function joins it and gives (outcome, seconds taken)."""
    outcome = {}

    def run():
        started = time.monotonic()
        try:
            outcome["value"] = module.send_sms(NUMBER, "after the holder")
        except Exception as error:
            outcome["value"] = error.args
            outcome["notes"] = getattr(error, "__notes__", [])
        outcome["took"] = time.monotonic() - started

    thread = threading.Thread(target=run)
    thread.start()

    def result(timeout=60):
        thread.join(timeout)
        return outcome["value"], outcome["took"], outcome.get("notes")

    return result


@pytest.mark.parametrize(
    "timeout, hold, expected",
    [
        pytest.param(None, 2.0, SentSms.ENROUTE, id="waits-for-it"),
        pytest.param("1.5", 6.0, NOT_FOUND, id="gives-up-after-the-bound"),
    ],
)
def test_a_program_holding_the_line_exclusively(module, discovered, modems, monkeypatch, timeout, hold, expected):
    [modem] = modems(HEALTHY)
    discovered([modem.path])
    if timeout is not None:
        monkeypatch.setenv("PELLORAN_LOCK_TIMEOUT", timeout)
    holder = serial.Serial(modem.path, 9600, exclusive=True)
    try:
        result = send_in_thread(module)
        time.sleep(hold)
    finally:
        holder.close()
    outcome, took, notes = result()
    assert outcome == expected
    if expected == NOT_FOUND:
        # Given up at the bound, not when the holder let go, and said so.
        assert float(timeout) <= took < hold
        assert notes == [
            "%s: TimeoutError after %.1f s: held by another sender or program: locked by another sender or program"
            " (flock)" % (modem.path, 1.5)
        ]
        assert modem.commands == []
    else:
        assert took >= hold
        assert [message.text for message in modem.wait_for_messages(1)] == ["after the holder"]


def test_a_probe_lists_a_held_line_without_opening_it(module, discovered, modems):
    [modem] = modems(HEALTHY)
    discovered([modem.path])
    # A speed the probe's own open would replace with pyserial's 9600.
    holder = serial.Serial(modem.path, 57600, exclusive=True)
    try:
        assert module.serial_ports() == [modem.path]
        assert termios.tcgetattr(holder.fd)[4:6] == [termios.B57600, termios.B57600]
    finally:
        holder.close()


# A session leader without a controlling terminal probes a line, then asks for its terminal.
NO_TERMINAL = textwrap.dedent(
    r"""
    import json, sys
    import pelloran.send_sms as module

    class Glob:
        def glob(self, pattern):
            return [sys.argv[1]]

    module.glob = Glob()
    found = module.serial_ports()
    try:
        open("/dev/tty").close()
        terminal = True
    except OSError:
        terminal = False
    print(json.dumps([found, terminal]))
    """
)


def test_the_lock_does_not_give_a_sender_a_controlling_terminal(modems):
    [modem] = modems(HEALTHY)
    completed = subprocess.run(
        [sys.executable, "-c", NO_TERMINAL, modem.path],
        capture_output=True,
        text=True,
        timeout=60,
        start_new_session=True,
    )
    assert completed.returncode == 0, completed.stderr
    assert json.loads(completed.stdout) == [[modem.path], False]


def lock_file(folder, device):
    return folder / ("LCK.." + os.path.basename(os.path.realpath(device)))


def dead_pid():
    process = subprocess.Popen([sys.executable, "-c", "pass"])
    process.wait()
    return process.pid


@pytest.mark.parametrize("through_link", [False, True], ids=["device", "by-id-link"])
def test_uucp_lock_files(module, discovered, modems, monkeypatch, lock_folder, tmp_path, through_link):
    """A live lock file makes a sender wait; a stale one does not; our own exists while we hold the port."""
    [modem] = modems(HEALTHY)
    # As under /dev/serial/by-id: the file is named after the device the link leads to.
    path = modem.path
    if through_link:
        path = str(tmp_path / "usb-Simulated_Modem-if00")
        os.symlink(modem.path, path)
    discovered([path])
    held = lock_file(lock_folder, modem.path)

    # Live: another program (a process that runs) holds it.
    other = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        held.write_text("%10d\n" % other.pid)
        monkeypatch.setenv("PELLORAN_LOCK_TIMEOUT", "1")
        started = time.monotonic()
        with pytest.raises(Exception) as excinfo:
            module.send_sms(NUMBER, "held")
        assert excinfo.value.args == NOT_FOUND
        assert time.monotonic() - started >= 1.0
        assert held.read_text() == "%10d\n" % other.pid
        assert modem.commands == []
    finally:
        other.kill()
        other.wait()

    # Stale: its process is gone. And while our sender holds the port, the file is ours.
    held.write_text("%10d\n" % dead_pid())
    monkeypatch.setenv("PELLORAN_LOCK_TIMEOUT", "0")
    seen = []
    watcher = threading.Thread(target=lambda: seen.append((modem.wait_for_command("AT+CMGS", 30), held.read_text())))
    watcher.start()
    assert module.send_sms(NUMBER, "stale") == SentSms.ENROUTE
    watcher.join(30)
    assert seen[0][1] == "%10d\n" % os.getpid()
    assert not held.exists()
    assert sorted(os.listdir(lock_folder)) == []


# ---------------------------------------------------------------------------
# A signal during a wait

WAITER = textwrap.dedent(
    r"""
    import json, os, signal, sys, time
    import pelloran.send_sms as module

    class Stop(Exception):
        pass

    def stop(signum, frame):
        raise Stop("asked to stop")

    # Started from a background job of a script (as the test command runs its
    # jobs), a process inherits SIGINT ignored, and Python then installs no
    # handler of its own: Ctrl-C is one of the signals this process is here to receive.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGALRM, stop)

    class Glob:
        def glob(self, pattern):
            return [sys.argv[1]]

    module.glob = Glob()
    before = sorted(os.listdir("/proc/self/fd"))
    try:
        module.send_sms("+15555550123", "never")
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    except Stop as error:
        outcome = str(error)
    print(json.dumps([outcome, time.monotonic(), sorted(os.listdir("/proc/self/fd")) == before]), flush=True)
    sys.stdin.readline()
    """
)


@pytest.mark.parametrize(
    "signal_number, ended_by",
    [
        pytest.param(signal.SIGINT, "KeyboardInterrupt", id="ctrl-c"),
        # A handler of the program's own that raises.
        pytest.param(signal.SIGALRM, "asked to stop", id="raising-handler"),
    ],
)
def test_a_signal_ends_a_wait_promptly_holding_nothing(
    module, discovered, modems, monkeypatch, lock_folder, signal_number, ended_by
):
    [modem] = modems(HEALTHY)
    discovered([modem.path])
    holder = serial.Serial(modem.path, 9600, exclusive=True)
    waiter = subprocess.Popen(
        [sys.executable, "-c", WAITER, modem.path],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        # Signalled once it waits in line for the port.
        deadline = time.monotonic() + 60
        while not places_in_line(lock_folder):
            assert waiter.poll() is None, waiter.communicate()
            assert time.monotonic() < deadline, "the waiter never took its place in line"
            time.sleep(0.05)
        signalled = time.monotonic()
        waiter.send_signal(signal_number)
        outcome, ended, same_descriptors = json.loads(waiter.stdout.readline())
        # The signal's exception, well before the 120 s the wait is bounded by; nothing left open, no place kept.
        assert outcome == ended_by
        assert ended - signalled < 30
        assert same_descriptors
        assert places_in_line(lock_folder) == []

        # The stopped sender still runs, and holds nothing: the next one
        # gets the port the moment the holder lets go, without waiting.
        holder.close()
        monkeypatch.setenv("PELLORAN_LOCK_TIMEOUT", "0")
        assert module.send_sms(NUMBER, "next") == SentSms.ENROUTE
        assert [message.text for message in modem.wait_for_messages(1)] == ["next"]
    finally:
        holder.close()
        try:
            waiter.communicate(timeout=30)  # the end of its input ends it
        except subprocess.TimeoutExpired:
            waiter.kill()
            waiter.communicate()


# ---------------------------------------------------------------------------
# Session hygiene


def test_a_message_arriving_during_a_send_stays_on_the_sim(module, discovered, modems):
    # A modem whose saved settings announce new messages, as another program may have left it.
    [modem] = modems({"cnmi": "2,1,0,2"})
    discovered([modem.path])
    # The notice comes in the middle of the coverage wait, with time to spare for the driver to act on it.
    index = modem.receive("+15555550999", "are you there?", after="AT+CREG?")
    assert module.send_sms(NUMBER, "status") == SentSms.ENROUTE
    time.sleep(0.5)
    assert [(message.index, message.text, message.read) for message in modem.stored] == [
        (index, "are you there?", False)
    ]
    assert [c for c in modem.commands if c.startswith(("AT+CMGR", "AT+CMGD", "AT+CNMI"))] == []
    assert [message.text for message in modem.wait_for_messages(1)] == ["status"]


def set_line_mode(fd):
    """115200 baud, canonical input with echo: a console's settings, not a modem's."""
    attributes = termios.tcgetattr(fd)
    attributes[2] = (attributes[2] & ~termios.CBAUD) | termios.B115200 | termios.CS8 | termios.CREAD
    attributes[3] |= termios.ICANON | termios.ECHO | termios.ISIG
    attributes[4] = attributes[5] = termios.B115200
    termios.tcsetattr(fd, termios.TCSANOW, attributes)
    return termios.tcgetattr(fd)


@pytest.mark.parametrize("what", ["probe", "session"])
def test_the_line_is_left_as_it_was_found(module, discovered, modems, what):
    [modem] = modems(HEALTHY)
    discovered([modem.path])
    fd = os.open(modem.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        if what == "probe":
            before = set_line_mode(fd)
            assert module.serial_ports() == [modem.path]
        else:
            # The modem needs a raw line to answer; the session must give it back raw.
            before = termios.tcgetattr(fd)
            assert module.send_sms(NUMBER, "hello") == SentSms.ENROUTE
        assert termios.tcgetattr(fd) == before
    finally:
        os.close(fd)


# A program that sends from `threads` threads at once and then just ends.
ENDING = textwrap.dedent(
    r"""
    import json, sys, threading, time
    from pelloran.simulator import ModemSimulator
    import pelloran.send_sms as module

    class Glob:
        def __init__(self, paths):
            self.paths = paths
        def glob(self, pattern):
            return list(self.paths)

    threads = int(sys.argv[1])
    with ModemSimulator() as sim:
        module.glob = Glob([sim.path])
        statuses = []
        senders = [threading.Thread(target=lambda i=i: statuses.append(module.send_sms("+1555", "t%d" % i)))
                   for i in range(threads)]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
        sim.wait_for_messages(threads, timeout=10)
    print(json.dumps(statuses), flush=True)
    """
)


@pytest.mark.parametrize("threads", [1, 3])
def test_a_program_ends_as_soon_as_its_sends_return(threads):
    program = subprocess.Popen(
        [sys.executable, "-c", ENDING, str(threads)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        line = program.stdout.readline()
        sent = time.monotonic()
        assert json.loads(line) == [SentSms.ENROUTE] * threads, program.stderr.read()
        assert program.wait(timeout=30) == 0
        # Not held up by a timer the driver left (its coverage timers run 30 s).
        assert time.monotonic() - sent < 10.0
    finally:
        if program.poll() is None:
            program.kill()
        program.communicate()


# A coverage wait in one thread while another thread sends and returns.
BESIDE = textwrap.dedent(
    r"""
    import json, threading, time
    from gsmmodem.exceptions import TimeoutException
    from gsmmodem.modem import GsmModem
    from pelloran.simulator import ModemSimulator
    import pelloran.send_sms as module

    class Glob:
        def glob(self, pattern):
            return [sim.path]

    outcome = {}
    with ModemSimulator() as sim, ModemSimulator(registration=2) as searching:
        module.glob = Glob()

        def wait_elsewhere():
            modem = GsmModem(searching.path, 115200)
            modem.connect()
            started = time.monotonic()
            try:
                modem.waitForNetworkCoverage(4)
                outcome["wait"] = "returned"
            except TimeoutException:
                outcome["wait"] = time.monotonic() - started
            modem.close()

        waiter = threading.Thread(target=wait_elsewhere, daemon=True)
        waiter.start()
        searching.wait_for_command("AT+CREG?", timeout=20)
        outcome["status"] = module.send_sms("+1555", "beside a wait")
        outcome["sent_while_waiting"] = waiter.is_alive()
        waiter.join(15)
    print(json.dumps(outcome), flush=True)
    """
)


def test_a_coverage_wait_in_another_thread_keeps_its_timeout():
    completed = subprocess.run([sys.executable, "-c", BESIDE], capture_output=True, text=True, timeout=60)
    assert completed.returncode == 0, completed.stderr
    outcome = json.loads(completed.stdout.strip().splitlines()[-1])
    assert outcome["status"] == SentSms.ENROUTE
    assert outcome["sent_while_waiting"]
    # Its own 4 s, neither cut short nor left to run on (the waiter is joined for 15 s at most).
    assert 4.0 <= outcome["wait"] < 10.0


# ---------------------------------------------------------------------------
# Soak


@pytest.mark.slow
def test_soak_four_processes_twenty_five_messages_each(modems):
    [modem] = modems(HEALTHY)
    batches = [TEXTS[index * 25 : (index + 1) * 25] for index in range(4)]
    reports = go_and_collect(start_senders([modem.path], batches), timeout=170)
    for report in reports:
        assert [outcome for outcome, _ in report["results"]] == [SentSms.ENROUTE] * 25
        assert report["after"] == report["before"]
    arrived = modem.wait_for_messages(100, timeout=10)
    assert sorted(message.text for message in arrived) == sorted(TEXTS)
    assert all(submission.accepted for submission in modem.submissions)
