"""Faults a modem recovers from only when told: a hang, a radio stuck unregistered, and a restart (AT+CFUN=1,1).

A CFUN cycle is the radio switched off (AT+CFUN=0 or 4) and on again
(AT+CFUN=1). AT+CFUN=1,1 restarts the modem: it answers OK, vanishes from the
host at once, and comes back `restart_delay` seconds later on a new line (the
transport's `_reboot`), with its identity (AT+CGSN) and its messages, and
everything else as at power-on: settings, a SIM asking for its PIN again,
faults cleared.
"""

from typing import Any, Optional

from .base import Result, command
from .network import Network

__all__ = ["Recovery"]


class Recovery(Network):
    """A modem that hangs or loses the network until it is cycled, and that restarts on request.

    hang_after    how many command lines the modem answers before it hangs:
                  then it reads everything and answers nothing but AT+CFUN,
                  until a CFUN cycle or a restart; None never hangs.
    stuck_unregistered  the radio searches (+CREG: 0,2) and never registers
                  until a CFUN cycle or a restart.
    restart_delay  seconds the modem is away after AT+CFUN=1,1.
    """

    def __init__(
        self,
        *,
        hang_after: Optional[int] = None,
        stuck_unregistered: bool = False,
        restart_delay: float = 5.0,
        **settings: Any,
    ) -> None:
        super().__init__(**settings)
        self.hang_after = hang_after
        self.restart_delay = restart_delay
        self._stuck = stuck_unregistered
        self._hung = False
        self._answered_lines = 0
        self._radio_was_off = False
        self._restarts = 0
        self._recoveries: list[str] = []

    @property
    def hung(self) -> bool:
        """Whether the modem is hanging now."""
        with self._lock:
            return self._hung

    @property
    def restarts(self) -> int:
        """How often the modem has restarted (AT+CFUN=1,1)."""
        with self._lock:
            return self._restarts

    @property
    def recoveries(self) -> list[str]:
        """What ended each fault, in order: "cfun-cycle" or "restart"."""
        with self._lock:
            return list(self._recoveries)

    def _swallows(self, text: str) -> bool:
        if text.upper().startswith("AT+CFUN="):
            return super()._swallows(text)
        with self._lock:
            if not self._hung and self.hang_after is not None and self._answered_lines >= self.hang_after:
                self._hung = True
            hung = self._hung
            if not hung:
                self._answered_lines += 1
        if hung:
            self._record(text, "")
            return True
        return super()._swallows(text)

    def _registration_status(self) -> int:
        status = super()._registration_status()
        return 2 if status and self._stuck else status

    @command("+CFUN")
    def _cmd_cfun_cycled(self, op: str, args: list[str]) -> Result:
        if op == "set" and args[1:2] == ["1"] and args[:1] == ["1"]:
            self._schedule(0.0, self._restart)
            return []
        result = Network._cmd_cfun(self, op, args)
        if op == "set":
            if self._cfun in (0, 4):
                self._radio_was_off = True
            elif self._radio_was_off:
                self._radio_was_off = False
                self._recovered("cfun-cycle")
        return result

    def _recovered(self, how: str) -> None:
        """A fault (if any) ends: the hang, the stuck radio; the count of answered lines starts again."""
        with self._lock:
            fault = self._hung or self._stuck
            self._hung = self._stuck = False
            self._answered_lines = 0
            if fault:
                self._recoveries.append(how)
            self._changed.notify_all()

    def _restart(self) -> None:
        """AT+CFUN=1,1, after its OK: the modem goes away and comes back as at power-on."""
        self._recovered("restart")
        with self._lock:
            self._restarts += 1
            self._cfun = 1
            self._radio_was_off = False
            self._state, self._buffer = "command", bytearray()
            if self._pin_enabled and self._sim_state == "READY":
                self._sim_state = "SIM PIN"
        self._reset_settings()
        self._reboot(self.restart_delay)

    def _reboot(self, delay: float) -> None:
        """Vanish from the host now and come back on a new line after `delay` s; the transport supplies it."""
        raise NotImplementedError
