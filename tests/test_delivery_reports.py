"""Status reports: recorded on the outbox's messages, shown in its views, waited for by send --wait-delivered.

End to end through the real pyserial and driver against the simulator, whose network sends a report per part.
"""

import json
import sqlite3
import time

import pytest
from gsmmodem.pdu import decodeSmsPdu

from conftest import run_program
from pelloran import _delivery_reports
from pelloran._delivery_reports import Report, match, same_number, state_of
from pelloran.outbox import Message, Outbox
from pelloran.simulator import REPORT_OUTCOMES

NUMBER = "+4917612345678"
# Three parts in GSM-7 (153 septets a part).
THREE_PARTS = "".join("%03d " % i for i in range(100))

pytestmark = [pytest.mark.timeout(120), pytest.mark.usefixtures("quick_reader")]


def listing(store_url):
    code, out, err, _, _ = run_program(["outbox", "--json", "--all", "--store", store_url])
    assert code == 0, err
    return json.loads(out)


def deliver(sim, store_url):
    """One run of `pelloran deliver` through the simulator: it sends what is due, then reads what the modem keeps."""
    code, out, err, _, _ = run_program(["deliver", "--port", sim.path, "--store", store_url])
    assert code == 0, err


# ---------------------------------------------------------------------------
# The outbox: sent, then the network's reports read from the modem by the next session
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, outcomes, state, report_status",
    [
        ("one part", ["delivered"], "delivered", 0x00),
        ("one part", ["failed"], "undelivered", 0x46),
        (THREE_PARTS, ["delivered"] * 3, "delivered", 0x00),
        # The second part refused: the message is undelivered once that report is in, whatever the others say.
        (THREE_PARTS, ["delivered", "rejected", "delivered"], "undelivered", 0x42),
        # The phone was busy, then got it: the final report decides.
        ("one part", ["busy", "delivered"], "delivered", 0x00),
    ],
    ids=["delivered", "undelivered", "three-parts-delivered", "one-part-of-three-refused", "busy-then-delivered"],
)
def test_reports_read_in_a_later_session_decide_the_state(store_url, simulators, text, outcomes, state, report_status):
    # The network reports only when the test says, after the sending session has closed. The modem's own setting
    # stores nothing: the session asked it to store what arrives (in the SIM, this modem having no SR storage).
    sim = simulators("healthy", report_delay=600)
    with Outbox(store_url) as box:
        id = box.put(NUMBER, text)
    deliver(sim, store_url)
    [entry] = listing(store_url)
    parts = 3 if text == THREE_PARTS else 1
    assert (entry["state"], entry["references"], entry["reports"]) == ("sent", list(range(parts)), [])

    references = list(range(parts)) if len(outcomes) == parts else [0] * len(outcomes)
    for reference, outcome in zip(references, outcomes):
        sim.send_report(reference, outcome)
    sim.wait_for_reports(len(outcomes), timeout=30)
    # What the network sent, decoded by the driver's own decoder from the PDUs the modem stored.
    stored = [decodeSmsPdu(message.pdu) for message in sim.stored if message.kind == "report"]
    assert [(item["reference"], item["status"]) for item in stored] == [
        (reference, REPORT_OUTCOMES[outcome]) for reference, outcome in zip(references, outcomes)
    ]
    deliver(sim, store_url)

    [entry] = listing(store_url)
    assert (entry["id"], entry["state"], entry["report_status"]) == (id, state, report_status)
    if state == "delivered":
        assert entry["reports"] == [0x00] * parts
        assert entry["delivered_at"] >= entry["sent_at"] and entry["error"] is None
    else:
        assert entry["delivered_at"] is None and entry["kind"] == "undelivered"
        assert entry["error"] == "the network reports it undelivered: " + _delivery_reports.sentence(report_status)
    # Nothing is left on the modem: every report was read, saved and deleted by its index, none by a flag.
    assert sim.stored == []
    assert not any(command.upper().startswith("AT+CMGD=1,") for command in sim.commands)
    code, out, err, _, _ = run_program(["outbox", "--store", store_url])
    assert code == 0 and " %s " % state in out


