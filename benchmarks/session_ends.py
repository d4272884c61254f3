"""Times the two ends of a session on the simulated modem: the line reset before it, and close() after it.

- the line reset: `DeviceLock.cancel_text_entry`, the step send_sms takes
  before the driver's connect (it ends a message body that a killed sender
  left open at the "> " prompt), on a healthy modem and on one left at the
  prompt, each followed by a driver session as in a send;
- close: the program's modem class against the driver's own, each opened as
  send_sms opens it (the 50 ms read timeout of its mend), after one command.

Each figure is the median of REPEATS runs, in milliseconds. Run alone
(`python benchmarks/session_ends.py`) or from bench.py.
"""

import os
import statistics
import sys
import tempfile
import time
from typing import NamedTuple

REPEATS = 25
RESET_TARGET_MS = 5.0  # the line reset on a healthy modem: no fixed wait, only the modem's own answer
CLOSE_TARGET_MS = 5.0  # close() of the program's modem class


class SessionEnds(NamedTuple):
    reset_healthy: float  # ms, the line reset on a modem that listens
    reset_at_prompt: float  # ms, the line reset on a modem left reading a message body
    close_program: float  # ms, close() of pelloran's modem class
    close_driver: float  # ms, close() of the driver's GsmModem
    brought_back: int  # of REPEATS modems left at the prompt, those that answered the driver afterwards


def _reset(path: str, at_prompt: bool, sim: object) -> tuple:
    from gsmmodem.modem import GsmModem

    import pelloran._device_lock as device_lock

    if at_prompt:
        sim.leave_at_prompt()  # type: ignore[attr-defined]
    lock = device_lock.DeviceLock()
    assert lock.try_lock(path) is None
    try:
        started = time.perf_counter()
        lock.cancel_text_entry(115200)
        took = time.perf_counter() - started
        back = not sim.at_prompt  # type: ignore[attr-defined]
        # The driver's own session follows, as in a send: it finds a modem that listens and no stray answer,
        # and leaves the modem as a send leaves it (echo off) for the next reset.
        modem = GsmModem(path, 115200)
        modem.timeout = 0.05
        modem.connect(None)
        modem.close()
    finally:
        lock.release()
    return took, back


def _close(path: str, modem_class: type) -> float:
    modem = modem_class(path, 115200)
    modem.timeout = 0.05  # as send_sms's mend sets it
    modem.connect(None)
    started = time.perf_counter()
    modem.close()
    return time.perf_counter() - started


def time_session_ends(repeats: int = REPEATS) -> SessionEnds:
    from gsmmodem.modem import GsmModem

    from pelloran._modem import Modem
    from pelloran.simulator import ModemSimulator

    with tempfile.TemporaryDirectory() as folder:
        os.environ["PELLORAN_LOCK_DIR"] = folder
        with ModemSimulator(prompt_timeout=None) as sim:
            healthy = [_reset(sim.path, False, sim)[0] for _ in range(repeats)]
            prompt = [_reset(sim.path, True, sim) for _ in range(repeats)]
            program = [_close(sim.path, Modem) for _ in range(repeats)]
            driver = [_close(sim.path, GsmModem) for _ in range(repeats)]
            assert sim.errors == [], sim.errors

    def ms(samples: list) -> float:
        return 1000 * statistics.median(samples)

    return SessionEnds(
        ms(healthy),
        ms([took for took, _ in prompt]),
        ms(program),
        ms(driver),
        sum(1 for _, back in prompt if back),
    )


def report(times: SessionEnds, repeats: int = REPEATS) -> None:
    print("The ends of a session, simulated modem, median of %d (ms)" % repeats)
    print(
        "  line reset, healthy modem:        %7.2f  (target <= %.0f: %s)"
        % (times.reset_healthy, RESET_TARGET_MS, "met" if times.reset_healthy <= RESET_TARGET_MS else "missed")
    )
    print(
        "  line reset, modem at the prompt:  %7.2f  (brought back %d of %d)"
        % (times.reset_at_prompt, times.brought_back, repeats)
    )
    print(
        "  close(), pelloran's modem class:  %7.2f  (target <= %.0f: %s)"
        % (times.close_program, CLOSE_TARGET_MS, "met" if times.close_program <= CLOSE_TARGET_MS else "missed")
    )
    print("  close(), the driver's GsmModem:   %7.2f" % times.close_driver)


def main() -> int:
    times = time_session_ends()
    report(times)
    return 0 if times.brought_back == REPEATS else 1


if __name__ == "__main__":
    sys.exit(main())
