"""The AT engine: a GSM modem's command dialogue, independent of any line.

`AtEngine` turns the bytes a host writes into the modem's answers. This file
holds only the dispatch: reading the line, splitting a command line into its
commands and handing each to the family that answers it. The families, one
file each, keep their own settings and state:

- basics.py      identity, echo, ATZ, error reporting, settings only stored
- sim.py         the SIM and its PIN
- network.py     the radio, registration, signal, operator
- messaging.py   the message storages, their settings, messages received
- text_entry.py  the "> " prompt and the message body after it
- reports.py     the network's status reports, per part, now or later
- sms.py         sending, the network's acceptance
- voice.py       voice calls placed: ATD, AT+CLCC, ATH
- ussd.py        USSD: AT+CUSD and the network's +CUSD
- ims.py         SMS over IMS on LTE: AT+CIREG
- recovery.py    a hang, a radio stuck unregistered, a restart (AT+CFUN=1,1)

A new family is a new file: a class deriving from `EngineBase` (base.py), or
from the family it builds on, whose handlers are marked with `@command`, added
to the bases of `AtEngine`. The engine writes through `_send`, which a
transport supplies (the pseudo-terminal of `ModemSimulator`).
"""

import random
import string
import time
from typing import Any, Optional

from .base import CommandError, Prompt, Result, split_args
from .basics import Basics
from .ims import Ims
from .messaging import Messaging
from .network import Network
from .recovery import Recovery
from .reports import StatusReports
from .sim import SimCard
from .sms import Sending
from .text_entry import CTRL_Z, ESC, TextEntry
from .ussd import Ussd
from .voice import VoiceCalls

__all__ = ["FOREIGN_VENDOR_COMMANDS", "AtEngine"]

_CR = 0x0D
_LF = 0x0A
_BACKSPACE = 0x08

# Proprietary commands of other makers' firmware; a generic modem rejects them,
# which also keeps drivers from mistaking it for one of those makes.
FOREIGN_VENDOR_COMMANDS = frozenset({"+ZPAS", "+WIND", "^CVOICE", "^USSDMODE", "^DTMF", "+DDET", "+GSMBUSY"})


class AtEngine(Basics, Recovery, Ussd, Ims, VoiceCalls, Sending, StatusReports, Messaging, Network, SimCard, TextEntry):
    """A GSM modem's side of the AT dialogue, fed the host's bytes through `_feed`.

    Every behaviour is a keyword argument, so the named entries of SCENARIOS
    (scenarios.py) are only presets. Each family documents its own settings
    (Basics, SimCard, Network, Messaging, TextEntry, StatusReports, Sending,
    VoiceCalls, Ussd, Ims, Recovery, and EngineBase's
    `delay`); the line's are here:

    line          "modem" answers AT commands; "dead" reads and never answers;
                  "garbage" answers every line with noise and a bare ERROR;
                  "nmea" never answers either, but sends a GPS fix ($GPGGA and
                  $GPRMC sentences) every `nmea_interval` seconds, as the GPS
                  port of a USB modem stick does.
    seed          the seed of the noise a "garbage" line answers with.

    A setting no family takes is a TypeError.
    """

    def __init__(self, *, line: str = "modem", nmea_interval: float = 0.2, seed: int = 0, **settings: Any) -> None:
        if line not in ("modem", "dead", "garbage", "nmea"):
            raise ValueError("line must be 'modem', 'dead', 'garbage' or 'nmea', not %r" % (line,))
        super().__init__(**settings)
        self.line = line
        self.nmea_interval = nmea_interval
        self._random = random.Random(seed)
        self._reset_settings()

    def _feed(self, data: bytes) -> None:
        echo = bytearray()
        for value in data:
            if self._state == "body":
                if self.echo and self.line == "modem":
                    echo.append(value)
                if value in (CTRL_Z, ESC):
                    self._flush(echo)
                self._body_byte(value)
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
            elif value == ESC:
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
        if self._swallows(text):
            return
        info: list[str] = []
        try:
            for name, op, arg in _split_command_line(text[2:]):
                result = self._execute(name, op, arg)
                if isinstance(result, Prompt):
                    self._open_prompt(text, _format(info), result)
                    return
                info.extend(result)
        except CommandError as failure:
            self._respond(text, "\r\n%s\r\n" % failure.line)
            return
        self._respond(text, _format(info) + "\r\nOK\r\n")

    def _execute(self, name: str, op: str, arg: str) -> Result:
        if name in FOREIGN_VENDOR_COMMANDS:
            raise CommandError("ERROR")
        refusal = self._sim_refusal(name)
        if refusal is not None:
            raise refusal
        args = split_args(arg)
        handler = self._handlers.get(name)
        if handler is not None:
            return handler(self, op, args)
        stored = self._stored_setting(name, op, args, arg)
        if stored is not None:
            return stored
        # What the modem does not know, it refuses, as a modem does; a client
        # that probes for another make's commands learns that this is not one.
        raise self._cme(4)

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
            raise CommandError("ERROR")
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
            raise CommandError("ERROR")
        end = index
        while end < length and text[end].isdigit():
            end += 1
        commands.append((name, "exec", text[index:end]))
        index = end
    return commands