def test_no_report_keeps_the_message_sent_and_says_so(store_url, simulators):
    sim = simulators("reports", report_delay=600)
    with Outbox(store_url) as box:
        box.put(NUMBER, "the network says nothing")
    deliver(sim, store_url)
    deliver(sim, store_url)
    [entry] = listing(store_url)
    assert (entry["state"], entry["report_status"], entry["delivered_at"]) == ("sent", None, None)
    code, out, err, _, _ = run_program(["outbox", "--store", store_url])
    assert "ENROUTE; no report yet" in out


def test_a_temporary_status_is_recorded_and_decides_nothing(store_url, simulators):
    sim = simulators("reports", report_delay=600)
    with Outbox(store_url) as box:
        id = box.put(NUMBER, "try again later")
    deliver(sim, store_url)
    sim.send_report(0, "busy")
    sim.wait_for_reports(1, timeout=30)
    deliver(sim, store_url)
    with Outbox(store_url) as box:
        message = box.get(id)
    assert (message.state, message.reports, message.report_status) == ("sent", (0x21,), 0x21)
    code, out, err, _, _ = run_program(["outbox", "--store", store_url])
    assert "the phone is busy; the service centre is still trying (status 0x21)" in out
    assert sim.stored == []


def test_delivered_and_undelivered_are_told_as_events(tmp_path, simulators):
    store_url = "sqlite://%s/outbox.sqlite3" % tmp_path
    sim = simulators("reports", report_delay=600)
    with Outbox(store_url) as box:
        first = box.put(NUMBER, "this one arrives")
        second = box.put("+4917612340000", "this one does not")
    deliver(sim, store_url)
    sim.send_report(0, "delivered")
    sim.send_report(1, "failed")
    sim.wait_for_reports(2, timeout=30)
    deliver(sim, store_url)
    with Outbox(store_url) as box:
        told = []
        while True:
            claim = box.store.claim_event(
                "test", ["delivered", "undelivered"], now=time.time(), lease_until=time.time() + 60, token="t"
            )
            if claim is None:
                break
            told.append((claim[1], json.loads(claim[2])["message"]["id"]))
            box.store.finish_event("test", claim[0], "t", None)
    assert sorted(told) == [("delivered", first), ("undelivered", second)]


def test_a_pin_the_sim_rejects_while_only_reading_is_offered_once_and_remembered(tmp_path, simulators):
    from pelloran import _rejected_pins

    sim = simulators("pin")  # its SIM wants 1234
    store_url = "sqlite://%s/outbox.sqlite3" % tmp_path
    arguments = ["deliver", "--port", sim.path, "--store", store_url]
    # Nothing to send: the one session is the one that reads what the modem holds.
    code, out, err, _, _ = run_program(arguments, env={"PELLORAN_PIN": "0000"})
    assert code == 1 and "deliver stopped: the SIM rejected the PIN" in err
    assert _rejected_pins.rejected("0000") is not None
    code, out, err, _, _ = run_program(arguments, env={"PELLORAN_PIN": "0000"})
    assert code == 1 and "not offered again" in err
    assert [command for command in sim.commands if command.startswith("AT+CPIN=")] == ['AT+CPIN="0000"']


# ---------------------------------------------------------------------------
# send --wait-delivered: the session stays open for the report
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "scenario, overrides, wait, code, shown, said",
    [
        ("reports", {"report_delay": 1.0}, "60", 0, "DELIVERED", ""),
        ("undelivered", {"report_delay": 1.0}, "60", 1, "UNDELIVERED", "validity period ran out"),
        ("reports", {"report_delay": 600}, "3", 3, "NO-REPORT", "no final report in 3 s"),
        # Still trying when the wait ends: no final report, and the temporary one is said.
        ("reports", {"report_delay": 1.0, "report_outcome": "pending"}, "5", 3, "NO-REPORT", "still trying"),
        ("part-undelivered", {"report_delay": 1.0}, "60", 1, "UNDELIVERED", "refused the connection"),
    ],
    ids=["delivered", "undelivered", "no-report", "temporary-only", "one-part-of-three-refused"],
)
def test_send_wait_delivered_exit_status(simulators, scenario, overrides, wait, code, shown, said):
    sim = simulators(scenario, **overrides)
    text = THREE_PARTS if scenario == "part-undelivered" else "are you there?"
    status, out, err, _, _ = run_program(["send", "--port", sim.path, "--wait-delivered", wait, NUMBER, text])
    assert status == code, err
    assert out.splitlines()[-1] == shown
    assert said in err


