"""Pure-Python rendering of pelloran.send_sms's serial_ports() and send_sms(), run by bench.py in a copy of the submodule's namespace."""
# Not imported as a module: bench.py executes this source in a dict that holds
# the submodule's bindings (sys, glob, serial, GsmModem, BAUDRATE, PIN, ...),
# so every free name below is looked up there at each use, as the native
# functions look them up in the submodule's namespace.
#
# It does the work the native functions do on the benchmark's fakes, so that
# the two are timed on like work: one os.access() per candidate (the device
# lock's check that the name names a device; the fakes' names name none, so
# that is all the lock does), one question to logging per call, the time
# spent on each port, the PIN-rejection check of each failure, and a note
# per port given up on "Gsm Device Not Found".

import logging as _logging
import os as _os
import time as _time

_log = _logging.getLogger("pelloran")


def _lock(port):
    # The device lock's first step; a name that names no device (none of the
    # fakes' names does) takes no lock, so it is the lock's only step here.
    if isinstance(port, str):
        _os.access(port, _os.F_OK)


def _pin_rejected(exc):
    names = [cls.__name__ for cls in type(exc).__mro__]
    if "IncorrectPinError" in names:
        return True
    return "CommandError" in names and str(getattr(exc, "command", "")).startswith("AT+CPIN=")


def _note(port, exc, seconds):
    text = "" if not exc.args or exc.args == (None,) else str(exc)
    tenths = round(seconds * 10) if seconds > 0 else 0
    note = "%s: %s after %d.%d s" % (port, type(exc).__name__, tenths // 10, tenths % 10)
    return note + ": " + text if text else note


def serial_ports():
    """Lists serial port names

    :raises EnvironmentError:
        On unsupported or unknown platforms
    :returns:
        A list of the serial ports available on the system
    """
    if sys.platform.startswith("win"):
        ports = ["COM%s" % (i + 1) for i in range(256)]
    elif sys.platform.startswith("linux") or sys.platform.startswith("cygwin"):
        ports = glob.glob("/dev/tty[A-Za-z]*")
    elif sys.platform.startswith("darwin"):
        ports = glob.glob("/dev/tty.*")
    else:
        raise EnvironmentError("Unsupported platform")

    _log.isEnabledFor(_logging.DEBUG)
    result = []
    for port in ports:
        _lock(port)
        try:
            s = serial.Serial(port)
            s.close()
            result.append(port)
        except (OSError, serial.SerialException):
            pass
    return result


def send_sms(phone_number: str, text: str) -> int:
    """Sends an sms and returns the sent sms status ( one of SentSms.ENROUTE, SentSms.DELIVERED, SentSms.FAILED )"""
    _log.isEnabledFor(_logging.INFO)
    modem = None
    chosen = False
    given_up = []
    for port in serial_ports():
        _lock(port)
        started = _time.monotonic()
        candidate = GsmModem(port, BAUDRATE)
        try:
            candidate.connect(PIN)
            candidate.waitForNetworkCoverage(30)
        except Exception as exc:
            # Given up: closed once, an Exception from that close dropped
            # (the driver raises there when connect never opened the line).
            try:
                candidate.close()
            except Exception:
                pass
            if _pin_rejected(exc):
                raise
            exc.__traceback__ = None
            given_up.append((port, exc, _time.monotonic() - started))
            continue
        except BaseException:
            try:
                candidate.close()
            except Exception:
                pass
            raise
        modem = candidate
        chosen = True
        break

    try:
        usable = True if modem else False
    except BaseException:
        try:
            modem.close()
        except Exception:
            pass
        raise
    if not usable:
        # A chosen modem that tests false is given up like any other.
        if chosen:
            try:
                modem.close()
            except Exception:
                pass
        not_found = Exception("Gsm Device Not Found")
        not_found.__notes__ = [_note(port, exc, seconds) for port, exc, seconds in given_up]
        raise not_found

    try:
        sentSms = modem.sendSms(phone_number, text, waitForDeliveryReport=False, deliveryTimeout=30)
        status = sentSms.status
    finally:
        modem.close()
    return status
