"""A scriptable stand-in for gsmmodem.modem: each port's modem connects, fails or sends as the test says."""

# What each port's modem does: a dict whose keys name a step ("init",
# "connect", "wait", "send", "status", "close") and whose values are exception
# instances to raise there, or callables run there with the modem (to observe
# the moment or to raise). "status" may instead hold the value to report, and
# "truth" the modem's truth value or an exception its truth test raises. A port
# absent from the dict has a healthy modem whose messages are ENROUTE. The
# driver's parameters are taken by position only, as the caller passes them.
script = {}
# Every call, in order, as tuples: ("GsmModem", port, baudrate),
# ("connect", port, pin), ("wait", port, timeout),
# ("sendSms", port, number, text, keywords, further positionals) and
# ("close", port).
log = []
# False leaves the calls unrecorded: a timing or leak loop would only grow the log.
recording = True


class SentSms:
    ENROUTE = 0
    DELIVERED = 1
    FAILED = 2

    def __init__(self, number, text, status):
        self.number = number
        self.text = text
        self.status = status


class _NoStatus:
    """A sent message without a status attribute."""


class GsmModem:
    def __init__(self, port, baudrate=115200, /, *args, **kwargs):
        if recording:
            log.append(("GsmModem", port, baudrate))
        self.port = port
        self._raise("init")

    def _step(self, name, default=None):
        return (script.get(self.port) or {}).get(name, default)

    def _raise(self, name):
        failure = self._step(name)
        if isinstance(failure, BaseException):
            # Raised afresh each time: a re-raised instance would grow its old traceback.
            raise failure.with_traceback(None)
        if callable(failure):
            failure(self)

    def __bool__(self):
        truth = self._step("truth", True)
        if isinstance(truth, BaseException):
            raise truth.with_traceback(None)
        return bool(truth)

    def connect(self, pin=None, /, *args, **kwargs):
        if recording:
            log.append(("connect", self.port, pin))
        self._raise("connect")

    def waitForNetworkCoverage(self, timeout=None, /):
        if recording:
            log.append(("wait", self.port, timeout))
        self._raise("wait")
        return 20

    def sendSms(self, destination, text, /, *args, **kwargs):
        if recording:
            log.append(("sendSms", self.port, destination, text, dict(kwargs), args))
        self._raise("send")
        status = self._step("status", SentSms.ENROUTE)
        if status is _NoStatus:
            return _NoStatus()
        return SentSms(destination, text, status)

    def close(self):
        if recording:
            log.append(("close", self.port))
        self._raise("close")


NO_STATUS = _NoStatus


def reset():
    global recording
    script.clear()
    del log[:]
    recording = True
