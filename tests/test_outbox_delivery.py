"""The outbox end to end: real stores, the real pyserial and driver, simulated simulators, and `pelloran` processes."""

import fcntl
import json
import os
import pty
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time
from collections import Counter

import pytest

from conftest import places_in_line, run_program, start_program, wait_for_handler
from pelloran._cli import terminal
from pelloran.outbox import Outbox, Policy

NUMBER = "+4917612345678"
MISSING_PORT = "/dev/pelloran-no-such-port"

# The driver waits out two fixed pauses in every send: its reader's 1 s poll, which close() waits for, and 1 s
# between the coverage wait's registration and signal checks. The load tests' deliverers run the program with both
# cut short (the end-to-end tests shorten the first in-process the same way), so 200 sends through one modem fit
# the time; every command and answer on the line stays the same.
QUICK_PROGRAM = """
import sys, time, types
import gsmmodem.modem
from gsmmodem.serial_comms import SerialComms
SerialComms.timeout = 0.05
gsmmodem.modem.time = types.SimpleNamespace(**vars(time))
gsmmodem.modem.time.sleep = lambda seconds: time.sleep(min(seconds, 0.05))
from pelloran.cli import main
sys.exit(main(sys.argv[1:]))
"""


# The slowest case sends 200 messages through one modem; a wedged dialogue fails the test instead of hanging CI.
pytestmark = [pytest.mark.timeout(170), pytest.mark.usefixtures("quick_reader")]


class Clock:
    def __init__(self):
        self.now = time.time()

    def __call__(self):
        return self.now


def arrivals(sim, count, timeout):
    """The (time, message) of the first `count` messages, once they have arrived; they are noted just after."""
    sim.wait_for_messages(count, timeout=timeout)
    deadline = time.monotonic() + 5
    while len(sim.arrivals) < count and time.monotonic() < deadline:
        time.sleep(0.01)
    return sim.arrivals[:count]


def submitted(sim):
    return [command for command in sim.commands if command.upper().startswith("AT+CMGS=")]


def listing(store_url):
    """The outbox's entries as `outbox --json` lists them, put back oldest first."""
    code, out, err, _, _ = run_program(["outbox", "--json", "--all", "--store", store_url])
    assert code == 0, err
    return list(reversed(json.loads(out)))


def stop(process, timeout=30):
    """SIGTERM, then the exit status and standard error of a deliverer that must end by itself."""
    process.send_signal(signal.SIGTERM)
    try:
        _, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        _, err = process.communicate()
        pytest.fail("deliverer did not end within %d s of SIGTERM:\n%s" % (timeout, err.decode()))
    return process.returncode, err.decode("utf-8")


# ---------------------------------------------------------------------------
# In-process, with a clock the test moves
# ---------------------------------------------------------------------------


def test_pending_while_no_modem_answers_then_sent_once_when_it_comes_up(store_url, simulators, discovered):
    discovered([])
    clock = Clock()
    with Outbox(store_url, Policy(first_delay=60), clock=clock) as box:
        id = box.put(NUMBER, "the modem was away")

        summary = box.deliver()

        message = box.get(id)
        assert summary.retrying == [id]
        assert (message.state, message.attempts, message.kind) == ("pending", 1, "transient")
        assert "No GSM modem was found" in message.error

        sim = simulators("healthy")
        discovered([sim.path])
        assert box.deliver().sent == []  # not due yet: the back-off holds
        assert sim.transcript == []

        clock.now = message.due
        assert box.deliver().sent == [id]

        [arrived] = sim.wait_for_messages(1, timeout=5)
        assert (arrived.number, arrived.text) == (NUMBER, "the modem was away")
        message = box.get(id)
        assert (message.state, message.status, message.attempts) == ("sent", "ENROUTE", 2)
        clock.now += 3600
        assert box.deliver(now=True).sent == []
        assert len(sim.messages) == 1 and len(submitted(sim)) == 1


