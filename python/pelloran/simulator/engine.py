"""The AT engine: a GSM modem's command dialogue, independent of any line.

`AtEngine` turns the bytes a host writes into the modem's answers and keeps
the SIM, network and messaging state, and the records of what arrived. It
writes through `_send`, which a transport supplies (the pseudo-terminal of
`ModemSimulator`). New commands go in `_HANDLERS`; new line behaviours in
`_command_line` and `_feed`.
"""

import fnmatch
import heapq
import itertools
import random
import string
import threading
import time
import traceback
from datetime import datetime, timezone
from typing import Callable, NamedTuple, Optional, TypeVar, Union

from .codec import (
    PduError,
    SubmitPdu,
    decode_gsm7,
    decode_status_report_pdu,
    decode_submit_pdu,
    encode_deliver_parts,
    encode_status_report_pdu,
    fits_gsm7,
    payload_text,
)
from .store import STATUS_NAMES, STORAGES, MessageStore, StoredMessage, StoreFull

__all__ = [
    "DEFAULT_PROMPT_TIMEOUT",
    "FOREIGN_VENDOR_COMMANDS",
    "REPORT_OUTCOMES",
    "AtEngine",
    "Message",
    "StatusReport",
    "StoreFull",
    "StoredMessage",
    "Submission",
]

_ESC = 0x1B
_CTRL_Z = 0x1A
_CR = 0x0D
_LF = 0x0A
_BACKSPACE = 0x08

# How long the modem waits at the "> " prompt for the next byte of a message
# body before it gives the message up. Firmware differs: some waits for ESC or
# Ctrl-Z forever, some gives up after a while. A minute is long enough for a
# person typing a text at a terminal and for any client (each writes its body
# right after the prompt), and short enough that a sender killed at the
# prompt leaves the line unusable for one minute rather than for ever.
DEFAULT_PROMPT_TIMEOUT = 60.0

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


class StatusReport(NamedTuple):
    """A status report the simulated network sent back for a message that asked for one."""

    reference: int  # the +CMGS reference of the message it reports on
    number: str
    status: int  # TP-ST: 0 delivered, 0x20.. still trying, 0x40.. failed
    # How it reached the host: "+CDS" (routed), "+CDSI" (stored in SR and
    # announced), "stored" (stored, not announced) or "" (AT+CNMI routes none).
    route: str


class _Fail(Exception):
    def __init__(self, line: str) -> None:
        super().__init__(line)
        self.line = line


class _Prompt(NamedTuple):
    mode: str
    length: int = 0
    number: str = ""
    # "+CMGS" sends the body, "+CMGW" stores it with `status`.
    command: str = "+CMGS"
    status: int = 2


# What a command handler gives back: information lines before the final OK, or
# the prompt that switches the line to reading a message body.
_Result = Union[list[str], _Prompt]
_T = TypeVar("_T")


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
    13: "SIM failure",
    16: "incorrect password",
    30: "no network service",
    50: "incorrect parameters",
}

_CHARSETS = ("GSM", "IRA", "UCS2", "8859-1", "UTF-8")

# The `sim` setting and the state it starts the SIM in (None: ready, or
# waiting for the PIN when one is set).
_SIM_STATES = {"present": None, "puk": "SIM PUK", "absent": "ABSENT"}
# What a command that needs the SIM answers in each state that is not READY:
# (+CME ERROR code, +CMS ERROR code).
_SIM_ERRORS = {"SIM PIN": (11, 311), "SIM PUK": (12, 316), "ABSENT": (10, 310), "BLOCKED": (13, 313)}

# The outcomes a status report can carry, and their TP-ST values: delivered,
# still trying (congestion), and given up (validity period expired).
REPORT_OUTCOMES = {"delivered": 0x00, "pending": 0x20, "failed": 0x46}

# Settings a generic modem takes and reports back but that change nothing the
# simulator models: name -> (values it accepts, its value after ATZ, read form).
_PLAIN_SETTINGS = {
    "+CLIP": (("0", "1"), "0", "+CLIP: {},2"),
    "+CRC": (("0", "1"), "0", "+CRC: {}"),
    "+CVHU": (("0", "1"), "0", "+CVHU: {}"),
    "+CSDH": (("0", "1"), "0", "+CSDH: {}"),
    "+CMER": (("0", "1", "2", "3"), "0", "+CMER: {},0,0,0,0"),
}
# Basic commands a generic modem accepts whose effect the simulator does not
# model (result code format, DCD/DTR handling, speaker, saving the profile,
# hanging up when no call is up).
_PLAIN_BASIC = frozenset({"V", "Q", "X", "&C", "&D", "&K", "&W", "L", "M", "H"})

# Which attribute holds each registration command's <n>, and the location its <n>=2 form adds.
_REGISTRATION_MODES = {"+CREG": "_creg_mode", "+CGREG": "_cgreg_mode", "+CEREG": "_cereg_mode"}
_LOCATIONS = {"+CREG": '"00A1","1B2C"', "+CGREG": '"00A1","1B2C"', "+CEREG": '"00A1","01A2B3C4",7'}

# +CNMI's parameters and the values each accepts: mode, mt, bm, ds, bfr.
_CNMI_RANGES = ((0, 1, 2), (0, 1, 2, 3), (0, 2), (0, 1, 2), (0, 1))


# ---------------------------------------------------------------------------
# The engine
# ---------------------------------------------------------------------------


