"""Sends one message with pelloran through simulated modems on pseudo-terminals, using the real driver.

With --stick: pelloran probe on a simulated USB modem stick, then two sends through it.
"""

import argparse
import os
import sys
import tempfile
import time
import types

import pelloran.send_sms
from pelloran import cli
from pelloran._driver import status_name
from pelloran.simulator import ModemSimulator, UsbStick


def stick_demo(number, text):
    """pelloran probe on a simulated USB modem stick, then two sends: the first searches, the second remembers."""
    with UsbStick() as stick, tempfile.TemporaryDirectory(prefix="pelloran-demo-state-") as state:
        paths = stick.paths
        print("simulated USB stick: %s (diagnostics, silent), %s (GPS, NMEA), %s (modem)" % tuple(paths))
        # The stick's ports are pseudo-terminals, which the platform's pattern
        # does not match; discovery is pointed at them through `glob`, and the
        # program remembers into a folder of its own, not the user's.
        pelloran.send_sms.glob = types.SimpleNamespace(glob=lambda pattern: list(paths))
        os.environ["PELLORAN_STATE_DIR"] = state
        for title, args in (
            ("pelloran probe", ["probe"]),
            ("pelloran send (first: searches the stick's ports)", ["send", number, text]),
            ("pelloran send (second: the remembered port first)", ["send", number, text]),
        ):
            print("\n$ %s" % title)
            sys.stdout.flush()
            started = time.monotonic()
            status = cli.main(args)
            print("(exit status %d after %.1f s)" % (status, time.monotonic() - started))
        print("\nthe modem received %d messages" % len(stick.modem.wait_for_messages(2, timeout=5)))
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("number", nargs="?", default="+15555550123", help="the recipient (default: %(default)s)")
    parser.add_argument("text", nargs="?", default="Disk /var is 91% full on backup-01", help="the message")
    parser.add_argument(
        "--stick",
        action="store_true",
        help="probe a simulated USB modem stick (silent, NMEA and AT line) and send through it twice (about 35 s)",
    )
    options = parser.parse_args(argv)
    if options.stick:
        return stick_demo(options.number, options.text)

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
