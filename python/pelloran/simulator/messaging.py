"""The message store and its settings: text or PDU mode, character set, storages, notices, and messages received.

AT+CMGF, AT+CSCS, AT+CSCA, AT+CSMP, AT+CPMS, AT+CNMI, AT+CSMS, AT+CNMA,
AT+CMGL, AT+CMGR and AT+CMGD, and `receive()`, a message from the network.
Sending builds on this (sms.py).
"""

from datetime import datetime, timezone
from typing import Any, Optional

from .base import SIM_CMS, CommandError, EngineBase, Result, command
from .codec import decode_gsm7, decode_status_report_pdu, encode_deliver_parts, fits_gsm7
from .store import STATUS_NAMES, STORAGES, MessageStore, StoredMessage, StoreFull

__all__ = ["Messaging"]

# Who the messages already on the SIM at the start came from.
_PREFILL_SENDER = "+447700900999"

_CHARSETS = ("GSM", "IRA", "UCS2", "8859-1", "UTF-8")

# +CNMI's parameters and the values each accepts: mode, mt, bm, ds, bfr.
_CNMI_RANGES = ((0, 1, 2), (0, 1, 2, 3), (0, 2), (0, 1, 2), (0, 1))


class Messaging(EngineBase):
    """The modem's message storages and how it shows and announces what they hold.

    smsc          the service centre address (AT+CSCA), or None for none set.
    store_size    slots in each storage (SM, ME, SR); a full one refuses
                  what would go in (AT+CMGW: +CMS ERROR: 322; receive():
                  StoreFull, as the network's delivery fails).
    prefill       messages already in the SIM's (SM) and the modem's (ME)
                  storages at the start, received and read: with `store_size`
                  the same, both full.
    cnmi          the +CNMI setting of the modem's saved profile, which ATZ
                  restores: "0,0,0,0,0" (the default) announces nothing, as a
                  fresh modem; "2,1,0,2" is what the gsmmodem driver sets.
    report_storage  where a report stored per AT+CNMI's <ds>=2 goes: None (the
                  default) for a modem without a storage of its own for
                  reports, which keeps them among the received messages
                  (AT+CPMS's third storage); or "SR", a storage of its own
                  (announced as +CDSI: "SR",<n>; AT+CPMS offers it for reading).
    """

    def __init__(
        self,
        *,
        smsc: Optional[str] = "+447700900000",
        store_size: int = 20,
        cnmi: str = "0,0,0,0,0",
        report_storage: Optional[str] = None,
        prefill: int = 0,
        **settings: Any,
    ) -> None:
        if report_storage not in ("SR", None):
            raise ValueError("report_storage must be 'SR' or None, not %r" % (report_storage,))
        profile = _parse_cnmi(cnmi)
        if profile is None:
            raise ValueError("cnmi must be five +CNMI values such as '2,1,0,2,0', not %r" % (cnmi,))
        if not 0 <= prefill <= store_size:
            raise ValueError("prefill must be 0 to store_size (%d), not %r" % (store_size, prefill))
        super().__init__(**settings)
        self.smsc = smsc
        self.report_storage = report_storage
        self._cnmi_profile = profile
        self._store = MessageStore(store_size)
        self._prefill(prefill)
        # Preferred storages (AT+CPMS): reading and deleting, writing and sending, receiving.
        self._cpms = ["SM", "SM", "SM"]
        self._incoming_reference = 0
        # Messages routed to the host (+CMT, +CDS) that await its +CNMA.
        self._unacknowledged = 0

    def _prefill(self, count: int) -> None:
        """Fill `count` slots of the SIM and of the modem's memory with messages received and read before the start."""
        when = datetime.now(timezone.utc).replace(microsecond=0)
        for index in range(count):
            text = "Stored before the start, %d" % (index + 1)
            [part] = encode_deliver_parts(_PREFILL_SENDER, text, when)
            entry = StoredMessage(0, _PREFILL_SENDER, text, when, True, pdu=self._smsc_octets() + part.pdu)
            for storage in ("SM", "ME"):
                self._store.add(storage, entry)

    def _reset_settings(self) -> None:
        super()._reset_settings()
        self._cmgf = 0
        self._cscs = "GSM"
        self._csmp = [17, 167, 0, 0]
        self._cnmi = list(self._cnmi_profile)
        self._csms = 0

    @property
    def stored(self) -> list[StoredMessage]:
        """Every message in the modem's storages (received, written, status reports), storage by storage, by index."""
        with self._lock:
            return self._store.all()

    def receive(self, number: str, text: str, *, after: Optional[str] = None) -> Optional[int]:
        """A message from `number` arrives from the network; returns the slot of its first part, or None.

        Text in the GSM 7-bit default alphabet comes in that alphabet, any other
        in UCS-2; a text too long for one message comes in parts, each stored in
        a slot of its own. Where it goes follows AT+CNMI: stored in the
        receiving storage (AT+CPMS's third), announced with +CMTI when <mt> is
        1 or 3, or handed to the host as +CMT when <mt> is 2 (then nothing is
        stored and None is returned). StoreFull when the storage has too few
        free slots: the network's delivery fails and nothing is stored.

        A notice goes out at once (when the line is between two exchanges), or,
        given `after`, right after the modem's answer to the next command line
        that starts with `after` ("" for any), so that a test can place it in the
        host's dialogue.
        """
        when = datetime.now(timezone.utc).replace(microsecond=0)
        with self._lock:
            reference = self._incoming_reference
            self._incoming_reference = (reference + 1) % 256
        parts = encode_deliver_parts(number, text, when, reference=reference)
        notices: list[str] = []
        first: Optional[int] = None
        with self._lock:
            mode, mt = self._cnmi[0], self._cnmi[1]
            routed = mode in (1, 2)
            if routed and mt == 2:
                for part in parts:
                    notices.append(self._routed_deliver(part.pdu, number, part.text, when))
            else:
                storage = self._cpms[2]
                if self._store.size - self._store.used(storage) < len(parts):
                    raise StoreFull(storage)
                for part in parts:
                    entry = StoredMessage(0, number, part.text, when, False, pdu=self._smsc_octets() + part.pdu)
                    stored = self._store.add(storage, entry)
                    first = stored.index if first is None else first
                    if routed and mt in (1, 3):
                        notices.append('+CMTI: "%s",%d' % (storage, stored.index))
        for notice in notices:
            self._notify(notice, after)
        return first

    def _routed_deliver(self, tpdu: str, number: str, text: str, when: datetime) -> str:
        """The +CMT result that hands a received message straight to the host (under the lock)."""
        if self._csms == 1:
            self._unacknowledged += 1
        if self._cmgf == 0:
            return "+CMT: ,%d\r\n%s" % (len(tpdu) // 2, self._smsc_octets() + tpdu)
        return '+CMT: "%s",,"%s"\r\n%s' % (number, _text_time(when), self._text_data(text))

    def _routed_report(self, tpdu: str) -> str:
        """The +CDS result that hands a status report straight to the host (under the lock)."""
        if self._csms == 1:
            self._unacknowledged += 1
        if self._cmgf == 0:
            return "+CDS: %d\r\n%s" % (len(tpdu) // 2, self._smsc_octets() + tpdu)
        return "+CDS: %s" % _report_fields(self._smsc_octets() + tpdu)

    def _smsc_octets(self) -> str:
        """The service centre address field that leads a PDU the modem shows: the SMSC's, or "00"."""
        if not self.smsc:
            return "00"
        digits = self.smsc.lstrip("+")
        swapped = "".join(pair[::-1] for pair in _pairs(digits + ("F" if len(digits) % 2 else "")))
        return "%02X%s%s" % (1 + len(swapped) // 2, "91" if self.smsc.startswith("+") else "81", swapped)

    def _text_data(self, text: str) -> str:
        """A message's text as text mode shows it: in the character set AT+CSCS chose; hex UCS-2
        for a message that needs it, whatever the set."""
        if self._cscs == "UCS2" or not fits_gsm7(text):
            return text.encode("utf-16-be").hex().upper()
        return text

    def _decode_charset(self, raw: bytes) -> str:
        """Text the host typed, read in the character set AT+CSCS chose."""
        charset = self._cscs
        if charset == "UCS2":
            try:
                return bytes.fromhex(raw.decode("ascii")).decode("utf-16-be", errors="replace")
            except ValueError:
                return raw.decode("latin-1")
        if charset == "GSM":
            return decode_gsm7(raw)
        if charset == "UTF-8":
            return raw.decode("utf-8", errors="replace")
        if charset == "8859-1":
            return raw.decode("latin-1")
        return raw.decode("ascii", errors="replace")

    # Messaging set-up.

    @command("+CMGF")
    def _cmd_cmgf(self, op: str, args: list[str]) -> Result:
        if op == "read":
            return ["+CMGF: %d" % self._cmgf]
        if op == "test":
            return ["+CMGF: (0,1)"]
        value = args[0] if args else "0"
        if value not in ("0", "1"):
            raise CommandError("ERROR")
        self._cmgf = int(value)
        return []

    @command("+CSCS")
    def _cmd_cscs(self, op: str, args: list[str]) -> Result:
        if op == "read":
            return ['+CSCS: "%s"' % self._cscs]
        if op == "test":
            return ["+CSCS: (%s)" % ",".join('"%s"' % name for name in _CHARSETS)]
        if not args or args[0].upper() not in _CHARSETS:
            raise self._cme(4)
        self._cscs = args[0].upper()
        return []

    @command("+CSCA", needs_sim=SIM_CMS)
    def _cmd_csca(self, op: str, args: list[str]) -> Result:
        if op == "read":
            if not self.smsc:
                raise self._cms(330)
            return ['+CSCA: "%s",%d' % (self.smsc, 145 if self.smsc.startswith("+") else 129)]
        if op == "set" and args:
            self.smsc = args[0]
        return []

    @command("+CSMP")
    def _cmd_csmp(self, op: str, args: list[str]) -> Result:
        if op == "read":
            return ["+CSMP: %s" % ",".join(str(v) for v in self._csmp)]
        if op == "set":
            for index, value in enumerate(args[:4]):
                if value:
                    if not value.isdigit():
                        raise self._cms(305)
                    self._csmp[index] = int(value)
        return []

    @command("+CNMI")
    def _cmd_cnmi(self, op: str, args: list[str]) -> Result:
        if op == "test":
            return ["+CNMI: %s" % ",".join("(%s)" % ",".join(map(str, r)) for r in _CNMI_RANGES)]
        if op == "read":
            return ["+CNMI: %s" % ",".join(map(str, self._cnmi))]
        if op != "set" or not args:
            raise self._cms(302)
        values = _parse_cnmi(",".join(args), self._cnmi)
        if values is None:
            raise self._cms(303)
        self._cnmi = values
        return []

    @command("+CSMS")
    def _cmd_csms(self, op: str, args: list[str]) -> Result:
        if op == "test":
            return ["+CSMS: (0,1)"]
        if op == "read":
            return ["+CSMS: %d,1,1,1" % self._csms]
        if op != "set" or not args or args[0] not in ("0", "1"):
            raise self._cms(303)
        self._csms = int(args[0])
        return ["+CSMS: 1,1,1"]

    @command("+CNMA")
    def _cmd_cnma(self, op: str, args: list[str]) -> Result:
        if op == "test":
            return ["+CNMA: (0-2)"] if self._cmgf == 0 else []
        with self._lock:
            if self._csms != 1 or self._unacknowledged == 0:
                raise self._cms(340)
            self._unacknowledged -= 1
        return []

    # The storages.

    @command("+CPMS", needs_sim=SIM_CMS)
    def _cmd_cpms(self, op: str, args: list[str]) -> Result:
        if op == "test":
            readable = '("ME","SM","SR")' if self.report_storage else '("ME","SM")'
            return ['+CPMS: %s,("ME","SM"),("ME","SM")' % readable]
        with self._lock:
            if op == "read":
                return ["+CPMS: " + ",".join('"%s",%d,%d' % self._usage(name) for name in self._cpms)]
            if op != "set" or not args or len(args) > 3:
                raise self._cms(302)
            chosen = [name.upper() for name in args]
            for position, name in enumerate(chosen):
                if name not in STORAGES or (name == "SR" and (position > 0 or not self.report_storage)):
                    raise self._cms(302)
            self._cpms[: len(chosen)] = chosen
            return ["+CPMS: " + ",".join("%d,%d" % self._usage(name)[1:] for name in self._cpms)]

    def _usage(self, storage: str) -> tuple[str, int, int]:
        return storage, self._store.used(storage), self._store.size

    @command("+CMGL", needs_sim=SIM_CMS)
    def _cmd_cmgl(self, op: str, args: list[str]) -> Result:
        if op == "test":
            if self._cmgf == 0:
                return ["+CMGL: (0-4)"]
            return ["+CMGL: (%s)" % ",".join('"%s"' % name for name in STATUS_NAMES)]
        wanted = args[0].upper() if args else ("0" if self._cmgf == 0 else "REC UNREAD")
        names = ("0", "1", "2", "3", "4") if self._cmgf == 0 else STATUS_NAMES
        if wanted not in names:
            raise self._cms(302)
        status = names.index(wanted)
        lines: list[str] = []
        with self._lock:
            storage = self._cpms[0]
            for message in self._store.listed(storage, status):
                lines.extend(self._stored_lines("+CMGL", message))
                self._mark_read(message)
        return lines

    @command("+CMGR", needs_sim=SIM_CMS)
    def _cmd_cmgr(self, op: str, args: list[str]) -> Result:
        if op == "test":
            return []
        if op != "set" or not args or not args[0].isdigit():
            raise self._cms(302)
        with self._lock:
            message = self._store.get(self._cpms[0], int(args[0]))
            if message is None:
                raise self._cms(321)
            self._mark_read(message)
            return self._stored_lines("+CMGR", message)

    def _mark_read(self, message: StoredMessage) -> None:
        if message.kind != "submit" and not message.read:
            self._store.put(message._replace(read=True))

    def _stored_lines(self, command: str, message: StoredMessage) -> list[str]:
        """A stored message as AT+CMGL (with its index) or AT+CMGR shows it, in the current mode."""
        index = "%d," % message.index if command == "+CMGL" else ""
        if self._cmgf == 0:
            length = _tpdu_length(message.pdu)
            return ["%s: %s%d,,%d" % (command, index, message.status, length), message.pdu]
        status = STATUS_NAMES[message.status]
        if message.kind == "report":
            report = _report_fields(message.pdu)
            return ['%s: %s"%s",%s' % (command, index, status, report)]
        if message.kind == "submit":
            return ['%s: %s"%s","%s",' % (command, index, status, message.number), self._text_data(message.text)]
        stamp = _text_time(message.received)
        header = '%s: %s"%s","%s",,"%s"' % (command, index, status, message.number, stamp)
        return [header, self._text_data(message.text)]

    @command("+CMGD", needs_sim=SIM_CMS)
    def _cmd_cmgd(self, op: str, args: list[str]) -> Result:
        if op == "test":
            return ["+CMGD: (1-%d),(0-4)" % self._store.size]
        if op != "set" or not args or not args[0].isdigit():
            raise self._cms(302)
        flag = args[1] if len(args) > 1 else "0"
        if flag not in ("0", "1", "2", "3", "4"):
            raise self._cms(302)
        index = int(args[0])
        if flag == "0" and not 1 <= index <= self._store.size:
            raise self._cms(321)
        with self._lock:
            self._store.delete(self._cpms[0], index, int(flag))
        return []


def _parse_cnmi(text: str, current: Optional[list[int]] = None) -> Optional[list[int]]:
    """+CNMI's five values from "mode,mt,bm,ds,bfr" (omitted ones keep `current`, or 0); None if out of range."""
    values = list(current) if current is not None else [0] * len(_CNMI_RANGES)
    given = [value.strip() for value in text.split(",")]
    if len(given) > len(_CNMI_RANGES):
        return None
    for position, value in enumerate(given):
        if not value:
            continue
        if not value.isdigit() or int(value) not in _CNMI_RANGES[position]:
            return None
        values[position] = int(value)
    return values


def _pairs(text: str) -> list[str]:
    return [text[i : i + 2] for i in range(0, len(text), 2)]


def _tpdu_length(pdu: str) -> int:
    """The octets of a PDU shown with its SMSC field, without that field: the length AT+CMGR and +CMT give."""
    return len(pdu) // 2 - 1 - int(pdu[:2], 16)


def _text_time(when: datetime) -> str:
    """A time stamp as text mode shows it: "yy/MM/dd,hh:mm:ss±zz" (zone in quarters of an hour)."""
    offset = when.utcoffset()
    quarters = int(offset.total_seconds() // 900) if offset is not None else 0
    return when.strftime("%y/%m/%d,%H:%M:%S") + "%+03d" % quarters


def _report_fields(pdu: str) -> str:
    """A status report's fields as text mode shows them: <fo>,<mr>,<ra>,<tora>,<scts>,<dt>,<st>."""
    report = decode_status_report_pdu(pdu)
    return '%d,%d,"%s",%d,"%s","%s",%d' % (
        report.first_octet,
        report.reference,
        report.number,
        report.type_of_address,
        _text_time(report.submitted),
        _text_time(report.done),
        report.status,
    )
