"""`UsbStick`: the serial ports of one USB modem stick, each a simulator of its own.

A USB modem stick shows the host several serial ports, and only one of them
answers AT: the others carry diagnostics, which stay silent to AT, or GPS
fixes, which come as a stream of NMEA sentences. A search that tries them in
order pays a full answer timeout on each before it reaches the modem.
"""

from typing import Any, Optional

from .modem import ModemSimulator
from .scenarios import scenario_settings

__all__ = ["UsbStick"]


class UsbStick:
    """Three simulated ports, in the order a host lists them: a silent
    diagnostic line, a GPS line sending NMEA sentences, and the AT line.

    The keyword arguments are the AT line's settings (those of
    ModemSimulator: pin=, signal=, on_message=, ...). start() or `with` opens
    all three; close() or leaving the block closes them.
    """

    def __init__(self, *, nmea_interval: float = 0.2, **modem_settings: Any) -> None:
        self.diagnostic = ModemSimulator(line="dead")
        self.gps = ModemSimulator(line="nmea", nmea_interval=nmea_interval)
        self.modem = ModemSimulator(**modem_settings)
        self.lines = (self.diagnostic, self.gps, self.modem)

    @classmethod
    def scenario(cls, name: str, **overrides: Any) -> "UsbStick":
        """A stick whose AT line is built from a named preset, with any parameter overridden."""
        return cls(**scenario_settings(name, overrides))

    def start(self) -> "UsbStick":
        try:
            for line in self.lines:
                line.start()
        except BaseException:
            self.close()
            raise
        return self

    def close(self) -> None:
        for line in self.lines:
            line.close()

    def __enter__(self) -> "UsbStick":
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    @property
    def paths(self) -> list[Optional[str]]:
        """The device paths of the three lines, diagnostic, GPS and AT line, in that order."""
        return [line.path for line in self.lines]

    @property
    def errors(self) -> list[str]:
        """Tracebacks of anything that went wrong inside any of the three simulators."""
        return [error for line in self.lines for error in line.errors]
