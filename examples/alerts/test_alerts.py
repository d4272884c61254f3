"""Tests of the alert path against pelloran's simulated modem (the sms_modem fixture)."""

import pytest
from alerts import ON_CALL, send_alert


def test_alert_reaches_the_on_call_phone(sms_modem):
    assert send_alert("db-01", "disk 91% full")
    [message] = sms_modem.wait_for_messages(1)
    assert (message.number, message.text) == (ON_CALL, "ALERT db-01: disk 91% full")
    assert (message.parts, message.encoding) == (1, "gsm7")


def test_long_alert_arrives_whole(sms_modem):
    problem = "replication lag on " + ", ".join("replica-%02d" % n for n in range(20))
    assert send_alert("db-02", problem)
    [message] = sms_modem.wait_for_messages(1)
    assert message.text == "ALERT db-02: " + problem
    assert message.parts == 2


@pytest.mark.sms_modem(reject=38)  # the network is out of order
def test_rejected_alert_is_logged(sms_modem, caplog):
    assert not send_alert("db-01", "disk full")
    assert sms_modem.messages == []
    assert "alert for db-01 not sent: CMS 38" in caplog.text


@pytest.mark.sms_modem("pin")  # the SIM needs a PIN that nobody gave
def test_locked_sim_is_logged(sms_modem, caplog):
    assert not send_alert("db-01", "disk full")
    assert "Gsm Device Not Found" in caplog.text


@pytest.mark.parametrize("sms_modem", ["no-coverage", "garbage"], indirect=True)
def test_no_usable_modem_is_logged(sms_modem, caplog):
    assert not send_alert("db-01", "disk full")
    assert "Gsm Device Not Found" in caplog.text
