"""Times pelloran.send_sms's native functions against a pure-Python rendering on in-memory fakes, at import, and end to end through the simulated modem."""

import contextlib
import os
import platform
import re
import statistics
import subprocess
import sys
import time
import timeit
from typing import Callable, NamedTuple

from pelloran._driver import coverage_timers
from pelloran._rebinding import rebound

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RENDERING = os.path.join(HERE, "pure_send_sms.py")

REPEATS = 15
IMPORT_RUNS = 11
SENDS = 5

NUMBER = "+15551234567"
TEXT = "pelloran bench"

# The names the two functions read from their namespace at each use; the
# fakes replace some of them, and each namespace gets them back afterwards.
BOUND_NAMES = ("sys", "glob", "serial", "serial_ports", "GsmModem", "BAUDRATE", "PIN")


# ---------------------------------------------------------------------------
# The test suite's in-memory fakes of the platform, pyserial and the modem
# driver (tests/fakes). Recording, every call they receive is logged, so two
# runs can be compared call for call; for timing they only answer.
# ---------------------------------------------------------------------------

sys.path.insert(0, os.path.join(ROOT, "tests"))
import fakes  # noqa: E402
from fakes import LINUX_PATTERN, serial as fake_serial  # noqa: E402
from fakes.gsmmodem import modem as fake_modem  # noqa: E402

GLOB_LOG: list = []
REFUSED = fake_serial.SerialException("could not open port")


class ModemError(Exception):
    """What the fake driver raises from connect() on a port without a working modem."""


def reap_direct_timers() -> None:
    """The pure-Python rendering drives the driver without the library's mends: cancel the coverage timers it leaves."""
    for timer in coverage_timers():
        timer.cancel()
        timer.join(5)


def script_fakes(recording: bool, candidates=(), openable=(), working=None):
    """Resets the fakes: of `candidates` only `openable` open; with `working` given, connect() succeeds on
    those ports alone and, as with the real driver, close() after a failed connect raises AttributeError."""
    fake_serial.reset()
    fake_modem.reset()
    del GLOB_LOG[:]
    fake_serial.recording = fake_modem.recording = recording
    fake_serial.ports.update({port: {"open": REFUSED} for port in candidates if port not in openable})
    if working is not None:
        for port in candidates:
            if port not in working:
                never_opened = AttributeError("'GsmModem' object has no attribute 'serial'")
                fake_modem.script[port] = {"connect": ModemError(port), "close": never_opened}


def trace() -> list:
    """What reached the fakes since they were last scripted, in order within each fake."""
    ports = [("port " + step, port) for step, port in fake_serial.log]
    return GLOB_LOG + ports + fake_modem.log


def clear_trace():
    del GLOB_LOG[:], fake_serial.log[:], fake_modem.log[:]


# ---------------------------------------------------------------------------
# Workloads
# ---------------------------------------------------------------------------

WINDOWS_NAMES = ["COM%d" % n for n in range(1, 257)]
# The names are of no real device: serial_ports lists a port whose lock
# another process holds without probing it, so a real node's name (/dev/ttyS0)
# would make a run depend on who else is probing this machine's ports.
# 64 device nodes as glob lists them, unsorted; every other one opens.
LINUX_NODES = ["/dev/ttyBench%s%d" % (kind, n) for n in range(16) for kind in ("S", "USB", "ACM", "AMA")]
# Nine modems' worth of ports, all of which open, for the send workloads.
MODEM_NODES = ["/dev/ttyBenchModem%d" % n for n in range(9)]


class Workload(NamedTuple):
    name: str
    function: str  # "serial_ports" or "send_sms"
    args: tuple
    bindings: Callable[[bool], dict[str, object]]  # scripts the fakes; True: they record every call
    loops: int
    target: float  # native/Python median ratio to reach on CPython 3.9
    raises: bool  # the call raises by design; the timed loop catches it


def _ports_bindings(platform_name, openable, matches=None):
    candidates = (
        WINDOWS_NAMES if platform_name == "win32" else [name for names in (matches or {}).values() for name in names]
    )

    def bindings(recording=False):
        script_fakes(recording, candidates, openable)
        return {
            "sys": fakes.platform(platform_name),
            "glob": fakes.glob(matches or {}, GLOB_LOG if recording else None),
            "serial": fake_serial,
        }

    return bindings


