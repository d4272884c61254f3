"""The probe's AT dialogue on one open line: read-only questions, each with its own short wait.

The probe talks plain AT over pyserial rather than through the modem driver.
The driver's connect() is a set-up, not a look: it resets the modem (ATZ),
switches the radio on when it is off (AT+CFUN=1), rewrites the SMS mode,
parameters, storage and notifications, and stops at a locked SIM before
anything else can be read. The probe only asks (identity, SIM, registration,
operator, signal, SMS centre), each question with its own short wait, so a
modem that answers AT but not some question still shows what it did answer,
and it never offers a PIN.
"""

import logging
import re
import time
from collections.abc import Iterable
from typing import Any, Callable, Optional

from pelloran._cli.probe_report import PortReport, signal_from_csq
from pelloran._cli.terminal import shown

# `probe -v` shows what each port answered to AT, `-vv` every question and answer.
log = logging.getLogger("pelloran.probe")

# Some modems drop the first characters after the port opens; AT is repeated
# at this interval until the line answers or the answer timeout runs out.
RESEND_INTERVAL = 2.0
# After an AT that had to be repeated, how long to wait for the late answers to the repeats.
SETTLE = 0.3
# A modem that has answered AT answers each further question within this, or
# is taken to have stopped answering (the questions after it are not asked).
QUERY_TIMEOUT = 5.0

_FINAL = re.compile(r"^(OK|ERROR|NO CARRIER|COMMAND NOT SUPPORT|\+CM[ES] ERROR:.*)$")
# An NMEA 0183 sentence: talker and sentence type, then fields ($GPGGA,..., $GNRMC,...).
_NMEA = re.compile(r"^\$[A-Z]{2}[A-Z]{3},")
_PREFIX = re.compile(r"^\+[A-Z]+:\s*")

_REGISTRATION = {0: "not-registered", 1: "home", 2: "searching", 3: "denied", 4: "unknown", 5: "roaming"}
# +CME ERROR codes (numeric with AT+CMEE=1, words with AT+CMEE=2) that say what the SIM is doing.
_SIM_ERRORS = {
    "10": "absent",
    "SIM NOT INSERTED": "absent",
    "11": "pin-required",
    "SIM PIN REQUIRED": "pin-required",
    "12": "puk-required",
    "SIM PUK REQUIRED": "puk-required",
}
_CPIN = {"READY": "ready", "SIM PIN": "pin-required", "SIM PUK": "puk-required"}


class _Line:
    """Commands and answers on an open port: lines in, echo and NMEA sentences set aside."""

    def __init__(self, handle: Any) -> None:
        self._handle = handle
        self._pending = bytearray()
        self.nmea = False

    def _write(self, command: str) -> None:
        self._handle.write(command.encode("ascii") + b"\r")

    def asked(self, command: str, timeout: float, resend: Optional[float] = None) -> tuple[Optional[str], list[str]]:
        """ask(), with the exchange in the debug records (the modem's words escaped: they come from outside)."""
        final, information = self.ask(command, timeout, resend)
        if log.isEnabledFor(logging.DEBUG):
            said = " | ".join(shown(line) for line in information + [final or "(no answer)"])
            log.debug("%s: %s -> %s", shown(str(getattr(self._handle, "port", "?"))), command, said)
        return final, information

    def _next_line(self, until: float) -> Optional[str]:
        """The next non-empty line, or None when `until` (a monotonic time) passes first."""
        while True:
            match = re.search(rb"[\r\n]", self._pending)
            if match:
                raw = bytes(self._pending[: match.start()])
                del self._pending[: match.end()]
                line = raw.decode("latin-1").strip()
                if line:
                    return line
                continue
            if time.monotonic() >= until:
                return None
            waiting = getattr(self._handle, "in_waiting", 0) or 0
            self._pending += self._handle.read(max(1, waiting))

    def ask(self, command: str, timeout: float, resend: Optional[float] = None) -> tuple[Optional[str], list[str]]:
        """Send `command`; returns (final result code, information lines), or (None, lines) on silence.

        With `resend`, the command is sent again at that interval while the line stays silent.
        """
        self._pending.clear()
        self._handle.reset_input_buffer()
        self._write(command)
        now = time.monotonic()
        deadline = now + timeout
        next_send = now + resend if resend else deadline
        information: list[str] = []
        sent = 1
        while True:
            line = self._next_line(min(deadline, next_send))
            if line is None:
                now = time.monotonic()
                if now >= deadline:
                    return None, information
                self._write(command)
                sent += 1
                next_send = now + (resend or timeout)
                continue
            if _NMEA.match(line):
                self.nmea = True
            elif line.upper() == command.upper():
                continue  # the modem's echo of the command
            elif _FINAL.match(line):
                if sent > 1:
                    # Answers to the repeats may still be on their way; let
                    # them arrive and drop them, or the next question would
                    # take one of them for its own answer.
                    settled = time.monotonic() + SETTLE
                    while self._next_line(settled) is not None:
                        pass
                return line, information
            else:
                information.append(line)


