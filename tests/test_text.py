"""pelloran.text and the PDUs of the program's sends: the alphabet, the parts, the cut, and texts that arrive whole."""

import pytest
import regex
from gsmmodem.pdu import encodeSmsSubmitPdu
from hypothesis import given, settings, strategies as st

import pelloran.send_sms as module
from pelloran import _modem, _submit, text
from pelloran._rebinding import rebound
from pelloran.simulator import decode_gsm7, decode_submit_pdu
from sms_texts import FAMILY, FIRE, FLAGS, TEXTS

NUMBER = "+4917612345678"
PAIR = "\ud83d\udd25"  # FIRE as the surrogate pair that sendable() hands to the driver


def alone(part):
    """The text of one PDU read on its own, strictly: half a pair, or an escape without its character, fails."""
    if part.encoding == "ucs2":
        return bytes(part.payload).decode("utf-16-be")
    assert part.payload[-1:] != (0x1B,), "a GSM-7 part ends in the escape of its next part's character"
    return decode_gsm7(part.payload)


# ---------------------------------------------------------------------------
# Alphabet and parts
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("message, encoding, parts", TEXTS)
def test_measure_tells_the_alphabet_and_the_parts(message, encoding, parts):
    measured = text.measure(message)
    assert (measured.encoding, measured.parts, len(measured.part_texts)) == (encoding, parts, parts)
    assert "".join(measured.part_texts) == measured.text == message


@pytest.mark.parametrize(
    "message, encoding, units, forcing",
    [
        pytest.param("disk full", "GSM-7", 9, (), id="ascii"),
        pytest.param("{[€]}", "GSM-7", 10, (), id="extension-takes-two-septets"),
        pytest.param("CPU 95 °C", "UCS-2", 9, ("°",), id="degree-sign"),
        pytest.param(FIRE + " x " + FIRE, "UCS-2", 7, (FIRE,), id="emoji-is-two-units-named-once"),
        pytest.param(PAIR + " x", "UCS-2", 4, (FIRE,), id="surrogate-pair-is-one-character"),
        # Characters the driver's GSM-7 tables hold but garble, or lack, go out in UCS-2.
        pytest.param("run `df`", "UCS-2", 8, ("`",), id="backtick"),
        pytest.param("a\x1bb", "UCS-2", 3, ("\x1b",), id="escape"),
        pytest.param("§ 5", "UCS-2", 3, ("§",), id="section-sign"),
        pytest.param("ÿ", "UCS-2", 1, ("ÿ",), id="y-diaeresis"),
        pytest.param("a\0", "UCS-2", 2, ("\0",), id="nul"),
        pytest.param("", "GSM-7", 0, (), id="empty"),
    ],
)
def test_measure_counts_units_and_names_what_forces_ucs2(message, encoding, units, forcing):
    measured = text.measure(message)
    assert (measured.encoding, measured.units, measured.forcing) == (encoding, units, forcing)


@pytest.mark.parametrize(
    "message, parts",
    [
        pytest.param("a" * 160, [160], id="gsm7-one-message"),
        pytest.param("a" * 161, [153, 8], id="gsm7-two-parts"),
        pytest.param("a" * 152 + "€" + "b" * 10, [152, 11], id="gsm7-escape-kept-with-its-character"),
        pytest.param("ж" * 70, [70], id="ucs2-one-message"),
        pytest.param("ж" * 71, [67, 4], id="ucs2-two-parts"),
        pytest.param("ж" * 66 + FIRE + "ж" * 5, [66, 6], id="ucs2-pair-kept-whole"),
    ],
)
def test_parts_are_as_full_as_whole_characters_allow(message, parts):
    assert [len(part) for part in text.measure(message).part_texts] == parts


# ---------------------------------------------------------------------------
# The PDUs the program, the outbox and the gateway send
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("message, encoding, parts", TEXTS)
def test_every_part_holds_whole_characters(message, encoding, parts):
    measured, pdus = _submit.submit_pdus(NUMBER, message, 200)
    decoded = [decode_submit_pdu(str(pdu)) for pdu in pdus]
    assert "".join(alone(part) for part in decoded) == message
    assert {part.encoding for part in decoded} == {"gsm7" if encoding == "GSM-7" else "ucs2"}
    concatenations = [part.concatenation for part in decoded]
    if parts == 1:
        assert concatenations == [None]
    else:
        assert [(c.reference, c.total, c.sequence) for c in concatenations] == [
            (200, parts, n) for n in range(1, parts + 1)
        ]
    assert [pdu.tpduLength for pdu in pdus] == [part.tpdu_length for part in decoded]