def test_send_wait_delivered_leaves_other_stored_messages_alone(simulators):
    sim = simulators("reports", report_delay=1.0)
    index = sim.receive("+15555550999", "a reply nobody read yet")
    status, out, err, _, _ = run_program(["send", "--port", sim.path, "--wait-delivered", "60", NUMBER, "hello"])
    assert status == 0, err
    assert [(message.index, message.text) for message in sim.stored] == [(index, "a reply nobody read yet")]


def test_wait_delivered_with_queue_is_wrong_usage(tmp_path):
    status, out, err, _, _ = run_program(
        ["send", "--queue", "--store", str(tmp_path / "o.sqlite3"), "--wait-delivered", "5", NUMBER, "x"]
    )
    assert status == 2 and "--wait-delivered" in err


# ---------------------------------------------------------------------------
# Matching a report to its message: references wrap at 256, numbers are written many ways, time decides
# ---------------------------------------------------------------------------


def sent(id, references, at, reports=(), number=NUMBER):
    return Message(id=id, state="sent", number=number, text="t", sent_at=at, references=references, reports=reports)


T = 1_800_000_000.0


@pytest.mark.parametrize(
    "report, candidates, expected",
    [
        # The same reference after a wrap: the message sent nearest the time the centre gives.
        (Report(5, NUMBER, 0, T + 2), [sent(1, (5,), T - 86400), sent(2, (5,), T)], (2, 0)),
        (Report(5, NUMBER, 0, T - 86400 + 3), [sent(1, (5,), T - 86400), sent(2, (5,), T)], (1, 0)),
        # No time in the report: the latest.
        (Report(5, NUMBER, 0, None), [sent(1, (5,), T - 86400), sent(2, (5,), T)], (2, 0)),
        # A part already finally reported is not reported on again.
        (Report(5, NUMBER, 0, T), [sent(1, (5,), T - 60), sent(2, (5,), T, reports=(0,))], (1, 0)),
        # A temporary status does not close the part.
        (Report(5, NUMBER, 0, T), [sent(2, (5,), T, reports=(0x20,))], (2, 0)),
        # The parts of one message.
        (Report(255, NUMBER, 0, T), [sent(3, (254, 255, 0), T)], (3, 1)),
        # The network writes the number national, or without its +.
        (Report(7, "017612345678", 0, T), [sent(4, (7,), T)], (4, 0)),
        (Report(7, "4917612345678", 0, T), [sent(4, (7,), T)], (4, 0)),
        # Another number, or a part taken by the centre long before this message was sent: not this one.
        (Report(7, "+4917699999999", 0, T), [sent(4, (7,), T)], None),
        (Report(7, NUMBER, 0, T - 7200), [sent(4, (7,), T)], None),
        (Report(8, NUMBER, 0, T), [sent(4, (7,), T)], None),
    ],
)
def test_a_report_matches_its_message(report, candidates, expected):
    found = match(report, candidates)
    assert (None if found is None else (found[0].id, found[1])) == expected


@pytest.mark.parametrize(
    "statuses, state",
    [
        ([0x00], "delivered"),
        ([0x01, 0x02], "delivered"),
        ([0x00, None], "sent"),
        ([0x20], "sent"),
        ([0x00, 0x40], "undelivered"),
        ([None, 0x7F], "undelivered"),
        ([0x60], "undelivered"),
        ([0x03], "sent"),  # reserved: recorded, decides nothing
        ([], "sent"),
    ],
)
def test_the_parts_reports_give_the_state(statuses, state):
    assert state_of(statuses) == state


