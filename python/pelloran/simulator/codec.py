"""GSM 03.38 alphabet and SMS-SUBMIT PDU decoding (3GPP 23.038, 23.040).

Pure functions over bytes: the AT engine decodes what a host typed after a
PDU-mode AT+CMGS prompt with them, and tests use them to read PDUs directly.
"""

from collections.abc import Iterable
from datetime import datetime, timedelta, timezone
from typing import NamedTuple, Optional, Union

__all__ = [
    "GSM7_BASIC",
    "GSM7_EXTENSION",
    "Concatenation",
    "PduError",
    "SubmitPdu",
    "StatusReportPdu",
    "decode_gsm7",
    "decode_status_report_pdu",
    "decode_submit_pdu",
    "encode_deliver_pdu",
    "DeliverPart",
    "encode_deliver_parts",
    "encode_status_report_pdu",
    "fits_gsm7",
    "payload_text",
    "unpack_septets",
]

# ---------------------------------------------------------------------------
# GSM 03.38 alphabet
# ---------------------------------------------------------------------------

# The default alphabet, indexed by septet value. 0x1B is the escape to the
# extension table and has no glyph of its own.
GSM7_BASIC = (
    "@£$¥èéùìòÇ\nØø\rÅå"
    "Δ_ΦΓΛΩΠΨΣΘΞ\x1bÆæßÉ"
    " !\"#¤%&'()*+,-./"
    "0123456789:;<=>?"
    "¡ABCDEFGHIJKLMNO"
    "PQRSTUVWXYZÄÖÑÜ§"
    "¿abcdefghijklmno"
    "pqrstuvwxyzäöñüà"
)
assert len(GSM7_BASIC) == 128

# Characters reached through the escape septet 0x1B.
GSM7_EXTENSION = {
    0x0A: "\x0c",
    0x14: "^",
    0x28: "{",
    0x29: "}",
    0x2F: "\\",
    0x3C: "[",
    0x3D: "~",
    0x3E: "]",
    0x40: "|",
    0x65: "€",
}

_ESC = 0x1B


def decode_gsm7(septets: Iterable[int]) -> str:
    """Turn unpacked GSM-7 septet values into text, following escapes into the extension table."""
    out: list[str] = []
    escaped = False
    for value in septets:
        value &= 0x7F
        if escaped:
            escaped = False
            if value in GSM7_EXTENSION:
                out.append(GSM7_EXTENSION[value])
            elif value == _ESC:
                # A doubled escape is reserved for a future table; phones show a space.
                out.append(" ")
            else:
                # 23.038: an escape before an undefined code shows the default character.
                out.append(GSM7_BASIC[value])
        elif value == _ESC:
            escaped = True
        else:
            out.append(GSM7_BASIC[value])
    return "".join(out)


def unpack_septets(data: bytes, count: int) -> list[int]:
    """Read `count` 7-bit values packed least-significant-bit first into `data`."""
    if (count * 7 + 7) // 8 > len(data):
        raise PduError("packed user data holds fewer than %d septets" % count)
    septets = []
    for index in range(count):
        bit = index * 7
        byte, offset = divmod(bit, 8)
        value = data[byte] >> offset
        if offset > 1:
            value |= data[byte + 1] << (8 - offset)
        septets.append(value & 0x7F)
    return septets


def _pack_septets(septets: list[int]) -> bytes:
    """Pack 7-bit values least-significant-bit first, as unpack_septets reads them."""
    packed = bytearray()
    bits = value = 0
    for septet in septets:
        value |= septet << bits
        bits += 7
        while bits >= 8:
            packed.append(value & 0xFF)
            value >>= 8
            bits -= 8
    if bits:
        packed.append(value)
    return bytes(packed)


def _swapped_semi_octets(digits: str) -> bytes:
    if len(digits) % 2:
        digits += "F"
    return bytes.fromhex("".join(digits[i + 1] + digits[i] for i in range(0, len(digits), 2)))


