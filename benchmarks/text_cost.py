"""Times `pelloran send` of a one-part emoji text (UCS-2) beside a one-part GSM-7 text, the whole command each time.

Each send is the program in a new process, with --port on one simulated modem and a state folder of its own, so
that the user's port memory is neither read nor changed. The two texts alternate, so that a machine that slows
down meanwhile slows both.
"""

import os
import statistics
import sys
import tempfile
from typing import NamedTuple

from _processes import timed_send

NUMBER = "+15551234567"
GSM7_TEXT = "disk full on db-01"
EMOJI_TEXT = "\U0001f525 disk full on db-01"
REPEATS = 7


class TextCostTimes(NamedTuple):
    gsm7: float  # median seconds of a pelloran send of the GSM-7 text
    emoji: float  # median seconds of a pelloran send of the emoji text
    repeats: int
    arrived: list  # (text, encoding, parts) of each message the simulator received
    errors: list


def _send(port: str, state: str, text: str) -> float:
    environment = dict(os.environ, PELLORAN_STATE_DIR=state, PYTHONIOENCODING="utf-8")
    environment.pop("PELLORAN_PIN", None)
    program = os.path.join(os.path.dirname(sys.executable), "pelloran")
    return timed_send([program, "send", "--port", port, NUMBER, text], environment)


def time_text_cost(repeats: int = REPEATS) -> TextCostTimes:
    """One send of each text to warm the caches, then `repeats` of each, alternating."""
    from pelloran.simulator import ModemSimulator

    errors: list = []
    gsm7, emoji = [float("nan")], [float("nan")]
    with tempfile.TemporaryDirectory(prefix="pelloran-bench-state-") as state:
        sim = ModemSimulator.scenario("healthy").start()
        try:
            _send(sim.path, state, GSM7_TEXT)
            _send(sim.path, state, EMOJI_TEXT)
            gsm7, emoji = [], []
            for _ in range(repeats):
                gsm7.append(_send(sim.path, state, GSM7_TEXT))
                emoji.append(_send(sim.path, state, EMOJI_TEXT))
        except RuntimeError as failure:
            errors.append(str(failure))
        finally:
            sim.close()
        arrived = [(message.text, message.encoding, message.parts) for message in sim.messages]
        errors.extend(sim.errors)
    return TextCostTimes(statistics.median(gsm7), statistics.median(emoji), repeats, arrived, errors)


def rows(times: TextCostTimes, row: str, seconds, verdict) -> list:
    """The benchmark's lines, in bench.py's table layout."""
    expected = {(GSM7_TEXT, "gsm7", 1), (EMOJI_TEXT, "ucs2", 1)}
    exact = len(times.arrived) == 2 * (times.repeats + 1) and set(times.arrived) == expected
    return [
        row % ("1-part text, whole pelloran send command", "sends", "emoji", "GSM-7", "ratio", "target"),
        row
        % (
            "UCS-2 emoji text against GSM-7 text",
            "%d + %d" % (times.repeats, times.repeats),
            seconds(times.emoji),
            seconds(times.gsm7),
            "%.3f" % (times.emoji / times.gsm7),
            verdict(times.emoji / times.gsm7, 1.05),
        ),
        "  %d messages received, each exactly as sent, in one part of its alphabet: %s; %d errors%s"
        % (len(times.arrived), exact, len(times.errors), "".join("\n  " + error for error in times.errors)),
    ]


if __name__ == "__main__":
    result = time_text_cost()
    print(result)
    sys.exit(1 if result.errors else 0)