def test_a_timeout_is_retried_on_schedule(store_url, simulators, discovered):
    # The modem leaves the first AT+CMGS unanswered: the driver gives up waiting for the prompt after 5 s.
    sim = simulators("healthy", hang_sends=1)
    discovered([sim.path])
    clock = Clock()
    with Outbox(store_url, Policy(first_delay=20), clock=clock) as box:
        id = box.put(NUMBER, "second time lucky")
        started = clock.now

        assert box.deliver().retrying == [id]

        message = box.get(id)
        assert (message.state, message.kind) == ("pending", "transient")
        assert "did not answer in time" in message.error
        assert started + 10 <= message.due <= started + 20
        clock.now = message.due - 0.5
        assert box.deliver().sent == [] and len(submitted(sim)) == 1
        clock.now = message.due
        assert box.deliver().sent == [id]
        [arrived] = sim.wait_for_messages(1, timeout=5)
        assert arrived.text == "second time lucky"
        assert len(submitted(sim)) == 2 and box.get(id).attempts == 2


# ---------------------------------------------------------------------------
# The program
# ---------------------------------------------------------------------------


def test_network_rejection_is_given_up_after_one_attempt_and_listed(store_url, simulators):
    sim = simulators("reject")  # +CMS ERROR: 21 to every message
    code, out, err, _, _ = run_program(["send", "--queue", NUMBER, "refused", "--port", sim.path, "--store", store_url])
    assert code == 1, err  # stored, and given up: not sent, as a script must learn
    assert out.startswith("message 1 stored; given up: ") and "CMS error 21" in out

    code, out, err, _, _ = run_program(["deliver", "--now", "--port", sim.path, "--store", store_url])
    assert (code, out, err) == (0, "", "")  # nothing left to try

    [entry] = listing(store_url)
    assert (entry["state"], entry["attempts"], entry["kind"]) == ("given-up", 1, "permanent")
    assert "CMS error 21" in entry["error"]
    assert len(sim.submissions) == 1 and sim.messages == []
    code, out, err, _, _ = run_program(["outbox", "--store", store_url])
    assert code == 0 and "given-up" in out and "CMS error 21" in out
    # -v shows each message's text under its row, escaped as everything from outside is.
    code, verbose, err, _, _ = run_program(["outbox", "-v", "--store", store_url])
    assert code == 0 and verbose.splitlines()[:2] == out.splitlines()[:2]
    assert verbose.splitlines()[2] == "    " + terminal.shown(entry["text"])


def test_send_queue_stores_and_says_whether_it_went_out(store_url, simulators):
    sim = simulators("healthy")
    code, out, err, _, _ = run_program(
        ["send", "--queue", NUMBER, "right away", "--port", sim.path, "--store", store_url]
    )
    assert (code, out, err) == (0, "message 1 stored; sent: ENROUTE\n", "")
    assert [m.text for m in sim.wait_for_messages(1, timeout=5)] == ["right away"]

    code, out, err, _, _ = run_program(
        ["send", "--queue", NUMBER, "later", "--port", MISSING_PORT, "--store", store_url]
    )
    assert code == 0, err
    assert out.startswith("message 2 stored; not sent yet, next attempt in ") and "No GSM modem was found" in out

    # The deliverer, pointed at the modem, sends it when asked to try now; no second copy of the first.
    code, out, err, _, _ = run_program(["deliver", "--now", "--port", sim.path, "--store", store_url])
    assert (code, err) == (0, "")
    assert [m.text for m in sim.wait_for_messages(2, timeout=5)] == ["right away", "later"]
    assert [(e["id"], e["state"]) for e in listing(store_url)] == [(1, "sent"), (2, "sent")]


