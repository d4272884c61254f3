"""The SMS-SUBMIT PDUs of the program's, the outbox's and the gateway's sends: the parts of pelloran.text, whole.

The driver encodes UCS-2 one code point per 16-bit unit, so a character outside the BMP stops it (``byte must be
in range(0, 256)``), and it cuts UCS-2 texts every 67 units, through surrogate pairs. The modem class that the
program, the outbox and the gateway bind for a send (pelloran._modem.Modem) sends with `WholeCharacters.sendSms`
instead: the alphabet and the parts are those that `pelloran.text.measure` tells, the PDUs are laid out as the
driver lays out its own (with its encoders of the address and the septets), and the AT exchange and the
bookkeeping after it are the driver's.
"""

from __future__ import annotations

import logging
import threading
from typing import Any

# The driver ships no types.
from gsmmodem import modem as _driver_modem, pdu as _driver_pdu  # type: ignore[import-untyped]
from gsmmodem.exceptions import CommandError, TimeoutException  # type: ignore[import-untyped]
from gsmmodem.util import lineStartingWith  # type: ignore[import-untyped]

from pelloran import text as _text

_SUBMIT = 0x01
_STATUS_REPORT_REQUEST = 0x20
_USER_DATA_HEADER = 0x40
_DATA_CODING = {_text.GSM7: 0x00, _text.UCS2: 0x08}

log = logging.getLogger("pelloran.message")


def submit_pdus(number: str, text: str, reference: int) -> tuple[_text.Measure, list[_driver_pdu.Pdu]]:
    """The measure of `text` and one SMS-SUBMIT PDU per part, for `number`, with message reference `reference`.

    As the driver's own PDUs: no SMSC address (the modem's is used), a status report requested, the message
    reference doubling as the reference of a concatenated message. UnsendableText as `measure` raises it.
    """
    measured = _text.measure(text)
    first_octet = _SUBMIT | _STATUS_REPORT_REQUEST
    if measured.parts > 1:
        first_octet |= _USER_DATA_HEADER
    head = bytearray([first_octet, reference])
    head.extend(_driver_pdu._encodeAddressField(number))
    head.extend((0x00, _DATA_CODING[measured.encoding]))  # protocol identifier, data coding scheme
    pdus = []
    for sequence, part in enumerate(measured.part_texts, 1):
        header = bytearray()
        if measured.parts > 1:
            concatenation = _driver_pdu.Concatenation()
            concatenation.reference, concatenation.parts, concatenation.number = reference, measured.parts, sequence
            header = concatenation.encode()
        data = bytearray([0x00]) + head  # 0x00: no SMSC address
        data.extend(_user_data(part, measured.encoding, header))
        pdus.append(_driver_pdu.Pdu(data, len(data) - 1))
    return measured, pdus


def _user_data(part: str, encoding: str, header: bytearray) -> bytearray:
    """User data length, header and text of one part, as the driver's encodeSmsSubmitPdu lays them out."""
    out = bytearray()
    if encoding == _text.GSM7:
        septets = _driver_pdu.encodeGsm7(part)
        length = len(septets)
        if header:
            # Fill bits bring the text to a septet boundary after the header and its length octet.
            shift = ((len(header) + 1) * 8) % 7
            payload = _driver_pdu.packSeptets(septets, padBits=shift)
            length += len(header) + 1 + (1 if shift else 0)
        else:
            payload = _driver_pdu.packSeptets(septets)
    else:
        payload = bytearray(part.encode("utf-16-be"))
        length = len(payload) + (len(header) + 1 if header else 0)
    out.append(length)
    if header:
        out.append(len(header))
        out.extend(header)
    out.extend(payload)
    return out


class WholeCharacters:
    """Mixed in ahead of the driver's GsmModem: sendSms sends the parts of pelloran.text, each character whole.

    Text mode, flash messages and everything else stay the driver's. The driver's exchange of AT+CSCS before each
    message is left out: the character set it picks applies to text mode and phone book strings, while a PDU
    carries its own data coding.
    """

    def sendSms(
        self,
        destination: str,
        text: str,
        waitForDeliveryReport: bool = False,
        deliveryTimeout: float = 15,
        sendFlash: bool = False,
    ) -> Any:
        modem: Any = self
        if modem.smsTextMode or sendFlash:
            return super().sendSms(destination, text, waitForDeliveryReport, deliveryTimeout, sendFlash)  # type: ignore[misc]
        measured, pdus = submit_pdus(destination, text, modem._smsRef)
        log.info(
            "message to %s: %s, %d part%s, %d %s",
            destination,
            measured.encoding,
            measured.parts,
            "" if measured.parts == 1 else "s",
            measured.units,
            "septets" if measured.encoding == _text.GSM7 else "UTF-16 units",
        )
        result = None
        # Each part's reference, as the modem gave it: the network's status reports name the part by it.
        references = []
        for pdu in pdus:
            modem.write("AT+CMGS=%d" % pdu.tpduLength, timeout=5, expectedResponseTermSeq="> ")
            result = lineStartingWith("+CMGS:", modem.write(str(pdu), timeout=35, writeTerm=_driver_modem.CTRLZ))
            if result is not None:
                references.append(int(result[7:]) % 256)
        if result is None:
            raise CommandError("Modem did not respond with +CMGS response")
        # From here on as the driver: the reference pairs status reports with the message.
        reference = int(result[7:])
        modem._smsRef = reference + 1 if reference < 255 else 0
        sms = _driver_modem.SentSms(destination, text, reference)
        sms.references = references
        modem.sentSms[reference] = sms
        if waitForDeliveryReport:
            return _wait_for_report(modem, sms, deliveryTimeout)
        return sms


def _wait_for_report(modem: Any, sms: Any, timeout: float) -> Any:
    modem._smsStatusReportEvent = threading.Event()
    arrived = modem._smsStatusReportEvent.wait(timeout)
    modem._smsStatusReportEvent = None
    if not arrived:
        raise TimeoutException()
    return sms