def _value(lines: Iterable[str]) -> Optional[str]:
    """The first information line, without a +XXXX: prefix and quotes."""
    for line in lines:
        text = _PREFIX.sub("", line).strip().strip('"').strip()
        if text:
            return text
    return None


def _split(text: str) -> list[str]:
    """Comma-separated fields, commas inside quotes kept, the quotes removed."""
    fields: list[str] = []
    current: list[str] = []
    quoted = False
    for char in text:
        if char == '"':
            quoted = not quoted
        elif char == "," and not quoted:
            fields.append("".join(current).strip())
            current = []
        else:
            current.append(char)
    fields.append("".join(current).strip())
    return fields


def _fields(lines: Iterable[str], prefix: str) -> Optional[list[str]]:
    """The fields of the first line that starts with `prefix`."""
    for line in lines:
        if line.upper().startswith(prefix):
            return _split(line[len(prefix) :])
    return None


def _sim_from_error(final: str) -> Optional[str]:
    if final.upper().startswith("+CME ERROR:"):
        return _SIM_ERRORS.get(final.split(":", 1)[1].strip().upper())
    return None


class _Stopped(Exception):
    """The modem answered AT, then fell silent; the questions after it are not asked."""


class _Questions:
    def __init__(self, line: _Line, timeout: float) -> None:
        self._line = line
        self._timeout = timeout

    def __call__(self, command: str) -> tuple[str, list[str]]:
        final, lines = self._line.asked(command, self._timeout)
        if final is None:
            raise _Stopped(command)
        return final, lines


def _ask_sim(ask: Callable[[str], tuple[str, list[str]]], report: PortReport) -> None:
    final, lines = ask("AT+CPIN?")
    if final == "ERROR":
        # Errors are plain ERROR while verbose errors are off, which hides a
        # missing SIM; switch them on for this one question and back again.
        final_cmee, cmee = ask("AT+CMEE?")
        fields = _fields(cmee, "+CMEE:")
        if final_cmee == "OK" and fields and fields[0] == "0":
            if ask("AT+CMEE=1")[0] == "OK":
                try:
                    final, lines = ask("AT+CPIN?")
                finally:
                    ask("AT+CMEE=0")
    if final == "OK":
        state = _value(line for line in lines if line.upper().startswith("+CPIN"))
        report.sim_detail = "+CPIN: %s" % state if state else None
        report.sim = _CPIN.get((state or "").upper(), "unknown")
    else:
        report.sim_detail = final
        report.sim = _sim_from_error(final) or "unknown"


def _ask_network(ask: Callable[[str], tuple[str, list[str]]], report: PortReport) -> None:
    final, lines = ask("AT+CREG?")
    fields = _fields(lines, "+CREG:") if final == "OK" else None
    if fields and len(fields) >= 2 and fields[1].isdigit():
        report.registration_code = int(fields[1])
        report.registration = _REGISTRATION.get(report.registration_code, "unknown")
    final, lines = ask("AT+COPS?")
    fields = _fields(lines, "+COPS:") if final == "OK" else None
    if fields and len(fields) >= 3 and fields[2]:
        report.operator = fields[2]
    final, lines = ask("AT+CSQ")
    fields = _fields(lines, "+CSQ:") if final == "OK" else None
    if fields and fields[0].isdigit():
        report.signal = signal_from_csq(int(fields[0]))
    final, lines = ask("AT+CSCA?")
    fields = _fields(lines, "+CSCA:") if final == "OK" else None
    if fields and fields[0]:
        report.smsc = fields[0]


def examine(handle: Any, report: PortReport, answer_timeout: float, query_timeout: float) -> None:
    """Ask what is on the open line `handle`, filling `report` in as the answers come.

    A line that fails under the dialogue (pyserial's errors) raises them to the
    caller; what was learnt by then stays in the report, NMEA sightings included.
    """
    line = _Line(handle)
    try:
        final, _ = line.asked("AT", answer_timeout, resend=RESEND_INTERVAL)
        log.info("%s: %s", shown(report.port), "answers AT" if final == "OK" else "no answer to AT")
        if final is None:
            report.at = "no-answer"
        elif final != "OK":
            report.at = "error"
        else:
            report.at = "ok"
            ask = _Questions(line, query_timeout)
            try:
                for attribute, command in (
                    ("manufacturer", "AT+CGMI"),
                    ("model", "AT+CGMM"),
                    ("revision", "AT+CGMR"),
                    ("imei", "AT+CGSN"),
                ):
                    final, lines = ask(command)
                    if final == "OK":
                        setattr(report, attribute, _value(lines))
                _ask_sim(ask, report)
                _ask_network(ask, report)
            except _Stopped:
                pass
    finally:
        report.nmea = line.nmea