@pytest.mark.parametrize(
    "reported, sent_to, same",
    [
        ("+4917612345678", "+4917612345678", True),
        ("017612345678", "+4917612345678", True),
        ("12345", "12345", True),
        ("112345", "12345", False),
        ("", "+4917612345678", False),
        ("+4917612345679", "+4917612345678", False),
    ],
)
def test_numbers_compared(reported, sent_to, same):
    assert same_number(reported, sent_to) == same


# ---------------------------------------------------------------------------
# The stores: the report is recorded only on the state and reports it was read from
# ---------------------------------------------------------------------------


def test_a_report_is_recorded_only_on_what_was_read(store_url):
    with Outbox(store_url) as box:
        store = box.store
        id = box.put(NUMBER, "two parts, say")
        now = time.time()
        (claimed, fields), _ = store.claim(
            now=now, lease_until=now + 60, token="t", started=now, ignore_due=True, only=None
        )
        assert store.finish(claimed, "t", "sent", now, status="ENROUTE", sent=True, references="12,13")
        assert [found for found, _ in store.awaiting_reports(now - 10)] == [id]
        assert store.awaiting_reports(now + 10) == []
        assert not store.record_report(id, "0,", "0,0", "delivered", now, status=0, error=None)
        assert store.record_report(id, None, "0,", "sent", now, status=0, error=None)
        assert not store.record_report(id, None, "0,0", "delivered", now, status=0, error=None)
        assert store.record_report(id, "0,", "0,0", "delivered", now + 1, status=0, error=None)
        message = box.get(id)
        assert (message.state, message.references, message.reports, message.delivered_at) == (
            "delivered",
            (12, 13),
            (0, 0),
            now + 1,
        )
        assert store.awaiting_reports(now - 10) == []
        assert store.counts().get("delivered") == 1


def test_an_outbox_file_from_before_reports_gains_them_in_place(tmp_path):
    path = tmp_path / "old.sqlite3"
    db = sqlite3.connect(str(path))
    db.executescript(
        """
        CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, format INTEGER, number TEXT, text TEXT,
            state TEXT, attempts INTEGER, created REAL, since REAL, due REAL, lease REAL, claim TEXT, tried REAL,
            status TEXT, sent_at REAL, error TEXT, kind TEXT);
        INSERT INTO messages (format, number, text, state, attempts, created, since, sent_at, status)
            VALUES (1, '+4917612345678', 'sent long ago', 'sent', 1, 1.0, 1.0, 2.0, 'ENROUTE');
        PRAGMA user_version = 1;
        """
    )
    db.close()
    path.chmod(0o600)
    with Outbox("sqlite://%s" % path) as box:
        [message] = box.messages()
        assert (message.state, message.text, message.references, message.reports) == ("sent", "sent long ago", (), ())
        assert box.store.awaiting_reports(0) == []
    columns = {row[1] for row in sqlite3.connect(str(path)).execute("PRAGMA table_info(messages)")}
    assert {"references", "reports", "report_status", "reported_at", "delivered_at"} <= columns


def test_a_report_that_comes_while_serve_is_stopped_is_read_when_it_starts_again(store_url, simulators):
    from gateway_server import Gateway, wait_until

    sim = simulators("healthy", report_delay=600)
    served = Gateway(["--port", sim.path, "--store", store_url])
    try:
        status, body, _ = served.request("POST", "/v1/messages", {"to": NUMBER, "text": "before the restart"})
        assert status == 202
        id = body["messages"][0]["id"]
        wait_until(lambda: served.request("GET", "/v1/messages/%d" % id)[1]["state"] == "sent", 60, "sent")
        assert served.stop() == 0
    finally:
        served.kill()
    # The network reports while no gateway runs: the modem keeps the report.
    sim.send_report(0, "delivered")
    sim.wait_for_reports(1, timeout=30)
    assert [message.kind for message in sim.stored] == ["report"]

    served = Gateway(["--port", sim.path, "--store", store_url])
    try:
        wait_until(lambda: served.request("GET", "/v1/messages/%d" % id)[1]["state"] == "delivered", 60, "delivered")
        body = served.request("GET", "/v1/messages/%d" % id)[1]
        assert body["report_status"] == 0 and body["delivered_at"] >= body["sent_at"]
        assert sim.stored == []
        assert served.stop() == 0
    finally:
        served.kill()
