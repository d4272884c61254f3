"""Type information for pelloran.send_sms: serial port discovery and sending an SMS through a GSM modem."""

import __future__

import glob as glob
import sys as sys
import time as time

# Neither pyserial nor the driver ships type information: both are Any to a checker.
import serial as serial  # type: ignore[import-untyped]
from gsmmodem.modem import GsmModem as GsmModem, SentSms as SentSms  # type: ignore[import-untyped]

print_function: __future__._Feature

# Line speed in bits per second handed to every GsmModem (115200).
BAUDRATE: int
# SIM PIN handed to GsmModem.connect; None when the SIM needs none.
PIN: str | None

def serial_ports() -> list[str]:
    """Names of the serial ports on this platform that open and close."""
    ...

def send_sms(phone_number: str, text: str) -> int:
    """Sends the text through the first port whose modem connects with network coverage.

    Returns the driver's status (SentSms.ENROUTE, SentSms.DELIVERED or
    SentSms.FAILED); raises Exception("Gsm Device Not Found") when no modem
    connects.
    """
    ...
