"""A scriptable stand-in for pyserial: each port opens, or fails to open or to close, as the test says."""

# What happens to each port: absent or None, it opens and closes; an exception
# instance under "open" or "close" is raised by that step.
ports = {}
# Every call, in order: ("open", port) and ("close", port).
log = []


class SerialException(Exception):
    """Unlike pyserial's, not an OSError, so that tests can tell the two caught classes apart."""


class Serial:
    def __init__(self, port, *args, **kwargs):
        log.append(("open", port))
        self.port = port
        failure = (ports.get(port) or {}).get("open")
        if failure is not None:
            raise failure

    def close(self):
        log.append(("close", self.port))
        failure = (ports.get(self.port) or {}).get("close")
        if failure is not None:
            raise failure


def reset():
    ports.clear()
    del log[:]
