"""The modem's message storages: numbered slots per storage, the status of each message, and the filters over them.

The AT engine keeps every stored message here, so that what AT+CPMS counts,
what AT+CMGL lists, what AT+CMGR reads and what AT+CMGD deletes are always
the same messages. The rules (slot numbering, statuses, the delete flags) are
those of GSM 27.005; the answers' wording stays in the engine.
"""

from datetime import datetime
from typing import NamedTuple

__all__ = ["STATUS_NAMES", "STORAGES", "StoreFull", "StoredMessage", "MessageStore"]

# The storages the modem has: the SIM, the modem's own memory, and the one
# status reports go to.
STORAGES = ("SM", "ME", "SR")

# A message's status as AT+CMGL's PDU-mode filter and answer number it, and
# as text mode names it. 4 ("ALL") is only a filter.
STATUS_NAMES = ("REC UNREAD", "REC READ", "STO UNSENT", "STO SENT", "ALL")


class StoreFull(Exception):
    """The storage has no free slot."""


class StoredMessage(NamedTuple):
    """A message held in one of the modem's storages until a host deletes it."""

    # The storage slot that +CMTI names and AT+CMGR reads; the name shadows tuple.index().
    index: int  # type: ignore[assignment]
    number: str
    text: str
    received: datetime
    read: bool
    storage: str = "SM"
    # "deliver" (received), "submit" (written by AT+CMGW) or "report" (a status report).
    kind: str = "deliver"
    sent: bool = False
    # The TPDU in hex, as AT+CMGR shows it in PDU mode.
    pdu: str = ""

    @property
    def status(self) -> int:
        """0 received unread, 1 received read, 2 stored unsent, 3 stored sent."""
        if self.kind == "submit":
            return 3 if self.sent else 2
        return 1 if self.read else 0


class MessageStore:
    """The slots of every storage, each storage `size` slots long, numbered from 1.

    Not thread-safe on its own: the engine calls it under its lock.
    """

    def __init__(self, size: int) -> None:
        if size < 1:
            raise ValueError("a storage needs at least one slot, not %r" % (size,))
        self.size = size
        self._slots: dict[str, dict[int, StoredMessage]] = {name: {} for name in STORAGES}

    def add(self, storage: str, message: StoredMessage) -> StoredMessage:
        """Put `message` in the lowest free slot of `storage` and return it with that index; StoreFull if none."""
        slots = self._slots[storage]
        for index in range(1, self.size + 1):
            if index not in slots:
                slots[index] = stored = message._replace(index=index, storage=storage)
                return stored
        raise StoreFull(storage)

    def get(self, storage: str, index: int) -> "StoredMessage | None":
        return self._slots[storage].get(index)

    def put(self, message: StoredMessage) -> None:
        """Replace the message in its slot (a status change)."""
        self._slots[message.storage][message.index] = message

    def used(self, storage: str) -> int:
        return len(self._slots[storage])

    def full(self, storage: str) -> bool:
        return len(self._slots[storage]) >= self.size

    def listed(self, storage: str, status: int) -> list[StoredMessage]:
        """The messages of `storage` whose status is `status` (4: all of them), by index."""
        slots = self._slots[storage]
        return [slots[i] for i in sorted(slots) if status == 4 or slots[i].status == status]

    def delete(self, storage: str, index: int, flag: int) -> None:
        """AT+CMGD: flag 0 deletes slot `index`; 1 every read message, 2 those and the sent ones,
        3 those and the unsent ones too, 4 everything."""
        slots = self._slots[storage]
        if flag == 0:
            slots.pop(index, None)
            return
        doomed = {1: {1}, 2: {1, 3}, 3: {1, 2, 3}, 4: {0, 1, 2, 3}}[flag]
        for i in [i for i, message in slots.items() if message.status in doomed]:
            del slots[i]

    def all(self) -> list[StoredMessage]:
        """Every stored message, storage by storage, by index."""
        return [slots[i] for name, slots in self._slots.items() for i in sorted(slots)]
