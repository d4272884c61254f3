"""Workarounds for the gsmmodem driver's habits, shared by the program, the demo, the benchmarks and the tests."""

import contextlib
import threading
from collections.abc import Iterator, Mapping, MutableMapping
from types import ModuleType
from typing import Union

# waitForNetworkCoverage arms a 30 s non-daemon threading.Timer (this inner
# function is its target) and never cancels it, on success and failure alike.
# send_sms cancels the timers of waits that have ended, so that a program ends
# as soon as its message is out; one still runs only while its wait does, or
# when the driver is used directly.
COVERAGE_TIMER = "waitForNetworkCoverage.<locals>._cancelBlock"

# The driver's names for a sent message's status, as attributes of SentSms.
STATUS_NAMES = ("ENROUTE", "DELIVERED", "FAILED")


def coverage_timers() -> list[threading.Timer]:
    """The driver's coverage timers still running, and no other timer."""
    return [
        thread
        for thread in threading.enumerate()
        if isinstance(thread, threading.Timer)
        and getattr(getattr(thread, "function", None), "__qualname__", "").endswith(COVERAGE_TIMER)
    ]


def status_name(sent_sms: type, status: object) -> str:
    """The driver's name for a sent message's status (attributes of its SentSms class), else the status itself."""
    for name in STATUS_NAMES:
        if getattr(sent_sms, name, object()) == status:
            return name
    return str(status)


_MISSING = object()


@contextlib.contextmanager
def rebound(namespace: Union[ModuleType, MutableMapping[str, object]], values: Mapping[str, object]) -> Iterator[None]:
    """Binds `values` in a module's (or a namespace dict's) names for the duration of a with block.

    The submodule's functions look their settings up in its namespace at each call (PIN, BAUDRATE, serial_ports,
    ...), so rebinding them there is how a caller sets them for one call; on the way out every name gets back what
    it had, and a name that was not there is removed again.
    """
    names = vars(namespace) if isinstance(namespace, ModuleType) else namespace
    saved = {name: names.get(name, _MISSING) for name in values}
    try:
        names.update(values)
        yield
    finally:
        for name, value in saved.items():
            if value is _MISSING:
                names.pop(name, None)
            else:
                names[name] = value
