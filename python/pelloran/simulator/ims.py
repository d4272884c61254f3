"""IMS: whether the modem is registered for SMS over LTE (AT+CIREG), and a send refused when it is not."""

from typing import Any, Optional

from .base import CommandError, Result, command
from .codec import SubmitPdu
from .sms import Sending

__all__ = ["Ims"]


class Ims(Sending):
    """SMS over IMS, which a modem registered on LTE alone needs to send.

    ims           whether the modem is registered with IMS (AT+CIREG? 1):
                  False on LTE (technology="lte") refuses every message with
                  +CMS ERROR: 500 while the network registration looks fine.
    """

    def __init__(self, *, ims: bool = True, **settings: Any) -> None:
        super().__init__(**settings)
        self.ims = ims

    def _reset_settings(self) -> None:
        super()._reset_settings()
        self._cireg = 0

    def _ims_registered(self) -> bool:
        return self.ims and self.technology == "lte" and self._registered()

    @command("+CIREG")
    def _cmd_cireg(self, op: str, args: list[str]) -> Result:
        if op == "test":
            return ["+CIREG: (0-2)"]
        if op == "read":
            return ["+CIREG: %d,%d" % (self._cireg, self._ims_registered())]
        if op != "set" or not args or args[0] not in ("0", "1", "2"):
            raise self._cme(50)
        self._cireg = int(args[0])
        return []

    def _refusal(self, pdu: Optional[SubmitPdu]) -> Optional[CommandError]:
        refusal = super()._refusal(pdu)
        if refusal is None and self.technology == "lte" and not self.ims:
            return self._cms(500)
        return refusal
