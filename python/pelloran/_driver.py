"""Workarounds for the gsmmodem driver's habits, shared by the program, the demo, the benchmarks and the tests."""

import threading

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