def test_retry_and_drop_from_the_command_line(store_url, simulators):
    sim = simulators("reject")
    for text in ("first", "second"):
        run_program(["send", "--queue", NUMBER, text, "--port", sim.path, "--store", store_url])
    sim.reject = None  # the network accepts messages again

    assert run_program(["outbox", "retry", "1", "--store", store_url])[:2] == (0, "message 1 is due now\n")
    assert run_program(["outbox", "drop", "2", "--store", store_url])[:2] == (
        0,
        "message 2 dropped (it was given-up)\n",
    )
    code, out, err, _, _ = run_program(["outbox", "retry", "2", "--store", store_url])
    assert code == 1 and out == "" and "no message 2" in err

    assert run_program(["deliver", "--port", sim.path, "--store", store_url])[0] == 0
    assert [m.text for m in sim.wait_for_messages(1, timeout=5)] == ["first"]
    assert [(e["id"], e["state"]) for e in listing(store_url)] == [(1, "sent")]
    code, out, err, _, _ = run_program(["outbox", "retry", "1", "--store", store_url])
    assert code == 1 and "is sent" in err


def test_a_foreign_entry_is_named_and_the_rest_delivered(tmp_path, simulators):
    store_url = "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
    with Outbox(store_url) as box:
        box.put(NUMBER, "before")
    db = sqlite3.connect(str(tmp_path / "outbox.sqlite3"))
    db.execute("INSERT INTO messages (number, text, state, attempts, due) VALUES ('+1', 'theirs', 'pending', 0, 0)")
    db.commit()
    db.close()
    with Outbox(store_url) as box:
        box.put(NUMBER, "after")
    sim = simulators("healthy")

    code, out, err, _, _ = run_program(["deliver", "--port", sim.path, "--store", store_url])

    assert code == 1 and out == ""
    assert err == "pelloran: entry 2 cannot be read: it was not written by pelloran's outbox (it has no format field)\n"
    assert sorted(m.text for m in sim.wait_for_messages(2, timeout=5)) == ["after", "before"]
    assert [(e["id"], e["state"]) for e in listing(store_url)] == [(1, "sent"), (2, "corrupt"), (3, "sent")]


def test_a_rejected_pin_stops_the_deliverer_and_is_not_offered_again(tmp_path, simulators):
    store_url = "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
    sim = simulators("pin", pin_attempts=3)  # the SIM wants 1234
    with Outbox(store_url) as box:
        first, second = box.put(NUMBER, "first"), box.put(NUMBER, "second")
    env = {"PELLORAN_PIN": "0000", "PELLORAN_STATE_DIR": str(tmp_path / "state")}
    options = ["--port", sim.path, "--store", store_url]

    code, out, err, _, _ = run_program(["deliver"] + options, env=env)

    assert code == 1 and "deliver stopped: the SIM rejected the PIN" in err and "0000" not in err
    with Outbox(store_url) as box:
        # Not given up: it stays pending with the reason, for a run with another PIN.
        assert (box.get(first).state, box.get(first).kind) == ("pending", "pin-rejected")
        assert (box.get(second).state, box.get(second).attempts) == ("pending", 0)
    offered = [command for command in sim.commands if command.startswith("AT+CPIN=")]
    assert offered == ['AT+CPIN="0000"']  # once: the second message did not spend another try
    # The next run (cron's next minute) refuses the remembered PIN before it reaches the modem.
    code, out, err, _, _ = run_program(["deliver", "--now"] + options, env=env)
    assert code == 1 and "rejected this PIN on an earlier run" in err
    assert [command for command in sim.commands if command.startswith("AT+CPIN=")] == offered
    # Once the PIN is put right, the next run sends both, with no `outbox retry` asked for.
    code, out, err, _, _ = run_program(["deliver"] + options, env=dict(env, PELLORAN_PIN="1234"))
    assert (code, err) == (0, "")
    assert [m.text for m in sim.messages] == ["first", "second"]


def test_send_queue_remembers_a_rejected_pin_so_that_cron_spends_one_try(tmp_path, simulators):
    store_url = "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
    sim = simulators("pin", pin_attempts=3)  # the SIM wants 1234
    env = {"PELLORAN_PIN": "0000"}
    runs = [
        run_program(["send", "--queue", NUMBER, "cron %d" % n, "--port", sim.path, "--store", store_url], env=env)[:3]
        for n in range(4)
    ]

    (code, out, err), later = runs[0], runs[1:]
    assert code == 1 and out.startswith("message 1 stored; not sent, kept for a run with another PIN: ")
    assert "rejected the PIN" in out
    for code, out, err in later:
        assert (code, out) == (1, "") and "rejected this PIN on an earlier run" in err and "0000" not in err
    assert [command for command in sim.commands if command.startswith("AT+CPIN=")] == ['AT+CPIN="0000"']
    assert [(e["id"], e["state"], e["kind"]) for e in listing(store_url)] == [(1, "pending", "pin-rejected")]


