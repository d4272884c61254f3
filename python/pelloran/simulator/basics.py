"""The modem itself: its identity, echo, ATZ, error reporting, the command list and the settings it only stores."""

from typing import Any, Optional

from .base import SIM_CME, EngineBase, Result, command

__all__ = ["Basics"]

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


class Basics(EngineBase):
    """Who the modem says it is, and the line settings every modem has.

    echo          whether command echo is on at the start and after ATZ.
    manufacturer, model, revision, imei, imsi, iccid
                  what AT+CGMI, AT+CGMM, AT+CGMR, AT+CGSN, AT+CIMI and AT+CCID answer.
    own_number    what AT+CNUM answers, or None for nothing.
    """

    def __init__(
        self,
        *,
        echo: bool = True,
        manufacturer: str = "SIMULATED",
        model: str = "ModemSim 900",
        revision: str = "MS900R01",
        imei: str = "356938035643809",
        imsi: str = "001010123456789",
        iccid: str = "8900100000000000001",
        own_number: Optional[str] = None,
        **settings: Any,
    ) -> None:
        super().__init__(**settings)
        self.echo_default = echo
        self.echo = echo
        self.manufacturer = manufacturer
        self.model = model
        self.revision = revision
        self.imei = imei
        self.imsi = imsi
        self.iccid = iccid
        self.own_number = own_number
        self._registers: dict[str, int] = {}

    def _reset_settings(self) -> None:
        super()._reset_settings()
        self.echo = self.echo_default
        self._plain = {name: default for name, (_, default, _) in _PLAIN_SETTINGS.items()}

    def _stored_setting(self, name: str, op: str, args: list[str], arg: str) -> Optional[Result]:
        """A setting the modem only stores and reports back (or an S-register), or None if `name` is none."""
        if name in _PLAIN_SETTINGS:
            accepted, _, read_form = _PLAIN_SETTINGS[name]
            if op == "test":
                return ["%s: (%s)" % (name, ",".join(accepted))]
            if op == "read":
                return [read_form.format(self._plain[name])]
            if op == "set" and args and args[0] in accepted:
                self._plain[name] = args[0]
                return []
            raise self._cme(50)
        if name.startswith("S") and name[1:].isdigit():
            if op == "read":
                return ["%03d" % self._registers.get(name, 0)]
            self._registers[name] = int(arg or "0") % 256
            return []
        if name in _PLAIN_BASIC:
            return []
        return None

    @command("E")
    def _cmd_echo(self, op: str, args: list[str]) -> Result:
        self.echo = (args[0] if args else "0") != "0"
        return []

    @command("Z", "&F")
    def _cmd_reset(self, op: str, args: list[str]) -> Result:
        self._reset_settings()
        return []

    @command("I")
    def _cmd_info(self, op: str, args: list[str]) -> Result:
        return [self.manufacturer, self.model, "Revision: " + self.revision]

    @command("+CMEE")
    def _cmd_cmee(self, op: str, args: list[str]) -> Result:
        if op == "read":
            return ["+CMEE: %d" % self._cmee]
        if op == "test":
            return ["+CMEE: (0-2)"]
        value = args[0] if args else "0"
        if value not in ("0", "1", "2"):
            raise self._cme(50)
        self._cmee = int(value)
        return []

    @command("+CLAC")
    def _cmd_clac(self, op: str, args: list[str]) -> Result:
        if op == "test":
            return []
        listed = sorted(set(self._handlers) | set(_PLAIN_SETTINGS))
        return [name for name in listed if name.startswith("+")]

    # Identity.

    @command("+CGMI", "+GMI")
    def _cmd_manufacturer(self, op: str, args: list[str]) -> Result:
        return [] if op == "test" else [self.manufacturer]

    @command("+CGMM", "+GMM")
    def _cmd_model(self, op: str, args: list[str]) -> Result:
        return [] if op == "test" else [self.model]

    @command("+CGMR", "+GMR")
    def _cmd_revision(self, op: str, args: list[str]) -> Result:
        return [] if op == "test" else [self.revision]

    @command("+CGSN", "+GSN")
    def _cmd_imei(self, op: str, args: list[str]) -> Result:
        return [] if op == "test" else [self.imei]

    @command("+CIMI", needs_sim=SIM_CME)
    def _cmd_imsi(self, op: str, args: list[str]) -> Result:
        return [] if op == "test" else [self.imsi]

    @command("+CCID", needs_sim=SIM_CME)
    def _cmd_iccid(self, op: str, args: list[str]) -> Result:
        return [] if op == "test" else ["+CCID: " + self.iccid]

    @command("+CNUM", needs_sim=SIM_CME)
    def _cmd_own_number(self, op: str, args: list[str]) -> Result:
        if op == "test" or self.own_number is None:
            return []
        kind = 145 if self.own_number.startswith("+") else 129
        return ['+CNUM: "","%s",%d' % (self.own_number, kind)]