# Texts that mix the two alphabets, the two-septet characters, emoji and controls, long enough for several parts.
MIXED = st.lists(
    st.one_of(
        st.sampled_from(list("a €[]{}\\~^|\r\n@£`§\x1bÿ\0")),
        st.characters(blacklist_categories=("Cs",)),
        st.sampled_from([FIRE, FAMILY, FLAGS, "e\u0301"]),
    ),
    max_size=300,
).map("".join)


@settings(max_examples=200, deadline=None)
@given(MIXED)
def test_any_text_goes_out_in_parts_of_whole_characters(message):
    measured, pdus = _submit.submit_pdus(NUMBER, message, 7)
    decoded = [decode_submit_pdu(str(pdu)) for pdu in pdus]
    assert "".join(alone(part) for part in decoded) == message
    assert len(decoded) == measured.parts


@settings(max_examples=200, deadline=None)
@given(MIXED, st.integers(min_value=1, max_value=4))
def test_any_cut_fits_and_starts_as_the_text(message, max_parts):
    result = text.cut(message, max_parts)
    assert text.measure(result.text).parts <= max_parts
    if result.dropped:
        head = result.text[: -len("..." if result.text.endswith("...") else "…")]
        assert message.startswith(head) and result.dropped == len(message) - len(head)
    else:
        assert result.text == message


@pytest.mark.parametrize(
    "message",
    [
        pytest.param("hello", id="gsm7-one"),
        pytest.param("x{" * 100, id="gsm7-escapes-in-parts"),
        pytest.param("a" * 400, id="gsm7-three"),
        pytest.param("жé°" * 50, id="ucs2-three"),
    ],
)
@pytest.mark.parametrize("number", ["+447700900123", "07700900123"])
def test_pdus_are_the_drivers_own_where_its_cuts_fall_between_characters(message, number):
    _, ours = _submit.submit_pdus(number, message, 42)
    theirs = encodeSmsSubmitPdu(number, message, reference=42)
    assert [(str(pdu), pdu.tpduLength) for pdu in ours] == [(str(pdu), pdu.tpduLength) for pdu in theirs]


# ---------------------------------------------------------------------------
# sendable(): what send_sms is handed
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "message, expected",
    [
        pytest.param("a" + FIRE, "a" + PAIR, id="emoji-as-pair"),
        pytest.param("a" + PAIR, "a" + PAIR, id="pair-kept"),
        pytest.param("plain", "plain", id="ascii"),
        pytest.param("€ ä", "€ ä", id="bmp"),
        pytest.param(FLAGS, "\ud83c\uddec\ud83c\udde7\ud83c\uddfa\ud83c\udde6", id="flags"),
    ],
)
def test_sendable_hands_characters_outside_the_bmp_as_surrogate_pairs(message, expected):
    assert text.sendable(message) == expected
    assert text.sendable(expected) == expected


def test_sendable_takes_the_longest_text_and_no_more():
    assert text.measure("a" * 255 * 153).parts == 255
    assert text.sendable("a" * 255 * 153)
    with pytest.raises(text.UnsendableText, match="too long to send: 39,016 characters, and a message has at most 255"):
        text.sendable("a" * (255 * 153 + 1))
    with pytest.raises(text.UnsendableText, match="20,000 characters would take 264 parts"):
        text.sendable("€" * 20_000)


@pytest.mark.parametrize(
    "message, words",
    [
        pytest.param("alert \ud83d", "unpaired surrogate U\\+D83D at position 6", id="high-surrogate-at-end"),
        pytest.param("\udd25 alert", "unpaired surrogate U\\+DD25 at position 0", id="low-surrogate-alone"),
        pytest.param("x" * 1_048_576, "too long to send: 1,048,576 characters", id="one-megabyte"),
        pytest.param(FIRE * 8500, "8,500 characters would take 258 parts", id="emoji-past-255-parts"),
    ],
)
@pytest.mark.parametrize("call", [text.measure, text.sendable], ids=["measure", "sendable"])
def test_what_cannot_be_sent_is_refused_with_a_sentence(call, message, words):
    with pytest.raises(text.UnsendableText, match=words):
        call(message)


@pytest.mark.parametrize(
    "message, words",
    [
        pytest.param("run `df`", "'`' \\(U\\+0060\\) as §", id="backtick"),
        pytest.param("colour \x1b[31mred", "control character \\(U\\+001B\\) as an escape", id="escape"),
        pytest.param("ÿes", "fails on 'ÿ'", id="y-diaeresis"),
        pytest.param("ÿ " + FIRE, "fails on 'ÿ'", id="y-diaeresis-before-an-emoji"),
    ],
)
def test_sendable_refuses_what_the_driver_would_garble(message, words):
    # The program sends these in UCS-2; the driver picks GSM-7 from its own tables and gets them wrong.
    assert text.measure(message).encoding == "UCS-2"
    with pytest.raises(text.UnsendableText, match=words):
        text.sendable(message)


