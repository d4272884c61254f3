"""The network: the radio (AT+CFUN), registration, signal, operator and packet attach."""

from typing import Any

from .base import SIM_CME, Result, command
from .sim import SimCard

__all__ = ["Network"]

# Which attribute holds each registration command's <n>, and the location its <n>=2 form adds.
_REGISTRATION_MODES = {"+CREG": "_creg_mode", "+CGREG": "_cgreg_mode", "+CEREG": "_cereg_mode"}
_LOCATIONS = {"+CREG": '"00A1","1B2C"', "+CGREG": '"00A1","1B2C"', "+CEREG": '"00A1","01A2B3C4",7'}
# The radio technologies and their <AcT>.
_TECHNOLOGIES = {"gsm": 0, "umts": 2, "lte": 7}


class Network(SimCard):
    """The radio and the network the modem registers with (it registers only once the SIM is unlocked).

    registration  +CREG status once the SIM is unlocked (1 home, 5 roaming,
                  0 not searching, 2 searching, 3 denied).
    signal        +CSQ rssi, 0..31 or 99 for unknown.
    operator      the network's name, as AT+COPS shows it.
    technology    the radio it registers on: "gsm" (the default), "umts" or
                  "lte"; +CREG and +CGREG with <n>=2 show its access
                  technology (2 for umts, 7 for lte) where it is not gsm.
    """

    def __init__(
        self,
        *,
        registration: int = 1,
        signal: int = 20,
        operator: str = "SIMNET",
        technology: str = "gsm",
        **settings: Any,
    ) -> None:
        if technology not in _TECHNOLOGIES:
            raise ValueError("technology must be one of %s, not %r" % (", ".join(_TECHNOLOGIES), technology))
        super().__init__(**settings)
        self.technology = technology
        self.registration = registration
        self.signal = signal
        self.operator = operator
        self._cfun = 1
        self._cgatt = 1

    def _reset_settings(self) -> None:
        super()._reset_settings()
        self._creg_mode = 0
        self._cgreg_mode = 0
        self._cereg_mode = 0

    def _registration_status(self) -> int:
        if self._sim_state != "READY" or self._cfun != 1:
            return 0
        return self.registration

    def _registered(self) -> bool:
        return self._registration_status() in (1, 5)

    @command("+CFUN")
    def _cmd_cfun(self, op: str, args: list[str]) -> Result:
        if op == "read":
            return ["+CFUN: %d" % self._cfun]
        if op == "test":
            return ["+CFUN: (0,1,4),(0,1)"]
        if op == "set" and args and args[0] in ("0", "1", "4"):
            self._cfun = int(args[0])
            return []
        raise self._cme(50)

    @command("+CSQ")
    def _cmd_csq(self, op: str, args: list[str]) -> Result:
        if op == "test":
            return ["+CSQ: (0-31,99),(0-7,99)"]
        rssi = self.signal if self._registered() else 99
        return ["+CSQ: %d,99" % rssi]

    @command("+CREG")
    def _cmd_creg(self, op: str, args: list[str]) -> Result:
        return self._registration("+CREG", op, args)

    @command("+CGREG")
    def _cmd_cgreg(self, op: str, args: list[str]) -> Result:
        return self._registration("+CGREG", op, args)

    @command("+CEREG")
    def _cmd_cereg(self, op: str, args: list[str]) -> Result:
        return self._registration("+CEREG", op, args)

    def _registration(self, name: str, op: str, args: list[str]) -> Result:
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
            act = "" if name == "+CEREG" or self.technology == "gsm" else ",%d" % _TECHNOLOGIES[self.technology]
            return ["%s: 2,%d,%s%s" % (name, status, _LOCATIONS[name], act)]
        return ["%s: %d,%d" % (name, mode, status)]

    @command("+CGATT")
    def _cmd_cgatt(self, op: str, args: list[str]) -> Result:
        if op == "test":
            return ["+CGATT: (0,1)"]
        if op == "set":
            if not args or args[0] not in ("0", "1"):
                raise self._cme(50)
            if args[0] == "1" and not self._registered():
                raise self._cme(30)
            self._cgatt = int(args[0])
            return []
        return ["+CGATT: %d" % (self._cgatt if self._registered() else 0)]

    @command("+CBC")
    def _cmd_cbc(self, op: str, args: list[str]) -> Result:
        # A USB modem runs off the bus: no battery, full charge level.
        if op == "test":
            return ["+CBC: (0-3),(0-100)"]
        return ["+CBC: 0,100"]

    @command("+COPS", needs_sim=SIM_CME)
    def _cmd_cops(self, op: str, args: list[str]) -> Result:
        if op == "test":
            return ['+COPS: (2,"%s","%s","00101"),,(0-4),(0-2)' % (self.operator, self.operator)]
        if op == "read":
            if self._registered():
                return ['+COPS: 0,0,"%s",0' % self.operator]
            return ["+COPS: 0"]
        return []
