"""Voice calls the modem places: ATD<number>;, AT+CLCC, ATH, and how the other side answers, per scenario.

After `ATD<number>;` (answered OK at once) the call is dialling (+CLCC state
2), alerting (3) from `alerting_after` seconds on, and after `call_delay` seconds it
ends as the scenario says: answered (active, 0), then hung up by the other
side after `call_length` seconds (NO CARRIER); or BUSY; or NO ANSWER. ATH (or
AT+CHUP) hangs up at any time. Each call is recorded when it ends (`calls`).
"""

import traceback
from typing import Any, Callable, NamedTuple, Optional

from .base import Result, command
from .network import Network

__all__ = ["CALL_OUTCOMES", "PlacedCall", "VoiceCalls"]

# How the other side meets a call: it answers, it is busy, or nobody answers.
CALL_OUTCOMES = ("answered", "busy", "no-answer")
# +CLCC's <stat> for each state of a call.
_CLCC_STATES = {"active": 0, "dialling": 2, "alerting": 3}


class PlacedCall(NamedTuple):
    """A voice call the modem placed, recorded when it ended."""

    number: str
    # "answered", "busy", "no-answer", "cancelled" (the host hung up before an answer)
    # or "refused" (the modem would not dial: voice off, no network, a call already up).
    outcome: str
    # Who ended it: "host" (ATH), "remote" (the other side hung up: NO CARRIER),
    # "network" (BUSY, NO ANSWER) or "modem" (refused).
    ended_by: str


class _Call:
    """The call in progress: its number and state ("dialling", "alerting", "active")."""

    def __init__(self, number: str) -> None:
        self.number = number
        self.state = "dialling"


class VoiceCalls(Network):
    """The modem placing voice calls.

    voice         False for a modem whose voice calls are switched off (many
                  USB sticks): ATD answers +CME ERROR: 4.
    call_outcome  how the other side meets a call: "answered", "busy" or
                  "no-answer".
    call_delay    seconds from ATD to that outcome (the phone rings meanwhile).
    alerting_after  seconds from ATD until the phone rings (+CLCC: dialling,
                  then alerting).
    call_length   seconds an answered call lasts before the other side hangs
                  up (NO CARRIER), or None to stay up until ATH.
    on_call       called with each PlacedCall once it has ended.
    """

    def __init__(
        self,
        *,
        voice: bool = True,
        call_outcome: str = "answered",
        call_delay: float = 3.0,
        alerting_after: float = 0.5,
        call_length: Optional[float] = None,
        on_call: Optional[Callable[[PlacedCall], None]] = None,
        **settings: Any,
    ) -> None:
        if call_outcome not in CALL_OUTCOMES:
            raise ValueError("call_outcome must be one of %s, not %r" % (", ".join(CALL_OUTCOMES), call_outcome))
        super().__init__(**settings)
        self.voice = voice
        self.call_outcome = call_outcome
        self.call_delay = call_delay
        self.alerting_after = alerting_after
        self.call_length = call_length
        self.on_call = on_call
        self._call: Optional[_Call] = None
        self._calls: list[PlacedCall] = []

    @property
    def calls(self) -> list[PlacedCall]:
        """The calls placed so far that have ended, in the order they ended."""
        with self._lock:
            return list(self._calls)

    @property
    def call_state(self) -> Optional[str]:
        """The state of the call in progress ("dialling", "alerting", "active"), or None."""
        with self._lock:
            return None if self._call is None else self._call.state

    def wait_for_calls(self, count: int = 1, timeout: float = 5.0) -> list[PlacedCall]:
        """Block until at least `count` calls have ended; TimeoutError after `timeout` s."""
        return self._wait(lambda: len(self._calls) >= count, timeout, "%d call(s)" % count, lambda: list(self._calls))

    @command("D")
    def _cmd_dial(self, op: str, args: list[str]) -> Result:
        dialled = ",".join(args).strip()
        if not dialled.endswith(";"):
            # A data call: no modem a host reaches today takes those.
            raise self._cme(4)
        number = dialled[:-1].strip()
        refusal = None
        if not self.voice:
            refusal = self._cme(4)
        elif not self._registered():
            refusal = self._cme(30)
        elif not number or self._call is not None:
            refusal = self._cme(3)
        if refusal is not None:
            self._end_call(PlacedCall(number, "refused", "modem"))
            raise refusal
        call = _Call(number)
        with self._lock:
            self._call = call
        self._schedule(self.alerting_after, lambda: self._call_moves(call, "alerting"))
        self._schedule(self.call_delay, lambda: self._call_met(call))
        return []

    @command("H", "+CHUP")
    def _cmd_hang_up(self, op: str, args: list[str]) -> Result:
        with self._lock:
            call, self._call = self._call, None
        if call is not None:
            self._end_call(PlacedCall(call.number, "answered" if call.state == "active" else "cancelled", "host"))
        return []

    @command("+CLCC")
    def _cmd_clcc(self, op: str, args: list[str]) -> Result:
        if op == "test":
            return []
        with self._lock:
            call = self._call
            if call is None:
                return []
            kind = 145 if call.number.startswith("+") else 129
            return ['+CLCC: 1,0,%d,0,0,"%s",%d' % (_CLCC_STATES[call.state], call.number, kind)]

    def _call_moves(self, call: _Call, state: str) -> None:
        """The call in progress goes to `state`, unless it has ended since (transport's thread)."""
        with self._lock:
            if self._call is call and call.state == "dialling":
                call.state = state

    def _call_met(self, call: _Call) -> None:
        """The other side meets the call as the scenario says (transport's thread)."""
        with self._lock:
            if self._call is not call:
                return
            if self.call_outcome == "answered":
                call.state = "active"
            else:
                self._call = None
        if self.call_outcome == "answered":
            if self.call_length is not None:
                self._schedule(self.call_length, lambda: self._remote_hang_up(call))
            return
        self._end_call(PlacedCall(call.number, self.call_outcome, "network"))
        self._unsolicited("\r\n%s\r\n" % ("BUSY" if self.call_outcome == "busy" else "NO ANSWER"))

    def _remote_hang_up(self, call: _Call) -> None:
        with self._lock:
            if self._call is not call:
                return
            self._call = None
        self._end_call(PlacedCall(call.number, "answered", "remote"))
        self._unsolicited("\r\nNO CARRIER\r\n")

    def _end_call(self, placed: PlacedCall) -> None:
        with self._changed:
            self._calls.append(placed)
            self._changed.notify_all()
        if self.on_call is not None:
            try:
                self.on_call(placed)
            except Exception:
                with self._lock:
                    self._errors.append(traceback.format_exc())
