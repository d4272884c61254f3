"""USSD: AT+CUSD, the network's answer as +CUSD, and a menu left open until AT+CUSD=2."""

from typing import Any, Optional

from .base import Result, command
from .network import Network

__all__ = ["Ussd"]

# The data coding schemes of an answer: the GSM 7-bit default alphabet, and UCS-2 (the text in hex).
_DCS_GSM7 = 15
_DCS_UCS2 = 72


class Ussd(Network):
    """The modem's USSD session with the network.

    ussd          what the network answers to each code, {"*100#": "Balance
                  3.50 EUR"} by default; any other code is answered
                  +CUSD: 4 (not supported).
    ussd_ucs2     the answers come in UCS-2, as hex, with <dcs> 72 (instead
                  of text with <dcs> 15).
    ussd_menu     the answers leave the session open (<m> 1, a menu waiting
                  for a choice) until the host ends it with AT+CUSD=2.
    """

    def __init__(
        self,
        *,
        ussd: Optional[dict[str, str]] = None,
        ussd_ucs2: bool = False,
        ussd_menu: bool = False,
        **settings: Any,
    ) -> None:
        super().__init__(**settings)
        self.ussd = {"*100#": "Balance 3.50 EUR"} if ussd is None else dict(ussd)
        self.ussd_ucs2 = ussd_ucs2
        self.ussd_menu = ussd_menu
        self._ussd_open = False
        self._ussd_sent: list[str] = []

    def _reset_settings(self) -> None:
        super()._reset_settings()
        self._cusd = 0

    @property
    def ussd_sent(self) -> list[str]:
        """The USSD strings the host sent, in order."""
        with self._lock:
            return list(self._ussd_sent)

    @property
    def ussd_open(self) -> bool:
        """Whether a USSD menu waits for the host's choice (or its AT+CUSD=2)."""
        with self._lock:
            return self._ussd_open

    @command("+CUSD")
    def _cmd_cusd(self, op: str, args: list[str]) -> Result:
        if op == "test":
            return ["+CUSD: (0-2)"]
        if op == "read":
            return ["+CUSD: %d" % self._cusd]
        if op != "set" or not args or args[0] not in ("0", "1", "2"):
            raise self._cme(50)
        if args[0] == "2":
            with self._lock:
                self._ussd_open = False
            return []
        self._cusd = int(args[0])
        if len(args) < 2:
            return []
        if not self._registered():
            raise self._cme(30)
        code = args[1]
        with self._lock:
            self._ussd_sent.append(code)
        answer = self.ussd.get(code)
        if answer is None:
            notice = "+CUSD: 4"
            open_after = False
        else:
            open_after = self.ussd_menu
            if self.ussd_ucs2:
                text, dcs = answer.encode("utf-16-be").hex().upper(), _DCS_UCS2
            else:
                text, dcs = answer, _DCS_GSM7
            notice = '+CUSD: %d,"%s",%d' % (1 if open_after else 0, text, dcs)
        with self._lock:
            self._ussd_open = open_after
        if self._cusd == 1:
            # The answer comes from the network after the modem's OK.
            self._notify(notice, None)
        return []
