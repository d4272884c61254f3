"""Tests of the simulated modem's status reports, incoming long messages and full storage, through the real driver."""

import queue
import re
import threading
import time
from datetime import datetime, timezone

import pytest
import serial
from gsmmodem.modem import GsmModem
from gsmmodem.pdu import decodeSmsPdu

from pelloran._driver import coverage_timers
from pelloran.simulator import REPORT_OUTCOMES, StoreFull, encode_status_report_pdu, report_status

NUMBER = "+4917612345678"
# Three parts in GSM-7 (153 characters a part), and two in UCS-2 (67 a part).
LONG_GSM7 = "".join("%03d " % i for i in range(100))
LONG_UCS2 = "Grüße aus Zürich, Zoë! " * 2 + "Ωμέγα" * 10


@pytest.fixture(autouse=True)
def cancel_driver_timers():
    """connect() starts the driver's coverage timer, which would keep the interpreter alive at exit."""
    yield
    for timer in coverage_timers():
        timer.cancel()
        timer.join(5)


@pytest.fixture
def driver():
    """Connects the real driver to a port, with queues that collect what its callbacks get; closes it after."""
    opened = []

    def connect(port):
        reports, received = queue.Queue(), queue.Queue()
        modem = GsmModem(port, 115200, smsReceivedCallbackFunc=received.put, smsStatusReportCallback=reports.put)
        opened.append(modem)
        modem.connect()
        modem.reports, modem.received = reports, received
        return modem

    yield connect
    for modem in opened:
        close(modem)


def close(modem):
    """Close the driver (once) without sitting out its reader's read timeout, after the threads in which it
    handles notices: one still reading or deleting a message would find the line gone."""
    if not modem.alive:
        return
    for thread in threading.enumerate():
        if getattr(thread, "_target", None) == modem._GsmModem__threadedHandleModemNotification:
            thread.join(10)
    modem.alive = False
    modem.serial.cancel_read()
    modem.close()


def taken(items, count, timeout=30.0):
    """`count` items from a queue the driver's callbacks fill, waiting for each."""
    return [items.get(timeout=timeout) for _ in range(count)]


def exchange(port, command, timeout=10.0):
    """One command line on a plain serial line; the answer up to its final result code."""
    with serial.Serial(port, 115200, timeout=0.1) as line:
        line.write(command.encode() + b"\r")
        answer = b""
        deadline = time.monotonic() + timeout
        while not re.search(rb"\r\n(OK|ERROR|\+CM[ES] ERROR: \d+)\r\n", answer):
            assert time.monotonic() < deadline, "no final result code: %r" % answer
            answer += line.read(max(1, line.in_waiting))
    return answer.decode()


# ---------------------------------------------------------------------------
# Status reports
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "sms_modem, statuses",
    [
        ("reports", [0x00, 0x00, 0x00]),
        ("undelivered", [0x46, 0x46, 0x46]),
        ("part-undelivered", [0x00, 0x42, 0x00]),
        ({"scenario": "reports", "report_outcome": ["busy", 0x65]}, [0x21, 0x65, 0x65]),
    ],
    indirect=["sms_modem"],
    ids=["delivered", "undelivered", "second-part-refused", "temporary-then-permanent-code"],
)
def test_each_part_of_a_long_message_gets_its_report(sms_modem, driver, statuses):
    modem = driver(sms_modem.port)
    modem.sendSms(NUMBER, LONG_GSM7)
    [message] = sms_modem.wait_for_messages(1)
    assert message.parts == 3
    reports = taken(modem.reports, 3)
    # The driver read each report from the SR storage it was announced in (+CDSI), decoded it, and deleted it.
    assert sorted((report.reference, report.deliveryStatus) for report in reports) == sorted(
        zip(message.references, statuses)
    )
    assert {report.number for report in reports} == {NUMBER}
    assert [(r.reference, r.status, r.route) for r in sms_modem.reports] == [
        (reference, status, "+CDSI") for reference, status in zip(message.references, statuses)
    ]
    assert [stored for stored in sms_modem.stored if stored.kind == "report"] == []


@pytest.mark.sms_modem("delivery-delayed", report_delay=0.5)
def test_a_temporary_failure_is_followed_by_the_final_report(sms_modem, driver):
    modem = driver(sms_modem.port)
    sent = modem.sendSms(NUMBER, "try again later")
    first, final = taken(modem.reports, 2)
    assert [(first.reference, first.deliveryStatus), (final.reference, final.deliveryStatus)] == [
        (sent.reference, 0x20),
        (sent.reference, 0x00),
    ]


