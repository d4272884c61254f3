"""The device lock the extension's senders take, taken the same way from Python: flock() on the device and a UUCP lock file.

serial_ports() and send_sms() hold a port's lock while they use the line, and
leave alone a line whose lock another holder has. A part of the program that
talks to ports from Python (pelloran probe) follows the same two conventions,
so that the two never talk over each other on one line:

- flock() on the device itself, the lock pyserial takes with exclusive=True;
  the kernel drops it when its holder exits;
- a UUCP lock file LCK..<device> (HDB format: the PID in ten right-aligned
  digits and a newline) in PELLORAN_LOCK_DIR, else /var/lock, else /run/lock;
  one that names a process that no longer runs is stale and replaced.

A line another program opened exclusively (TIOCEXCL) refuses the open with
EBUSY and counts as held too. The line's terminal settings are saved when the
lock is taken and put back on release. Elsewhere than on POSIX systems there
is nothing to take (a COM port opens exclusively by itself).
"""

import errno
import os
import stat
import sys
from typing import Optional

try:
    import fcntl
    import termios
except ImportError:  # Windows
    fcntl = termios = None  # type: ignore[assignment]

LOCK_DIR_VARIABLE = "PELLORAN_LOCK_DIR"


def lock_folder() -> Optional[str]:
    """Where UUCP lock files live here, or None when there is no such folder."""
    chosen = os.environ.get(LOCK_DIR_VARIABLE)
    if chosen:
        return chosen
    for folder in ("/var/lock", "/run/lock"):
        if os.path.isdir(folder):
            return folder
    return None


def _lock_file_pid(path: str) -> int:
    """The PID in a lock file (HDB's ASCII digits, or the older four binary bytes); 0 when none."""
    try:
        with open(path, "rb") as stream:
            data = stream.read(31)
    except OSError:
        return 0
    if len(data) == 4 and b"\0" in data:
        return max(0, int.from_bytes(data, sys.byteorder, signed=True))
    try:
        pid = int(data.decode("ascii").strip() or "0")
    except (UnicodeDecodeError, ValueError):
        return 0
    return pid if pid > 0 else 0


def _held_by_other(pid: int) -> bool:
    if pid <= 0 or pid == os.getpid():
        return False
    try:
        os.kill(pid, 0)
    except PermissionError:
        return True  # it lives, under another user
    except OSError:
        return False
    return True


class DeviceLock:
    """One port's lock: try_lock() takes it without waiting, release() lets go."""

    def __init__(self) -> None:
        self._fd: Optional[int] = None
        self._settings: Optional[list] = None
        self._lock_file: Optional[str] = None

    def try_lock(self, port: str) -> Optional[str]:
        """Take `port`'s lock: None when it is ours (or the name is no device node, which takes none),
        else a sentence saying who holds it."""
        self.release()
        if fcntl is None:
            return None
        try:
            if not stat.S_ISCHR(os.stat(port).st_mode):
                return None
        except (OSError, ValueError, TypeError):
            # A missing node or a name that is no path: the open will say what is wrong with it.
            return None
        # Non-blocking, so that a line without carrier does not hold the open;
        # no controlling terminal, so that a program run without one does not
        # acquire the modem as its terminal.
        flags = os.O_NOCTTY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)
        try:
            try:
                fd = os.open(port, os.O_RDWR | flags)
            except OSError as exc:
                if exc.errno not in (errno.EACCES, errno.EROFS):
                    raise
                fd = os.open(port, os.O_RDONLY | flags)
        except OSError as exc:
            if exc.errno == errno.EBUSY:
                return "held open exclusively by another program (%s)" % os.strerror(exc.errno)
            return None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as exc:
            os.close(fd)
            if exc.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                return "locked by another program (flock)"
            return None
        holder = self._take_lock_file(port)
        if holder is not None:
            os.close(fd)
            return holder
        self._fd = fd
        try:
            self._settings = termios.tcgetattr(fd)
        except termios.error:
            self._settings = None
        return None

    def _take_lock_file(self, port: str) -> Optional[str]:
        folder = lock_folder()
        if folder is None:
            return None
        # Named after the device itself, so /dev/serial/by-id/... and
        # /dev/ttyUSB0 meet on one file.
        base = os.path.basename(os.path.realpath(port))
        path = os.path.join(folder, "LCK.." + base)
        owner = _lock_file_pid(path)
        if _held_by_other(owner):
            return "locked by process %d (%s)" % (owner, path)
        temporary = os.path.join(folder, "LTMP.%s.%d" % (base, os.getpid()))
        try:
            descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_NOFOLLOW", 0), 0o644)
        except OSError:
            return None  # not ours to write in: the flock alone stands
        try:
            with os.fdopen(descriptor, "w") as stream:
                os.fchmod(stream.fileno(), 0o644)
                stream.write("%10d\n" % os.getpid())
            # Linked into place whole, so no reader sees it half written.
            for _ in range(2):
                try:
                    os.link(temporary, path)
                except FileExistsError:
                    owner = _lock_file_pid(path)
                    if _held_by_other(owner):
                        return "locked by process %d (%s)" % (owner, path)
                    os.unlink(path)  # stale
                    continue
                except OSError:
                    return None
                self._lock_file = path
                return None
            return None
        finally:
            try:
                os.unlink(temporary)
            except OSError:
                pass

    def release(self) -> None:
        """Put the line's settings back, remove our lock file, let go of the flock."""
        if self._fd is None:
            return
        fd, self._fd = self._fd, None
        if self._settings is not None:
            try:
                termios.tcsetattr(fd, termios.TCSANOW, self._settings)
            except termios.error:
                pass
        self._settings = None
        if self._lock_file is not None and _lock_file_pid(self._lock_file) == os.getpid():
            try:
                os.unlink(self._lock_file)
            except OSError:
                pass
        self._lock_file = None
        os.close(fd)
