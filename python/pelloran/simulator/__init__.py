"""A simulated GSM modem on a pseudo-terminal, for testing code that sends SMS.

The real pyserial and the real gsmmodem driver talk to it as to a modem on a
serial port. The package is laid out by concern:

- codec.py      GSM 03.38 alphabet and SMS-SUBMIT PDU decoding
- engine.py     the AT engine: commands, SIM, network, messaging state and the
                records of what arrived (AtEngine, Message, Submission, StatusReport)
- store.py      the message storages (SM, ME, SR) that AT+CPMS, AT+CMGL, AT+CMGR,
                AT+CMGD and AT+CMGW share
- modem.py      ModemSimulator: the engine on a pseudo-terminal, one thread each
- scenarios.py  named presets of the engine's settings
- stick.py      UsbStick: a USB modem stick's ports (silent, NMEA, AT line)
- __main__.py   the program: python -m pelloran.simulator
"""

from .codec import (
    GSM7_BASIC,
    GSM7_EXTENSION,
    Concatenation,
    DeliverPart,
    PduError,
    StatusReportPdu,
    SubmitPdu,
    decode_gsm7,
    decode_status_report_pdu,
    decode_submit_pdu,
    encode_deliver_parts,
    encode_deliver_pdu,
    encode_status_report_pdu,
    fits_gsm7,
    unpack_septets,
)
from .engine import (
    DEFAULT_PROMPT_TIMEOUT,
    FOREIGN_VENDOR_COMMANDS,
    REPORT_OUTCOMES,
    AtEngine,
    Message,
    StatusReport,
    StoredMessage,
    StoreFull,
    Submission,
)
from .modem import ModemSimulator
from .scenarios import SCENARIOS, scenario_settings
from .stick import UsbStick

__all__ = [
    "DEFAULT_PROMPT_TIMEOUT",
    "FOREIGN_VENDOR_COMMANDS",
    "REPORT_OUTCOMES",
    "GSM7_BASIC",
    "GSM7_EXTENSION",
    "SCENARIOS",
    "StoredMessage",
    "AtEngine",
    "Concatenation",
    "DeliverPart",
    "Message",
    "ModemSimulator",
    "PduError",
    "StatusReport",
    "StatusReportPdu",
    "StoreFull",
    "SubmitPdu",
    "Submission",
    "UsbStick",
    "decode_gsm7",
    "decode_status_report_pdu",
    "decode_submit_pdu",
    "encode_deliver_parts",
    "encode_deliver_pdu",
    "encode_status_report_pdu",
    "fits_gsm7",
    "scenario_settings",
    "unpack_septets",
]