def _send_bindings(working):
    def bindings(recording=False):
        script_fakes(recording, MODEM_NODES, MODEM_NODES, working)
        return {
            "sys": fakes.platform("linux"),
            "glob": fakes.glob({LINUX_PATTERN: MODEM_NODES}, GLOB_LOG if recording else None),
            "serial": fake_serial,
            "GsmModem": fake_modem.GsmModem,
        }

    return bindings


WORKLOADS = [
    Workload("serial_ports win32, 256 refused", "serial_ports", (), _ports_bindings("win32", ()), 200, 0.9, False),
    Workload(
        "serial_ports win32, 256 open", "serial_ports", (), _ports_bindings("win32", WINDOWS_NAMES), 200, 0.9, False
    ),
    Workload(
        "serial_ports linux, 64 found, 32 open",
        "serial_ports",
        (),
        _ports_bindings("linux", LINUX_NODES[::2], {LINUX_PATTERN: LINUX_NODES}),
        1000,
        0.9,
        False,
    ),
    Workload(
        "send_sms, first of 9 ports works",
        "send_sms",
        (NUMBER, TEXT),
        _send_bindings(MODEM_NODES[:1]),
        5000,
        0.9,
        False,
    ),
    Workload(
        "send_sms, 8 fail in connect, 9th works",
        "send_sms",
        (NUMBER, TEXT),
        _send_bindings(MODEM_NODES[8:]),
        3000,
        0.9,
        False,
    ),
    Workload("send_sms, no port works (caught)", "send_sms", (NUMBER, TEXT), _send_bindings(()), 3000, 0.9, True),
]


# ---------------------------------------------------------------------------
# The two namespaces
# ---------------------------------------------------------------------------


def native_namespace() -> dict:
    """The namespace of pelloran.send_sms itself, where the native functions look names up."""
    import pelloran.send_sms

    return vars(pelloran.send_sms)


def python_namespace() -> dict:
    """A copy of the submodule's namespace with serial_ports and send_sms
    replaced by the pure-Python rendering, which reads its names from it."""
    namespace = dict(native_namespace())
    with open(RENDERING, encoding="utf-8") as source:
        code = compile(source.read(), RENDERING, "exec")
    exec(code, namespace)
    return namespace


@contextlib.contextmanager
def bound(namespaces, bindings):
    """Binds `bindings` into each namespace, and puts back what was there on the way out."""
    with contextlib.ExitStack() as stack:
        for ns in namespaces:
            stack.enter_context(rebound(ns, bindings))
        yield


# The seconds a note gives for a port given up are read from the machine's clock by each rendering (the native one
# from the C library's), so on a busy machine a fake's instant connect can show as 0.1 s in one rendering and 0.0 s
# in the other: the notes are compared with the figure set aside, its form still checked.
_NOTE_SECONDS = re.compile(r" after [0-9]+\.[0-9] s\b")
NOTE_SECONDS = " after N.N s"


def outcome(namespace: dict, workload: Workload):
    """Calls the workload's function once: ("returned", value) or ("raised", class, args, notes), the seconds in
    each note shown as NOTE_SECONDS."""
    try:
        return ("returned", namespace[workload.function](*workload.args))
    except Exception as exc:
        notes = getattr(exc, "__notes__", None)
        if notes is not None:
            notes = [_NOTE_SECONDS.sub(NOTE_SECONDS, note, count=1) for note in notes]
        return ("raised", type(exc), exc.args, notes)


def traced_outcomes(native: dict, python: dict, workload: Workload):
    """One traced call of each rendering on the same fakes: ((outcome, trace), (outcome, trace))."""
    results = []
    with bound((native, python), workload.bindings(True)):
        for namespace in (native, python):
            clear_trace()
            results.append((outcome(namespace, workload), trace()))
    return results[0], results[1]


_STATEMENT = "f(*a)"
_CAUGHT_STATEMENT = "try:\n    f(*a)\nexcept Exception:\n    pass"


def time_workload(native: dict, python: dict, workload: Workload, loops=None, repeats=REPEATS):
    """Median seconds per call of the native and the Python function, timed
    alternately, `repeats` timeit runs of `loops` calls each."""
    loops = loops or workload.loops
    statement = _CAUGHT_STATEMENT if workload.raises else _STATEMENT
    times: tuple[list, list] = ([], [])
    with bound((native, python), workload.bindings(False)):
        timers = [
            timeit.Timer(statement, globals={"f": ns[workload.function], "a": workload.args}) for ns in (native, python)
        ]
        for _ in range(repeats):
            for timer, sink in zip(timers, times):
                sink.append(timer.timeit(loops) / loops)
    return statistics.median(times[0]), statistics.median(times[1])


