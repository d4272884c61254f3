"""`ModemSimulator`: the AT engine on the device end of a pseudo-terminal.

The real pyserial and the real driver open the device path like any serial
port. One daemon thread per simulator reads what the host writes and feeds it
to the engine; the engine's answers go back through `_send`.
"""

import fcntl
import os
import select
import struct
import termios
import threading
import time
import traceback
import tty
from typing import Any, Callable, Optional

from .engine import AtEngine
from .scenarios import scenario_settings

__all__ = ["ModemSimulator"]


class ModemSimulator(AtEngine):
    """A GSM modem on the device end of a pseudo-terminal.

    Construct it with the engine's settings (see AtEngine) or from a preset
    with scenario(); start() or `with` opens the pseudo-terminal and sets
    `path`, close() or leaving the block stops the thread and closes both ends.
    """

    # Until start(): no pseudo-terminal and no thread.
    _master: Optional[int] = None
    _slave: Optional[int] = None
    _wake_r: Optional[int] = None
    _wake_w: Optional[int] = None
    _thread: Optional[threading.Thread] = None
    _closed = False
    path: Optional[str] = None
    # While restarting (AT+CFUN=1,1): the line it will come back on, and the timer that brings it back.
    _next_line: Optional[tuple[int, int, str]] = None
    _return: Optional[threading.Timer] = None

    @classmethod
    def scenario(cls, name: str, **overrides: Any) -> "ModemSimulator":
        """Build a simulator from a named preset, with any parameter overridden."""
        return cls(**scenario_settings(name, overrides))

    # -- life cycle ---------------------------------------------------------

    def start(self) -> "ModemSimulator":
        if self._closed:
            raise RuntimeError("a closed simulator cannot be restarted")
        if self._thread is not None:
            return self
        master, slave, path = _open_line()
        try:
            self._wake_r, self._wake_w = os.pipe()
            os.set_blocking(self._wake_w, False)
        except BaseException:
            os.close(master)
            os.close(slave)
            raise
        self._serve(master, slave, path)
        return self

    def _serve(self, master: int, slave: int, path: str) -> None:
        """Answer on this line, in a thread of its own."""
        with self._changed:
            self._master = master
            # The device end stays open for the simulator's whole life: if every
            # slave descriptor were closed, reads on the master would fail with
            # EIO until the host opens the device.
            self._slave = slave
            self.path = path
            self._changed.notify_all()
        self._thread = threading.Thread(target=self._run, name="modem-sim %s" % path, daemon=True)
        self._thread.start()

    def _reboot(self, delay: float) -> None:
        """Vanish now and come back `delay` seconds later on a new pseudo-terminal (transport's thread).

        The new line is taken before the old one is given up, so its name
        differs; the device node exists meanwhile, but the modem is not found
        (`path` is None) and answers nothing there until it is back.
        """
        reserved = _open_line()
        taken: list[tuple[int, int, str]] = []
        # Never the old name, should the kernel hand it out again while the old line is still held.
        while reserved[2] == self.path and len(taken) < 8:
            taken.append(reserved)
            reserved = _open_line()
        for master, slave, _ in taken:
            os.close(master)
            os.close(slave)
        self._vanish()
        timer = threading.Timer(delay, self._come_back)
        timer.daemon = True
        with self._changed:
            self.path = None
            self._next_line = reserved
            self._return = timer
            self._changed.notify_all()
        timer.start()

    def _come_back(self) -> None:
        with self._lock:
            reserved, self._next_line = self._next_line, None
            closed = self._closed
        if reserved is None:
            return
        if closed:
            for fd in reserved[:2]:
                os.close(fd)
            return
        self._serve(*reserved)

    def wait_until_back(self, timeout: float = 30.0) -> str:
        """Block until the modem answers on a line (after a restart: its new one); that line's path."""
        return self._wait(lambda: self.path is not None, timeout, "modem back on a line", lambda: str(self.path))

    def close(self) -> None:
        """Stop the answering thread and close both ends of the pseudo-terminal."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
        self._stop.set()
        self._wake()
        if self._return is not None:
            self._return.cancel()
        self._come_back()  # closes the line a restart had taken, if any
        thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(timeout=5.0)
        self._close_descriptors("_master", "_slave", "_wake_r", "_wake_w")

    def _close_descriptors(self, *names: str) -> None:
        """Closes the descriptors held in the named attributes, once: each attribute is cleared first."""
        for name in names:
            fd = getattr(self, name)
            setattr(self, name, None)
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass

    def __enter__(self) -> "ModemSimulator":
        return self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    @property
    def port(self) -> str:
        """The device path, to be opened as a serial port; RuntimeError before start() and while restarting."""
        path = self.path
        if path is None:
            if self._closed:
                raise RuntimeError("the simulator has been closed")
            raise RuntimeError("the simulator is restarting" if self._thread else "the simulator has not been started")
        return path

    @property
    def running(self) -> bool:
        return self._thread is not None and self._thread.is_alive()

    # -- the answering thread -------------------------------------------------

    def _run(self) -> None:
        spewing = self.line == "nmea"
        next_fix = time.monotonic()
        while not self._stop.is_set():
            # close() clears the descriptors once this thread is done, or has
            # not ended within its wait; then there is nothing left to read.
            master, wake = self._master, self._wake_r
            if master is None or wake is None:
                return
            now = time.monotonic()
            wait = max(0.0, next_fix - now) if spewing else 1.0
            due = self._due()
            if due is not None:
                wait = min(wait, max(0.0, due - now))
            try:
                readable, _, _ = select.select([master, wake], [], [], wait)
            except (OSError, ValueError):
                return
            if wake in readable:
                # A timer came due sooner, or close() wants the thread to end.
                try:
                    os.read(wake, 4096)
                except OSError:
                    pass
                if self._stop.is_set():
                    return
            if spewing and time.monotonic() >= next_fix:
                self._spew(self.nmea_fix())
                next_fix = time.monotonic() + self.nmea_interval
            if master in readable:
                try:
                    data = os.read(master, 4096)
                except BlockingIOError:
                    data = b""
                except OSError:
                    # EIO while no process holds the device end open; wait and retry.
                    self._stop.wait(0.05)
                    data = b""
                if data:
                    self._guarded(self._feed, data)
            self._guarded(self._tick)

    def _guarded(self, step: Callable[..., None], *args: Any) -> None:
        """Run one step of the dialogue; a failure inside the simulator is recorded, never raised."""
        try:
            step(*args)
        except Exception:
            with self._lock:
                self._errors.append(traceback.format_exc())

    def _wake(self) -> None:
        wake = self._wake_w
        if wake is None:
            return
        try:
            os.write(wake, b"x")
        except OSError:
            # Full: the thread has wakes pending already. Closed: it is gone.
            pass

    def _input_pending(self) -> bool:
        # A command line already on its way: a notice now would land inside its answer, where a driver
        # takes it for part of the answer.
        master = self._master
        if master is None:
            return False
        try:
            readable, _, _ = select.select([master], [], [], 0)
        except (OSError, ValueError):
            return False
        return bool(readable)

    def _vanish(self) -> None:
        """Close both ends of the pseudo-terminal, as if the modem were unplugged.

        The host's reads then fail with EIO, as they do on a USB serial device
        that went away; its writes go nowhere. The answering thread (the
        caller) ends at its next pass, when select finds no descriptor. What
        was written last is left for the host to read first (up to 2 s): a
        hang-up discards what is still queued for the device end.
        """
        # What the master writes reaches the device end's queue a moment
        # later (the kernel pushes it from a work queue): wait for it to show
        # there (or for 0.2 s, if the host took it at once), then for the host
        # to read it all.
        seen = False
        start = time.monotonic()
        while self._slave is not None and time.monotonic() - start < 2.2:
            try:
                queued = struct.unpack("i", fcntl.ioctl(self._slave, termios.FIONREAD, b"\0\0\0\0"))[0]
            except OSError:
                break
            seen = seen or queued > 0
            if queued == 0 and (seen or time.monotonic() - start >= 0.2):
                break
            self._stop.wait(0.005)
        self._close_descriptors("_master", "_slave")

    def _spew(self, data: bytes) -> None:
        """Write unasked-for output once, dropping it when the line is full:
        a GPS keeps talking whether or not anyone reads it."""
        master = self._master
        if master is None:
            return
        try:
            os.write(master, data)
        except OSError:
            pass

    def _send(self, data: bytes) -> None:
        """Write to the host without ever blocking for long: a host that stops
        reading must not wedge the thread, so output is dropped after 2 s."""
        view = memoryview(data)
        deadline = time.monotonic() + 2.0
        while view and not self._stop.is_set():
            master = self._master
            if master is None:
                return
            try:
                written = os.write(master, view)
                view = view[written:]
            except BlockingIOError:
                if time.monotonic() > deadline:
                    return
                select.select([], [master], [], 0.05)
            except OSError:
                return


def _open_line() -> tuple[int, int, str]:
    """A new pseudo-terminal in raw mode: its master (non-blocking), its device end, and the device's path."""
    master, slave = os.openpty()
    try:
        # Raw mode: no echo, no CR/LF translation and no line editing by
        # the terminal driver, so the bytes the host writes reach us as-is.
        tty.setraw(slave)
        os.set_blocking(master, False)
        return master, slave, os.ttyname(slave)
    except BaseException:
        os.close(master)
        os.close(slave)
        raise