@pytest.mark.sms_modem("late-reports")
def test_a_report_after_the_session_waits_in_storage_for_the_next(sms_modem, driver):
    modem = driver(sms_modem.port)
    sent = modem.sendSms(NUMBER, "report me later")
    close(modem)
    [report] = sms_modem.wait_for_reports(1, timeout=30)
    assert (report.reference, report.status, report.route) == (sent.reference, 0, "+CDSI")
    assert [(stored.storage, stored.kind) for stored in sms_modem.stored] == [("SR", "report")]
    # A new session, reset with ATZ, finds it where the notice said. (The notice itself may still reach the
    # next opener of the line, as a real modem's may; the driver, connecting, would trip over it.)
    answer = exchange(sms_modem.port, 'ATZ;+CPMS="SR";+CMGL=4')
    [pdu] = re.findall(r"\+CMGL: 1,0,,\d+\r\n\r\n(\w+)\r\n", answer)
    found = decodeSmsPdu(pdu)
    assert (found["type"], found["reference"], found["number"], found["status"]) == (
        "SMS-STATUS-REPORT",
        sent.reference,
        NUMBER,
        0,
    )


@pytest.mark.sms_modem("healthy", report_delay=600)
def test_a_test_sends_a_report_when_it_wants(sms_modem, driver):
    modem = driver(sms_modem.port)
    sent = modem.sendSms(NUMBER, "report on demand")
    assert sms_modem.reports == []  # 600 s away
    report = sms_modem.send_report(sent.reference, "rejected")
    assert (report.number, report.status) == (NUMBER, 0x42)
    [seen] = taken(modem.reports, 1)
    assert (seen.reference, seen.deliveryStatus) == (sent.reference, 0x42)
    # A reference past 255 wraps as the network's does; one nothing went out with needs its number.
    assert sms_modem.send_report(sent.reference + 256, 0x60).reference == sent.reference
    with pytest.raises(ValueError, match="no message was sent with reference 200"):
        sms_modem.send_report(200)
    assert sms_modem.send_report(200, number="+15555550123").number == "+15555550123"


@pytest.mark.parametrize(
    "outcome, error",
    [("lost", "one of delivered"), (256, "TP-ST number 0-255"), (-1, "TP-ST number 0-255"), (True, "not True")],
)
def test_an_outcome_that_is_none_is_refused(outcome, error):
    with pytest.raises(ValueError, match=error):
        report_status(outcome)


@pytest.mark.parametrize("outcome", sorted(REPORT_OUTCOMES))
def test_report_pdus_read_back_with_the_drivers_decoder(outcome):
    submitted = datetime(2026, 1, 2, 3, 4, 5, tzinfo=timezone.utc)
    done = datetime(2026, 1, 2, 3, 5, 0, tzinfo=timezone.utc)
    decoded = decodeSmsPdu("00" + encode_status_report_pdu(201, NUMBER, submitted, done, REPORT_OUTCOMES[outcome]))
    assert (decoded["type"], decoded["reference"], decoded["number"]) == ("SMS-STATUS-REPORT", 201, NUMBER)
    assert (decoded["time"], decoded["discharge"], decoded["status"]) == (submitted, done, REPORT_OUTCOMES[outcome])


# ---------------------------------------------------------------------------
# Incoming long messages, and a full SIM
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("text, parts", [(LONG_GSM7, 3), (LONG_UCS2, 2)], ids=["gsm7", "ucs2"])
def test_a_long_incoming_message_reaches_the_driver_in_parts(sms_modem, driver, text, parts):
    modem = driver(sms_modem.port)
    sms_modem.receive(NUMBER, text)
    received = taken(modem.received, parts)
    headers = [sms.udh[0] for sms in received]
    assert {(header.reference, header.parts) for header in headers} == {(headers[0].reference, parts)}
    ordered = sorted(received, key=lambda sms: sms.udh[0].number)
    assert "".join(sms.text for sms in ordered) == text
    assert {sms.number for sms in received} == {NUMBER}
    # The driver deletes each part after its callback: the test ends once it has, not during.
    for index in range(1, parts + 1):
        sms_modem.wait_for_command("AT+CMGD=%d," % index, timeout=30)
    assert sms_modem.stored == []


@pytest.mark.sms_modem("full-storage")
def test_a_full_sim_refuses_what_would_go_in(sms_modem, driver):
    modem = driver(sms_modem.port)
    stored = modem.listStoredSms()
    assert [sms.text for sms in stored] == ["Stored before the start, %d" % n for n in range(1, 6)]
    close(modem)
    assert exchange(sms_modem.port, "AT+CPMS?").startswith('\r\n+CPMS: "ME",5,5,"ME",5,5,"ME",5,5\r\n')
    with pytest.raises(StoreFull):
        sms_modem.receive(NUMBER, "no room")
    exchange(sms_modem.port, "AT+CNMI=2,1,0,2,0")
    assert sms_modem.send_report(7, number=NUMBER).route == "full"
    assert len(sms_modem.stored) == 10  # five on the SIM, five in the modem


def test_prefill_beyond_the_storage_is_refused():
    from pelloran.simulator import ModemSimulator

    with pytest.raises(ValueError, match="prefill must be 0 to store_size"):
        ModemSimulator(store_size=3, prefill=4)
