"""Port memory for `pelloran send`: the port the last message went out through, tried first next time."""

import json
import os
import time
from collections.abc import Iterable, Iterator
from typing import Any, Callable, Optional

from pelloran._state import state_dir, write_json

FILE_NAME = "last-port.json"


def memory_path(create: bool = False) -> str:
    """Where the remembered port is kept: last-port.json in the user's state folder."""
    return os.path.join(state_dir(create=create), FILE_NAME)


def recall() -> Optional[str]:
    """The remembered port, or None when there is none.

    A missing, unreadable or malformed file counts as no memory: the memory is
    only a hint for the search order, so it must never be the reason a send fails.
    """
    try:
        with open(memory_path(), encoding="utf-8") as stream:
            record = json.load(stream)
    except (OSError, ValueError):
        return None
    port = record.get("port") if isinstance(record, dict) else None
    return port if isinstance(port, str) and port else None


def remember(port: str) -> None:
    """Record `port` as the one the last message went out through.

    The record is written to a temporary file in the same folder and renamed
    over the old one, so two sends finishing at once leave one whole record,
    never a torn mix of both. Raises OSError when the folder cannot be written.
    """
    write_json(FILE_NAME, {"port": port, "saved": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())})


def forget() -> bool:
    """Remove the remembered port; returns whether there was one to remove."""
    try:
        os.unlink(memory_path())
    except FileNotFoundError:
        return False
    return True


class SearchOrder:
    """A stand-in for `serial_ports` that puts the remembered port first.

    send_sms walks whatever iterable serial_ports() returns and stops taking
    names as soon as one port works, so this hands out a generator: when the
    remembered port works, discovery never runs at all (no port is opened just
    to be listed), and when it fails, discovery runs and the remembered port is
    left out of its list, so it is not tried a second time.
    """

    def __init__(self, discover: Callable[[], Iterable[str]], remembered: Optional[str]) -> None:
        self._discover = discover
        self._remembered = remembered

    def __call__(self) -> Iterator[str]:
        return self._ports()

    def _ports(self) -> Iterator[str]:
        if self._remembered is not None:
            yield self._remembered
        for port in self._discover():
            if port != self._remembered:
                yield port


class SentThrough:
    """Notes the port of the modem whose sendSms returned: the port the message went out through.

    The last name the search handed out is not always that port: send_sms sets
    a port that another sender holds aside and comes back to it after later
    ones, so the note is taken on the modem itself. `modem_class(driver)` is
    the driver's modem class with that note added and nothing else changed:
    the same construction, the same calls, results and exceptions.
    """

    def __init__(self) -> None:
        self.port: Optional[str] = None
        # The port whose modem was ready to send (connected, with coverage), whether or not the message went out.
        self.reached: Optional[str] = None

    def modem_class(self, driver: type) -> type:
        note = self

        class NotedModem(driver):  # type: ignore[misc]
            def __init__(self, port: str, *args: Any, **kwargs: Any) -> None:
                self._pelloran_port = port
                super().__init__(port, *args, **kwargs)

            def sendSms(self, *args: Any, **kwargs: Any) -> Any:
                note.reached = self._pelloran_port
                sent = super().sendSms(*args, **kwargs)
                note.port = self._pelloran_port
                return sent

        NotedModem.__name__ = NotedModem.__qualname__ = driver.__name__
        NotedModem.__module__ = driver.__module__
        return NotedModem


def search_order(discover: Callable[[], Iterable[str]], port: Optional[str], use_memory: bool) -> SearchOrder:
    """The ports `pelloran send` tries, in order.

    With `port` (--port) that port alone; else the remembered port first and
    then discovery, or discovery alone when `use_memory` is off (--no-memory).
    """
    if port is not None:
        return SearchOrder(tuple, port)
    return SearchOrder(discover, recall() if use_memory else None)
