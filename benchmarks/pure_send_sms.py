"""Pure-Python rendering of pelloran.send_sms's serial_ports() and send_sms(), run by bench.py in a copy of the submodule's namespace."""
# Not imported as a module: bench.py executes this source in a dict that holds
# the submodule's bindings (sys, glob, serial, GsmModem, BAUDRATE, PIN, ...),
# so every free name below is looked up there at each use, as the native
# functions look them up in the submodule's namespace.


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

    result = []
    for port in ports:
        try:
            s = serial.Serial(port)
            s.close()
            result.append(port)
        except (OSError, serial.SerialException):
            pass
    return result


def send_sms(phone_number: str, text: str) -> int:
    """Sends an sms and returns the sent sms status ( one of SentSms.ENROUTE, SentSms.DELIVERED, SentSms.FAILED )"""
    modem = None
    chosen = False
    for port in serial_ports():
        candidate = GsmModem(port, BAUDRATE)
        try:
            candidate.connect(PIN)
            candidate.waitForNetworkCoverage(30)
        except Exception:
            # Given up: closed once, an Exception from that close dropped
            # (the driver raises there when connect never opened the line).
            try:
                candidate.close()
            except Exception:
                pass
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
        raise Exception("Gsm Device Not Found")

    try:
        sentSms = modem.sendSms(phone_number, text, waitForDeliveryReport=False, deliveryTimeout=30)
        status = sentSms.status
    finally:
        modem.close()
    return status
