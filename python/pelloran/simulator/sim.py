"""The SIM and its PIN: AT+CPIN, AT+CPINR, AT+CLCK, and what a command that needs the SIM answers while it is locked."""

import fnmatch
from typing import Any, Optional

from .base import SIM_CME, CommandError, EngineBase, Result, command

__all__ = ["SimCard"]

# The `sim` setting and the state it starts the SIM in (None: ready, or
# waiting for the PIN when one is set).
_SIM_STATES = {"present": None, "puk": "SIM PUK", "absent": "ABSENT"}
# What a command that needs the SIM answers in each state that is not READY:
# (+CME ERROR code, +CMS ERROR code).
_SIM_ERRORS = {"SIM PIN": (11, 311), "SIM PUK": (12, 316), "ABSENT": (10, 310), "BLOCKED": (13, 313)}
# The phonebook, which the simulator does not model but which still needs the SIM.
_PHONEBOOK = frozenset({"+CPBS", "+CPBR", "+CPBW"})


class SimCard(EngineBase):
    """The SIM in the slot and its PIN lock.

    pin           SIM PIN; None means the SIM is not locked.
    puk           the PUK that AT+CPIN="<puk>","<new pin>" takes.
    pin_attempts  wrong PINs before the SIM asks for its PUK.
    puk_attempts  wrong PUKs before the SIM is blocked for good.
    sim           "present" (the default: locked only when `pin` is set),
                  "puk" (blocked after too many wrong PINs: +CPIN: SIM PUK until
                  AT+CPIN="<puk>","<new pin>"), or "absent" (no SIM in the slot:
                  +CME ERROR: 10 to everything that needs one).
    """

    def __init__(
        self,
        *,
        pin: Optional[str] = None,
        puk: str = "12345678",
        pin_attempts: int = 3,
        puk_attempts: int = 10,
        sim: str = "present",
        **settings: Any,
    ) -> None:
        if sim not in _SIM_STATES:
            raise ValueError("sim must be 'present', 'puk' or 'absent', not %r" % (sim,))
        super().__init__(**settings)
        self.puk = puk
        self.pin_attempts = pin_attempts
        self.puk_attempts = puk_attempts
        self._sim_state = _SIM_STATES[sim] or ("SIM PIN" if pin is not None else "READY")
        self._attempts_left = pin_attempts
        self._puk_attempts_left = puk_attempts
        # The SIM's PIN lock (AT+CLCK="SC"); a SIM without a PIN set keeps the factory one.
        self._pin_enabled = pin is not None
        self._pin = "0000" if pin is None else pin

    def _secrets(self) -> list[str]:
        return super()._secrets() + [self._pin, self.puk]

    def _sim_refusal(self, name: str) -> Optional[CommandError]:
        """What command `name` answers because the SIM is not ready, or None when it may run."""
        if self._sim_state == "READY":
            return None
        cme, cms = _SIM_ERRORS[self._sim_state]
        family = self._needs_sim.get(name, SIM_CME if name in _PHONEBOOK else None)
        if family == SIM_CME:
            return self._cme(cme)
        if family is not None:
            return self._cms(cms)
        return None

    @command("+CPIN")
    def _cmd_cpin(self, op: str, args: list[str]) -> Result:
        if op == "test":
            return []
        if self._sim_state in ("ABSENT", "BLOCKED"):
            raise self._cme(_SIM_ERRORS[self._sim_state][0])
        if op == "read":
            return ["+CPIN: " + self._sim_state]
        if op != "set" or not args:
            raise self._cme(50)
        if self._sim_state == "READY":
            raise self._cme(3)
        if self._sim_state == "SIM PIN":
            self._check_pin(args[0])
            self._sim_state = "READY"
            return []
        if len(args) < 2:
            raise self._cme(50)
        if args[0] != self.puk:
            self._puk_attempts_left -= 1
            if self._puk_attempts_left <= 0:
                self._puk_attempts_left = 0
                self._sim_state = "BLOCKED"
            raise self._cme(16)
        self._pin = args[1]
        self._sim_state = "READY"
        self._attempts_left = self.pin_attempts
        self._puk_attempts_left = self.puk_attempts
        return []

    def _check_pin(self, offered: str) -> None:
        """A PIN offered to the SIM: a wrong one costs a try, and the last try leaves the SIM asking for its PUK."""
        if offered == self._pin:
            self._attempts_left = self.pin_attempts
            return
        self._attempts_left -= 1
        if self._attempts_left <= 0:
            self._attempts_left = 0
            self._sim_state = "SIM PUK"
        raise self._cme(16)

    @command("+CPINR")
    def _cmd_cpinr(self, op: str, args: list[str]) -> Result:
        if op == "test":
            return []
        if self._sim_state in ("ABSENT", "BLOCKED"):
            raise self._cme(_SIM_ERRORS[self._sim_state][0])
        counters = [
            ("SIM PIN", self._attempts_left, self.pin_attempts),
            ("SIM PUK", self._puk_attempts_left, self.puk_attempts),
            ("SIM PIN2", 3, 3),
            ("SIM PUK2", 10, 10),
        ]
        wanted = args[0].upper() if args else ""
        # The optional argument is a name with * and ? wildcards, as in +CPINR="SIM*".
        chosen = [c for c in counters if fnmatch.fnmatchcase(c[0], wanted)] if wanted else counters
        return ["+CPINR: %s,%d,%d" % counter for counter in chosen]

    @command("+CLCK")
    def _cmd_clck(self, op: str, args: list[str]) -> Result:
        if op == "test":
            return ['+CLCK: ("SC","FD")']
        if op != "set" or len(args) < 2 or args[1] not in ("0", "1", "2"):
            raise self._cme(50)
        facility, mode = args[0].upper(), int(args[1])
        if facility not in ("SC", "FD"):
            raise self._cme(4)
        if self._sim_state != "READY":
            raise self._cme(_SIM_ERRORS[self._sim_state][0])
        if facility == "FD":
            # Fixed dialling stays off: it needs PIN2, which the simulator leaves alone.
            if mode == 2:
                return ["+CLCK: 0"]
            raise self._cme(3)
        if mode == 2:
            return ["+CLCK: %d" % self._pin_enabled]
        if len(args) < 3:
            raise self._cme(50)
        self._check_pin(args[2])
        self._pin_enabled = mode == 1
        return []
