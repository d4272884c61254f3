"""Sending messages: AT+CMGS, AT+CMGW and AT+CMSS, and the network taking them.

Also what the simulator records of it: the messages the network accepted
(`Message`) and every body as it came over the line (`Submission`). The
status reports on them are reports.py's.
"""

import traceback
from datetime import datetime, timezone
from typing import Any, Callable, NamedTuple, Optional

from .base import SIM_CMS, CommandError, Prompt, Result, command
from .codec import PduError, SubmitPdu, decode_submit_pdu, payload_text
from .network import Network
from .reports import StatusReports
from .store import STATUS_NAMES, StoredMessage, StoreFull
from .text_entry import TextEntry

__all__ = ["Message", "Sending", "Submission"]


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


class Sending(StatusReports, Network, TextEntry):
    """The modem sending what the host gives it, and the network's side of it.

    reject        +CMS ERROR code given after every message body, or None.
    break_off     how a send breaks off, or None: "vanish" unplugs the modem
                  when it is asked to send (AT+CMGS), before its "> " prompt;
                  "after-ack" takes the message, answers "+CMGS: <ref>" and
                  then unplugs before the closing OK, so that the host has
                  the acknowledgement but never the end of the exchange.
    hang_sends    how many message submissions (AT+CMGS lines) go unanswered,
                  as on a modem that hung, before the next ones are answered.
    first_reference  the +CMGS reference of the first message.
    on_message    called with each complete Message the network accepts.
    """

    def __init__(
        self,
        *,
        reject: Optional[int] = None,
        break_off: Optional[str] = None,
        hang_sends: int = 0,
        first_reference: int = 0,
        on_message: Optional[Callable[[Message], None]] = None,
        **settings: Any,
    ) -> None:
        if break_off not in (None, "vanish", "after-ack"):
            raise ValueError("break_off must be None, 'vanish' or 'after-ack', not %r" % (break_off,))
        super().__init__(**settings)
        self.reject = reject
        self.break_off = break_off
        self.hang_sends = hang_sends
        self.on_message = on_message
        self._next_reference = first_reference % 256
        self._messages: list[Message] = []
        self._submissions: list[Submission] = []
        self._pending_parts: dict[tuple[str, int, int], dict[int, tuple[SubmitPdu, int]]] = {}
        # The number each +CMGS reference went to last, for the reports on it.
        self._recipients: dict[int, str] = {}

    # -- what arrived -------------------------------------------------------

    @property
    def messages(self) -> list[Message]:
        with self._lock:
            return list(self._messages)

    @property
    def submissions(self) -> list[Submission]:
        with self._lock:
            return list(self._submissions)

    def wait_for_messages(self, count: int = 1, timeout: float = 5.0) -> list[Message]:
        """Block until at least `count` messages have arrived; TimeoutError after `timeout` s."""
        return self._wait(
            lambda: len(self._messages) >= count, timeout, "%d message(s)" % count, lambda: list(self._messages)
        )

    # -- the line -------------------------------------------------------------

    def _swallows(self, text: str) -> bool:
        """Whether the command line `text` goes unanswered, as on a modem that hung while sending."""
        if self.hang_sends > 0 and text.upper().startswith("AT+CMGS="):
            self.hang_sends -= 1
            self._record(text, "")
            return True
        return super()._swallows(text)

    def _open_prompt(self, sent: str, info: str, prompt: Prompt) -> None:
        if self.break_off == "vanish":
            self._record(sent, "")
            self._vanish()
            return
        super()._open_prompt(sent, info, prompt)

    # -- the commands -----------------------------------------------------------

    @command("+CMGS", needs_sim=SIM_CMS)
    def _cmd_cmgs(self, op: str, args: list[str]) -> Result:
        if op == "test":
            return []
        if op != "set" or not args:
            raise self._cms(302 if op != "set" else (304 if self._cmgf == 0 else 305))
        if self._cmgf == 0:
            if not args[0].isdigit() or not 1 <= int(args[0]) <= 175:
                raise self._cms(304)
            return Prompt("pdu", length=int(args[0]))
        number = self._decode_charset(args[0].encode("latin-1"))
        if not number:
            raise self._cms(305)
        return Prompt("text", number=number)

    @command("+CMGW", needs_sim=SIM_CMS)
    def _cmd_cmgw(self, op: str, args: list[str]) -> Result:
        if op == "test":
            return []
        if self._cmgf == 0:
            if op != "set" or not args or not args[0].isdigit() or not 1 <= int(args[0]) <= 175:
                raise self._cms(304)
            status = args[1] if len(args) > 1 else "2"
            if status not in ("2", "3"):
                raise self._cms(304)
            return Prompt("pdu", length=int(args[0]), command="+CMGW", status=int(status))
        number = self._decode_charset(args[0].encode("latin-1")) if args else ""
        status = args[2].upper() if len(args) > 2 else "STO UNSENT"
        if status not in ("STO UNSENT", "STO SENT"):
            raise self._cms(305)
        return Prompt("text", number=number, command="+CMGW", status=STATUS_NAMES.index(status))

    @command("+CMSS", needs_sim=SIM_CMS)
    def _cmd_cmss(self, op: str, args: list[str]) -> Result:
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

    # -- the body and the network -------------------------------------------------

    def _body_entered(self, label: str, prompt: Prompt, body: bytes) -> None:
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

    def _refusal(self, pdu: Optional[SubmitPdu]) -> Optional[CommandError]:
        """Why the network refuses a message about to be sent, or None."""
        if pdu is not None and pdu.smsc is None and not self.smsc:
            return self._cms(330)
        if self.reject is not None:
            return self._cms(self.reject)
        if not self._registered():
            return self._cms(331)
        return None

    def _take(self, pdu: Optional[SubmitPdu], number: str, text: str) -> tuple[int, Optional[Message]]:
        """The network takes one message (or part): its reference, and the whole message once complete.

        A status report follows after `report_delay` when the message asks for one.
        """
        reference = self._next_reference
        self._next_reference = (reference + 1) % 256
        with self._lock:
            self._recipients[reference] = number
        complete = self._accept(pdu, number, text, reference)
        wants_report = pdu.status_report if pdu is not None else bool(self._csmp[0] & 0x20)
        if wants_report:
            self._report_later(reference, number)
        return reference, complete

    def _recipient_of(self, reference: int) -> Optional[str]:
        with self._lock:
            return self._recipients.get(reference % 256)

    def _announce(self, complete: Optional[Message]) -> None:
        if complete is not None and self.on_message is not None:
            try:
                self.on_message(complete)
            except Exception:
                with self._lock:
                    self._errors.append(traceback.format_exc())

    def _write_message(self, label: str, prompt: Prompt, body: bytes, number: str, text: str) -> None:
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

    def _reply_body(
        self,
        label: str,
        prompt: Prompt,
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
