"""A simulated GSM modem on a pseudo-terminal, for testing code that sends SMS.

The real pyserial and the real gsmmodem driver talk to it as to a modem on a
serial port. The package is laid out by concern:

- codec.py      GSM 03.38 alphabet, SMS PDUs (SUBMIT decoded; DELIVER and
                STATUS-REPORT encoded)
- store.py      the message storages (SM, ME, SR) that AT+CPMS, AT+CMGL, AT+CMGR,
                AT+CMGD and AT+CMGW share
- base.py       what every command family stands on (EngineBase, @command)
- engine.py     AtEngine: the dispatch of the AT dialogue over the command
                families, one file each: basics.py (identity, echo, ATZ),
                sim.py (SIM and PIN), network.py (radio and registration),
                messaging.py (storages and receiving), text_entry.py (the
                "> " prompt), reports.py (status reports: StatusReport),
                sms.py (sending: Message, Submission), voice.py (voice
                calls: PlacedCall), ussd.py, ims.py (SMS over IMS),
                recovery.py (a hang, a stuck radio, AT+CFUN=1,1)
- modem.py      ModemSimulator: the engine on a pseudo-terminal, one thread each
- scenarios.py  named presets of the engine's settings
- stick.py      UsbStick: a USB modem stick's ports (silent, NMEA, AT line)
- program.py    the program: its options and its run, which `pelloran simulate`
                and `python -m pelloran.simulator` (__main__.py) share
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
from .engine import FOREIGN_VENDOR_COMMANDS, AtEngine
from .modem import ModemSimulator
from .reports import REPORT_OUTCOMES, StatusReport, report_status
from .scenarios import SCENARIOS, scenario_settings
from .sms import Message, Submission
from .stick import UsbStick
from .store import StoredMessage, StoreFull
from .text_entry import DEFAULT_PROMPT_TIMEOUT
from .voice import CALL_OUTCOMES, PlacedCall

__all__ = [
    "CALL_OUTCOMES",
    "PlacedCall",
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
    "report_status",
    "scenario_settings",
    "unpack_septets",
]
