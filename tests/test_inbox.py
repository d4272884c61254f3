"""The inbox: messages the modem received, read by the deliverer, put together, kept in the store and shown.

End to end through the real pyserial and driver against the simulator, whose network sends long messages in parts.
"""

import json
import re
import time

import pytest
import serial
from gsmmodem.pdu import decodeSmsPdu, encodeSmsSubmitPdu

from conftest import run_program
from pelloran import _inbox
from pelloran.outbox import Outbox

SENDER = "+15555550111"
NUMBER = "+4917612345678"
# Three parts in GSM-7 (153 septets a part), two in UCS-2 (67 UTF-16 units a part).
LONG_GSM7 = "".join("%03d " % i for i in range(100))
LONG_UCS2 = "Grüße aus Zürich, Zoë! " * 2 + "Ωμέγα" * 10

pytestmark = [pytest.mark.timeout(180), pytest.mark.usefixtures("quick_reader")]


def inbox(store_url, *more):
    code, out, err, _, _ = run_program(["inbox", "--json", "--store", store_url, *more])
    assert code == 0, err
    return json.loads(out)


def deliver(sim, store_url):
    code, out, err, _, _ = run_program(["deliver", "--port", sim.path, "--store", store_url])
    assert code == 0, err


def exchange(port, lines, timeout=10.0):
    """Command lines on a plain serial line (a text after a "> " prompt ends with Ctrl-Z); the last answer."""
    with serial.Serial(port, 115200, timeout=0.1) as line:
        answer = b""
        for command in lines:
            line.write(command.encode())
            answer = b""
            deadline = time.monotonic() + timeout
            while not re.search(rb"(\r\n(OK|ERROR|\+CM[ES] ERROR: \d+)\r\n|> )$", answer):
                assert time.monotonic() < deadline, "no answer: %r" % answer
                answer += line.read(max(1, line.in_waiting))
    return answer.decode()


def test_messages_received_reach_the_inbox_whole(store_url, simulators):
    sim = simulators("healthy")
    for text in ("short and sweet", LONG_GSM7, LONG_UCS2):
        sim.receive(SENDER, text)
    # What the network sent, read by the driver's own decoder: the parts of each long message, in its alphabet.
    decoded = [decodeSmsPdu(message.pdu) for message in sim.stored]
    assert [(len(item.get("udh") or []) and item["udh"][0].parts) for item in decoded] == [0, 3, 3, 3, 2, 2]
    assert "".join(item["text"] for item in decoded[1:4]) == LONG_GSM7

    deliver(sim, store_url)

    listed = inbox(store_url)
    assert [(m["id"], m["number"], m["text"], m["parts"], m["complete"]) for m in listed] == [
        (1, SENDER, "short and sweet", 1, True),
        (2, SENDER, LONG_GSM7, 3, True),
        (3, SENDER, LONG_UCS2, 2, True),
    ]
    assert all(m["saved"] >= m["received"] - 900 for m in listed)
    assert [m["id"] for m in inbox(store_url, "--since", "2")] == [3]
    # Read, kept, and deleted by index: the SIM's storage is empty.
    assert sim.stored == []
    assert not any(command.upper().startswith("AT+CMGD=1,") for command in sim.commands)
    code, out, err, _, _ = run_program(["inbox", "--store", store_url])
    assert code == 0 and "short and sweet" in out and "Zürich" in out


def test_at_start_what_the_sim_holds_is_saved_and_only_that_is_deleted(tmp_path, simulators):
    store_url = "sqlite://%s/outbox.sqlite3" % tmp_path
    sim = simulators("healthy", prefill=3)
    # A message written for sending, stored by another program: never read, never deleted.
    [draft] = encodeSmsSubmitPdu(NUMBER, "a draft", reference=0)
    answer = exchange(sim.path, ["AT+CMGW=%d,2\r" % draft.tpduLength, "%s\x1a" % draft])
    assert "+CMGW:" in answer
    deliver(sim, store_url)
    texts = sorted(m["text"] for m in inbox(store_url))
    # The simulator holds the messages of before the start in the SIM and in the modem's own memory alike.
    assert texts == sorted(["Stored before the start, %d" % n for n in (1, 2, 3)] * 2)
    assert [(message.kind, message.sent) for message in sim.stored] == [("submit", False)]


def test_a_part_that_never_comes_leaves_the_message_incomplete_after_the_timeout(tmp_path, simulators, discovered):
    store_url = "sqlite://%s/outbox.sqlite3" % tmp_path
    sim = simulators("healthy")
    discovered([sim.path])
    first = sim.receive(SENDER, LONG_GSM7)
    # The second of the three parts is lost before anyone reads it.
    assert exchange(sim.path, ["AT+CMGD=%d\r" % (first + 1)]).endswith("OK\r\n")
    moment = [time.time()]
    with Outbox(store_url, clock=lambda: moment[0]) as box:
        box.deliver(read_modem=True)
        assert box.inbox() == [] and sim.stored == []  # the two parts there are kept, waiting for the third
        moment[0] += _inbox.PART_TIMEOUT - 60
        box.deliver(read_modem=True)
        assert box.inbox() == []
        moment[0] += 120
        box.deliver(read_modem=True)
        [message] = box.inbox()
    assert (message.parts, message.complete) == (3, False)
    assert message.text == LONG_GSM7[:153] + _inbox.GAP + LONG_GSM7[306:]


