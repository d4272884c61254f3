"""The AT engine: a GSM modem's command dialogue, independent of any line.

`AtEngine` turns the bytes a host writes into the modem's answers and keeps
the SIM, network and messaging state, and the records of what arrived. It
writes through `_send`, which a transport supplies (the pseudo-terminal of
`ModemSimulator`). New commands go in `_HANDLERS`; new line behaviours in
`_command_line` and `_feed`.
"""

import heapq
import itertools
import random
import string
import threading
import time
import traceback
from datetime import datetime, timezone
from typing import Callable, NamedTuple, Optional, TypeVar, Union

from .codec import PduError, SubmitPdu, decode_gsm7, decode_submit_pdu, encode_deliver_pdu, payload_text

__all__ = ["DEFAULT_PROMPT_TIMEOUT", "FOREIGN_VENDOR_COMMANDS", "AtEngine", "Message", "StoredMessage", "Submission"]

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


class StoredMessage(NamedTuple):
    """A received message kept in the SIM's storage until a host deletes it."""

    # The storage slot that +CMTI names and AT+CMGR reads; the name shadows tuple.index().
    index: int  # type: ignore[assignment]
    number: str
    text: str
    received: datetime
    read: bool


class _Fail(Exception):
    def __init__(self, line: str) -> None:
        super().__init__(line)
        self.line = line


class _Prompt(NamedTuple):
    mode: str
    length: int = 0
    number: str = ""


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
_SIM_ERRORS = {"SIM PIN": (11, 311), "SIM PUK": (12, 316), "ABSENT": (10, 310)}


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
    ):
        if line not in ("modem", "dead", "garbage", "nmea"):
            raise ValueError("line must be 'modem', 'dead', 'garbage' or 'nmea', not %r" % (line,))
        if break_off not in (None, "vanish", "after-ack"):
            raise ValueError("break_off must be None, 'vanish' or 'after-ack', not %r" % (break_off,))
        if sim not in _SIM_STATES:
            raise ValueError("sim must be 'present', 'puk' or 'absent', not %r" % (sim,))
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
        self._pin = pin
        self._sim_state = _SIM_STATES[sim] or ("SIM PIN" if pin is not None else "READY")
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
        self._stored: dict[int, StoredMessage] = {}
        # Notices waiting for their moment: (command prefix, unsolicited line).
        self._notices: list[tuple[str, str]] = []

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
        """The received messages on the SIM, by index."""
        with self._lock:
            return [self._stored[index] for index in sorted(self._stored)]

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

    def receive(self, number: str, text: str, *, after: str = "") -> int:
        """Store an incoming message on the SIM and announce it with +CMTI: "SM",<index>; returns the index.

        The notice goes out right after the modem's answer to the next command
        line that starts with `after` (any, by default), so that it arrives
        between two exchanges of the host's dialogue, as a real modem's does.
        The text must lie in the GSM 7-bit default alphabet.
        """
        encode_deliver_pdu(number, text, datetime.now(timezone.utc))  # refuse what AT+CMGR could not give back
        with self._lock:
            index = next(i for i in range(1, len(self._stored) + 2) if i not in self._stored)
            self._stored[index] = StoredMessage(index, number, text, datetime.now(timezone.utc), False)
            self._notices.append((after.upper(), '\r\n+CMTI: "SM",%d\r\n' % index))
        return index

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
            self._send(reply.encode("utf-8"))
        with self._lock:
            due = [notice for prefix, notice in self._notices if sent.upper().startswith(prefix)]
            self._notices = [(prefix, notice) for prefix, notice in self._notices if notice not in due]
        for notice in due:
            self._send(notice.encode("ascii"))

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
        if handler is None:
            # Tolerant: accept what is not modelled rather than break a driver's set-up.
            return []
        return handler(self, op, _split_args(arg))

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
        if self._sim_state == "ABSENT":
            raise self._cme(10)
        if op == "read":
            return ["+CPIN: " + self._sim_state]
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

    def _cmd_cpms(self, op: str, args: list[str]) -> "_Result":
        if op == "test":
            return ['+CPMS: ("ME","SM","SR"),("ME","SM"),("ME","SM")']
        if op == "read":
            return ['+CPMS: "ME",0,20,"ME",0,20,"ME",0,20']
        return ["+CPMS: 0,20,0,20,0,20"]

    def _cmd_clac(self, op: str, args: list[str]) -> "_Result":
        if op == "test":
            return []
        listed = sorted(set(self._HANDLERS) | {"+CNMI", "+CLIP", "+CRC", "+CVHU", "+CMGL", "+CMGR", "+CMGD"})
        return [name for name in listed if name.startswith("+")]

    def _cmd_cmgr(self, op: str, args: list[str]) -> "_Result":
        if op == "test":
            return []
        if op != "set" or not args or not args[0].isdigit():
            raise self._cms(302)
        with self._lock:
            message = self._stored.get(int(args[0]))
            if message is None:
                raise self._cms(321)
            self._stored[message.index] = message._replace(read=True)
        if self._cmgf == 0:
            pdu = encode_deliver_pdu(message.number, message.text, message.received)
            return ["+CMGR: %d,,%d" % (1 if message.read else 0, len(pdu) // 2), "00" + pdu]
        status = "REC READ" if message.read else "REC UNREAD"
        stamp = message.received.strftime("%y/%m/%d,%H:%M:%S+00")
        return ['+CMGR: "%s","%s",,"%s"' % (status, message.number, stamp), message.text]

    def _cmd_cmgd(self, op: str, args: list[str]) -> "_Result":
        if op == "test":
            return ["+CMGD: (1-20),(0-4)"]
        if op != "set" or not args or not args[0].isdigit():
            raise self._cms(302)
        flag = int(args[1]) if len(args) > 1 and args[1].isdigit() else 0
        with self._lock:
            if flag == 0:
                self._stored.pop(int(args[0]), None)
            else:
                # 1 to 3 delete the read messages (nothing here is sent or unsent), 4 all.
                self._stored = {i: m for i, m in self._stored.items() if flag < 4 and not m.read}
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

    def _reply_submission(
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
        with self._lock:
            self._submissions.append(
                Submission(prompt.mode, number, text, body.decode("latin-1"), pdu, accepted, reply.strip())
            )
        self._respond(label, reply)
        if accepted and self.break_off == "after-ack":
            self._vanish()

    def _accept(
        self, prompt: _Prompt, pdu: Optional[SubmitPdu], number: str, text: str, reference: int
    ) -> Optional[Message]:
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
        "+CMGD": _cmd_cmgd,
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