def test_sendable_accepts_what_the_driver_sends_in_ucs2_anyway():
    assert text.sendable(FIRE + " ÿ `x` \x1b") == PAIR + " ÿ `x` \x1b"


# ---------------------------------------------------------------------------
# cut()
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "message, max_parts, encoding",
    [
        pytest.param("disk full on db-01; " * 50, 1, "GSM-7", id="gsm7-to-one"),
        pytest.param("disk full on db-01; " * 50, 3, "GSM-7", id="gsm7-to-three"),
        pytest.param("€" * 200, 1, "GSM-7", id="gsm7-escapes"),
        pytest.param(FIRE * 200, 2, "UCS-2", id="emoji"),
        pytest.param(FAMILY * 60, 1, "UCS-2", id="zwj-sequences"),
        pytest.param(FLAGS * 60, 2, "UCS-2", id="flags"),
        pytest.param("e\u0301\u0323" * 80, 1, "UCS-2", id="combining-marks"),
        pytest.param("ж" * 66 + "\r\n" * 10, 1, "UCS-2", id="crlf"),
        pytest.param("abc " * 100 + FIRE, 1, "GSM-7", id="ucs2-only-in-the-part-cut-off"),
        pytest.param("ж" * 300, 1, "UCS-2", id="ucs2-letters"),
    ],
)
def test_cut_fits_the_parts_between_characters_as_readers_see_them(message, max_parts, encoding):
    result = text.cut(message, max_parts)
    measured = text.measure(result.text)
    assert (measured.encoding, measured.parts <= max_parts) == (encoding, True)
    mark = "..." if encoding == "GSM-7" else "…"
    assert result.text.endswith(mark)
    head = result.text[: -len(mark)]
    clusters = regex.findall(r"\X", head)
    assert clusters == regex.findall(r"\X", message)[: len(clusters)]
    assert (result.dropped, result.original) == (len(message) - len(head), len(message))
    assert result.dropped > 0


@pytest.mark.parametrize(
    "message, max_parts, expected",
    [
        pytest.param("a" * 300, 1, "a" * 157 + "...", id="gsm7-as-long-as-fits"),
        pytest.param("word " * 40, 1, "word " * 31 + "wo...", id="cut-inside-a-word"),
        pytest.param("a" * 156 + " " + "b" * 10, 1, "a" * 156 + "...", id="space-before-the-mark-dropped"),
        pytest.param("ж" * 100, 1, "ж" * 69 + "…", id="ucs2-as-long-as-fits"),
        pytest.param("ж" * 68 + FIRE * 5, 1, "ж" * 68 + "…", id="no-half-emoji"),
        pytest.param("short", 1, "short", id="fits"),
        pytest.param(FIRE * 66, 2, FIRE * 66, id="fits-two"),
    ],
)
def test_cut_keeps_as_much_as_fits(message, max_parts, expected):
    assert text.cut(message, max_parts).text == expected


@pytest.mark.parametrize("max_parts", [0, -1, True, "2", 1.5])
def test_cut_takes_a_whole_number_of_parts(max_parts):
    with pytest.raises(ValueError, match="max_parts must be a whole number"):
        text.cut("x", max_parts)


def test_cut_makes_a_megabyte_sendable():
    result = text.cut("x" * 1_048_576, 2)
    assert result.text == "x" * 303 + "..." and result.dropped == 1_048_576 - 303


# ---------------------------------------------------------------------------
# Through the real driver and pyserial, to the simulated modem
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("message, encoding, parts", TEXTS)
def test_sendable_with_send_sms_arrives_exactly(sms_modem, message, encoding, parts):
    try:
        handed = text.sendable(message)
    except text.UnsendableText:
        # The one row the driver would garble in GSM-7: refused, nothing sent.
        assert encoding == "UCS-2" and text.measure(message).forcing == ("\x1b",)
        assert sms_modem.submissions == []
        return
    module.send_sms(NUMBER, handed)
    [arrived] = sms_modem.wait_for_messages(1)
    assert (arrived.number, arrived.text, arrived.encoding) == (NUMBER, message, encoding.replace("-", "").lower())


@pytest.mark.parametrize("message, encoding, parts", TEXTS)
def test_the_programs_modem_class_sends_every_part_whole(sms_modem, message, encoding, parts):
    with rebound(module, {"GsmModem": _modem.Modem}):
        module.send_sms(NUMBER, message)
    [arrived] = sms_modem.wait_for_messages(1)
    assert (arrived.text, arrived.parts) == (message, parts)
    assert arrived.encoding == ("gsm7" if encoding == "GSM-7" else "ucs2")
    assert "".join(alone(submission.pdu) for submission in sms_modem.submissions) == message
