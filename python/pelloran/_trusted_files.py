"""Which files the program takes settings, secrets and messages from: judged by owner and mode, as ssh and sudo do.

Whoever can write the configuration file chooses the port the PIN is sent to;
whoever can write a PIN file chooses the PIN; whoever can write an outbox
chooses what is sent. So such a file must belong to the user the program runs
as, or to root, and neither its group nor others may write it. A file that
holds a secret must besides be readable by its owner alone. A file that fails
is refused with the commands that make it sound.
"""

from __future__ import annotations

import os
import stat


class Untrusted(Exception):
    """A file refused for its owner or its mode: `path`, and `reasons`, which say why and give the fix."""

    def __init__(self, path: str, reasons: str) -> None:
        super().__init__(path, reasons)
        self.path = path
        self.reasons = reasons

    def __str__(self) -> str:
        return "%s: %s" % (self.path, self.reasons)


def exposed(status: os.stat_result, path: str) -> str | None:
    """Why the secret in `path` (whose status is `status`) is not private, with the fix; None when it is."""
    if os.name != "posix":
        return None
    mode = stat.S_IMODE(status.st_mode)
    if mode & 0o077:
        return "others can read %s (mode %04o): chmod 600 %s" % (path, mode, path)
    return None


def problem(status: os.stat_result, path: str, *, secret: bool = False) -> str | None:
    """Why the file `path` (whose status is `status`) cannot be trusted, with the fixes; None when it can.

    A secret is refused as well when anyone but its owner can read it. The text names the path only in the
    commands that fix it: callers say which file it is about.
    """
    if os.name != "posix":
        return None
    reasons = []
    me = os.geteuid()
    if status.st_uid not in (me, 0):
        owners = "root" if me == 0 else "%s or root" % _user(me)
        owner = _user(status.st_uid)
        reasons.append(
            "it belongs to %s, not to %s: chown %s %s (or run as %s)" % (owner, owners, _user(me), path, owner)
        )
    mode = stat.S_IMODE(status.st_mode)
    if secret and mode & 0o077:
        reasons.append("others can read it (mode %04o): chmod 600 %s" % (mode, path))
    elif mode & 0o022:
        reasons.append("its group or others can write it (mode %04o): chmod go-w %s" % (mode, path))
    if not reasons:
        return None
    return "; and ".join(reasons)


def read(path: str, *, secret: bool = False) -> tuple[bytes, os.stat_result]:
    """The contents of `path` with its status, judged on the very file that was opened.

    Raises Untrusted when the file fails (see `problem`), OSError when it cannot be read.
    """
    with open(path, "rb") as stream:
        status = _judged(stream.fileno(), path, secret)
        return stream.read(), status


def check(path: str, *, secret: bool = False) -> None:
    """Raises Untrusted when the file `path` fails (see `problem`), OSError when it cannot be opened."""
    with open(path, "rb") as stream:
        _judged(stream.fileno(), path, secret)


def _judged(descriptor: int, path: str, secret: bool) -> os.stat_result:
    status = os.fstat(descriptor)
    refused = problem(status, path, secret=secret)
    if refused:
        raise Untrusted(path, refused)
    return status


def _user(uid: int) -> str:
    import pwd

    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return "uid %d" % uid
