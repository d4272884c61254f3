"""Example: list the serial ports, then send one SMS through the GSM modem and report its status."""

import sys
from typing import Optional

from pelloran import send_sms as sms


def describe(status: int) -> str:
    """The driver's name for a sent message's status."""
    names: dict[int, str] = {
        sms.SentSms.ENROUTE: "en route",
        sms.SentSms.DELIVERED: "delivered",
        sms.SentSms.FAILED: "failed",
    }
    return names.get(status, "unknown status %d" % status)


def send(number: str, text: str, pin: Optional[str] = None, baudrate: int = 115200) -> str:
    """Sends one message with the given settings and returns its status as words."""
    saved_pin, saved_baudrate = sms.PIN, sms.BAUDRATE
    sms.PIN, sms.BAUDRATE = pin, baudrate
    try:
        return describe(sms.send_sms(number, text))
    except Exception as exc:  # "Gsm Device Not Found", or the driver's own errors
        return "not sent: %s" % exc
    finally:
        sms.PIN, sms.BAUDRATE = saved_pin, saved_baudrate


def main(argv: list[str]) -> int:
    ports: list[str] = sms.serial_ports()
    print("serial ports:", ", ".join(ports) or "none")
    if len(argv) != 3:
        print("usage: usage.py NUMBER TEXT", file=sys.stderr)
        return 2
    print(send(argv[1], argv[2]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
