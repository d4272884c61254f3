"""The modem class the program, the outbox and the gateway bind for a send: the driver's, without its fixed pauses,
sending every character whole.

`send_sms` builds whatever class `GsmModem` names in its module and makes the
same calls on it (`connect(PIN)`, `waitForNetworkCoverage(30)`, `sendSms`,
`close()`). The program binds `Modem` there for its own sends. It is the
driver's class with three methods changed, so the dialogue with the modem is the
driver's, command for command:

- `sendSms` (from pelloran._submit.WholeCharacters) sends the parts that
  `pelloran.text.measure` tells: any character, those outside the BMP as
  UTF-16 surrogate pairs, and no pair or GSM-7 escape split across two parts.
  The AT+CMGS exchange for each part is the driver's.

- `waitForNetworkCoverage` asks for the signal as soon as the modem reports
  registration, and returns as soon as it reports a signal. The driver sleeps
  a whole second after every check, the one that found the modem registered
  included, so a ready modem costs it a second per session. A check that finds
  the modem not ready yet is still followed by the driver's one-second pause
  (never past the deadline), so a modem that is still searching is asked as
  often as the driver asks it. The timeout, the result and the exceptions are
  the driver's. No timer thread is started: the deadline is read from a
  monotonic clock, so no non-daemon thread outlives the wait.

- `close` wakes the driver's reader thread instead of waiting out its read.
  The reader reads the line one byte at a time, with the line's read timeout
  (the driver's 1 s, the 50 ms send_sms sets), and sees that it must stop only
  when a read returns; the driver's close() clears the flag and joins it, so
  each close waited out that timeout. Here the flag is cleared first and the
  read is then cut short through pyserial's cancel_read(), which the read
  sees at once, or at its next start if the thread is between two reads. The
  join, the close of the line and their errors are the driver's.

- `connect` then asks the modem to store what arrives between sessions
  (pelloran._modem_storage.STORE_WHAT_ARRIVES), and a status report announced
  during a session (+CDSI) is left where the modem stored it: the driver would
  read and delete it, and keep it nowhere. A session made while a keeper is set
  on the calling thread (pelloran._modem_storage.keeping) reads what is stored,
  hands it to the keeper and deletes what it kept, before it sends; a keeper
  that waits for reports keeps the session open for them after the send.
"""

import contextlib
import re
import threading
import time
from typing import Any, Optional, Union

# The driver ships no type information.
from gsmmodem.exceptions import InvalidStateException, TimeoutException  # type: ignore[import-untyped]
from gsmmodem.modem import GsmModem  # type: ignore[import-untyped]

from pelloran import _modem_storage
from pelloran._submit import WholeCharacters

__all__ = ["Modem", "replacing"]

# The driver's reading of `+CREG: <n>,<stat>[,<lac>,<ci>]`.
_REGISTRATION = re.compile(r"^\+CREG:\s*(\d),(\d)(,[^,]*,[^,]*)?$")
# Registered on the home network, or roaming.
_REGISTERED = (1, 5)
# What the driver waits between two checks that found the modem not ready.
_PAUSE = 1.0


class Modem(WholeCharacters, GsmModem):  # type: ignore[misc]
    """The driver's GsmModem, whose coverage wait has no fixed pause once the modem is ready, whose messages keep
    every character whole, and whose close does not wait out a read."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        # Taken on the thread that makes the session: the driver's notifications come on a thread of their own.
        self._keeper = _modem_storage.current()
        self._stored_news = threading.Event()
        self._visited = False  # what the modem stored was read in this session

    def connect(self, pin: Optional[str] = None, waitingForModemToStartInSeconds: float = 0) -> None:
        """As the driver's, then the modem is asked to store what arrives."""
        super().connect(pin, waitingForModemToStartInSeconds)
        _modem_storage.store_what_arrives(self)

    def sendSms(self, destination: str, text: str, *args: Any, **kwargs: Any) -> Any:
        """As WholeCharacters.sendSms; with a keeper, what the modem holds is read and kept first, once a session."""
        # The keeper of the calling thread: a deliverer that keeps a session open for a burst sends on the modem
        # from its own thread, not from the one that made the session.
        keeper = _modem_storage.current() or self._keeper
        if keeper is None:
            return super().sendSms(destination, text, *args, **kwargs)
        if not self._visited or keeper.read_only:
            self._visited = True
            _modem_storage.visit(self, keeper)
        if keeper.read_only:
            return _Visited()
        sms = super().sendSms(destination, text, *args, **kwargs)
        keeper.references = list(getattr(sms, "references", None) or [sms.reference])
        if keeper.wait is not None:
            _modem_storage.wait_for_reports(self, keeper, sms, destination, self._stored_news)
        return sms

    def _handleSmsStatusReport(self, notificationLine: str) -> None:
        # Left stored: the session's keeper reads it (a waiting session at once), or the next session does.
        self._stored_news.set()

    def close(self) -> None:
        """As the driver's: stops the reader thread, waits for it, closes the line; without waiting out a read."""
        self.alive = False
        line = getattr(self, "serial", None)
        cancel_read = getattr(line, "cancel_read", None)
        if cancel_read is not None:
            # OSError: the reader closed the line meanwhile, after a fatal error; it has stopped already.
            with contextlib.suppress(OSError):
                cancel_read()
        super().close()

    def waitForNetworkCoverage(self, timeout: Optional[Union[int, float]] = None) -> int:
        """As the driver's: the signal strength once the modem is registered and has a signal.

        Raises InvalidStateException when registration was denied or the modem
        is not searching, and TimeoutException when `timeout` seconds pass first.
        """
        deadline = None if timeout is None else time.monotonic() + timeout
        check_registration = True
        while deadline is None or time.monotonic() < deadline:
            if check_registration:
                answer = self.write("AT+CREG?", parseError=False)
                match = next((found for found in map(_REGISTRATION.match, answer) if found), None)
                if match is None:
                    self.log.info("+CREG check disabled due to invalid response or unsupported command")
                    check_registration = False
                    continue
                status = int(match.group(2))
                if status == 3:
                    raise InvalidStateException("Network registration denied")
                if status == 0:
                    raise InvalidStateException("Device not searching for network operator")
                if status in _REGISTERED:
                    # Registered: the signal is asked for at once.
                    check_registration = False
                    continue
            else:
                strength: int = self.signalStrength
                if strength > 0:
                    return strength
            pause = _PAUSE if deadline is None else min(_PAUSE, deadline - time.monotonic())
            if pause > 0:
                time.sleep(pause)
        raise TimeoutException()


class _Visited:
    """What a session that only read the modem's storages returns in place of a sent message."""

    status = None


def replacing(bound: type) -> type:
    """What a send binds as `GsmModem`, where `bound` is there now: Modem in place of the driver's own class.

    A class bound there on purpose (a test's stand-in, a caller's own subclass) stays: its sends are its own.
    """
    return Modem if bound is GsmModem else bound