@pytest.mark.parametrize("run", [["--follow", "--poll", "0.2"], []], ids=["following", "once"])
def test_sigterm_finishes_the_message_in_hand_and_claims_no_other(store_url, simulators, run):
    # A one-shot run is stopped too (a timer's service at shutdown). Ended between the modem's acceptance and the
    # commit, it would leave the message in hand `sending`, for the next run to send again once the lease is over.
    sim = simulators("healthy", delay=0.1)  # a tenth of a second before every answer: the send takes a few seconds
    with Outbox(store_url) as box:
        first, second = box.put(NUMBER, "finish me"), box.put(NUMBER, "not me")
        deliverer = start_program(["deliver", *run, "--port", sim.path, "--store", store_url, "--lease", "5"])
        try:
            sim.wait_for_command("ATZ", timeout=20)
            code, err = stop(deliverer, timeout=60)
        finally:
            if deliverer.poll() is None:
                deliverer.kill()
        assert (code, err) == (0, "")
        assert box.get(first).state == "sent"
        assert (box.get(second).state, box.get(second).attempts) == ("pending", 0)
        assert [m.text for m in sim.messages] == ["finish me"]


@pytest.mark.parametrize("modems", [1, 2], ids=["one-modem", "two-modems"])
def test_sigterm_ends_a_wait_for_a_held_port_and_hands_the_message_back(store_url, simulators, lock_folder, modems):
    # With two modems each sends on a thread of its own, where no signal handler runs.
    sims = [simulators("healthy") for _ in range(modems)]
    with Outbox(store_url) as box:
        id = box.put(NUMBER, "waits for its port")
    # Another program holds the lines for longer than anyone waits.
    holders = [os.open(sim.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK) for sim in sims]
    for holder in holders:
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
    ports = [argument for sim in sims for argument in ("--port", sim.path)]
    try:
        deliverer = start_program(
            ["deliver", "--follow", *ports, "--store", store_url, "--wait", "120", "--poll", "0.2"]
        )
        try:
            deadline = time.monotonic() + 60
            while not places_in_line(lock_folder):
                assert time.monotonic() < deadline, "the deliverer never waited in line for the port"
                time.sleep(0.1)
            signalled = time.monotonic()
            code, err = stop(deliverer)
            took = time.monotonic() - signalled
        finally:
            if deliverer.poll() is None:
                deliverer.kill()
    finally:
        for holder in holders:
            os.close(holder)
    assert (code, err) == (0, "")
    assert took < 10  # not the 120 s the wait for the port would take
    with Outbox(store_url) as box:
        message = box.get(id)
    # Handed back untouched: pending again, the attempt not counted, nothing said to the modem.
    assert (message.state, message.attempts) == ("pending", 0)
    assert [sim.commands for sim in sims] == [[]] * modems


def test_follow_ends_promptly_on_sigterm_while_idle(store_url):
    deliverer = start_program(["deliver", "--follow", "--port", MISSING_PORT, "--store", store_url, "--poll", "30"])
    try:
        wait_for_handler(deliverer, signal.SIGTERM)
        signalled = time.monotonic()
        code, err = stop(deliverer)
    finally:
        if deliverer.poll() is None:
            deliverer.kill()
    assert (code, err) == (0, "")
    assert time.monotonic() - signalled < 5


