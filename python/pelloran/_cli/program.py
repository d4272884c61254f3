"""What every command shares: the program's name, its one-line failure, loading the submodule, one send's settings."""

import argparse
from collections.abc import Iterable
from types import ModuleType
from typing import Callable, Optional

from pelloran._cli import streams
from pelloran._failures import one_line

__all__ = ["PROGRAM", "Failure", "Refused", "error", "load_submodule", "one_line", "send_settings", "warn"]

PROGRAM = "pelloran"


class Failure(Exception):
    """A failure reported as one line on standard error, with exit status FAILED."""


class Refused(Failure):
    """Input refused before any port is touched; the message is a sentence for the user."""


def error(message: str) -> None:
    """`pelloran: <message>` on one line of standard error (an error, for the journal)."""
    streams.write_line("%s: %s" % (PROGRAM, one_line(message)), streams.ERR)


def warn(message: str) -> None:
    """`pelloran: warning: <message>` on one line of standard error (a warning, for the journal)."""
    streams.write_line("%s: warning: %s" % (PROGRAM, one_line(message)), streams.WARNING)


def load_submodule() -> ModuleType:
    """pelloran.send_sms, or a Failure saying why it cannot be loaded."""
    try:
        import pelloran.send_sms as module
    except ImportError as exc:
        raise Failure("cannot load the modem support: %s" % exc) from None
    return module


def send_settings(
    module: ModuleType,
    options: argparse.Namespace,
    pin: Optional[str],
    serial_ports: Optional[Callable[[], Iterable[str]]],
) -> dict[str, object]:
    """The submodule's names to rebind for one send: the program's modem class, --baudrate, the PIN, and the ports
    to try (None: discovery)."""
    from pelloran import _modem

    values: dict[str, object] = {"GsmModem": _modem.replacing(module.GsmModem)}
    if options.baudrate is not None:
        values["BAUDRATE"] = options.baudrate
    if pin is not None:
        values["PIN"] = pin
    if serial_ports is not None:
        values["serial_ports"] = serial_ports
    return values
