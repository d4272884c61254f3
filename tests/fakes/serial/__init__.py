"""A scriptable stand-in for pyserial: each port opens, or fails to open or to close, as the test says."""

# What happens to each port: absent or None, it opens and closes; an exception
# instance under "open" or "close" is raised by that step.
ports = {}
# Every call, in order: ("open", port) and ("close", port).
log = []
# False leaves the calls unrecorded: a timing or leak loop would only grow the log.
recording = True


class SerialException(Exception):
    """Unlike pyserial's, not an OSError, so that tests can tell the two caught classes apart."""


def _step(port, name):
    failure = (ports.get(port) or {}).get(name)
    if failure is not None:
        # Raised afresh each time: a re-raised instance would grow its old traceback.
        raise failure.with_traceback(None)


class Serial:
    def __init__(self, port, *args, **kwargs):
        if recording:
            log.append(("open", port))
        self.port = port
        _step(port, "open")

    def close(self):
        if recording:
            log.append(("close", self.port))
        _step(self.port, "close")


def reset():
    global recording
    ports.clear()
    del log[:]
    recording = True