def test_progress_is_shown_when_standard_error_is_a_terminal(store_url, simulators):
    sim = simulators("healthy")
    with Outbox(store_url) as box:
        box.put(NUMBER, "watched")
    master, slave = pty.openpty()
    try:
        deliverer = start_program(["deliver", "--port", sim.path, "--store", store_url], stderr=slave)
        os.close(slave)
        slave = None
        deliverer.wait(timeout=60)
        deliverer.stdout.close()
        seen = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO once the program's end is closed
                break
            if not chunk:
                break
            seen += chunk
    finally:
        os.close(master)
        if slave is not None:
            os.close(slave)
    text = seen.decode("utf-8", "replace")
    assert deliverer.returncode == 0
    assert "\r\x1b[K" in text and "sending 1 to %s" % NUMBER in text
    assert "pelloran: deliver: 1 sent, 0 retrying, 0 given up, 0 uncertain, 0 corrupt" in text


def test_a_deliverer_killed_mid_send_is_followed_by_another_after_the_lease(store_url, simulators):
    # The modem leaves the first AT+CMGS unanswered, so the first deliverer is caught in the send when it is killed.
    sim = simulators("healthy", hang_sends=1)
    with Outbox(store_url) as box:
        id = box.put(NUMBER, "survives a SIGKILL")
    lease = 3.0
    options = ["--port", sim.path, "--store", store_url, "--lease", str(lease), "--poll", "0.2"]
    first = start_program(["deliver", "--follow"] + options)
    try:
        sim.wait_for_command("AT+CMGS=", timeout=30)
        first.send_signal(signal.SIGKILL)
        killed = time.monotonic()
        first.wait(timeout=10)
    finally:
        if first.poll() is None:
            first.kill()
        first.communicate()
    assert [(e["id"], e["state"]) for e in listing(store_url)] == [(id, "sending")]

    second = start_program(["deliver", "--follow"] + options)
    try:
        [(arrived, message)] = arrivals(sim, 1, timeout=30)
        code, err = stop(second)
    finally:
        if second.poll() is None:
            second.kill()
    assert (code, err) == (0, "")
    assert message.text == "survives a SIGKILL"
    # The first deliverer renewed its lease every lease/3 s, so it ran out between 2/3 of a lease and a whole
    # lease after the kill; not before.
    assert arrived - killed >= lease * 2 / 3 - 0.2
    [entry] = listing(store_url)
    assert (entry["state"], entry["attempts"]) == ("sent", 2)
    assert len(sim.messages) == 1 and len(submitted(sim)) == 2


# ---------------------------------------------------------------------------
# Bursts: one session while messages are due
# ---------------------------------------------------------------------------

# The program with a burst's longest run of messages set by its first argument.
BURST_PROGRAM = """
import sys
from pelloran._cli import bursts
bursts.MOST_MESSAGES = int(sys.argv[1])
from pelloran.cli import main
sys.exit(main(sys.argv[2:]))
"""


def sessions(sim):
    """How many sessions the modem has seen: the driver's connect starts each with ATZ."""
    return sum(1 for command in sim.commands if command.upper() == "ATZ")


def sending_sessions(sim):
    """How many of those sent a message: a following deliverer with nothing due opens one that only reads what the
    modem stored."""
    chunks = "\n".join(command.upper() for command in sim.commands).split("ATZ")
    return sum(1 for chunk in chunks if "AT+CMGS=" in chunk)


def on_arrival(sim, action):
    """Calls action(count) on the simulator's thread as each message arrives, before the next command is read."""
    forward = sim.on_message

    def arrived(message):
        forward(message)
        action(len(sim.arrivals))

    sim.on_message = arrived


@pytest.mark.parametrize(
    ("messages", "most", "reject_from", "expected_sessions"),
    [
        (5, 100, None, 1),  # one burst while messages are due
        (7, 3, None, 3),  # a burst ends after its most messages: 3 + 3 + 1
        # A failed send ends the burst (messages 1 to 3), and the message after it gets a fresh session.
        (4, 100, 2, 2),
    ],
)
def test_a_burst_sends_through_one_session(store_url, simulators, messages, most, reject_from, expected_sessions):
    sim = simulators("healthy")
    if reject_from is not None:
        on_arrival(sim, lambda count: setattr(sim, "reject", 38) if count == reject_from else None)
    with Outbox(store_url) as box:
        # Each to a number of its own: a message to the same number as one that failed would wait behind it.
        ids = [box.put("+491761234%04d" % n, "burst %d" % n) for n in range(messages)]
    command = [sys.executable, "-c", textwrap.dedent(BURST_PROGRAM), str(most)]
    code, _, err, _, _ = run_program(["deliver", "--port", sim.path, "--store", store_url], command=command)
    sent = messages if reject_from is None else reject_from
    assert code == (0 if reject_from is None else 1), err
    assert [m.text for m in sim.messages] == ["burst %d" % n for n in range(sent)]
    assert [(e["id"], e["state"]) for e in sorted(listing(store_url), key=lambda e: e["id"])] == [
        (id, "sent" if n < sent else "pending") for n, id in enumerate(ids)
    ]
    assert sessions(sim) == expected_sessions