class AtEngine:
    """A GSM modem's side of the AT dialogue, fed the host's bytes through `_feed`.

    Every behaviour is a constructor parameter, so the named entries of
    SCENARIOS (scenarios.py) are only presets:

    line          "modem" answers AT commands; "dead" reads and never answers;
                  "garbage" answers every line with noise and a bare ERROR;
                  "nmea" never answers either, but sends a GPS fix ($GPGGA and
                  $GPRMC sentences) every `nmea_interval` seconds, as the GPS
                  port of a USB modem stick does.
    pin           SIM PIN; None means the SIM is not locked.
    registration  +CREG status once the SIM is unlocked (1 home, 5 roaming,
                  0 not searching, 2 searching, 3 denied).
    sim           "present" (the default: locked only when `pin` is set),
                  "puk" (blocked after too many wrong PINs: +CPIN: SIM PUK until
                  AT+CPIN="<puk>","<new pin>"), or "absent" (no SIM in the slot:
                  +CME ERROR: 10 to everything that needs one).
    signal        +CSQ rssi, 0..31 or 99 for unknown.
    reject        +CMS ERROR code given after every message body, or None.
    delay         seconds to wait before each response.
    break_off     how a send breaks off, or None: "vanish" unplugs the modem
                  when it is asked to send (AT+CMGS), before its "> " prompt;
                  "after-ack" takes the message, answers "+CMGS: <ref>" and
                  then unplugs before the closing OK, so that the host has
                  the acknowledgement but never the end of the exchange.
    hang_sends    how many message submissions (AT+CMGS lines) go unanswered,
                  as on a modem that hung, before the next ones are answered.
    store_size    slots in each storage (SM, ME, SR); a full one refuses
                  what would go in (AT+CMGW: +CMS ERROR: 322; receive():
                  StoreFull, as the network's delivery fails).
    cnmi          the +CNMI setting of the modem's saved profile, which ATZ
                  restores: "0,0,0,0,0" (the default) announces nothing, as a
                  fresh modem; "2,1,0,2" is what the gsmmodem driver sets.
    report_delay  seconds between accepting a message that asks for a status
                  report and the report.
    report_outcome  what the report says: "delivered", "pending" or "failed".
    report_storage  where a report stored per AT+CNMI's <ds>=2 goes: None (the
                  default) for a modem without a storage of its own for
                  reports, which keeps them among the received messages
                  (AT+CPMS's third storage); or "SR", a storage of its own
                  (announced as +CDSI: "SR",<n>; AT+CPMS offers it for reading).
    puk_attempts  wrong PUKs before the SIM is blocked for good.
    prompt_timeout  seconds the modem waits at the "> " prompt for the next
                  byte of a message body; then it drops the message and answers
                  +CMS ERROR: 500. None waits for ESC or Ctrl-Z for ever, as
                  some firmware does. ESC always cancels (answered OK), and in
                  command state ESC is ignored, so a host may send it first to
                  end a body that a killed sender left open.
    """

    def __init__(
        self,
        *,
        line: str = "modem",
        pin: Optional[str] = None,
        puk: str = "12345678",
        pin_attempts: int = 3,
        sim: str = "present",
        registration: int = 1,
        signal: int = 20,
        reject: Optional[int] = None,
        delay: float = 0.0,
        break_off: Optional[str] = None,
        nmea_interval: float = 0.2,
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
        hang_sends: int = 0,
        prompt_timeout: Optional[float] = DEFAULT_PROMPT_TIMEOUT,
        puk_attempts: int = 10,
        store_size: int = 20,
        cnmi: str = "0,0,0,0,0",
        report_delay: float = 1.0,
        report_outcome: str = "delivered",
        report_storage: Optional[str] = None,
    ):
        if line not in ("modem", "dead", "garbage", "nmea"):
            raise ValueError("line must be 'modem', 'dead', 'garbage' or 'nmea', not %r" % (line,))
        if break_off not in (None, "vanish", "after-ack"):
            raise ValueError("break_off must be None, 'vanish' or 'after-ack', not %r" % (break_off,))
        if sim not in _SIM_STATES:
            raise ValueError("sim must be 'present', 'puk' or 'absent', not %r" % (sim,))
        if report_outcome not in REPORT_OUTCOMES:
            raise ValueError("report_outcome must be one of %s, not %r" % (", ".join(REPORT_OUTCOMES), report_outcome))
        if report_storage not in ("SR", None):
            raise ValueError("report_storage must be 'SR' or None, not %r" % (report_storage,))
        profile = _parse_cnmi(cnmi)
        if profile is None:
            raise ValueError("cnmi must be five +CNMI values such as '2,1,0,2,0', not %r" % (cnmi,))
        if prompt_timeout is not None and not prompt_timeout > 0:
            raise ValueError("prompt_timeout must be a positive number of seconds or None, not %r" % (prompt_timeout,))
        self.line = line
        self.puk = puk
        self.pin_attempts = pin_attempts
        self.registration = registration
        self.signal = signal
        self.reject = reject
        self.delay = delay
        self.break_off = break_off
        self.nmea_interval = nmea_interval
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
        self.hang_sends = hang_sends
        self.prompt_timeout = prompt_timeout
        self.puk_attempts = puk_attempts
        self.report_delay = report_delay
        self.report_outcome = report_outcome
        self.report_storage = report_storage
        self._cnmi_profile = profile
        self._pin = pin
        self._sim_state = _SIM_STATES[sim] or ("SIM PIN" if pin is not None else "READY")
        self._attempts_left = pin_attempts
        self._puk_attempts_left = puk_attempts
        # The SIM's PIN lock (AT+CLCK="SC"); a SIM without a PIN set keeps the factory one.
        self._pin_enabled = pin is not None
        if pin is None:
            self._pin = "0000"
        self._next_reference = first_reference % 256
        self._random = random.Random(seed)

        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._messages: list[Message] = []
        self._submissions: list[Submission] = []
        self._transcript: list[tuple[str, str]] = []
        self._errors: list[str] = []
        self._pending_parts: dict[tuple[str, int, int], dict[int, tuple[SubmitPdu, int]]] = {}
        self._store = MessageStore(store_size)
        # Preferred storages (AT+CPMS): reading and deleting, writing and sending, receiving.
        self._cpms = ["SM", "SM", "SM"]
        self._reports: list[StatusReport] = []
        self._incoming_reference = 0
        # Messages routed to the host (+CMT, +CDS) that await its +CNMA.
        self._unacknowledged = 0
        self._cgatt = 1
        # Notices waiting for their moment: (command prefix, unsolicited line).
        self._notices: list[tuple[str, str]] = []

        self._registers: dict[str, int] = {}
        self._reset_settings()
        self._cfun = 1
        self._state = "command"
        self._buffer = bytearray()
        self._prompt: Optional[_Prompt] = None
        # When the body being read at the prompt is given up (monotonic time).
        self._prompt_until: Optional[float] = None
        # Actions due later, run by the transport's thread: (due, order, action).
        self._timers: list[tuple[float, int, Callable[[], None]]] = []
        self._timer_order = itertools.count()

        # Set when the modem is being stopped; cuts a response delay short.
        self._stop = threading.Event()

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

    @property
    def stored(self) -> list[StoredMessage]:
        """Every message in the modem's storages (received, written, status reports), storage by storage, by index."""
        with self._lock:
            return self._store.all()

    @property
    def reports(self) -> list[StatusReport]:
        """The status reports the network has sent so far, in order."""
        with self._lock:
            return list(self._reports)

    @property
    def at_prompt(self) -> bool:
        """True while the modem reads a message body after its "> " prompt."""
        with self._lock:
            return self._state == "body"

    def leave_at_prompt(self) -> None:
        """Leave the modem as a sender killed at the "> " prompt leaves it: reading a message body.

        The modem stays there until ESC or Ctrl-Z comes, or for `prompt_timeout`
        seconds without a byte. Nothing is written to the line: the sender
        that was killed had read the prompt already.
        """
        with self._lock:
            self._state, self._prompt, self._buffer = "body", _Prompt("pdu", length=0), bytearray()
        self._start_prompt_clock()
        self._wake()

    def receive(self, number: str, text: str, *, after: Optional[str] = None) -> Optional[int]:
        """A message from `number` arrives from the network; returns the slot of its first part, or None.

        Text in the GSM 7-bit default alphabet comes in that alphabet, any other
        in UCS-2; a text too long for one message comes in parts, each stored in
        a slot of its own. Where it goes follows AT+CNMI: stored in the
        receiving storage (AT+CPMS's third), announced with +CMTI when <mt> is
        1 or 3, or handed to the host as +CMT when <mt> is 2 (then nothing is
        stored and None is returned). StoreFull when the storage has too few
        free slots: the network's delivery fails and nothing is stored.

        A notice goes out at once (when the line is between two exchanges), or,
        given `after`, right after the modem's answer to the next command line
        that starts with `after` ("" for any), so that a test can place it in the
        host's dialogue.
        """
        when = datetime.now(timezone.utc).replace(microsecond=0)
        with self._lock:
            reference = self._incoming_reference
            self._incoming_reference = (reference + 1) % 256
        parts = encode_deliver_parts(number, text, when, reference=reference)
        notices: list[str] = []
        first: Optional[int] = None
        with self._lock:
            mode, mt = self._cnmi[0], self._cnmi[1]
            routed = mode in (1, 2)
            if routed and mt == 2:
                for part in parts:
                    notices.append(self._routed_deliver(part.pdu, number, part.text, when))
            else:
                storage = self._cpms[2]
                if self._store.size - self._store.used(storage) < len(parts):
                    raise StoreFull(storage)
                for part in parts:
                    entry = StoredMessage(0, number, part.text, when, False, pdu=self._smsc_octets() + part.pdu)
                    stored = self._store.add(storage, entry)
                    first = stored.index if first is None else first
                    if routed and mt in (1, 3):
                        notices.append('+CMTI: "%s",%d' % (storage, stored.index))
        for notice in notices:
            self._notify(notice, after)
        return first

    def _notify(self, notice: str, after: Optional[str]) -> None:
        """Send an unsolicited result now (from the transport's thread), or after the next answer to `after`."""
        line = "\r\n%s\r\n" % notice
        if after is None:
            self._schedule(0.0, lambda: self._unsolicited(line))
        else:
            with self._lock:
                self._notices.append((after.upper(), line))

    def _unsolicited(self, line: str) -> None:
        """Send an unsolicited result between two exchanges; while a command or a body is being
        typed it waits for the modem's next answer, as a modem holds its result codes back."""
        with self._lock:
            busy = self._state == "body" or bool(self._buffer)
            if busy:
                self._notices.append(("", line))
        if not busy:
            self._send(_wire(line))

    def wait_for_messages(self, count: int = 1, timeout: float = 5.0) -> list[Message]:
        """Block until at least `count` messages have arrived; TimeoutError after `timeout` s."""
        return self._wait(
            lambda: len(self._messages) >= count, timeout, "%d message(s)" % count, lambda: list(self._messages)
        )

    def wait_for_command(self, prefix: str, timeout: float = 5.0) -> str:
        """Block until a command line starting with `prefix` (case-insensitive) has been received."""
        wanted = prefix.upper()

        def found() -> str:
            # Command lines are never empty, so "" stands for none yet.
            for sent, _ in self._transcript:
                if sent.upper().startswith(wanted):
                    return sent
            return ""

        return self._wait(found, timeout, "a command starting with %r" % prefix, found)

    def _wait(self, ready: Callable[[], object], timeout: float, what: str, result: Callable[[], _T]) -> _T:
        deadline = time.monotonic() + timeout
        with self._changed:
            while not ready():
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError("no %s within %.1f s" % (what, timeout))
                self._changed.wait(remaining)
            return result()

    # -- the dialogue -----------------------------------------------------------

    def _send(self, data: bytes) -> None:
        """Write to the host; the transport supplies it."""
        raise NotImplementedError

    def _vanish(self) -> None:
        """Disappear from the host as an unplugged modem does; the transport supplies it."""
        raise NotImplementedError

    def _wake(self) -> None:
        """Tell the transport's thread that something may be due sooner than it thought (see `_due`)."""

    # -- time -------------------------------------------------------------------

    def _schedule(self, delay: float, action: Callable[[], None]) -> None:
        """Run `action` on the transport's thread `delay` seconds from now."""
        with self._lock:
            heapq.heappush(self._timers, (time.monotonic() + delay, next(self._timer_order), action))
        self._wake()

    def _due(self) -> Optional[float]:
        """The monotonic time at which `_tick` has something to do next, or None."""
        with self._lock:
            times = [self._timers[0][0]] if self._timers else []
            if self._prompt_until is not None:
                times.append(self._prompt_until)
        return min(times) if times else None

    def _tick(self) -> None:
        """Run what is due: the prompt's timeout, then the scheduled actions (the transport calls it)."""
        now = time.monotonic()
        if self._state == "body" and self._prompt_until is not None and now >= self._prompt_until:
            self._finish_body(submit=False, timed_out=True)
        while True:
            with self._lock:
                if not self._timers or self._timers[0][0] > now:
                    return
                _, _, action = heapq.heappop(self._timers)
            action()

    def _start_prompt_clock(self) -> None:
        timeout = self.prompt_timeout
        self._prompt_until = None if timeout is None else time.monotonic() + timeout

    def _record(self, sent: str, reply: str) -> None:
        with self._changed:
            self._transcript.append((sent, reply))
            self._changed.notify_all()

    def _respond(self, sent: str, reply: str) -> None:
        if self.delay > 0 and self._stop.wait(self.delay):
            return
        self._record(sent, reply)
        if reply:
            self._send(_wire(reply))
        with self._lock:
            due = [notice for prefix, notice in self._notices if sent.upper().startswith(prefix)]
            self._notices = [(prefix, notice) for prefix, notice in self._notices if notice not in due]
        for notice in due:
            self._send(_wire(notice))

    def _feed(self, data: bytes) -> None:
        echo = bytearray()
        for value in data:
            if self._state == "body":
                self._start_prompt_clock()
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
            elif value == _ESC:
                # Outside a message body ESC means nothing; a host sends it
                # before its first command to close a body left open.
                continue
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
        if self.line in ("dead", "nmea"):
            self._record(text, "")
            return
        if self.line == "garbage":
            self._respond(text, self._noise() + "\r\nERROR\r\n")
            return
        if not text.upper().startswith("AT"):
            # Modems ignore anything that is not an AT command line.
            self._record(text, "")
            return
        if self.hang_sends > 0 and text.upper().startswith("AT+CMGS="):
            self.hang_sends -= 1
            self._record(text, "")
            return
        info: list[str] = []
        try:
            for name, op, arg in _split_command_line(text[2:]):
                result = self._execute(name, op, arg)
                if isinstance(result, _Prompt):
                    if self.break_off == "vanish":
                        self._record(text, "")
                        self._vanish()
                        return
                    with self._lock:
                        self._prompt = result
                        self._state = "body"
                        self._buffer = bytearray()
                    self._start_prompt_clock()
                    self._respond(text, _format(info) + "\r\n> ")
                    return
                info.extend(result)
        except _Fail as failure:
            self._respond(text, "\r\n%s\r\n" % failure.line)
            return
        self._respond(text, _format(info) + "\r\nOK\r\n")

    def nmea_fix(self, when: Optional[float] = None) -> bytes:
        """One GPS fix as a GPS port sends it: a $GPGGA and a $GPRMC sentence, each with its checksum."""
        stamp = time.gmtime(time.time() if when is None else when)
        clock = time.strftime("%H%M%S.00", stamp)
        date = time.strftime("%d%m%y", stamp)
        sentences = (
            "GPGGA,%s,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,," % clock,
            "GPRMC,%s,A,4807.038,N,01131.000,E,000.0,000.0,%s,003.1,W" % (clock, date),
        )
        out = []
        for body in sentences:
            checksum = 0
            for char in body.encode("ascii"):
                checksum ^= char
            out.append("$%s*%02X\r\n" % (body, checksum))
        return "".join(out).encode("ascii")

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
        self._cgreg_mode = 0
        self._cereg_mode = 0
        self._cnmi = list(self._cnmi_profile)
        self._csms = 0
        self._plain = {name: default for name, (_, default, _) in _PLAIN_SETTINGS.items()}

    def _registration_status(self) -> int:
        if self._sim_state != "READY" or self._cfun != 1:
            return 0
        return self.registration

    def _execute(self, name: str, op: str, arg: str) -> _Result:
        if name in FOREIGN_VENDOR_COMMANDS:
            raise _Fail("ERROR")
        if self._sim_state != "READY":
            cme, cms = _SIM_ERRORS[self._sim_state]
            if name in _NEEDS_SIM_CME:
                raise self._cme(cme)
            if name in _NEEDS_SIM_CMS:
                raise self._cms(cms)
        handler = self._HANDLERS.get(name)
        if handler is not None:
            return handler(self, op, _split_args(arg))
        if name in _PLAIN_SETTINGS:
            return self._plain_setting(name, op, _split_args(arg))
        if name in _PLAIN_BASIC or (name.startswith("S") and name[1:].isdigit()):
            return self._plain_basic(name, op, arg)
        # What the modem does not know, it refuses, as a modem does; a client
        # that probes for another make's commands learns that this is not one.
        raise self._cme(4)

    def _plain_setting(self, name: str, op: str, args: list[str]) -> "_Result":
        accepted, _, read_form = _PLAIN_SETTINGS[name]
        if op == "test":
            return ["%s: (%s)" % (name, ",".join(accepted))]
        if op == "read":
            return [read_form.format(self._plain[name])]
        if op == "set" and args and args[0] in accepted:
            self._plain[name] = args[0]
            return []
        raise self._cme(50)

    def _plain_basic(self, name: str, op: str, arg: str) -> "_Result":
        if name.startswith("S"):
            if op == "read":
                return ["%03d" % self._registers.get(name, 0)]
            self._registers[name] = int(arg or "0") % 256
        return []

    # Basic commands.

    def _cmd_echo(self, op: str, args: list[str]) -> "_Result":
        self.echo = (args[0] if args else "0") != "0"
        return []

    def _cmd_reset(self, op: str, args: list[str]) -> "_Result":
        self._reset_settings()
        return []

    def _cmd_info(self, op: str, args: list[str]) -> "_Result":
        return [self.manufacturer, self.model, "Revision: " + self.revision]

    # Identity.

    def _cmd_manufacturer(self, op: str, args: list[str]) -> "_Result":
        return [] if op == "test" else [self.manufacturer]

    def _cmd_model(self, op: str, args: list[str]) -> "_Result":
        return [] if op == "test" else [self.model]

    def _cmd_revision(self, op: str, args: list[str]) -> "_Result":
        return [] if op == "test" else [self.revision]

    def _cmd_imei(self, op: str, args: list[str]) -> "_Result":
        return [] if op == "test" else [self.imei]

    def _cmd_imsi(self, op: str, args: list[str]) -> "_Result":
        return [] if op == "test" else [self.imsi]

    def _cmd_iccid(self, op: str, args: list[str]) -> "_Result":
        return [] if op == "test" else ["+CCID: " + self.iccid]

    def _cmd_own_number(self, op: str, args: list[str]) -> "_Result":
        if op == "test" or self.own_number is None:
            return []
        kind = 145 if self.own_number.startswith("+") else 129
        return ['+CNUM: "","%s",%d' % (self.own_number, kind)]

    # SIM.

    def _cmd_cpin(self, op: str, args: list[str]) -> "_Result":
        if op == "test":
            return []
        if self._sim_state in ("ABSENT", "BLOCKED"):
            raise self._cme(_SIM_ERRORS[self._sim_state][0])
        if op == "read":
            return ["+CPIN: " + self._sim_state]
        if op != "set" or not args:
            raise self._cme(50)
        if self._sim_state == "READY":
            raise self._cme(3)
        if self._sim_state == "SIM PIN":
            self._check_pin(args[0])
            self._sim_state = "READY"
            return []
        if len(args) < 2:
            raise self._cme(50)
        if args[0] != self.puk:
            self._puk_attempts_left -= 1
            if self._puk_attempts_left <= 0:
                self._puk_attempts_left = 0
                self._sim_state = "BLOCKED"
            raise self._cme(16)
        self._pin = args[1]
        self._sim_state = "READY"
        self._attempts_left = self.pin_attempts
        self._puk_attempts_left = self.puk_attempts
        return []

    def _check_pin(self, offered: str) -> None:
        """A PIN offered to the SIM: a wrong one costs a try, and the last try leaves the SIM asking for its PUK."""
        if offered == self._pin:
            self._attempts_left = self.pin_attempts
            return
        self._attempts_left -= 1
        if self._attempts_left <= 0:
            self._attempts_left = 0
            self._sim_state = "SIM PUK"
        raise self._cme(16)

    def _cmd_cpinr(self, op: str, args: list[str]) -> "_Result":
        if op == "test":
            return []
        if self._sim_state in ("ABSENT", "BLOCKED"):
            raise self._cme(_SIM_ERRORS[self._sim_state][0])
        counters = [
            ("SIM PIN", self._attempts_left, self.pin_attempts),
            ("SIM PUK", self._puk_attempts_left, self.puk_attempts),
            ("SIM PIN2", 3, 3),
            ("SIM PUK2", 10, 10),
        ]
        wanted = args[0].upper() if args else ""
        # The optional argument is a name with * and ? wildcards, as in +CPINR="SIM*".
        chosen = [c for c in counters if fnmatch.fnmatchcase(c[0], wanted)] if wanted else counters
        return ["+CPINR: %s,%d,%d" % counter for counter in chosen]

    def _cmd_clck(self, op: str, args: list[str]) -> "_Result":
        if op == "test":
            return ['+CLCK: ("SC","FD")']
        if op != "set" or len(args) < 2 or args[1] not in ("0", "1", "2"):
            raise self._cme(50)
        facility, mode = args[0].upper(), int(args[1])
        if facility not in ("SC", "FD"):
            raise self._cme(4)
        if self._sim_state != "READY":
            raise self._cme(_SIM_ERRORS[self._sim_state][0])
        if facility == "FD":
            # Fixed dialling stays off: it needs PIN2, which the simulator leaves alone.
            if mode == 2:
                return ["+CLCK: 0"]
            raise self._cme(3)
        if mode == 2:
            return ["+CLCK: %d" % self._pin_enabled]
        if len(args) < 3:
            raise self._cme(50)
        self._check_pin(args[2])
        self._pin_enabled = mode == 1
        return []

    def _cmd_cmee(self, op: str, args: list[str]) -> "_Result":
        if op == "read":
            return ["+CMEE: %d" % self._cmee]
        if op == "test":
            return ["+CMEE: (0-2)"]
        value = args[0] if args else "0"
        if value not in ("0", "1", "2"):
            raise self._cme(50)
        self._cmee = int(value)
        return []

    def _cmd_cfun(self, op: str, args: list[str]) -> "_Result":
        if op == "read":
            return ["+CFUN: %d" % self._cfun]
        if op == "test":
            return ["+CFUN: (0,1,4),(0,1)"]
        if op == "set" and args and args[0] in ("0", "1", "4"):
            self._cfun = int(args[0])
            return []
        raise self._cme(50)

    # Network.

    def _cmd_csq(self, op: str, args: list[str]) -> "_Result":
        if op == "test":
            return ["+CSQ: (0-31,99),(0-7,99)"]
        rssi = self.signal if self._registration_status() in (1, 5) else 99
        return ["+CSQ: %d,99" % rssi]

    def _cmd_creg(self, op: str, args: list[str]) -> "_Result":
        return self._registration("+CREG", op, args)

    def _cmd_cgreg(self, op: str, args: list[str]) -> "_Result":
        return self._registration("+CGREG", op, args)

    def _cmd_cereg(self, op: str, args: list[str]) -> "_Result":
        return self._registration("+CEREG", op, args)

    def _registration(self, name: str, op: str, args: list[str]) -> "_Result":
        """+CREG (circuit), +CGREG (packet) and +CEREG (LTE): one registration, three views of it."""
        attribute = _REGISTRATION_MODES[name]
        if op == "test":
            return ["%s: (0-2)" % name]
        if op == "set":
            if not args or args[0] not in ("0", "1", "2"):
                raise self._cme(50)
            setattr(self, attribute, int(args[0]))
            return []
        mode: int = getattr(self, attribute)
        status = self._registration_status()
        if mode == 2 and status in (1, 5):
            return ["%s: 2,%d,%s" % (name, status, _LOCATIONS[name])]
        return ["%s: %d,%d" % (name, mode, status)]

    def _cmd_cgatt(self, op: str, args: list[str]) -> "_Result":
        if op == "test":
            return ["+CGATT: (0,1)"]
        if op == "set":
            if not args or args[0] not in ("0", "1"):
                raise self._cme(50)
            if args[0] == "1" and self._registration_status() not in (1, 5):
                raise self._cme(30)
            self._cgatt = int(args[0])
            return []
        return ["+CGATT: %d" % (self._cgatt if self._registration_status() in (1, 5) else 0)]

    def _cmd_cbc(self, op: str, args: list[str]) -> "_Result":
        # A USB modem runs off the bus: no battery, full charge level.
        if op == "test":
            return ["+CBC: (0-3),(0-100)"]
        return ["+CBC: 0,100"]

    def _cmd_cops(self, op: str, args: list[str]) -> "_Result":
        if op == "test":
            return ['+COPS: (2,"%s","%s","00101"),,(0-4),(0-2)' % (self.operator, self.operator)]
        if op == "read":
            if self._registration_status() in (1, 5):
                return ['+COPS: 0,0,"%s",0' % self.operator]
            return ["+COPS: 0"]
        return []

    # Messaging set-up.

    def _cmd_cmgf(self, op: str, args: list[str]) -> "_Result":
        if op == "read":
            return ["+CMGF: %d" % self._cmgf]
        if op == "test":
            return ["+CMGF: (0,1)"]
        value = args[0] if args else "0"
        if value not in ("0", "1"):
            raise _Fail("ERROR")
        self._cmgf = int(value)
        return []

    def _cmd_cscs(self, op: str, args: list[str]) -> "_Result":
        if op == "read":
            return ['+CSCS: "%s"' % self._cscs]
        if op == "test":
            return ["+CSCS: (%s)" % ",".join('"%s"' % name for name in _CHARSETS)]
        if not args or args[0].upper() not in _CHARSETS:
            raise self._cme(4)
        self._cscs = args[0].upper()
        return []

    def _cmd_csca(self, op: str, args: list[str]) -> "_Result":
        if op == "read":
            if not self.smsc:
                raise self._cms(330)
            return ['+CSCA: "%s",%d' % (self.smsc, 145 if self.smsc.startswith("+") else 129)]
        if op == "set" and args:
            self.smsc = args[0]
        return []

    def _cmd_csmp(self, op: str, args: list[str]) -> "_Result":
        if op == "read":
            return ["+CSMP: %s" % ",".join(str(v) for v in self._csmp)]
        if op == "set":
            for index, value in enumerate(args[:4]):
                if value:
                    if not value.isdigit():
                        raise self._cms(305)
                    self._csmp[index] = int(value)
        return []

    def _cmd_cnmi(self, op: str, args: list[str]) -> "_Result":
        if op == "test":
            return ["+CNMI: %s" % ",".join("(%s)" % ",".join(map(str, r)) for r in _CNMI_RANGES)]
        if op == "read":
            return ["+CNMI: %s" % ",".join(map(str, self._cnmi))]
        if op != "set" or not args:
            raise self._cms(302)
        values = _parse_cnmi(",".join(args), self._cnmi)
        if values is None:
            raise self._cms(303)
        self._cnmi = values
        return []

    def _cmd_csms(self, op: str, args: list[str]) -> "_Result":
        if op == "test":
            return ["+CSMS: (0,1)"]
        if op == "read":
            return ["+CSMS: %d,1,1,1" % self._csms]
        if op != "set" or not args or args[0] not in ("0", "1"):
            raise self._cms(303)
        self._csms = int(args[0])
        return ["+CSMS: 1,1,1"]

    def _cmd_cnma(self, op: str, args: list[str]) -> "_Result":
        if op == "test":
            return ["+CNMA: (0-2)"] if self._cmgf == 0 else []
        with self._lock:
            if self._csms != 1 or self._unacknowledged == 0:
                raise self._cms(340)
            self._unacknowledged -= 1
        return []

    def _cmd_cpms(self, op: str, args: list[str]) -> "_Result":
        if op == "test":
            readable = '("ME","SM","SR")' if self.report_storage else '("ME","SM")'
            return ['+CPMS: %s,("ME","SM"),("ME","SM")' % readable]
        with self._lock:
            if op == "read":
                return ["+CPMS: " + ",".join('"%s",%d,%d' % self._usage(name) for name in self._cpms)]
            if op != "set" or not args or len(args) > 3:
                raise self._cms(302)
            chosen = [name.upper() for name in args]
            for position, name in enumerate(chosen):
                if name not in STORAGES or (name == "SR" and (position > 0 or not self.report_storage)):
                    raise self._cms(302)
            self._cpms[: len(chosen)] = chosen
            return ["+CPMS: " + ",".join("%d,%d" % self._usage(name)[1:] for name in self._cpms)]

    def _usage(self, storage: str) -> tuple[str, int, int]:
        return storage, self._store.used(storage), self._store.size

    def _cmd_clac(self, op: str, args: list[str]) -> "_Result":
        if op == "test":
            return []
        listed = sorted(set(self._HANDLERS) | set(_PLAIN_SETTINGS))
        return [name for name in listed if name.startswith("+")]

    def _cmd_cmgl(self, op: str, args: list[str]) -> "_Result":
        if op == "test":
            if self._cmgf == 0:
                return ["+CMGL: (0-4)"]
            return ["+CMGL: (%s)" % ",".join('"%s"' % name for name in STATUS_NAMES)]
        wanted = args[0].upper() if args else ("0" if self._cmgf == 0 else "REC UNREAD")
        names = ("0", "1", "2", "3", "4") if self._cmgf == 0 else STATUS_NAMES
        if wanted not in names:
            raise self._cms(302)
        status = names.index(wanted)
        lines: list[str] = []
        with self._lock:
            storage = self._cpms[0]
            for message in self._store.listed(storage, status):
                lines.extend(self._stored_lines("+CMGL", message))
                self._mark_read(message)
        return lines

    def _cmd_cmgr(self, op: str, args: list[str]) -> "_Result":
        if op == "test":
            return []
        if op != "set" or not args or not args[0].isdigit():
            raise self._cms(302)
        with self._lock:
            message = self._store.get(self._cpms[0], int(args[0]))
            if message is None:
                raise self._cms(321)
            self._mark_read(message)
            return self._stored_lines("+CMGR", message)

    def _mark_read(self, message: StoredMessage) -> None:
        if message.kind != "submit" and not message.read:
            self._store.put(message._replace(read=True))

    def _stored_lines(self, command: str, message: StoredMessage) -> list[str]:
        """A stored message as AT+CMGL (with its index) or AT+CMGR shows it, in the current mode."""
        index = "%d," % message.index if command == "+CMGL" else ""
        if self._cmgf == 0:
            length = _tpdu_length(message.pdu)
            return ["%s: %s%d,,%d" % (command, index, message.status, length), message.pdu]
        status = STATUS_NAMES[message.status]
        if message.kind == "report":
            report = _report_fields(message.pdu)
            return ['%s: %s"%s",%s' % (command, index, status, report)]
        if message.kind == "submit":
            return ['%s: %s"%s","%s",' % (command, index, status, message.number), self._text_data(message.text)]
        stamp = _text_time(message.received)
        header = '%s: %s"%s","%s",,"%s"' % (command, index, status, message.number, stamp)
        return [header, self._text_data(message.text)]

    def _cmd_cmgd(self, op: str, args: list[str]) -> "_Result":
        if op == "test":
            return ["+CMGD: (1-%d),(0-4)" % self._store.size]
        if op != "set" or not args or not args[0].isdigit():
            raise self._cms(302)
        flag = args[1] if len(args) > 1 else "0"
        if flag not in ("0", "1", "2", "3", "4"):
            raise self._cms(302)
        index = int(args[0])
        if flag == "0" and not 1 <= index <= self._store.size:
            raise self._cms(321)
        with self._lock:
            self._store.delete(self._cpms[0], index, int(flag))
        return []

    # Sending.

    def _cmd_cmgs(self, op: str, args: list[str]) -> "_Result":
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

    def _cmd_cmgw(self, op: str, args: list[str]) -> "_Result":
        if op == "test":
            return []
        if self._cmgf == 0:
            if op != "set" or not args or not args[0].isdigit() or not 1 <= int(args[0]) <= 175:
                raise self._cms(304)
            status = args[1] if len(args) > 1 else "2"
            if status not in ("2", "3"):
                raise self._cms(304)
            return _Prompt("pdu", length=int(args[0]), command="+CMGW", status=int(status))
        number = self._decode_charset(args[0].encode("latin-1")) if args else ""
        status = args[2].upper() if len(args) > 2 else "STO UNSENT"
        if status not in ("STO UNSENT", "STO SENT"):
            raise self._cms(305)
        return _Prompt("text", number=number, command="+CMGW", status=STATUS_NAMES.index(status))

    def _cmd_cmss(self, op: str, args: list[str]) -> "_Result":
        if op == "test":
            return []
        if op != "set" or not args or not args[0].isdigit():
            raise self._cms(302)
        with self._lock:
            message = self._store.get(self._cpms[1], int(args[0]))
        if message is None:
            raise self._cms(321)
        if message.kind != "submit":
            raise self._cms(302)
        pdu: Optional[SubmitPdu] = None
        number, text = message.number, message.text
        if message.pdu:
            pdu = decode_submit_pdu(message.pdu)
        if len(args) > 1 and args[1]:
            number = self._decode_charset(args[1].encode("latin-1"))
        if not number:
            raise self._cms(304 if self._cmgf == 0 else 305)
        refusal = self._refusal(pdu)
        if refusal is not None:
            raise refusal
        reference, complete = self._take(pdu, number, text)
        with self._lock:
            self._store.put(message._replace(sent=True))
        self._announce(complete)
        return ["+CMSS: %d" % reference]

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

    def _finish_body(self, submit: bool, timed_out: bool = False) -> None:
        with self._lock:
            prompt, body = self._prompt, bytes(self._buffer)
            self._state, self._prompt, self._buffer = "command", None, bytearray()
            self._prompt_until = None
        assert prompt is not None, "a message body is read only after a prompt"
        label = "<body>" + body.decode("latin-1")
        if timed_out:
            self._respond(label + "<TIMEOUT>", "\r\n%s\r\n" % self._cms(500).line)
            return
        if not submit:
            # ESC abandons the message; modems confirm with a plain OK.
            self._respond(label + "<ESC>", "\r\nOK\r\n")
            return
        pdu = None
        if prompt.mode == "pdu":
            try:
                pdu = decode_submit_pdu(body.decode("latin-1"))
            except PduError:
                self._reply_body(label, prompt, body, None, None, self._cms(304).line)
                return
            if pdu.tpdu_length != prompt.length:
                self._reply_body(label, prompt, body, pdu, None, self._cms(304).line)
                return
            number, text = pdu.number, pdu.text
        else:
            number, text = prompt.number, self._decode_charset(body)
        if prompt.command == "+CMGW":
            self._write_message(label, prompt, body, number, text)
            return
        refusal = self._refusal(pdu)
        if refusal is not None:
            decoded = None if refusal.line == self._cms(330).line else (number, text)
            self._reply_body(label, prompt, body, pdu, decoded, refusal.line)
            return
        reference, complete = self._take(pdu, number, text)
        self._reply_body(label, prompt, body, pdu, (number, text), None, reference)
        self._announce(complete)

    def _refusal(self, pdu: Optional[SubmitPdu]) -> Optional[_Fail]:
        """Why the network refuses a message about to be sent, or None."""
        if pdu is not None and pdu.smsc is None and not self.smsc:
            return self._cms(330)
        if self.reject is not None:
            return self._cms(self.reject)
        if self._registration_status() not in (1, 5):
            return self._cms(331)
        return None

    def _take(self, pdu: Optional[SubmitPdu], number: str, text: str) -> tuple[int, Optional[Message]]:
        """The network takes one message (or part): its reference, and the whole message once complete.

        A status report follows after `report_delay` when the message asks for one.
        """
        reference = self._next_reference
        self._next_reference = (reference + 1) % 256
        complete = self._accept(pdu, number, text, reference)
        wants_report = pdu.status_report if pdu is not None else bool(self._csmp[0] & 0x20)
        if wants_report:
            submitted = datetime.now(timezone.utc).replace(microsecond=0)
            self._schedule(self.report_delay, lambda: self._status_report(reference, number, submitted))
        return reference, complete

    def _announce(self, complete: Optional[Message]) -> None:
        if complete is not None and self.on_message is not None:
            try:
                self.on_message(complete)
            except Exception:
                with self._lock:
                    self._errors.append(traceback.format_exc())

    def _write_message(self, label: str, prompt: _Prompt, body: bytes, number: str, text: str) -> None:
        """AT+CMGW's body: the message goes in the writing storage, unsent (or as the status asked)."""
        if prompt.mode == "pdu":
            pdu_hex = "".join(body.decode("latin-1").split()).upper()
        else:
            pdu_hex = ""
        entry = StoredMessage(0, number, text, datetime.now(timezone.utc), False, kind="submit", pdu=pdu_hex)
        entry = entry._replace(sent=prompt.status == 3)
        with self._lock:
            try:
                stored = self._store.add(self._cpms[1], entry)
            except StoreFull:
                stored = None
        if stored is None:
            self._respond(label, "\r\n%s\r\n" % self._cms(322).line)
        else:
            self._respond(label, "\r\n+CMGW: %d\r\n\r\nOK\r\n" % stored.index)

    def _status_report(self, reference: int, number: str, submitted: datetime) -> None:
        """The network's status report on message `reference`, routed as AT+CNMI's <ds> says (transport's thread)."""
        status = REPORT_OUTCOMES[self.report_outcome]
        done = datetime.now(timezone.utc).replace(microsecond=0)
        tpdu = encode_status_report_pdu(reference, number, submitted, done, status)
        notice = None
        with self._lock:
            mode, ds = self._cnmi[0], self._cnmi[3]
            routed = mode in (1, 2)
            route = ""
            if ds == 1 and routed:
                route = "+CDS"
                notice = self._routed_report(tpdu)
            elif ds == 2:
                storage = self.report_storage or self._cpms[2]
                entry = StoredMessage(0, number, "", done, False, kind="report", pdu=self._smsc_octets() + tpdu)
                try:
                    stored = self._store.add(storage, entry)
                except StoreFull:
                    stored = None
                if stored is not None:
                    route = "stored"
                    if routed:
                        route = "+CDSI"
                        notice = '+CDSI: "%s",%d' % (storage, stored.index)
            self._reports.append(StatusReport(reference, number, status, route))
            self._changed.notify_all()
        if notice is not None:
            self._unsolicited("\r\n%s\r\n" % notice)

    def _routed_deliver(self, tpdu: str, number: str, text: str, when: datetime) -> str:
        """The +CMT result that hands a received message straight to the host (under the lock)."""
        if self._csms == 1:
            self._unacknowledged += 1
        if self._cmgf == 0:
            return "+CMT: ,%d\r\n%s" % (len(tpdu) // 2, self._smsc_octets() + tpdu)
        return '+CMT: "%s",,"%s"\r\n%s' % (number, _text_time(when), self._text_data(text))

    def _routed_report(self, tpdu: str) -> str:
        """The +CDS result that hands a status report straight to the host (under the lock)."""
        if self._csms == 1:
            self._unacknowledged += 1
        if self._cmgf == 0:
            return "+CDS: %d\r\n%s" % (len(tpdu) // 2, self._smsc_octets() + tpdu)
        return "+CDS: %s" % _report_fields(self._smsc_octets() + tpdu)

    def _smsc_octets(self) -> str:
        """The service centre address field that leads a PDU the modem shows: the SMSC's, or "00"."""
        if not self.smsc:
            return "00"
        digits = self.smsc.lstrip("+")
        swapped = "".join(pair[::-1] for pair in _pairs(digits + ("F" if len(digits) % 2 else "")))
        return "%02X%s%s" % (1 + len(swapped) // 2, "91" if self.smsc.startswith("+") else "81", swapped)

    def _text_data(self, text: str) -> str:
        """A message's text as text mode shows it: in the character set AT+CSCS chose; hex UCS-2
        for a message that needs it, whatever the set."""
        if self._cscs == "UCS2" or not fits_gsm7(text):
            return text.encode("utf-16-be").hex().upper()
        return text

    def _reply_body(
        self,
        label: str,
        prompt: _Prompt,
        body: bytes,
        pdu: Optional[SubmitPdu],
        decoded: Optional[tuple[str, str]],
        error: Optional[str],
        reference: Optional[int] = None,
    ) -> None:
        accepted = error is None
        if error is None:
            assert reference is not None, "an accepted message has a reference"
            reply = "\r\n+CMGS: %d\r\n\r\nOK\r\n" % reference
            if self.break_off == "after-ack":
                reply = "\r\n+CMGS: %d\r\n" % reference
        else:
            reply = "\r\n%s\r\n" % error
        number, text = decoded if decoded else (pdu.number if pdu else None, None)
        if prompt.command == "+CMGS":
            with self._lock:
                self._submissions.append(
                    Submission(prompt.mode, number, text, body.decode("latin-1"), pdu, accepted, reply.strip())
                )
        self._respond(label, reply)
        if accepted and self.break_off == "after-ack":
            self._vanish()

    def _accept(self, pdu: Optional[SubmitPdu], number: str, text: str, reference: int) -> Optional[Message]:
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
                payload_text(first.encoding, payload),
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

    _HANDLERS: dict[str, Callable[["AtEngine", str, list[str]], _Result]] = {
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
        "+CPINR": _cmd_cpinr,
        "+CLCK": _cmd_clck,
        "+CMEE": _cmd_cmee,
        "+CFUN": _cmd_cfun,
        "+CSQ": _cmd_csq,
        "+CREG": _cmd_creg,
        "+CGREG": _cmd_cgreg,
        "+CEREG": _cmd_cereg,
        "+CGATT": _cmd_cgatt,
        "+CBC": _cmd_cbc,
        "+COPS": _cmd_cops,
        "+CMGF": _cmd_cmgf,
        "+CSCS": _cmd_cscs,
        "+CSCA": _cmd_csca,
        "+CSMP": _cmd_csmp,
        "+CPMS": _cmd_cpms,
        "+CNMI": _cmd_cnmi,
        "+CSMS": _cmd_csms,
        "+CNMA": _cmd_cnma,
        "+CMGL": _cmd_cmgl,
        "+CLAC": _cmd_clac,
        "+CMGR": _cmd_cmgr,
        "+CMGD": _cmd_cmgd,
        "+CMGS": _cmd_cmgs,
        "+CMGW": _cmd_cmgw,
        "+CMSS": _cmd_cmss,
    }


def _format(info: list[str]) -> str:
    return "".join("\r\n%s\r\n" % line for line in info)


def _wire(text: str) -> bytes:
    """What the modem writes for `text`: command answers are ASCII; text-mode message data may hold more."""
    return text.encode("utf-8")


def _parse_cnmi(text: str, current: Optional[list[int]] = None) -> Optional[list[int]]:
    """+CNMI's five values from "mode,mt,bm,ds,bfr" (omitted ones keep `current`, or 0); None if out of range."""
    values = list(current) if current is not None else [0] * len(_CNMI_RANGES)
    given = [value.strip() for value in text.split(",")]
    if len(given) > len(_CNMI_RANGES):
        return None
    for position, value in enumerate(given):
        if not value:
            continue
        if not value.isdigit() or int(value) not in _CNMI_RANGES[position]:
            return None
        values[position] = int(value)
    return values


def _pairs(text: str) -> list[str]:
    return [text[i : i + 2] for i in range(0, len(text), 2)]


def _tpdu_length(pdu: str) -> int:
    """The octets of a PDU shown with its SMSC field, without that field: the length AT+CMGR and +CMT give."""
    return len(pdu) // 2 - 1 - int(pdu[:2], 16)


def _text_time(when: datetime) -> str:
    """A time stamp as text mode shows it: "yy/MM/dd,hh:mm:ss±zz" (zone in quarters of an hour)."""
    offset = when.utcoffset()
    quarters = int(offset.total_seconds() // 900) if offset is not None else 0
    return when.strftime("%y/%m/%d,%H:%M:%S") + "%+03d" % quarters


def _report_fields(pdu: str) -> str:
    """A status report's fields as text mode shows them: <fo>,<mr>,<ra>,<tora>,<scts>,<dt>,<st>."""
    report = decode_status_report_pdu(pdu)
    return '%d,%d,"%s",%d,"%s","%s",%d' % (
        report.first_octet,
        report.reference,
        report.number,
        report.type_of_address,
        _text_time(report.submitted),
        _text_time(report.done),
        report.status,
    )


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
    values: list[str] = []
    current: list[str] = []
    quoted = False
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
