"""Times `pelloran send` on the simulated USB stick: the first send (the search), the second (the port memory), and --port on the AT line.

Each send is the program itself in a new process, with discovery pointed at
the stick's three pseudo-terminals (silent diagnostic line, NMEA line, AT
line, in that order) and a state folder of its own, so the user's memory is
neither read nor changed.
"""

import json
import os
import statistics
import sys
import tempfile
from typing import NamedTuple

from _processes import timed_send

NUMBER = "+15551234567"
TEXT = "pelloran bench"
REPEATS = 3

# The program, run as its console script runs it, after rebinding `glob` in
# the submodule's namespace so that serial_ports() lists the stick's ports.
_LAUNCHER = """\
import json, sys, types
import pelloran.send_sms as module
paths = json.loads(sys.argv[1])
module.glob = types.SimpleNamespace(glob=lambda pattern: list(paths))
from pelloran.cli import main
sys.exit(main(sys.argv[2:]))
"""


class PortMemoryTimes(NamedTuple):
    first: float  # the first send: no memory yet, the search walks the stick's ports
    second: float  # median of the sends that start from the remembered port
    port: float  # median of the sends with --port on the AT line
    repeats: int
    messages: int  # messages the AT line received
    errors: list  # simulator errors and failed sends


def _send(paths, state, *options) -> float:
    environment = dict(os.environ, PELLORAN_STATE_DIR=state)
    return timed_send([sys.executable, "-c", _LAUNCHER, json.dumps(paths), "send", *options, NUMBER, TEXT], environment)


def time_port_memory(repeats: int = REPEATS) -> PortMemoryTimes:
    """The first send, then `repeats` sends from memory and `repeats` with --port, alternating."""
    from pelloran.simulator import UsbStick

    errors: list = []
    with UsbStick() as stick, tempfile.TemporaryDirectory(prefix="pelloran-bench-state-") as state:
        paths = stick.paths
        modem = stick.modem.path
        try:
            first = _send(paths, state)
            second, port = [], []
            for _ in range(repeats):
                second.append(_send(paths, state))
                port.append(_send(paths, state, "--port", modem))
        except RuntimeError as failure:
            errors.append(str(failure))
            first, second, port = float("nan"), [float("nan")], [float("nan")]
        messages = len(stick.modem.messages)
        errors.extend(stick.errors)
    return PortMemoryTimes(first, statistics.median(second), statistics.median(port), repeats, messages, errors)


def rows(times: PortMemoryTimes, row: str, seconds, verdict) -> list:
    """The benchmark's lines, in bench.py's table layout."""
    return [
        row % ("port memory, simulated USB stick, program", "sends", "send", "--port", "ratio", "target (CPython 3.9)"),
        row
        % (
            "first pelloran send, searching",
            "1",
            seconds(times.first),
            seconds(times.port),
            "%.2f" % (times.first / times.port),
            "(2 silent lines first)",
        ),
        row
        % (
            "second pelloran send, remembered port",
            "%d + %d" % (times.repeats, times.repeats),
            seconds(times.second),
            seconds(times.port),
            "%.3f" % (times.second / times.port),
            verdict(times.second / times.port, 1.2),
        ),
        "  %d messages received on the AT line, %d errors%s"
        % (times.messages, len(times.errors), "".join("\n  " + error for error in times.errors)),
    ]


if __name__ == "__main__":
    result = time_port_memory()
    print(result)
    sys.exit(1 if result.errors or result.messages != 1 + 2 * result.repeats else 0)