def test_the_lock_is_given_up_between_bursts(store_url, simulators):
    # A following deliverer ends its burst when nothing is due: the port is free for another program meanwhile.
    sim = simulators("healthy")
    options = ["--port", sim.path, "--store", store_url, "--poll", "0.2"]
    deliverer = start_program(["deliver", "--follow"] + options)
    try:
        for round in range(2):
            with Outbox(store_url) as box:
                box.put(NUMBER, "round %d" % round)
            sim.wait_for_messages(round + 1, timeout=30)
            # Another program takes the port once the burst is over.
            code, out, err, _, _ = run_program(
                ["send", "--wait", "10", "--port", sim.path, NUMBER, "between %d" % round]
            )
            assert code == 0, err
        code, err = stop(deliverer)
    finally:
        if deliverer.poll() is None:
            deliverer.kill()
    assert (code, err) == (0, "")
    assert [m.text for m in sim.messages] == ["round 0", "between 0", "round 1", "between 1"]
    assert sending_sessions(sim) == 4


def test_a_deliverer_killed_mid_burst_loses_nothing_and_sends_nothing_twice(store_url, simulators):
    sim = simulators("healthy")
    # The third message's AT+CMGS goes unanswered, so the deliverer is killed in the middle of its burst.
    on_arrival(sim, lambda count: setattr(sim, "hang_sends", 1) if count == 2 else None)
    texts = ["kept %d" % n for n in range(5)]
    with Outbox(store_url) as box:
        ids = [box.put(NUMBER, text) for text in texts]
    options = ["--port", sim.path, "--store", store_url, "--lease", "3", "--poll", "0.2"]
    first = start_program(["deliver", "--follow"] + options)
    try:
        deadline = time.monotonic() + 30
        while len(submitted(sim)) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        first.send_signal(signal.SIGKILL)
        first.wait(timeout=10)
    finally:
        if first.poll() is None:
            first.kill()
        first.communicate()
    assert [m.text for m in sim.messages] == texts[:2]
    assert [(e["id"], e["state"]) for e in sorted(listing(store_url), key=lambda e: e["id"])] == [
        (ids[0], "sent"),
        (ids[1], "sent"),
        (ids[2], "sending"),
        (ids[3], "pending"),
        (ids[4], "pending"),
    ]

    second = start_program(["deliver", "--follow"] + options)
    try:
        arrivals(sim, 5, timeout=60)
        code, err = stop(second)
    finally:
        if second.poll() is None:
            second.kill()
    assert (code, err) == (0, "")
    # Every message once: the one in hand when the first was killed after its claim ran out, the others at once.
    assert sorted(m.text for m in sim.messages) == texts
    # Sent, some perhaps delivered already: the network's reports are read by the next session.
    assert {e["state"] for e in listing(store_url)} <= {"sent", "delivered"}


# ---------------------------------------------------------------------------
# Many processes on one store
# ---------------------------------------------------------------------------

PUTTER = """
import sys
from pelloran.outbox import Outbox
with Outbox(sys.argv[1]) as box:
    for n in range(int(sys.argv[3])):
        box.put(sys.argv[2], "putter %s message %d" % (sys.argv[4], n))
"""