def _gsm7_septets(text: str) -> Optional[list[int]]:
    """The septets of `text` in the default alphabet (extension characters escaped), or None if it has others."""
    septets: list[int] = []
    for character in text:
        if character in _GSM7_INDEX:
            septets.append(_GSM7_INDEX[character])
        elif character in _GSM7_ESCAPED:
            septets.extend((_ESC, _GSM7_ESCAPED[character]))
        else:
            return None
    return septets


_GSM7_INDEX = {character: value for value, character in enumerate(GSM7_BASIC) if value != _ESC}
_GSM7_ESCAPED = {character: value for value, character in GSM7_EXTENSION.items()}


def _address(number: str) -> bytes:
    digits = number.lstrip("+")
    return bytes([len(digits), 0x91 if number.startswith("+") else 0x81]) + _swapped_semi_octets(digits)


def _timestamp(when: datetime) -> bytes:
    """A service-centre time stamp: local time and the offset from UTC in quarters of an hour."""
    offset = when.utcoffset() or timedelta(0)
    quarters = int(abs(offset.total_seconds()) // 900)
    zone = _swapped_semi_octets("%02d" % quarters)[0] | (0x08 if offset < timedelta(0) else 0)
    return _swapped_semi_octets(when.strftime("%y%m%d%H%M%S")) + bytes([zone])


def encode_deliver_pdu(number: str, text: str, when: datetime) -> str:
    """An SMS-DELIVER TPDU (no SMSC field) in hex, as a modem hands a received message to AT+CMGR.

    The text must fit one message in the GSM 7-bit default alphabet; `when`
    is the service centre's time stamp.
    """
    septets = _gsm7_septets(text)
    if septets is None:
        raise ValueError("only text in the GSM 7-bit default alphabet can be delivered")
    return _deliver(number, when, 0x00, len(septets), _pack_septets(septets), b"")


class DeliverPart(NamedTuple):
    """One SMS-DELIVER as the network hands it over: its share of the text, and its TPDU in hex (no SMSC field)."""

    text: str
    pdu: str


def encode_deliver_parts(number: str, text: str, when: datetime, *, reference: int = 0) -> list[DeliverPart]:
    """The SMS-DELIVERs in which `text` arrives: one, or the parts of a long message.

    The default alphabet where the text allows, UCS-2 (UTF-16, surrogate pairs
    kept in one part) otherwise; the parts carry an 8-bit concatenation header
    with `reference`.
    """
    septets = _gsm7_septets(text)
    if septets is not None:
        if len(septets) <= 160:
            return [DeliverPart(text, _deliver(number, when, 0x00, len(septets), _pack_septets(septets), b""))]
        chunks: list[list[int]] = [[]]
        for index, septet in enumerate(septets):
            # An escape stays with the character it introduces.
            if len(chunks[-1]) >= 153 or (len(chunks[-1]) == 152 and septet == _ESC and index + 1 < len(septets)):
                chunks.append([])
            chunks[-1].append(septet)
        return [
            # Seven septets hold the six-octet header and its fill bit.
            DeliverPart(
                decode_gsm7(chunk),
                _deliver(number, when, 0x00, 7 + len(chunk), _pack_septets([0] * 7 + chunk)[6:], header),
            )
            for chunk, header in zip(chunks, _concatenation_headers(reference, len(chunks)))
        ]
    data = text.encode("utf-16-be")
    if len(data) <= 140:
        return [DeliverPart(text, _deliver(number, when, 0x08, len(data), data, b""))]
    pieces: list[bytes] = []
    current = b""
    for character in text:
        encoded = character.encode("utf-16-be")
        if len(current) + len(encoded) > 134:
            pieces.append(current)
            current = b""
        current += encoded
    pieces.append(current)
    return [
        DeliverPart(piece.decode("utf-16-be"), _deliver(number, when, 0x08, len(header) + len(piece), piece, header))
        for piece, header in zip(pieces, _concatenation_headers(reference, len(pieces)))
    ]


def _concatenation_headers(reference: int, total: int) -> list[bytes]:
    return [bytes([0x05, 0x00, 0x03, reference % 256, total, sequence]) for sequence in range(1, total + 1)]


def _deliver(number: str, when: datetime, dcs: int, length: int, data: bytes, header: bytes) -> str:
    # TP-MMS set (no more messages waiting), TP-UDHI when there is a header.
    first = 0x04 | (0x40 if header else 0x00)
    tpdu = bytes([first]) + _address(number) + bytes([0x00, dcs]) + _timestamp(when) + bytes([length]) + header + data
    return tpdu.hex().upper()


def fits_gsm7(text: str) -> bool:
    """Whether `text` can be written in the GSM 7-bit default alphabet (with its extension table)."""
    return _gsm7_septets(text) is not None


class StatusReportPdu(NamedTuple):
    """One decoded SMS-STATUS-REPORT."""

    first_octet: int
    reference: int
    number: str
    type_of_address: int
    submitted: datetime
    done: datetime
    status: int


def decode_status_report_pdu(pdu: str) -> StatusReportPdu:
    """Decode an SMS-STATUS-REPORT given as hex text led by its SMSC field, as a modem shows it."""
    try:
        reader = _Reader(bytes.fromhex(pdu))
    except ValueError:
        raise PduError("PDU is not hexadecimal text") from None
    reader.take(reader.byte("SMSC length"), "SMSC address")
    first = reader.byte("first octet")
    if first & 0x03 != 0x02:
        raise PduError("message type %d is not SMS-STATUS-REPORT" % (first & 0x03))
    reference = reader.byte("message reference")
    digits = reader.byte("recipient length")
    type_of_address = reader.byte("recipient type")
    number = _decode_address(reader, digits, type_of_address)
    submitted = _decode_timestamp(reader.take(7, "service centre time stamp"))
    done = _decode_timestamp(reader.take(7, "discharge time"))
    status = reader.byte("status")
    return StatusReportPdu(first, reference, number, type_of_address, submitted, done, status)


def encode_status_report_pdu(reference: int, number: str, submitted: datetime, done: datetime, status: int) -> str:
    """An SMS-STATUS-REPORT TPDU (hex, no SMSC field): the outcome `status` (TP-ST) of message `reference`."""
    tpdu = bytes([0x06, reference % 256]) + _address(number) + _timestamp(submitted) + _timestamp(done)
    return (tpdu + bytes([status])).hex().upper()


# ---------------------------------------------------------------------------
# SMS-SUBMIT PDU decoding (3GPP 23.040)
# ---------------------------------------------------------------------------


class PduError(ValueError):
    """The bytes after a PDU-mode AT+CMGS prompt are not a well-formed SMS-SUBMIT."""


class Concatenation(NamedTuple):
    """Concatenated-message information element: which part of which long message this is."""

    reference: int
    total: int
    sequence: int


class SubmitPdu(NamedTuple):
    """One decoded SMS-SUBMIT."""

    smsc: Optional[str]
    reference: int
    number: str
    protocol_id: int
    data_coding: int
    encoding: str
    validity: Union[None, timedelta, datetime, bytes]
    status_report: bool
    reject_duplicates: bool
    reply_path: bool
    udh: tuple[tuple[int, bytes], ...]
    concatenation: Optional[Concatenation]
    payload: tuple[int, ...]
    tpdu_length: int

    @property
    def text(self) -> str:
        return payload_text(self.encoding, self.payload)

    @property
    def message_class(self) -> Optional[int]:
        dcs = self.data_coding
        if dcs & 0xC0 == 0x00 and dcs & 0x10:
            return dcs & 0x03
        if dcs & 0xF0 == 0xF0:
            return dcs & 0x03
        return None


def payload_text(encoding: str, payload: Iterable[int]) -> str:
    """Text of a user-data payload (septet values or octets) in the given alphabet."""
    if encoding == "gsm7":
        return decode_gsm7(payload)
    if encoding == "ucs2":
        # Phones send UTF-16 in practice, so surrogate pairs are honoured.
        return bytes(payload).decode("utf-16-be", errors="replace")
    return bytes(payload).decode("latin-1")


class _Reader:
    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def byte(self, what: str) -> int:
        if self.pos >= len(self.data):
            raise PduError("PDU ends before the %s" % what)
        value = self.data[self.pos]
        self.pos += 1
        return value

    def take(self, count: int, what: str) -> bytes:
        if self.pos + count > len(self.data):
            raise PduError("PDU ends inside the %s" % what)
        chunk = self.data[self.pos : self.pos + count]
        self.pos += count
        return chunk

    def rest(self) -> bytes:
        chunk = self.data[self.pos :]
        self.pos = len(self.data)
        return chunk


_BCD_DIGITS = "0123456789*#abc"


def _decode_semi_octets(raw: bytes, digits: int) -> str:
    out: list[str] = []
    for octet in raw:
        for nibble in (octet & 0x0F, octet >> 4):
            if len(out) == digits or nibble == 0x0F:
                break
            out.append(_BCD_DIGITS[nibble])
    return "".join(out)


def _decode_address(reader: _Reader, digits: int, type_of_address: int) -> str:
    type_of_number = (type_of_address >> 4) & 0x07
    raw = reader.take((digits + 1) // 2, "address")
    if type_of_number == 0x05:
        # Alphanumeric: the length counts semi-octets of packed GSM-7.
        return decode_gsm7(unpack_septets(raw, digits * 4 // 7))
    number = _decode_semi_octets(raw, digits)
    return "+" + number if type_of_number == 0x01 else number


def _swapped_bcd(octet: int) -> int:
    return (octet & 0x0F) * 10 + (octet >> 4)


def _decode_timestamp(raw: bytes) -> datetime:
    year, month, day, hour, minute, second = (_swapped_bcd(b) for b in raw[:6])
    zone = raw[6]
    quarters = (zone & 0x07) * 10 + (zone >> 4)
    offset = timedelta(minutes=15 * quarters)
    if zone & 0x08:
        offset = -offset
    try:
        return datetime(2000 + year, month, day, hour, minute, second, tzinfo=timezone(offset))
    except ValueError as exc:
        raise PduError("bad timestamp: %s" % exc) from None


def _decode_relative_validity(value: int) -> timedelta:
    if value <= 143:
        return timedelta(minutes=(value + 1) * 5)
    if value <= 167:
        return timedelta(hours=12, minutes=(value - 143) * 30)
    if value <= 196:
        return timedelta(days=value - 166)
    return timedelta(weeks=value - 192)


def _alphabet(dcs: int) -> str:
    group = dcs >> 4
    if group <= 0x07:
        if dcs & 0x20:
            raise PduError("compressed user data is not supported")
        return ("gsm7", "8bit", "ucs2", "gsm7")[(dcs >> 2) & 0x03]
    if group in (0x0C, 0x0D):
        return "gsm7"
    if group == 0x0E:
        return "ucs2"
    if group == 0x0F:
        return "8bit" if dcs & 0x04 else "gsm7"
    # Reserved groups: 23.038 tells receivers to assume the default alphabet.
    return "gsm7"


def _parse_udh(header: bytes) -> tuple[tuple[tuple[int, bytes], ...], Optional[Concatenation]]:
    elements = []
    concatenation = None
    index = 0
    while index < len(header):
        if index + 2 > len(header):
            raise PduError("user data header ends inside an element")
        iei, length = header[index], header[index + 1]
        data = header[index + 2 : index + 2 + length]
        if len(data) != length:
            raise PduError("user data header element overruns the header")
        elements.append((iei, bytes(data)))
        index += 2 + length
        if iei == 0x00 and length == 3:
            candidate = Concatenation(data[0], data[1], data[2])
        elif iei == 0x08 and length == 4:
            candidate = Concatenation(data[0] << 8 | data[1], data[2], data[3])
        else:
            continue
        # 23.040: a zero count or an out-of-range sequence number voids the element.
        if candidate.total and 1 <= candidate.sequence <= candidate.total:
            concatenation = candidate
    return tuple(elements), concatenation


def decode_submit_pdu(pdu: Union[str, bytes, bytearray]) -> SubmitPdu:
    """Decode an SMS-SUBMIT given as hex text (as typed after the prompt) or as bytes."""
    if isinstance(pdu, str):
        try:
            data = bytes.fromhex("".join(pdu.split()))
        except ValueError:
            raise PduError("PDU is not hexadecimal text") from None
    else:
        data = bytes(pdu)
    reader = _Reader(data)

    smsc = None
    smsc_length = reader.byte("SMSC length")
    if smsc_length:
        smsc_type = reader.byte("SMSC type")
        smsc_digits = _decode_semi_octets(reader.take(smsc_length - 1, "SMSC address"), 2 * (smsc_length - 1))
        smsc = "+" + smsc_digits if (smsc_type >> 4) & 0x07 == 0x01 else smsc_digits
    tpdu_start = reader.pos

    first = reader.byte("first octet")
    if first & 0x03 != 0x01:
        raise PduError("message type %d is not SMS-SUBMIT" % (first & 0x03))
    reference = reader.byte("message reference")
    digits = reader.byte("destination length")
    if digits > 20:
        raise PduError("destination address of %d digits is too long" % digits)
    destination_type = reader.byte("destination type")
    number = _decode_address(reader, digits, destination_type)
    protocol_id = reader.byte("protocol identifier")
    dcs = reader.byte("data coding scheme")
    encoding = _alphabet(dcs)

    validity_format = (first >> 3) & 0x03
    validity: Union[None, timedelta, datetime, bytes] = None
    if validity_format == 0x02:
        validity = _decode_relative_validity(reader.byte("validity period"))
    elif validity_format == 0x03:
        validity = _decode_timestamp(reader.take(7, "validity period"))
    elif validity_format == 0x01:
        validity = reader.take(7, "validity period")

    udl = reader.byte("user data length")
    user_data = reader.rest()

    udh: tuple[tuple[int, bytes], ...] = ()
    concatenation = None
    header_octets = 0
    if first & 0x40:
        if not user_data:
            raise PduError("user data header indicated but no user data")
        header_length = user_data[0]
        header = user_data[1 : 1 + header_length]
        if len(header) != header_length:
            raise PduError("user data header is longer than the user data")
        udh, concatenation = _parse_udh(header)
        header_octets = header_length + 1

    payload: tuple[int, ...]
    if encoding == "gsm7":
        if udl > 160:
            raise PduError("GSM-7 user data length %d exceeds 160 septets" % udl)
        # The header is padded with fill bits up to a septet boundary.
        header_septets = (header_octets * 8 + 6) // 7
        if udl < header_septets:
            raise PduError("user data length is shorter than its header")
        payload = tuple(unpack_septets(user_data, udl)[header_septets:])
    else:
        if udl > 140:
            raise PduError("user data length %d exceeds 140 octets" % udl)
        if udl > len(user_data):
            raise PduError("user data is shorter than its length")
        if udl < header_octets:
            raise PduError("user data length is shorter than its header")
        payload = tuple(user_data[header_octets:udl])
        if encoding == "ucs2" and len(payload) % 2:
            raise PduError("UCS-2 user data has an odd number of octets")

    return SubmitPdu(
        smsc=smsc,
        reference=reference,
        number=number,
        protocol_id=protocol_id,
        data_coding=dcs,
        encoding=encoding,
        validity=validity,
        status_report=bool(first & 0x20),
        reject_duplicates=bool(first & 0x04),
        reply_path=bool(first & 0x80),
        udh=udh,
        concatenation=concatenation,
        payload=payload,
        tpdu_length=len(data) - tpdu_start,
    )
