"""Simulated GSM modem answering the AT command dialogue on a pseudo-terminal."""

import argparse
import json
import os
import random
import select
import signal
import string
import sys
import threading
import time
import traceback
import tty
from datetime import datetime, timedelta, timezone
from typing import Callable, NamedTuple, Optional, Union

__all__ = [
    "GSM7_BASIC",
    "GSM7_EXTENSION",
    "Concatenation",
    "Message",
    "ModemSimulator",
    "PduError",
    "SCENARIOS",
    "SubmitPdu",
    "Submission",
    "decode_gsm7",
    "decode_submit_pdu",
    "main",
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
_CTRL_Z = 0x1A
_CR = 0x0D
_LF = 0x0A
_BACKSPACE = 0x08


def decode_gsm7(septets) -> str:
    """Turn unpacked GSM-7 septet values into text, following escapes into the extension table."""
    out = []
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
        return _payload_text(self.encoding, self.payload)

    @property
    def message_class(self) -> Optional[int]:
        dcs = self.data_coding
        if dcs & 0xC0 == 0x00 and dcs & 0x10:
            return dcs & 0x03
        if dcs & 0xF0 == 0xF0:
            return dcs & 0x03
        return None


def _payload_text(encoding: str, payload) -> str:
    if encoding == "gsm7":
        return decode_gsm7(payload)
    if encoding == "ucs2":
        # Phones send UTF-16 in practice, so surrogate pairs are honoured.
        return bytes(payload).decode("utf-16-be", errors="replace")
    return bytes(payload).decode("latin-1")


class _Reader:
    def __init__(self, data: bytes):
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
    out = []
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


# ---------------------------------------------------------------------------
# What the simulator records
# ---------------------------------------------------------------------------


class Message(NamedTuple):
    """A complete message the simulated network accepted (long messages reassembled)."""

    number: str
    text: str
    mode: str  # "pdu" or "text"
    encoding: str  # "gsm7", "ucs2", "8bit", or the text-mode character set
    parts: int
    references: tuple[int, ...]  # the +CMGS reference given to each part
    status_report: bool


class Submission(NamedTuple):
    """One AT+CMGS body as it came over the line, and what the modem answered."""

    mode: str
    number: Optional[str]
    text: Optional[str]
    body: str
    pdu: Optional[SubmitPdu]
    accepted: bool
    reply: str


class _Fail(Exception):
    def __init__(self, line: str):
        super().__init__(line)
        self.line = line


class _Prompt(NamedTuple):
    mode: str
    length: int = 0
    number: str = ""


# Proprietary commands of other makers' firmware; a generic modem rejects them,
# which also keeps drivers from mistaking it for one of those makes.
FOREIGN_VENDOR_COMMANDS = frozenset({"+ZPAS", "+WIND", "^CVOICE", "^USSDMODE", "^DTMF", "+DDET", "+GSMBUSY"})

# Commands that need an unlocked SIM, and which error family reports it.
_NEEDS_SIM_CME = frozenset({"+CIMI", "+CCID", "+CNUM", "+CPBS", "+CPBR", "+CPBW", "+COPS"})
_NEEDS_SIM_CMS = frozenset({"+CMGS", "+CSCA", "+CPMS", "+CMGL", "+CMGR", "+CMGD", "+CMGW", "+CMSS"})

_CME_TEXT = {
    3: "operation not allowed",
    4: "operation not supported",
    10: "SIM not inserted",
    11: "SIM PIN required",
    12: "SIM PUK required",
    16: "incorrect password",
    30: "no network service",
    50: "incorrect parameters",
}

_CHARSETS = ("GSM", "IRA", "UCS2", "8859-1", "UTF-8")

SCENARIOS: dict[str, dict[str, object]] = {
    "healthy": {},
    "pin": {"pin": "1234"},
    "no-coverage": {"registration": 0, "signal": 99},
    "dead": {"line": "dead"},
    "garbage": {"line": "garbage"},
    "reject": {"reject": 21},
    "slow": {"delay": 0.5},
}


# ---------------------------------------------------------------------------
# The simulator
# ---------------------------------------------------------------------------


class ModemSimulator:
    """A GSM modem on the device end of a pseudo-terminal.

    Every behaviour is a constructor parameter, so the named entries of
    SCENARIOS are only presets:

    line          "modem" answers AT commands; "dead" reads and never answers;
                  "garbage" answers every line with noise and a bare ERROR.
    pin           SIM PIN; None means the SIM is not locked.
    registration  +CREG status once the SIM is unlocked (1 home, 5 roaming,
                  0 not searching, 2 searching, 3 denied).
    signal        +CSQ rssi, 0..31 or 99 for unknown.
    reject        +CMS ERROR code given after every message body, or None.
    delay         seconds to wait before each response.
    """

    def __init__(
        self,
        *,
        line: str = "modem",
        pin: Optional[str] = None,
        puk: str = "12345678",
        pin_attempts: int = 3,
        registration: int = 1,
        signal: int = 20,
        reject: Optional[int] = None,
        delay: float = 0.0,
        echo: bool = True,
        smsc: Optional[str] = "+447700900000",
        operator: str = "SIMNET",
        first_reference: int = 0,
        manufacturer: str = "SIMULATED",
        model: str = "ModemSim 900",
        revision: str = "MS900R01",
        imei: str = "356938035643809",
        imsi: str = "001010123456789",
        iccid: str = "8900100000000000001",
        own_number: Optional[str] = None,
        on_message: Optional[Callable[[Message], None]] = None,
        seed: int = 0,
    ):
        if line not in ("modem", "dead", "garbage"):
            raise ValueError("line must be 'modem', 'dead' or 'garbage', not %r" % (line,))
        self.line = line
        self.puk = puk
        self.pin_attempts = pin_attempts
        self.registration = registration
        self.signal = signal
        self.reject = reject
        self.delay = delay
        self.echo_default = echo
        self.smsc = smsc
        self.operator = operator
        self.manufacturer = manufacturer
        self.model = model
        self.revision = revision
        self.imei = imei
        self.imsi = imsi
        self.iccid = iccid
        self.own_number = own_number
        self.on_message = on_message
        self._pin = pin
        self._sim_state = "SIM PIN" if pin is not None else "READY"
        self._attempts_left = pin_attempts
        self._next_reference = first_reference % 256
        self._random = random.Random(seed)

        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._messages: list[Message] = []
        self._submissions: list[Submission] = []
        self._transcript: list[tuple[str, str]] = []
        self._errors: list[str] = []
        self._pending_parts: dict[tuple[str, int, int], dict[int, tuple[SubmitPdu, int]]] = {}

        self._reset_settings()
        self._cfun = 1
        self._state = "command"
        self._buffer = bytearray()
        self._prompt: Optional[_Prompt] = None

        self._master: Optional[int] = None
        self._slave: Optional[int] = None
        self._wake_r: Optional[int] = None
        self._wake_w: Optional[int] = None
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None
        self._closed = False
        self.path: Optional[str] = None

    @classmethod
    def scenario(cls, name: str, **overrides) -> "ModemSimulator":
        """Build a simulator from a named preset, with any parameter overridden."""
        try:
            settings = dict(SCENARIOS[name])
        except KeyError:
            raise ValueError("unknown scenario %r (known: %s)" % (name, ", ".join(SCENARIOS))) from None
        settings.update(overrides)
        return cls(**settings)

    # -- life cycle ---------------------------------------------------------

    def start(self) -> "ModemSimulator":
        if self._closed:
            raise RuntimeError("a closed simulator cannot be restarted")
        if self._thread is not None:
            return self
        master, slave = os.openpty()
        try:
            # Raw mode: no echo, no CR/LF translation and no line editing by
            # the terminal driver, so the bytes the host writes reach us as-is.
            tty.setraw(slave)
            os.set_blocking(master, False)
            self.path = os.ttyname(slave)
            self._wake_r, self._wake_w = os.pipe()
        except BaseException:
            os.close(master)
            os.close(slave)
            raise
        self._master = master
        # The device end stays open for the simulator's whole life: if every
        # slave descriptor were closed, reads on the master would fail with
        # EIO until the host opens the device.
        self._slave = slave
        self._thread = threading.Thread(target=self._run, name="modem-sim %s" % self.path, daemon=True)
        self._thread.start()
        return self

    def close(self) -> None:
        """Stop the answering thread and close both ends of the pseudo-terminal."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
        self._stop.set()
        if self._wake_w is not None:
            try:
                os.write(self._wake_w, b"x")
            except OSError:
                pass
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(timeout=5.0)
        for name in ("_master", "_slave", "_wake_r", "_wake_w"):
            fd = getattr(self, name)
            setattr(self, name, None)
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass

    def __enter__(self) -> "ModemSimulator":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.close()

    @property
    def running(self) -> bool:
        return self._thread is not None and self._thread.is_alive()

    # -- what arrived -------------------------------------------------------

    @property
    def messages(self) -> list[Message]:
        with self._lock:
            return list(self._messages)

    @property
    def submissions(self) -> list[Submission]:
        with self._lock:
            return list(self._submissions)

    @property
    def transcript(self) -> list[tuple[str, str]]:
        """(what the host sent, what the modem answered) for every command line and message body."""
        with self._lock:
            return list(self._transcript)

    @property
    def commands(self) -> list[str]:
        with self._lock:
            return [sent for sent, _ in self._transcript if not sent.startswith("<body>")]

    @property
    def errors(self) -> list[str]:
        """Tracebacks of anything that went wrong inside the simulator itself."""
        with self._lock:
            return list(self._errors)

    def wait_for_messages(self, count: int = 1, timeout: float = 5.0) -> list[Message]:
        """Block until at least `count` messages have arrived; TimeoutError after `timeout` s."""
        return self._wait(
            lambda: len(self._messages) >= count, timeout, "%d message(s)" % count, lambda: list(self._messages)
        )

    def wait_for_command(self, prefix: str, timeout: float = 5.0) -> str:
        """Block until a command line starting with `prefix` (case-insensitive) has been received."""
        wanted = prefix.upper()

        def found():
            for sent, _ in self._transcript:
                if sent.upper().startswith(wanted):
                    return sent
            return None

        return self._wait(found, timeout, "a command starting with %r" % prefix, found)

    def _wait(self, ready, timeout, what, result):
        deadline = time.monotonic() + timeout
        with self._changed:
            while not ready():
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError("no %s within %.1f s" % (what, timeout))
                self._changed.wait(remaining)
            return result()

    # -- the answering thread -------------------------------------------------

    def _run(self) -> None:
        while not self._stop.is_set():
            try:
                readable, _, _ = select.select([self._master, self._wake_r], [], [], 1.0)
            except (OSError, ValueError, TypeError):
                return
            if self._wake_r in readable:
                return
            if self._master not in readable:
                continue
            try:
                data = os.read(self._master, 4096)
            except BlockingIOError:
                continue
            except OSError:
                # EIO while no process holds the device end open; wait and retry.
                self._stop.wait(0.05)
                continue
            try:
                self._feed(data)
            except Exception:
                with self._lock:
                    self._errors.append(traceback.format_exc())

    def _send(self, data: bytes) -> None:
        """Write to the host without ever blocking for long: a host that stops
        reading must not wedge the thread, so output is dropped after 2 s."""
        view = memoryview(data)
        deadline = time.monotonic() + 2.0
        while view and not self._stop.is_set():
            try:
                written = os.write(self._master, view)
                view = view[written:]
            except BlockingIOError:
                if time.monotonic() > deadline:
                    return
                select.select([], [self._master], [], 0.05)
            except (OSError, TypeError):
                return

    def _record(self, sent: str, reply: str) -> None:
        with self._changed:
            self._transcript.append((sent, reply))
            self._changed.notify_all()

    def _respond(self, sent: str, reply: str) -> None:
        if self.delay > 0 and self._stop.wait(self.delay):
            return
        self._record(sent, reply)
        if reply:
            self._send(reply.encode("utf-8"))

    def _feed(self, data: bytes) -> None:
        echo = bytearray()
        for value in data:
            if self._state == "body":
                if self.echo and self.line == "modem":
                    echo.append(value)
                if value == _CTRL_Z:
                    self._flush(echo)
                    self._finish_body(submit=True)
                elif value == _ESC:
                    self._flush(echo)
                    self._finish_body(submit=False)
                else:
                    self._buffer.append(value)
                continue
            if self.line == "modem" and self.echo:
                echo.append(value)
            if value == _CR:
                self._flush(echo)
                text = self._buffer.decode("latin-1").strip()
                self._buffer = bytearray()
                self._command_line(text)
            elif value == _LF and not self._buffer:
                continue
            elif value == _BACKSPACE:
                del self._buffer[-1:]
            else:
                self._buffer.append(value)
        self._flush(echo)

    def _flush(self, echo: bytearray) -> None:
        if echo:
            self._send(bytes(echo))
            echo.clear()

    # -- command lines ----------------------------------------------------------

    def _command_line(self, text: str) -> None:
        if not text:
            return
        if self.line == "dead":
            self._record(text, "")
            return
        if self.line == "garbage":
            self._respond(text, self._noise() + "\r\nERROR\r\n")
            return
        if not text.upper().startswith("AT"):
            # Modems ignore anything that is not an AT command line.
            self._record(text, "")
            return
        info: list[str] = []
        try:
            for name, op, arg in _split_command_line(text[2:]):
                result = self._execute(name, op, arg)
                if isinstance(result, _Prompt):
                    self._prompt = result
                    self._state = "body"
                    self._buffer = bytearray()
                    self._respond(text, _format(info) + "\r\n> ")
                    return
                info.extend(result)
        except _Fail as failure:
            self._respond(text, "\r\n%s\r\n" % failure.line)
            return
        self._respond(text, _format(info) + "\r\nOK\r\n")

    def _noise(self) -> str:
        alphabet = string.ascii_letters + string.digits + "#$%&*+-/<=>?@~"
        lines = []
        for _ in range(self._random.randint(1, 3)):
            # A letter first so no noise line can pass for a result code.
            length = self._random.randint(6, 30)
            lines.append("x" + "".join(self._random.choice(alphabet) for _ in range(length)))
        return "".join("\r\n%s\r\n" % line for line in lines)

    def _cme(self, code: int) -> _Fail:
        if self._cmee == 0:
            return _Fail("ERROR")
        if self._cmee == 2 and code in _CME_TEXT:
            return _Fail("+CME ERROR: %s" % _CME_TEXT[code])
        return _Fail("+CME ERROR: %d" % code)

    @staticmethod
    def _cms(code: int) -> _Fail:
        return _Fail("+CMS ERROR: %d" % code)

    def _reset_settings(self) -> None:
        self.echo = self.echo_default
        self._cmee = 0
        self._cmgf = 0
        self._cscs = "GSM"
        self._csmp = [17, 167, 0, 0]
        self._creg_mode = 0

    def _registration_status(self) -> int:
        if self._sim_state != "READY" or self._cfun != 1:
            return 0
        return self.registration

    def _execute(self, name: str, op: str, arg: str):
        if name in FOREIGN_VENDOR_COMMANDS:
            raise _Fail("ERROR")
        if self._sim_state != "READY":
            if name in _NEEDS_SIM_CME:
                raise self._cme(11 if self._sim_state == "SIM PIN" else 12)
            if name in _NEEDS_SIM_CMS:
                raise self._cms(311 if self._sim_state == "SIM PIN" else 316)
        handler = self._HANDLERS.get(name)
        if handler is None:
            # Tolerant: accept what is not modelled rather than break a driver's set-up.
            return []
        return handler(self, op, _split_args(arg))

    # Basic commands.

    def _cmd_echo(self, op, args):
        self.echo = (args[0] if args else "0") != "0"
        return []

    def _cmd_reset(self, op, args):
        self._reset_settings()
        return []

    def _cmd_info(self, op, args):
        return [self.manufacturer, self.model, "Revision: " + self.revision]

    def _cmd_ok(self, op, args):
        return []

    # Identity.

    def _cmd_manufacturer(self, op, args):
        return [] if op == "test" else [self.manufacturer]

    def _cmd_model(self, op, args):
        return [] if op == "test" else [self.model]

    def _cmd_revision(self, op, args):
        return [] if op == "test" else [self.revision]

    def _cmd_imei(self, op, args):
        return [] if op == "test" else [self.imei]

    def _cmd_imsi(self, op, args):
        return [] if op == "test" else [self.imsi]

    def _cmd_iccid(self, op, args):
        return [] if op == "test" else ["+CCID: " + self.iccid]

    def _cmd_own_number(self, op, args):
        if op == "test" or self.own_number is None:
            return []
        kind = 145 if self.own_number.startswith("+") else 129
        return ['+CNUM: "","%s",%d' % (self.own_number, kind)]

    # SIM.

    def _cmd_cpin(self, op, args):
        if op == "read":
            return ["+CPIN: " + self._sim_state]
        if op == "test":
            return []
        if op != "set" or not args:
            raise self._cme(50)
        if self._sim_state == "READY":
            raise self._cme(3)
        if self._sim_state == "SIM PIN":
            if args[0] == self._pin:
                self._sim_state = "READY"
                self._attempts_left = self.pin_attempts
                return []
            self._attempts_left -= 1
            if self._attempts_left <= 0:
                self._sim_state = "SIM PUK"
            raise self._cme(16)
        if len(args) >= 2 and args[0] == self.puk:
            self._pin = args[1]
            self._sim_state = "READY"
            self._attempts_left = self.pin_attempts
            return []
        raise self._cme(16)

    def _cmd_cmee(self, op, args):
        if op == "read":
            return ["+CMEE: %d" % self._cmee]
        if op == "test":
            return ["+CMEE: (0-2)"]
        value = args[0] if args else "0"
        if value not in ("0", "1", "2"):
            raise self._cme(50)
        self._cmee = int(value)
        return []

    def _cmd_cfun(self, op, args):
        if op == "read":
            return ["+CFUN: %d" % self._cfun]
        if op == "test":
            return ["+CFUN: (0,1,4),(0,1)"]
        if op == "set" and args and args[0] in ("0", "1", "4"):
            self._cfun = int(args[0])
            return []
        raise self._cme(50)

    # Network.

    def _cmd_csq(self, op, args):
        if op == "test":
            return ["+CSQ: (0-31,99),(0-7,99)"]
        rssi = self.signal if self._registration_status() in (1, 5) else 99
        return ["+CSQ: %d,99" % rssi]

    def _cmd_creg(self, op, args):
        if op == "test":
            return ["+CREG: (0-2)"]
        if op == "set":
            if not args or args[0] not in ("0", "1", "2"):
                raise self._cme(50)
            self._creg_mode = int(args[0])
            return []
        status = self._registration_status()
        if self._creg_mode == 2 and status in (1, 5):
            return ['+CREG: 2,%d,"00A1","1B2C"' % status]
        return ["+CREG: %d,%d" % (self._creg_mode, status)]

    def _cmd_cops(self, op, args):
        if op == "test":
            return ['+COPS: (2,"%s","%s","00101"),,(0-4),(0-2)' % (self.operator, self.operator)]
        if op == "read":
            if self._registration_status() in (1, 5):
                return ['+COPS: 0,0,"%s",0' % self.operator]
            return ["+COPS: 0"]
        return []

    # Messaging set-up.

    def _cmd_cmgf(self, op, args):
        if op == "read":
            return ["+CMGF: %d" % self._cmgf]
        if op == "test":
            return ["+CMGF: (0,1)"]
        value = args[0] if args else "0"
        if value not in ("0", "1"):
            raise _Fail("ERROR")
        self._cmgf = int(value)
        return []

    def _cmd_cscs(self, op, args):
        if op == "read":
            return ['+CSCS: "%s"' % self._cscs]
        if op == "test":
            return ["+CSCS: (%s)" % ",".join('"%s"' % name for name in _CHARSETS)]
        if not args or args[0].upper() not in _CHARSETS:
            raise self._cme(4)
        self._cscs = args[0].upper()
        return []

    def _cmd_csca(self, op, args):
        if op == "read":
            if not self.smsc:
                raise self._cms(330)
            return ['+CSCA: "%s",%d' % (self.smsc, 145 if self.smsc.startswith("+") else 129)]
        if op == "set" and args:
            self.smsc = args[0]
        return []

    def _cmd_csmp(self, op, args):
        if op == "read":
            return ["+CSMP: %s" % ",".join(str(v) for v in self._csmp)]
        if op == "set":
            for index, value in enumerate(args[:4]):
                if value:
                    if not value.isdigit():
                        raise self._cms(305)
                    self._csmp[index] = int(value)
        return []

    def _cmd_cpms(self, op, args):
        if op == "test":
            return ['+CPMS: ("ME","SM","SR"),("ME","SM"),("ME","SM")']
        if op == "read":
            return ['+CPMS: "ME",0,20,"ME",0,20,"ME",0,20']
        return ["+CPMS: 0,20,0,20,0,20"]

    def _cmd_clac(self, op, args):
        if op == "test":
            return []
        listed = sorted(set(self._HANDLERS) | {"+CNMI", "+CLIP", "+CRC", "+CVHU", "+CMGL", "+CMGR", "+CMGD"})
        return [name for name in listed if name.startswith("+")]

    def _cmd_cmgr(self, op, args):
        if op == "test":
            return []
        raise self._cms(321)

    # Sending.

    def _cmd_cmgs(self, op, args):
        if op == "test":
            return []
        if op != "set" or not args:
            raise self._cms(302 if op != "set" else (304 if self._cmgf == 0 else 305))
        if self._cmgf == 0:
            if not args[0].isdigit() or not 1 <= int(args[0]) <= 175:
                raise self._cms(304)
            return _Prompt("pdu", length=int(args[0]))
        number = self._decode_charset(args[0].encode("latin-1"))
        if not number:
            raise self._cms(305)
        return _Prompt("text", number=number)

    def _decode_charset(self, raw: bytes) -> str:
        charset = self._cscs
        if charset == "UCS2":
            try:
                return bytes.fromhex(raw.decode("ascii")).decode("utf-16-be", errors="replace")
            except ValueError:
                return raw.decode("latin-1")
        if charset == "GSM":
            return decode_gsm7(raw)
        if charset == "UTF-8":
            return raw.decode("utf-8", errors="replace")
        if charset == "8859-1":
            return raw.decode("latin-1")
        return raw.decode("ascii", errors="replace")

    def _finish_body(self, submit: bool) -> None:
        prompt, body = self._prompt, bytes(self._buffer)
        self._state, self._prompt, self._buffer = "command", None, bytearray()
        label = "<body>" + body.decode("latin-1")
        if not submit:
            # ESC abandons the message; modems confirm with a plain OK.
            self._respond(label + "<ESC>", "\r\nOK\r\n")
            return
        pdu = None
        if prompt.mode == "pdu":
            try:
                pdu = decode_submit_pdu(body.decode("latin-1"))
            except PduError:
                self._reply_submission(label, prompt, body, None, None, self._cms(304).line)
                return
            if pdu.tpdu_length != prompt.length:
                self._reply_submission(label, prompt, body, pdu, None, self._cms(304).line)
                return
            number, text = pdu.number, pdu.text
            if pdu.smsc is None and not self.smsc:
                self._reply_submission(label, prompt, body, pdu, None, self._cms(330).line)
                return
        else:
            number, text = prompt.number, self._decode_charset(body)
        if self.reject is not None:
            self._reply_submission(label, prompt, body, pdu, (number, text), self._cms(self.reject).line)
            return
        if self._registration_status() not in (1, 5):
            self._reply_submission(label, prompt, body, pdu, (number, text), self._cms(331).line)
            return
        reference = self._next_reference
        self._next_reference = (reference + 1) % 256
        complete = self._accept(prompt, pdu, number, text, reference)
        self._reply_submission(label, prompt, body, pdu, (number, text), None, reference)
        if complete is not None and self.on_message is not None:
            try:
                self.on_message(complete)
            except Exception:
                with self._lock:
                    self._errors.append(traceback.format_exc())

    def _reply_submission(self, label, prompt, body, pdu, decoded, error, reference=None):
        accepted = error is None
        reply = "\r\n+CMGS: %d\r\n\r\nOK\r\n" % reference if accepted else "\r\n%s\r\n" % error
        number, text = decoded if decoded else (pdu.number if pdu else None, None)
        with self._lock:
            self._submissions.append(
                Submission(prompt.mode, number, text, body.decode("latin-1"), pdu, accepted, reply.strip())
            )
        self._respond(label, reply)

    def _accept(self, prompt, pdu, number, text, reference) -> Optional[Message]:
        """Record an accepted part; return the message once it is complete."""
        if pdu is None:
            status_report = bool(self._csmp[0] & 0x20)
            message = Message(number, text, "text", self._cscs, 1, (reference,), status_report)
        elif pdu.concatenation is None:
            message = Message(number, text, "pdu", pdu.encoding, 1, (reference,), pdu.status_report)
        else:
            concat = pdu.concatenation
            key = (pdu.number, concat.reference, concat.total)
            with self._lock:
                parts = self._pending_parts.setdefault(key, {})
                parts[concat.sequence] = (pdu, reference)
                if len(parts) < concat.total:
                    return None
                del self._pending_parts[key]
            ordered = [parts[sequence] for sequence in sorted(parts)]
            # Join raw payloads before decoding, so an escape or a surrogate
            # pair split across two parts still decodes as one character.
            payload: list[int] = []
            for part, _ in ordered:
                payload.extend(part.payload)
            first = ordered[0][0]
            message = Message(
                pdu.number,
                _payload_text(first.encoding, payload),
                "pdu",
                first.encoding,
                concat.total,
                tuple(ref for _, ref in ordered),
                first.status_report,
            )
        with self._changed:
            self._messages.append(message)
            self._changed.notify_all()
        return message

    _HANDLERS: dict[str, Callable] = {
        "E": _cmd_echo,
        "Z": _cmd_reset,
        "&F": _cmd_reset,
        "I": _cmd_info,
        "+CGMI": _cmd_manufacturer,
        "+GMI": _cmd_manufacturer,
        "+CGMM": _cmd_model,
        "+GMM": _cmd_model,
        "+CGMR": _cmd_revision,
        "+GMR": _cmd_revision,
        "+CGSN": _cmd_imei,
        "+GSN": _cmd_imei,
        "+CIMI": _cmd_imsi,
        "+CCID": _cmd_iccid,
        "+CNUM": _cmd_own_number,
        "+CPIN": _cmd_cpin,
        "+CMEE": _cmd_cmee,
        "+CFUN": _cmd_cfun,
        "+CSQ": _cmd_csq,
        "+CREG": _cmd_creg,
        "+COPS": _cmd_cops,
        "+CMGF": _cmd_cmgf,
        "+CSCS": _cmd_cscs,
        "+CSCA": _cmd_csca,
        "+CSMP": _cmd_csmp,
        "+CPMS": _cmd_cpms,
        "+CLAC": _cmd_clac,
        "+CMGR": _cmd_cmgr,
        "+CMGS": _cmd_cmgs,
    }


def _format(info: list[str]) -> str:
    return "".join("\r\n%s\r\n" % line for line in info)


def _split_command_line(text: str) -> list[tuple[str, str, str]]:
    """Split what follows "AT" into (name, operation, argument) triples.

    Operation is "exec", "read" (NAME?), "test" (NAME=?) or "set" (NAME=arg).
    Extended commands are separated by ';', basic ones simply follow each other.
    """
    commands = []
    index, length = 0, len(text)
    while index < length:
        char = text[index]
        if char in " ;":
            index += 1
            continue
        if char in "+^%$#*!":
            end = index + 1
            while end < length and (text[end].isalnum() or text[end] == "_"):
                end += 1
            name = text[index:end].upper()
            if text.startswith("=?", end):
                commands.append((name, "test", ""))
                index = end + 2
            elif text.startswith("?", end):
                commands.append((name, "read", ""))
                index = end + 1
            elif text.startswith("=", end):
                stop, quoted = end + 1, False
                while stop < length and (quoted or text[stop] != ";"):
                    if text[stop] == '"':
                        quoted = not quoted
                    stop += 1
                commands.append((name, "set", text[end + 1 : stop]))
                index = stop
            else:
                commands.append((name, "exec", ""))
                index = end
            continue
        if char.upper() == "D":
            # Dialling takes the rest of the line.
            commands.append(("D", "exec", text[index + 1 :]))
            break
        if char == "&" and index + 1 < length and text[index + 1].isalpha():
            name, index = "&" + text[index + 1].upper(), index + 2
        elif char.isalpha():
            name, index = char.upper(), index + 1
        else:
            raise _Fail("ERROR")
        if name == "S":
            end = index
            while end < length and text[end].isdigit():
                end += 1
            if text.startswith("?", end):
                commands.append(("S" + text[index:end], "read", ""))
                index = end + 1
                continue
            if text.startswith("=", end):
                stop = end + 1
                while stop < length and text[stop].isdigit():
                    stop += 1
                commands.append(("S" + text[index:end], "set", text[end + 1 : stop]))
                index = stop
                continue
            raise _Fail("ERROR")
        end = index
        while end < length and text[end].isdigit():
            end += 1
        commands.append((name, "exec", text[index:end]))
        index = end
    return commands


def _split_args(arg: str) -> list[str]:
    """Comma-separated parameters with surrounding quotes removed."""
    if not arg:
        return []
    values, current, quoted = [], [], False
    for char in arg:
        if char == '"':
            quoted = not quoted
        elif char == "," and not quoted:
            values.append("".join(current).strip())
            current = []
        else:
            current.append(char)
    values.append("".join(current).strip())
    return values


# ---------------------------------------------------------------------------
# Program
# ---------------------------------------------------------------------------


def _parse_options(argv: Optional[list[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Run a simulated GSM modem on a pseudo-terminal. The device path is "
        "printed on the first line of output, then one JSON object per received message "
        '({"number": ..., "text": ...}). Stops on SIGINT, SIGTERM or end of standard input.',
    )
    parser.add_argument(
        "--scenario", choices=sorted(SCENARIOS), default="healthy", help="preset behaviour (default: healthy)"
    )
    parser.add_argument("--pin", help="SIM PIN the modem asks for")
    parser.add_argument("--registration", type=int, help="+CREG status (1 home, 5 roaming, 0 none, 2 searching)")
    parser.add_argument("--signal", type=int, help="+CSQ rssi (0-31, 99 unknown)")
    parser.add_argument("--reject", type=int, metavar="CODE", help="answer every message with +CMS ERROR: CODE")
    parser.add_argument("--delay", type=float, help="seconds before each response")
    parser.add_argument("--no-echo", action="store_true", help="start with command echo off")
    parser.add_argument(
        "--ignore-stdin", action="store_true", help="keep running at end of standard input (for use without a terminal)"
    )
    return parser.parse_args(argv)


def main(argv: Optional[list[str]] = None) -> int:
    options = _parse_options(argv)
    overrides: dict[str, object] = {}
    for name in ("pin", "registration", "signal", "reject", "delay"):
        value = getattr(options, name)
        if value is not None:
            overrides[name] = value
    if options.no_echo:
        overrides["echo"] = False

    stop = threading.Event()
    output_lock = threading.Lock()

    def emit(line: str) -> None:
        with output_lock:
            try:
                sys.stdout.write(line + "\n")
                sys.stdout.flush()
            except (BrokenPipeError, ValueError):
                stop.set()

    def report(message: Message) -> None:
        emit(json.dumps({"number": message.number, "text": message.text}, ensure_ascii=False))

    def request_stop(signum, frame) -> None:
        stop.set()

    def watch_stdin(fd: int) -> None:
        # Raw reads on the descriptor: a daemon thread parked inside the
        # buffered sys.stdin would hold its lock and abort interpreter shutdown.
        try:
            while os.read(fd, 4096):
                pass
        except OSError:
            pass
        stop.set()

    previous = {sig: signal.signal(sig, request_stop) for sig in (signal.SIGINT, signal.SIGTERM)}
    simulator = ModemSimulator.scenario(options.scenario, on_message=report, **overrides)
    try:
        simulator.start()
        emit(simulator.path)
        if not options.ignore_stdin and sys.stdin is not None:
            threading.Thread(target=watch_stdin, args=(sys.stdin.fileno(),), name="stdin-watch", daemon=True).start()
        # Short waits keep the main thread responsive to signals.
        while not stop.wait(0.2):
            pass
    finally:
        simulator.close()
        for sig, handler in previous.items():
            signal.signal(sig, handler)
    return 0


if __name__ == "__main__":
    sys.exit(main())