def many_processes(store_url, simulators, *, deliverers=4, putters=4, messages=200):
    # Four deliverers on one modem: send_sms's lock on the device makes them take turns on the line.
    sim = simulators("healthy")
    sims = [sim]
    quick = [sys.executable, "-c", textwrap.dedent(QUICK_PROGRAM)]
    running = [
        start_program(["deliver", "--follow", "--port", sim.path, "--store", store_url, "--poll", "0.2"], command=quick)
        for _ in range(deliverers)
    ]
    try:
        each = messages // putters
        putting = [
            subprocess.Popen([sys.executable, "-c", textwrap.dedent(PUTTER), store_url, NUMBER, str(each), str(n)])
            for n in range(putters)
        ]
        for putter in putting:
            assert putter.wait(timeout=120) == 0
        deadline = time.monotonic() + 150
        while sum(len(sim.messages) for sim in sims) < messages and time.monotonic() < deadline:
            time.sleep(0.2)
        time.sleep(1.0)  # a doubled send, if there were one, would arrive now
        outcomes = [stop(deliverer, timeout=60) for deliverer in running]
    finally:
        for deliverer in running:
            if deliverer.poll() is None:
                deliverer.kill()
                deliverer.wait()
    assert outcomes == [(0, "")] * deliverers
    received = Counter(message.text for sim in sims for message in sim.messages)
    expected = {"putter %d message %d" % (p, n) for p in range(putters) for n in range(each)}
    assert set(received) == expected  # none lost
    assert [text for text, count in received.items() if count > 1] == []  # none doubled
    entries = listing(store_url)
    # Sent, and delivered where the simulated network's report has come in since.
    assert len(entries) == messages and {e["state"] for e in entries} <= {"sent", "delivered"}
    assert len(submitted(sim)) == messages  # and no attempt broke off half-way


@pytest.mark.parametrize(
    "messages",
    [
        pytest.param(24, id="24-messages"),
        pytest.param(200, id="200-messages", marks=pytest.mark.slow),
    ],
)
def test_four_deliverers_and_four_putters(store_url, simulators, messages):
    many_processes(store_url, simulators, messages=messages)


# ---------------------------------------------------------------------------
# Several modems
# ---------------------------------------------------------------------------


def recipients(count):
    return ["+4917600000%02d" % n for n in range(count)]


def test_deliver_finds_every_modem_and_sends_through_all_of_them(store_url, simulators, discovered):
    from pelloran.cli import main

    sims = [simulators("healthy", delay=0.02) for _ in range(3)]
    discovered([sim.path for sim in sims])
    texts = ["spread %d" % n for n in range(12)]
    with Outbox(store_url) as box:
        for number, text in zip(recipients(12), texts):
            box.put(number, text)

    assert main(["deliver", "--store", store_url]) == 0

    received = [message.text for sim in sims for message in sim.messages]
    assert sorted(received) == sorted(texts)  # every message, once
    assert all(sim.messages for sim in sims)  # through every modem
    # A modem's only commands outside a send are those of the search's one look at it.
    assert sum(len(submitted(sim)) for sim in sims) == 12
    with Outbox(store_url) as box:
        assert {m.state for m in box.messages()} == {"sent"}


