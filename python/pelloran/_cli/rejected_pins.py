"""PINs the SIM rejected, remembered as salted hashes so that a later run with the same PIN stops before any port.

A SIM allows a few wrong PINs (usually three) before it wants its PUK. A
program run by cron with a wrong PIN would spend one try per run; with this
memory it spends one in all. The PIN itself is never written: each entry is
a PBKDF2 hash of it with a salt of its own.
"""

import hashlib
import json
import os
import secrets
import time
from typing import Any, Optional

from pelloran._state import state_dir, write_json

FILE_NAME = "rejected-pins.json"
# Enough work per guess that the few thousand PINs of four digits are not
# read back at a glance, and little enough for one check per run.
ITERATIONS = 100_000


def path(create: bool = False) -> str:
    """The file of rejected PINs in the user's state folder."""
    return os.path.join(state_dir(create=create), FILE_NAME)


def _digest(pin: str, salt: bytes) -> str:
    return hashlib.pbkdf2_hmac("sha256", pin.encode("utf-8"), salt, ITERATIONS).hex()


def _entries() -> list[dict[str, Any]]:
    try:
        with open(path(), encoding="utf-8") as stream:
            entries = json.load(stream)
    except (OSError, ValueError):
        return []
    return [entry for entry in entries if isinstance(entry, dict)] if isinstance(entries, list) else []


def rejected(pin: str) -> Optional[dict[str, Any]]:
    """The entry for `pin` if the SIM rejected it on an earlier run ({"when": ..., "port": ...}), else None."""
    for entry in _entries():
        try:
            salt = bytes.fromhex(entry["salt"])
        except (KeyError, TypeError, ValueError):
            continue
        if secrets.compare_digest(_digest(pin, salt), str(entry.get("hash", ""))):
            return entry
    return None


def remember(pin: str, port: Optional[str]) -> None:
    """Record that the SIM behind `port` rejected `pin`. Raises OSError when the folder cannot be written."""
    if rejected(pin) is not None:
        return
    salt = secrets.token_bytes(16)
    entry = {
        "salt": salt.hex(),
        "hash": _digest(pin, salt),
        "when": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "port": port,
    }
    entries = _entries() + [entry]
    write_json(FILE_NAME, entries, indent=1)