# ---------------------------------------------------------------------------
# Fresh interpreters
# ---------------------------------------------------------------------------

IMPORTS = [
    ("python -c 'import pelloran'", "import pelloran"),
    ("python -c 'import pelloran.send_sms'", "import pelloran.send_sms"),
]
BASELINE = "pass"


def time_imports(runs=IMPORT_RUNS):
    """Median wall time of each command and of `python -c pass`, run alternately in new interpreters."""
    codes = [BASELINE] + [code for _, code in IMPORTS]
    samples: dict[str, list] = {code: [] for code in codes}
    for _ in range(runs):
        for code in codes:
            start = time.perf_counter()
            subprocess.run(
                [sys.executable, "-c", code], check=True, cwd=HERE, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL
            )
            samples[code].append(time.perf_counter() - start)
    baseline = statistics.median(samples[BASELINE])
    return [(label, statistics.median(samples[code]), baseline) for label, code in IMPORTS]


# ---------------------------------------------------------------------------
# End to end: the real driver against the simulated modem
# ---------------------------------------------------------------------------


def send_directly(port):
    """The same send made by calling the driver itself."""
    from gsmmodem.modem import GsmModem

    modem = GsmModem(port, 115200)
    modem.connect(None)
    modem.waitForNetworkCoverage(30)
    sent = modem.sendSms(NUMBER, TEXT, waitForDeliveryReport=False, deliveryTimeout=30)
    modem.close()
    return sent.status


def time_end_to_end(sends=SENDS):
    """Median wall time of send_sms (serial_ports rebound to the simulator's
    device) and of the direct driver send, alternately, on one simulator.
    Returns (native, direct, statuses, messages received, simulator errors)."""
    from pelloran.simulator import ModemSimulator

    native = native_namespace()
    times: tuple[list, list] = ([], [])
    statuses = set()
    with ModemSimulator() as simulator:
        device = simulator.path
        with bound((native,), {"serial_ports": lambda: [device]}):
            senders = (lambda: native["send_sms"](NUMBER, TEXT), lambda: send_directly(device))
            try:
                for _ in range(sends):
                    for send, sink in zip(senders, times):
                        start = time.perf_counter()
                        status = send()
                        sink.append(time.perf_counter() - start)
                        statuses.add(status)
                        reap_direct_timers()
            finally:
                reap_direct_timers()
        received = simulator.messages
        errors = simulator.errors
    return statistics.median(times[0]), statistics.median(times[1]), statuses, received, errors


# ---------------------------------------------------------------------------
# The table
# ---------------------------------------------------------------------------


def _seconds(value):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if value >= scale:
            return "%8.3f %-2s" % (value / scale, unit)
    return "%8.1f ns" % (value / 1e-9)


def _verdict(ratio, target):
    return "<= %.2f %s" % (target, "met" if ratio <= target else "MISSED")