def test_deliver_through_each_port_named_keeps_each_recipients_order(store_url, simulators):
    sims = [simulators("healthy") for _ in range(3)]
    numbers = recipients(2)
    put = [(numbers[n % 2], "%s #%d" % (numbers[n % 2], n // 2)) for n in range(12)]
    with Outbox(store_url) as box:
        for number, text in put:
            box.put(number, text)
    ports = [argument for sim in sims for argument in ("--port", sim.path)]

    code, out, err, _, _ = run_program(["deliver", "-v", "--store", store_url] + ports, timeout=120)

    assert code == 0, err
    arrived = sorted((at, message) for sim in sims for at, message in arrivals(sim, len(sim.messages), timeout=5))
    for number in numbers:
        assert [m.text for _, m in arrived if m.number == number] == [text for to, text in put if to == number]
    assert sorted(m.text for _, m in arrived) == sorted(text for _, text in put)
    assert sum(1 for sim in sims if sim.messages) >= 2  # the two recipients' messages went out side by side


def processes_naming(text):
    """The PIDs of the running processes whose command line holds `text`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as cmdline:
                if text.encode() in cmdline.read():
                    found.append(int(pid))
        except OSError:
            pass  # ended meanwhile
    return found


def test_sigterm_ends_the_worker_of_every_modem(store_url, simulators):
    sims = [simulators("healthy") for _ in range(2)]
    ports = [argument for sim in sims for argument in ("--port", sim.path)]
    deliverer = start_program(["deliver", "--follow", "--poll", "0.2", "--store", store_url] + ports)
    try:
        texts = ["worker %d" % n for n in range(6)]
        with Outbox(store_url) as box:
            for number, text in zip(recipients(6), texts):
                box.put(number, text)
        deadline = time.monotonic() + 60
        while sum(len(sim.messages) for sim in sims) < len(texts) and time.monotonic() < deadline:
            time.sleep(0.05)
        # The program and a worker per modem, each a process of its own.
        assert len(processes_naming(store_url)) == 3
        code, err = stop(deliverer)
    finally:
        if deliverer.poll() is None:
            deliverer.kill()
    assert (code, err) == (0, "")
    assert sorted(m.text for sim in sims for m in sim.messages) == texts
    # No worker outlives the program.
    assert processes_naming(store_url) == []


def wait_for_processes(text, check, timeout=30):
    deadline = time.monotonic() + timeout
    while not check(processes_naming(text)) and time.monotonic() < deadline:
        time.sleep(0.1)
    return processes_naming(text)


@pytest.mark.parametrize(
    ("command", "modems", "workers"),
    [
        (["deliver", "--follow", "--poll", "0.2"], 2, 2),  # a worker per modem
        (["serve", "--listen", "127.0.0.1:0"], 1, 1),  # the gateway's deliverer
        (["serve", "--listen", "127.0.0.1:0"], 2, 2),  # the gateway's deliverer, a worker per modem
    ],
)
def test_the_workers_of_a_killed_program_end(tmp_path, simulators, command, modems, workers):
    store_url = "sqlite:///%s" % (tmp_path / "outbox.sqlite3")
    sims = [simulators("healthy") for _ in range(modems)]
    ports = [argument for sim in sims for argument in ("--port", sim.path)]
    program = start_program(command + ["--store", store_url] + ports)
    try:
        assert len(wait_for_processes(store_url, lambda found: len(found) == 1 + workers)) == 1 + workers
        # SIGKILL cannot be passed on: each worker sees that the program is gone, and stops.
        program.send_signal(signal.SIGKILL)
        program.wait(timeout=10)
        assert wait_for_processes(store_url, lambda found: not found) == []
    finally:
        if program.poll() is None:
            program.kill()
        program.communicate()
    # Nothing was left half done: a message put now is sent by the next deliverer alone.
    with Outbox(store_url) as box:
        box.put(NUMBER, "after the workers")
    code, _, err, _, _ = run_program(["deliver", "--store", store_url, "--port", sims[0].path])
    assert code == 0, err
    assert [m.text for m in sims[0].messages] == ["after the workers"]


def test_a_put_is_claimed_by_a_following_deliverer_long_before_its_poll(store_url, simulators):
    sim = simulators("healthy")
    deliverer = start_program(["deliver", "--follow", "--port", sim.path, "--store", store_url, "--poll", "30"])
    try:
        # Started and waiting: a first message sent and recorded, its look at the store is past.
        with Outbox(store_url) as box:
            first = box.put(NUMBER, "first")
            arrivals(sim, 1, timeout=60)
            deadline = time.monotonic() + 60
            while box.get(first).state != "sent":
                assert time.monotonic() < deadline, "the first message never recorded sent"
                time.sleep(0.05)
            put_at = time.monotonic()
            box.put(NUMBER, "wake up")
        [_, (arrived, message)] = arrivals(sim, 2, timeout=25)
        code, err = stop(deliverer)
    finally:
        if deliverer.poll() is None:
            deliverer.kill()
    assert (code, err) == (0, "")
    assert message.text == "wake up"
    assert arrived - put_at < 15  # a send takes a few seconds; the poll would have waited 30
