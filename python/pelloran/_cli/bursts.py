"""A deliverer's send that keeps its modem's session open from one message to the next while messages are due.

Opening a session costs far more than a message: the line reset, the
driver's connect (about twenty commands), the coverage check and the close,
against one AT+CMGS exchange per part. So a deliverer sends a burst of
messages through one session, and gives the device lock up between bursts so
that other senders and programs still get their turn.

The session is send_sms's own. A thread of the burst calls send_sms with a
modem class whose sendSms hands the open modem over and waits: everything
before it (the search, the device lock and its waiting lines, the PIN, the
coverage wait, the records and the failures of a port) is send_sms's, and so
is everything after it (close, the lock given up). Each message is sent by
the deliverer's own thread on the modem handed over, with the driver's
sendSms and the arguments send_sms gives it, so that a Ctrl-C reaches the
send as it reaches a send_sms call; its outcome is recorded before the next
message is claimed, as for any send.

A burst ends when the delivery loop finds nothing due for the send (`rest`),
after MOST_MESSAGES messages or LONGEST seconds, and when a send fails: the
message after a failure gets a fresh session.
"""

from __future__ import annotations

import threading
import time
from typing import Any, Callable

MOST_MESSAGES = 100
LONGEST = 60.0

# send_sms for the burst's first message, with a modem class whose sendSms calls the third argument instead.
Opener = Callable[[str, str, Callable[[Callable[..., Any]], object]], object]

# How often a deliverer's thread that waits for the session to open looks whether its thread has ended.
_SLICE = 0.05


class Abandoned(Exception):
    """Ends a session whose deliverer stopped waiting for it (a Ctrl-C) before the modem was handed over: send_sms
    closes the modem as after a failed send."""


class _Ended:
    """What send_sms reads as the status of a session in which no message was sent."""

    status = None


class _Session:
    """One burst: the thread that holds send_sms open, and the modem it handed over."""

    def __init__(self, open_session: Opener, number: str, text: str) -> None:
        self.opened = threading.Event()
        self._over = threading.Event()
        self.abandoned = False  # the deliverer gave up waiting: the modem is handed over to nobody
        self.sent = 0
        self.began = time.monotonic()
        self.send: Callable[..., Any] | None = None
        self.failure: BaseException | None = None  # what ended send_sms before the modem was handed over
        self._last: object = _Ended()
        self._ended_by: BaseException | None = None
        self._thread = threading.Thread(
            target=self._hold, args=(open_session, number, text), name="modem session", daemon=True
        )
        self._thread.start()

    def _hold(self, open_session: Opener, number: str, text: str) -> None:
        try:
            open_session(number, text, self._handed_over)
        except BaseException as exc:  # noqa: B036 - handed to the deliverer's thread, which raises it
            if not self.opened.is_set():
                self.failure = exc
        finally:
            self.opened.set()

    def _handed_over(self, send: Callable[..., Any]) -> object:
        """Called by the modem's sendSms inside send_sms, on the session's thread: held until the burst ends."""
        if self.abandoned:
            raise Abandoned("the deliverer stopped waiting for this session; nothing was sent")
        self.send = send
        self.opened.set()
        self._over.wait()
        if self._ended_by is not None:
            # send_sms closes the modem as after any failed send, and its records say so.
            raise self._ended_by
        return self._last

    def wait_open(self) -> bool:
        """True once the modem is handed over; False when send_sms ended first (its failure in `failure`)."""
        try:
            while not self.opened.wait(_SLICE):
                pass
        except BaseException:
            # Interrupted: whatever send_sms still does, it sends nothing.
            self.abandoned = True
            raise
        return self.send is not None

    def note(self, sent: object) -> None:
        self.sent += 1
        self._last = sent

    def full(self) -> bool:
        return self.sent >= MOST_MESSAGES or time.monotonic() - self.began >= LONGEST

    def end(self, failure: BaseException | None = None) -> None:
        """Lets send_sms close the modem and give the lock up, after `failure` if a send failed; returns once it
        has."""
        self._ended_by = failure
        self.abandoned = True
        self._over.set()
        self._thread.join()


class Bursts:
    """A send (number, text) -> status that sends through one session while messages come, and `rest` to end it.

    `open_session(number, text, handed_over)` calls send_sms, on the session's
    thread, with a modem class whose sendSms calls `handed_over(send)` in place
    of sending (`handing_over` makes one), where `send(number, text)` is the
    driver's sendSms of that modem with send_sms's own arguments; it returns
    what send_sms returns.
    """

    def __init__(self, open_session: Opener) -> None:
        self._open_session = open_session
        self._session: _Session | None = None

    def __call__(self, number: str, text: str) -> object:
        session = self._session
        if session is None:
            session = _Session(self._open_session, number, text)
            if not session.wait_open():
                session.end()
                assert session.failure is not None
                raise session.failure
            self._session = session
        assert session.send is not None
        try:
            sent = session.send(number, text)
        except BaseException as exc:
            # The modem failed (or the send was interrupted): the session ends, and so does the burst.
            self._session = None
            session.end(exc)
            raise
        session.note(sent)
        if session.full():
            self.rest()
        return sent.status

    def rest(self) -> None:
        """Ends the burst, if one is open: the modem closed and its lock given up."""
        session, self._session = self._session, None
        if session is not None:
            session.end()


def handing_over(modem_class: Any, handed_over: Callable[[Callable[..., Any]], object]) -> type:
    """`modem_class`, but for sendSms, which hands its modem over to a burst instead of sending."""

    class Held(modem_class):  # type: ignore[misc]
        def sendSms(self, number: str, text: str, *args: Any, **kwargs: Any) -> object:
            send = super().sendSms
            return handed_over(lambda number, text: send(number, text, *args, **kwargs))

    return Held