def test_a_hundred_messages_and_reports_leave_the_storage_empty(tmp_path, simulators, discovered):
    store_url = "sqlite://%s/outbox.sqlite3" % tmp_path
    # Twenty slots in the SIM, for reports and replies alike: each round puts ten of each there, and the next
    # session empties them. The modem's saved profile stores reports too, so that one coming while a session
    # restores that profile (ATZ) is not lost.
    sim = simulators("healthy", store_size=20, report_delay=0.2, cnmi="2,1,0,2,0")
    discovered([sim.path])
    with Outbox(store_url) as box:
        for round in range(5):
            for n in range(10):
                box.put("+49176123400%02d" % n, "round %d, message %d" % (round, n))
            assert len(box.deliver(read_modem=True).sent) == 10
            sim.wait_for_reports(10 * (round + 1), timeout=60)
            for n in range(10):
                sim.receive("+49176123400%02d" % n, "reply %d to round %d" % (n, round))
            box.deliver(read_modem=True)
            assert sim.stored == []
        assert len(box.inbox()) == 50
        assert {message.state for message in box.messages()} == {"delivered"}
    # None was lost to a full storage.
    assert len(sim.reports) == 50 and "full" not in {report.route for report in sim.reports}


# ---------------------------------------------------------------------------
# The gateway: the inbox and the messages, listed; both counted in /metrics
# ---------------------------------------------------------------------------


@pytest.fixture
def gateway(tmp_path, simulators):
    """`pelloran serve` on a simulated modem, and its store; stopped (or killed) after the test."""
    from gateway_server import Gateway

    sim = simulators("healthy")
    store = "sqlite://%s/outbox.sqlite3" % tmp_path
    sim.receive(SENDER, "there before the start")
    served = Gateway(["--port", sim.path, "--store", store])
    served.sim, served.store = sim, store
    yield served
    served.kill()


def test_the_gateway_lists_the_inbox_and_the_messages(gateway):
    from gateway_server import wait_until

    # Read at start: the message the SIM held is in the inbox, and gone from the SIM.
    found = wait_until(lambda: gateway.request("GET", "/v1/inbox")[1]["messages"], 60, "the inbox read at start")
    assert [(m["id"], m["number"], m["text"]) for m in found] == [(1, SENDER, "there before the start")]
    wait_until(lambda: gateway.sim.stored == [], 30, "the SIM emptied")
    for number in (NUMBER, "+4917612340001", "+4917612340002"):
        assert gateway.request("POST", "/v1/messages", {"to": number, "text": "hello %s" % number})[0] == 202
    # Sent, then delivered once the next session reads the network's reports (at most 30 s while idle).
    wait_until(
        lambda: len(gateway.request("GET", "/v1/messages?state=delivered")[1]["messages"]) == 3, 90, "all delivered"
    )
    status, body, _ = gateway.request("GET", "/v1/messages?limit=2")
    assert status == 200 and [m["id"] for m in body["messages"]] == [3, 2]
    assert [m["id"] for m in gateway.request("GET", "/v1/messages?since=1")[1]["messages"]] == [3, 2]
    status, body, _ = gateway.request("GET", "/v1/messages/2")
    assert (body["state"], body["report_status"]) == ("delivered", 0) and body["delivered_at"] >= body["sent_at"]

    gateway.sim.receive(SENDER, LONG_GSM7)
    wait_until(lambda: gateway.request("GET", "/v1/inbox?since=1")[1]["messages"], 60, "the reply in the inbox")
    [reply] = gateway.request("GET", "/v1/inbox?since=1")[1]["messages"]
    assert (reply["id"], reply["text"], reply["parts"]) == (2, LONG_GSM7, 3)

    page = gateway.request("GET", "/metrics")[1]
    assert "pelloran_inbox_messages 2.0" in page
    assert 'pelloran_outbox_messages{state="delivered"} 3.0' in page
    assert gateway.stop() == 0


@pytest.mark.parametrize(
    "path, fragment",
    [
        ("/v1/messages?state=lost", "state: 'lost' is not one of"),
        ("/v1/messages?limit=0", "limit: 0 is out of range (from 1 to 1000)"),
        ("/v1/messages?limit=many", "limit: 'many' is not a whole number"),
        ("/v1/messages?since=-1", "since: -1 is out of range"),
        ("/v1/inbox?since=x", "since: 'x' is not a whole number"),
        ("/v1/inbox?limit=1001", "limit: 1001 is out of range"),
    ],
)
def test_listings_refuse_bad_arguments(gateway, path, fragment):
    status, body, _ = gateway.request("GET", path)
    assert status == 400 and fragment in body["error"]
