"""Sends one message with pelloran through simulated modems on pseudo-terminals, using the real driver."""

import argparse
import sys
import time

import pelloran.send_sms
from pelloran._driver import status_name
from pelloran.simulator import ModemSimulator


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("number", nargs="?", default="+15555550123", help="the recipient (default: %(default)s)")
    parser.add_argument("text", nargs="?", default="Disk /var is 91% full on backup-01", help="the message")
    options = parser.parse_args(argv)

    # Two ports, as on a machine with a second serial device: the first holds
    # something that is not a modem, the second a healthy modem with coverage.
    with ModemSimulator.scenario("garbage") as other, ModemSimulator.scenario("healthy") as modem:
        ports = [other.path, modem.path]
        print("simulated ports: %s (not a modem), %s (modem)" % tuple(ports))
        # The simulated ports are pseudo-terminals, which discovery does not
        # list; a caller points send_sms at them by rebinding serial_ports.
        pelloran.send_sms.serial_ports = lambda: list(ports)
        started = time.monotonic()
        status = pelloran.send_sms.send_sms(options.number, options.text)
        name = status_name(pelloran.send_sms.SentSms, status)
        print("send_sms returned %r (%s) after %.1f s" % (status, name, time.monotonic() - started))
        for message in modem.wait_for_messages(1, timeout=5):
            print("the modem received for %s: %r" % (message.number, message.text))
    return 0


if __name__ == "__main__":
    sys.exit(main())