def main() -> int:
    started = time.perf_counter()
    native = native_namespace()
    python = python_namespace()

    print("pelloran.send_sms, native against the pure-Python rendering")
    print("CPython %s on %s (%s)" % (platform.python_version(), platform.machine(), _cpu_model()))
    print()
    row = "%-42s %-13s %-11s %-11s %-9s %s"
    print(row % ("workload", "loops", "native", "Python", "ratio", "target (CPython 3.9)"))

    # A wrong rendering would time something else: check both agree first.
    for workload in WORKLOADS:
        (native_result, native_trace), (python_result, python_trace) = traced_outcomes(native, python, workload)
        if native_result != python_result or native_trace != python_trace:
            print(
                "renderings disagree on %r:\n  native %r\n  Python %r" % (workload.name, native_result, python_result)
            )
            return 1
        if (native_result[0] == "raised") != workload.raises:
            print("unexpected outcome of %r: %r" % (workload.name, native_result))
            return 1

    for workload in WORKLOADS:
        native_time, python_time = time_workload(native, python, workload)
        ratio = native_time / python_time
        print(
            row
            % (
                workload.name,
                "%d x %d" % (workload.loops, REPEATS),
                _seconds(native_time),
                _seconds(python_time),
                "%.3f" % ratio,
                _verdict(ratio, workload.target),
            )
        )

    print()
    print(row % ("fresh interpreter", "runs", "command", "-c pass", "ratio", "difference"))
    for label, command_time, baseline in time_imports():
        print(
            row
            % (
                label,
                "%d" % IMPORT_RUNS,
                _seconds(command_time),
                _seconds(baseline),
                "%.3f" % (command_time / baseline),
                "%+.1f ms" % ((command_time - baseline) * 1e3),
            )
        )

    print()
    print(
        row
        % ("end to end, simulated modem, real driver", "sends", "send_sms", "driver", "ratio", "target (CPython 3.9)")
    )
    native_send, direct_send, statuses, received, errors = time_end_to_end()
    ratio = native_send / direct_send
    print(
        row
        % (
            "send_sms vs the driver called directly",
            "%d + %d" % (SENDS, SENDS),
            _seconds(native_send),
            _seconds(direct_send),
            "%.4f" % ratio,
            _verdict(ratio, 1.02),
        )
    )
    print(
        "  statuses %s, %d messages received by the simulator, %d simulator errors"
        % (sorted(statuses), len(received), len(errors))
    )

    # The outbox's rows (benchmarks/outbox_bench.py): put throughput, and what the outbox costs of a modem's rate.
    print()
    import outbox_bench

    outbox_met = outbox_bench.run(print)

    # The program as its users run it: one send as a whole command, and deliver's rate: benchmarks/program_speed.py.
    print()
    import program_speed

    program_met = program_speed.run(print)

    print()
    # deliver over several modems against one, and put to claim with --follow: benchmarks/drain.py.
    import drain

    drain.run(print)

    print()
    # Several senders through one modem and its device lock: benchmarks/sharing.py.
    sys.path.insert(0, HERE)
    import sharing

    shared = sharing.report(row)

    print()
    # The port memory of pelloran send on the simulated USB stick: benchmarks/port_memory.py.
    import port_memory

    memory = port_memory.time_port_memory()
    for line in port_memory.rows(memory, row, _seconds, _verdict):
        print(line)

    print()
    # An emoji text (UCS-2) against a GSM-7 text, whole pelloran send commands: benchmarks/text_cost.py.
    import text_cost

    texts = text_cost.time_text_cost()
    for line in text_cost.rows(texts, row, _seconds, _verdict):
        print(line)

    print()
    # The line reset before a session and close() after it: benchmarks/session_ends.py.
    import session_ends

    ends = session_ends.time_session_ends()
    session_ends.report(ends)

    print()
    # The program's start-up: --version, and send --port against the driver called directly: benchmarks/startup.py.
    import startup

    print("Program start-up, median of %d runs each" % startup.RUNS)
    for line in startup.rows(startup.time_startup()):
        print("  " + line)

    print()
    print("fakes: the test suite's (tests/fakes), not recording; the fake driver's close()")
    print("raises AttributeError on a modem whose connect failed, as the real driver's does.")
    print("per call: median of %d timeit runs of the stated loops, native and Python alternating;" % REPEATS)
    print("fresh interpreter: median wall time of %d runs of each command, alternating;" % IMPORT_RUNS)
    print("end to end: median of %d sends each way, alternating, on one simulator." % SENDS)
    print(
        "sharing: wall time from go to the last sender done, one process per sender, %d messages in all;"
        % sharing.MESSAGES
    )
    print("  silent line: %d senders of one message each, against one sender alone." % sharing.SENDERS)
    print(
        "port memory: the program in a new process per send, its own state folder; one first send, then"
        " %d from memory and %d with --port, alternating (medians)." % (memory.repeats, memory.repeats)
    )
    print(
        "outbox: %d puts one after another; %d messages each way, one simulated modem, default driver settings;"
        % (outbox_bench.PUTS, outbox_bench.SENDS)
    )
    print("  four deliverers are threads; send_sms's device lock makes their sends take turns on the modem.")
    print(
        "texts: the program in a new process per send, --port on one simulated modem; one send of each text,"
        " then %d of each, alternating (medians)." % texts.repeats
    )
    print("total %.1f s" % (time.perf_counter() - started))
    if errors or len(received) != 2 * SENDS or not shared or not outbox_met or not program_met:
        return 1
    if memory.errors or memory.messages != 1 + 2 * memory.repeats:
        return 1
    if texts.errors or texts.emoji / texts.gsm7 > 1.05:
        return 1
    if ends.brought_back != session_ends.REPEATS:
        return 1
    return 0


def _cpu_model():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


if __name__ == "__main__":
    sys.exit(main())
