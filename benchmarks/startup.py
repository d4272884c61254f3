"""Start-up of the `pelloran` program: `--version` against `python -c pass`, and `send --port` against a script
that calls the driver directly, both on a port that does not exist (so the rows time the start and a failed open,
not a modem's dialogue); then the modules `send --port` imports that the direct script does not, by import time.

Run it with the interpreter of a venv where pelloran is installed: `python benchmarks/startup.py [runs]`.
"""

import os
import re
import statistics
import subprocess
import sys
import time
from typing import NamedTuple

RUNS = 31
MISSING = "/dev/pelloran-startup-no-such-port"
NUMBER = "+15551234567"

# What a user would write to send without pelloran: the driver on one port, the failure as the exit status.
DIRECT = """
import sys
from gsmmodem.modem import GsmModem
modem = GsmModem(sys.argv[1], 115200)
try:
    modem.connect(None)
except Exception as exc:
    print(exc, file=sys.stderr)
    sys.exit(1)
"""

# Targets: --version within 3 times an empty interpreter's start, send --port within 25 ms of the direct script.
VERSION_RATIO = 3.0
SEND_MARGIN = 0.025


class Row(NamedTuple):
    name: str
    seconds: float


def _script() -> str:
    return os.path.join(os.path.dirname(sys.executable), "pelloran")


def _median_wall(command: list[str], runs: int, status: int) -> float:
    environment = dict(os.environ, PELLORAN_LOCK_TIMEOUT="0")
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        completed = subprocess.run(command, capture_output=True, env=environment)
        times.append(time.perf_counter() - started)
        if completed.returncode != status:
            raise SystemExit(
                "%s exited %d, not %d:\n%s"
                % (" ".join(command), completed.returncode, status, completed.stderr.decode())
            )
    return statistics.median(times)


def time_startup(runs: int = RUNS) -> list[Row]:
    """Median wall times of the four commands, measured in turn."""
    script = _script()
    commands = [
        ("python -c pass", [sys.executable, "-c", "pass"], 0),
        ("pelloran --version", [script, "--version"], 0),
        ("driver called directly", [sys.executable, "-c", DIRECT, MISSING], 1),
        ("pelloran send --port", [script, "send", "--port", MISSING, "--no-memory", NUMBER, "startup"], 1),
    ]
    return [Row(name, _median_wall(command, runs, status)) for name, command, status in commands]


# Targets of the other start-ups, each against `python -c pass` measured beside it: every --help within 3 times,
# send --dry-run (which measures a text) within 3.5 times.
HELP_RATIO = 3.0
DRY_RUN_RATIO = 3.5


def help_rows(runs: int = RUNS) -> list[str]:
    """Each command's --help, the program's own, and send --dry-run, as ratios to `python -c pass`."""
    from pelloran.cli import COMMANDS

    script = _script()
    base = _median_wall([sys.executable, "-c", "pass"], runs, 0)
    cases = [("pelloran --help", [script, "--help"], HELP_RATIO)]
    cases += [
        ("pelloran %s --help" % command.name, [script, command.name, "--help"], HELP_RATIO) for command in COMMANDS
    ]
    cases.append(("pelloran send --dry-run", [script, "send", "--dry-run", NUMBER, "startup"], DRY_RUN_RATIO))
    lines = []
    for name, command, target in cases:
        ratio = _median_wall(command, runs, 0) / base
        lines.append(
            "%-26s %8.2f x   (target <= %.1f x: %s)" % (name, ratio, target, "met" if ratio <= target else "NOT met")
        )
    return lines


def _imports(command: list[str]) -> dict[str, float]:
    """Self import time in seconds of every module `command` imports, from -X importtime."""
    completed = subprocess.run(
        command, capture_output=True, text=True, env=dict(os.environ, PYTHONPROFILEIMPORTTIME="1")
    )
    found = {}
    for line in completed.stderr.splitlines():
        match = re.match(r"import time:\s+(\d+) \|\s+(\d+) \| (\s*)(\S+)$", line)
        if match:
            found[match.group(4)] = int(match.group(1)) / 1e6
    return found


def extra_imports(limit: int = 12) -> list[tuple[str, float]]:
    """The modules `send --port` imports beyond the direct script's, the costliest first."""
    program = _imports([_script(), "send", "--port", MISSING, "--no-memory", NUMBER, "x"])
    direct = _imports([sys.executable, "-c", DIRECT, MISSING])
    extra = sorted(((name, cost) for name, cost in program.items() if name not in direct), key=lambda item: -item[1])
    return extra[:limit]


def rows(measured: list[Row]) -> list[str]:
    by_name = {row.name: row.seconds for row in measured}
    lines = ["%-26s %8.1f ms" % (row.name, row.seconds * 1e3) for row in measured]
    ratio = by_name["pelloran --version"] / by_name["python -c pass"]
    margin = by_name["pelloran send --port"] - by_name["driver called directly"]
    lines.append(
        "%-26s %8.2f x   (target <= %.0f x: %s)"
        % ("--version / python -c pass", ratio, VERSION_RATIO, "met" if ratio <= VERSION_RATIO else "NOT met")
    )
    lines.append(
        "%-26s %+8.1f ms  (target <= %+.0f ms: %s)"
        % ("send --port - direct", margin * 1e3, SEND_MARGIN * 1e3, "met" if margin <= SEND_MARGIN else "NOT met")
    )
    return lines


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else RUNS
    print("Start-up, median of %d runs each (CPython %s)" % (runs, sys.version.split()[0]))
    for line in rows(time_startup(runs)):
        print("  " + line)
    print("Every --help and send --dry-run, against python -c pass measured beside them:")
    for line in help_rows(runs):
        print("  " + line)
    print("Modules `pelloran send --port` imports beyond the direct script's (self time):")
    for name, cost in extra_imports():
        print("  %-40s %6.2f ms" % (name, cost * 1e3))


if __name__ == "__main__":
    main()
