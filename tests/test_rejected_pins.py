"""The memory of rejected PINs: a fingerprint too short to name a PIN, honoured by every way of sending."""

import hashlib
import json
import os
import secrets

import pytest

from pelloran import _rejected_pins

WRONG_PIN = "0000"
FOUR_DIGITS = ["%04d" % n for n in range(10_000)]


def stored():
    with open(_rejected_pins.path(), encoding="utf-8") as stream:
        return stream.read()


def test_an_entry_keeps_six_bits_of_the_pin_and_no_more():
    _rejected_pins.remember(WRONG_PIN, "/dev/ttyUSB0")

    text = stored()
    [entry] = json.loads(text)
    assert set(entry) == {"key", "fingerprint", "when", "port"}
    assert entry["fingerprint"] in range(64) and entry["port"] == "/dev/ttyUSB0"
    assert WRONG_PIN not in text.replace(entry["key"], "")
    # Whoever reads the file learns only which of 64 groups the PIN is in: about 156 PINs of four digits each.
    refused = [pin for pin in FOUR_DIGITS if _rejected_pins.rejected(pin) is not None]
    assert WRONG_PIN in refused
    assert 80 <= len(refused) <= 240


def test_a_pin_of_the_same_fingerprint_is_refused_with_the_way_out():
    # The price of keeping so little: about one new PIN in 64 is taken for the rejected one.
    _rejected_pins.remember(WRONG_PIN, None)
    [entry] = json.loads(stored())
    key = bytes.fromhex(entry["key"])
    twin = next(
        pin for pin in FOUR_DIGITS if pin != WRONG_PIN and _rejected_pins.fingerprint(pin, key) == entry["fingerprint"]
    )
    other = next(pin for pin in FOUR_DIGITS if _rejected_pins.fingerprint(pin, key) != entry["fingerprint"])

    found = _rejected_pins.rejected(twin)

    assert found is not None and _rejected_pins.rejected(other) is None
    sentence = _rejected_pins.refusal(found)
    assert "rm " + _rejected_pins.path() in sentence and "fingerprint" in sentence
    assert WRONG_PIN not in sentence and twin not in sentence


def test_each_entry_has_a_key_of_its_own():
    _rejected_pins.remember(WRONG_PIN, None)
    first = json.loads(stored())[0]["key"]
    os.unlink(_rejected_pins.path())
    _rejected_pins.remember(WRONG_PIN, None)
    assert json.loads(stored())[0]["key"] != first


def test_an_entry_of_the_old_full_hash_form_is_honoured_then_replaced():
    salt = secrets.token_bytes(16)
    digest = hashlib.pbkdf2_hmac("sha256", WRONG_PIN.encode(), salt, 100_000).hex()
    old = {"salt": salt.hex(), "hash": digest, "when": "2026-12-01 10:00 UTC", "port": "/dev/ttyUSB2"}
    os.makedirs(os.path.dirname(_rejected_pins.path(create=True)), exist_ok=True)
    with open(_rejected_pins.path(), "w", encoding="utf-8") as stream:
        json.dump([old], stream)

    assert _rejected_pins.rejected("1234") is None  # a full hash matches its own PIN only
    assert stored().count(digest) == 1
    found = _rejected_pins.rejected(WRONG_PIN)

    assert found is not None and found["port"] == "/dev/ttyUSB2"
    [entry] = json.loads(stored())
    assert set(entry) == {"key", "fingerprint", "when", "port"}
    assert (entry["when"], entry["port"]) == (old["when"], old["port"])
    assert _rejected_pins.rejected(WRONG_PIN) is not None


@pytest.mark.parametrize("content", ["", "{", "[1, 2]", '[{"key": "zz", "fingerprint": 1}]', '{"a": 1}'])
def test_a_damaged_memory_refuses_nothing_and_is_written_over(content):
    os.makedirs(os.path.dirname(_rejected_pins.path(create=True)), exist_ok=True)
    with open(_rejected_pins.path(), "w", encoding="utf-8") as stream:
        stream.write(content)
    assert _rejected_pins.rejected(WRONG_PIN) is None
    _rejected_pins.remember(WRONG_PIN, None)
    assert _rejected_pins.rejected(WRONG_PIN) is not None
