"""PINs a SIM rejected, remembered so that no later send offers them again, as fingerprints too short to name one.

A SIM allows a few wrong PINs (usually three) before it wants its PUK. A cron
job with a wrong PIN would spend one try per run; with this memory it spends
one in all, whichever way it sends: `pelloran send`, `send --queue`,
`deliver`, or the outbox's deliver() in a program.

No hash can hide a PIN from a space of 10,000: whoever reads a full hash of a
four-digit PIN finds the PIN in seconds. So each entry keeps only 6 bits of a
keyed hash of it (HMAC-SHA-256 under a random key of the entry's own): about
156 of the 10,000 four-digit PINs share each of the 64 values, and the file
says no more about the PIN than that. The price is a rare wrong refusal: a new
PIN has a 1 in 64 chance of matching an entry; the refusal says how to clear
the memory.
"""

from __future__ import annotations

import hashlib
import hmac
import json
import os
import secrets
import time
from typing import Any

from pelloran._state import state_dir, write_json

FILE_NAME = "rejected-pins.json"
FINGERPRINT_BITS = 6
# Entries written by earlier versions held a whole PBKDF2 hash: they are still honoured, and rewritten as a
# fingerprint the first time their PIN is met again.
_FULL_HASH_ITERATIONS = 100_000

Entry = dict[str, Any]


def path(create: bool = False) -> str:
    """The file of rejected PINs in the user's state folder."""
    return os.path.join(state_dir(create=create), FILE_NAME)


def fingerprint(pin: str, key: bytes) -> int:
    """The top FINGERPRINT_BITS bits of HMAC-SHA-256(key, pin)."""
    return hmac.new(key, pin.encode("utf-8"), hashlib.sha256).digest()[0] >> (8 - FINGERPRINT_BITS)


def _entry(pin: str, when: object, port: object) -> Entry:
    key = secrets.token_bytes(16)
    return {"key": key.hex(), "fingerprint": fingerprint(pin, key), "when": when, "port": port}


def _entries() -> list[Entry]:
    try:
        with open(path(), encoding="utf-8") as stream:
            entries = json.load(stream)
    except (OSError, ValueError):
        return []
    return [entry for entry in entries if isinstance(entry, dict)] if isinstance(entries, list) else []


def _matches(entry: Entry, pin: str) -> bool:
    try:
        if "fingerprint" in entry:
            return bool(fingerprint(pin, bytes.fromhex(entry["key"])) == entry["fingerprint"])
        digest = hashlib.pbkdf2_hmac("sha256", pin.encode("utf-8"), bytes.fromhex(entry["salt"]), _FULL_HASH_ITERATIONS)
        return secrets.compare_digest(digest.hex(), str(entry["hash"]))
    except (KeyError, TypeError, ValueError):
        return False  # an entry this module cannot read protects nothing; it is left as it is


def rejected(pin: str) -> Entry | None:
    """The entry that `pin` matches ({"when": ..., "port": ...}) if a SIM rejected it, or a PIN of the same
    fingerprint, on an earlier run; else None."""
    entries = _entries()
    for index, entry in enumerate(entries):
        if not _matches(entry, pin):
            continue
        if "hash" in entry:
            entries[index] = _entry(pin, entry.get("when"), entry.get("port"))
            try:
                write_json(FILE_NAME, entries, indent=1)
            except OSError:
                pass  # still refused; the full hash goes at the next write that succeeds
        return entry
    return None


def remember(pin: str, port: str | None) -> None:
    """Record that the SIM behind `port` (None: not known) rejected `pin`.

    Raises OSError when the folder cannot be written.
    """
    entries = _entries()
    if any(_matches(entry, pin) for entry in entries):
        return
    when = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    write_json(FILE_NAME, entries + [_entry(pin, when, port)], indent=1)


def refusal(entry: Entry) -> str:
    """Why a remembered PIN is not offered, and how to clear the memory."""
    where = entry.get("when") or "?"
    if entry.get("port"):
        where += ", %s" % entry["port"]
    return (
        "the SIM rejected this PIN on an earlier run (%s), so it is not offered again: a SIM allows only a few "
        "wrong tries. Check the PIN; if it is right after all (another SIM, a PIN changed since, or one that "
        "shares the remembered PIN's short fingerprint), clear the memory with: rm %s" % (where, path())
    )
