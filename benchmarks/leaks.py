"""Repeats every success and failure path of serial_ports(), send_sms() and the importer's operations, and reports reference counts and memory growth; exits 1 when a bound is broken."""

import gc
import io
import os
import sys
import tempfile
import time
import tracemalloc
import types

import pelloran
import pelloran.send_sms as submodule

LOOPS = 20000  # calls per path
WINDOWS_LOOPS = 10000  # calls of the Windows path, each of which probes 256 names
WARMUP = 500  # calls per path before the first measurement
GROWTH_BOUND = 64 * 1024  # traced bytes a path may gain after warm-up
RSS_BOUND = 8 * 1024 * 1024  # resident-set growth allowed over the whole measured run

NAMESPACE = vars(submodule)
IMPORTER = pelloran.__loader__


def fresh(text):
    """A new str equal to `text`, whose reference count belongs to this script alone."""
    return "".join(list(text))


def rss_kib():
    """(VmRSS, VmHWM) of this process in KiB, from /proc/self/status."""
    values = {}
    with open("/proc/self/status") as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values.get("VmRSS", 0), values.get("VmHWM", 0)


class Failure(Exception):
    pass


class PortFailure(Failure):
    """The fake serial package's SerialException."""


def again(error):
    """The stored exception, ready to be raised once more without its old traceback."""
    return error.with_traceback(None)


# ---------------------------------------------------------------------------
# Fakes of the platform, pyserial and the modem driver, scripted per path

PORTS = [fresh("/dev/ttyLeak%d" % number) for number in range(3)]
A, B, C = PORTS
NUMBER, TEXT = fresh("+15550123"), fresh("leak check")
STATUS = object()
ERRORS = {
    name: Failure(name)
    for name in (
        "open",
        "close",
        "glob",
        "platform",
        "startswith",
        "truth",
        "ports",
        "init",
        "connect",
        "wait",
        "send",
        "modem-close",
        "modem-truth",
        "fatal",
    )
}
OS_ERROR = OSError("busy")
VALUE_ERROR = ValueError("fatal")
INTERRUPT = KeyboardInterrupt()


class Port:
    """What the fake Serial returns: its close fails as the path says."""

    __slots__ = ("name", "script")

    def __init__(self, name, script):
        self.name, self.script = name, script

    def close(self):
        failure = self.script.get(("close", self.name))
        if failure is not None:
            raise again(failure)


def serial_module(script, exception_class=PortFailure, drop=()):
    def Serial(port):
        failure = script.get(("open", port))
        if failure is not None:
            raise again(failure)
        return Port(port, script)

    module = types.SimpleNamespace(Serial=Serial, SerialException=exception_class)
    for name in drop:
        delattr(module, name)
    return module


class Judged:
    """A value whose truth test raises."""

    def __bool__(self):
        raise again(ERRORS["truth"])


class Platform(str):
    """A platform text whose startswith answers from the script."""

    def startswith(self, prefix):
        answer = self.script.get(("startswith", prefix), False)
        if isinstance(answer, BaseException):
            raise again(answer)
        return answer


def platform(text, script=None):
    value = Platform(text)
    value.script = script or {}
    return value


class RaisingSys:
    @property
    def platform(self):
        raise again(ERRORS["platform"])


def glob_module(names, failure=None):
    def glob(pattern):
        if failure is not None:
            raise again(failure)
        return names

    return types.SimpleNamespace(glob=glob)


class Sent:
    __slots__ = ("status",)

    def __init__(self, status):
        self.status = status


class NoStatus:
    __slots__ = ()


class Modem:
    """A pre-built modem whose steps fail as the path's script says."""

    def __init__(self, port):
        self.port = port
        self.script = {}

    def _step(self, name):
        failure = self.script.get(name)
        if failure is not None:
            raise again(failure)

    def connect(self, pin):
        self._step("connect")

    def waitForNetworkCoverage(self, timeout):
        self._step("wait")

    def sendSms(self, number, text, waitForDeliveryReport, deliveryTimeout):
        self._step("send")
        return NoStatus() if self.script.get("no status") else Sent(STATUS)

    def close(self):
        self._step("close")

    def __bool__(self):
        truth = self.script.get("truth", True)
        if isinstance(truth, BaseException):
            raise again(truth)
        return truth


MODEMS = {port: Modem(port) for port in PORTS}


class BareModem:
    """A modem with no driver methods but close: every port holding one is given up."""

    __slots__ = ("port",)

    def __init__(self, port):
        self.port = port

    def close(self):
        pass


class SendlessModem:
    """A modem that connects and has coverage but has no sendSms."""

    __slots__ = ("port",)

    def __init__(self, port):
        self.port = port

    def connect(self, pin):
        pass

    def waitForNetworkCoverage(self, timeout):
        pass

    def close(self):
        pass


SENDLESS = {port: SendlessModem(port) for port in PORTS}


def modem_factory(script):
    """GsmModem(port, baudrate): hands out the pre-built modems, scripted for this path."""
    for port, modem in MODEMS.items():
        modem.script = script.get(port, {})

    def GsmModem(port, baudrate):
        failure = script.get(port, {}).get("init")
        if failure is not None:
            raise again(failure)
        if script.get(port, {}).get("bare"):
            return BareModem(port)
        if script.get(port, {}).get("sendless"):
            return SENDLESS[port]
        return MODEMS[port]

    return GsmModem


def raising_ports(error):
    def serial_ports():
        raise again(error)

    return serial_ports


# ---------------------------------------------------------------------------
# The paths: (name, names bound in the submodule namespace, names unbound,
# the call, the expected outcome). An expected class means that exception.

LINUX, CYGWIN, DARWIN, WINDOWS, OTHER = (fresh(text) for text in ("linux", "cygwin", "darwin", "win32", "freebsd12"))


def linux(script=None):
    script = script or {}
    return platform(LINUX, {("startswith", "linux"): True, **script})


def serial_ports_paths():
    script = {}
    probe_script = {("open", B): OS_ERROR, ("close", C): ERRORS["close"]}
    caught_class = {("open", A): PortFailure("open")}
    windows = types.SimpleNamespace(platform=platform(WINDOWS, {("startswith", "win"): True}))
    common = {"glob": glob_module(PORTS), "serial": serial_module(script)}
    call = submodule.serial_ports
    return [
        ("linux: every port opens", {**common, "sys": types.SimpleNamespace(platform=linux())}, (), call, list(PORTS)),
        (
            "cygwin: one open and one close fail (caught)",
            {
                "sys": types.SimpleNamespace(platform=platform(CYGWIN, {("startswith", "cygwin"): True})),
                "glob": glob_module(PORTS),
                "serial": serial_module({**probe_script, ("close", C): OS_ERROR}),
            },
            (),
            call,
            [A],
        ),
        (
            "darwin: SerialException subclass on open (caught)",
            {
                "sys": types.SimpleNamespace(platform=platform(DARWIN, {("startswith", "darwin"): True})),
                "glob": glob_module(PORTS),
                "serial": serial_module(caught_class),
            },
            (),
            call,
            [B, C],
        ),
        (
            "windows: 256 names, all open",
            {"sys": windows, "serial": types.SimpleNamespace(Serial=io.StringIO, SerialException=PortFailure)},
            (),
            call,
            256,
        ),
        ("unsupported platform", {"sys": types.SimpleNamespace(platform=platform(OTHER))}, (), call, OSError),
        (
            "empty glob",
            {"sys": types.SimpleNamespace(platform=linux()), "glob": glob_module([])},
            ("serial",),
            call,
            [],
        ),
        (
            "open raises ValueError",
            {
                **common,
                "sys": types.SimpleNamespace(platform=linux()),
                "serial": serial_module({("open", B): VALUE_ERROR}),
            },
            (),
            call,
            VALUE_ERROR,
        ),
        (
            "close raises ValueError",
            {
                **common,
                "sys": types.SimpleNamespace(platform=linux()),
                "serial": serial_module({("close", A): VALUE_ERROR}),
            },
            (),
            call,
            VALUE_ERROR,
        ),
        (
            "close raises an uncaught Failure",
            {**common, "sys": types.SimpleNamespace(platform=linux()), "serial": serial_module(probe_script)},
            (),
            call,
            ERRORS["close"],
        ),
        ("sys.platform raises", {"sys": RaisingSys()}, (), call, ERRORS["platform"]),
        (
            "startswith raises",
            {"sys": types.SimpleNamespace(platform=platform(LINUX, {("startswith", "win"): ERRORS["startswith"]}))},
            (),
            call,
            ERRORS["startswith"],
        ),
        (
            "truth test raises",
            {"sys": types.SimpleNamespace(platform=platform(LINUX, {("startswith", "win"): Judged()}))},
            (),
            call,
            ERRORS["truth"],
        ),
        (
            "glob raises",
            {"sys": types.SimpleNamespace(platform=linux()), "glob": glob_module(PORTS, ERRORS["glob"])},
            (),
            call,
            ERRORS["glob"],
        ),
        ("sys unbound", {}, ("sys",), call, NameError),
        ("glob unbound", {"sys": types.SimpleNamespace(platform=linux())}, ("glob",), call, NameError),
        (
            "serial unbound during a probe",
            {**common, "sys": types.SimpleNamespace(platform=linux())},
            ("serial",),
            call,
            NameError,
        ),
        (
            "SerialException missing",
            {
                **common,
                "sys": types.SimpleNamespace(platform=linux()),
                "serial": serial_module({("open", A): OS_ERROR}, drop=("SerialException",)),
            },
            (),
            call,
            AttributeError,
        ),
        (
            "SerialException not a class",
            {
                **common,
                "sys": types.SimpleNamespace(platform=linux()),
                "serial": serial_module({("open", A): OS_ERROR}, "text"),
            },
            (),
            call,
            TypeError,
        ),
        ("an argument is given", {}, (), lambda: submodule.serial_ports(A), TypeError),
    ]


def send_sms_paths():
    def send():
        return submodule.send_sms(NUMBER, TEXT)

    def path(name, script, expected, ports=PORTS, unbound=(), call=send, **bindings):
        bound = {
            "serial_ports": (lambda: ports) if not isinstance(ports, BaseException) else raising_ports(ports),
            "GsmModem": modem_factory_later(script),
            "BAUDRATE": 115200,
            "PIN": None,
        }
        bound.update(bindings)
        return (name, bound, unbound, call, expected)

    return [
        path("first port sends", {}, STATUS),
        path(
            "two ports given up, the third sends",
            {A: {"connect": ERRORS["connect"]}, B: {"wait": ERRORS["wait"], "close": ERRORS["modem-close"]}},
            STATUS,
        ),
        path("modems without driver methods are given up", {A: {"bare": True}, B: {"bare": True}}, STATUS),
        path("serial_ports raises", {}, ERRORS["ports"], ports=ERRORS["ports"]),
        path("empty port list", {}, Exception, ports=[]),
        path("serial_ports unbound", {}, NameError, unbound=("serial_ports",)),
        path("GsmModem unbound", {}, NameError, unbound=("GsmModem",)),
        path("BAUDRATE unbound", {}, NameError, unbound=("BAUDRATE",)),
        path(
            "GsmModem raises on the second port",
            {A: {"connect": ERRORS["connect"]}, B: {"init": ERRORS["init"]}},
            ERRORS["init"],
        ),
        path("PIN unbound: every port given up", {}, Exception, unbound=("PIN",)),
        path("every port fails", {port: {"connect": ERRORS["connect"]} for port in PORTS}, Exception),
        path("KeyboardInterrupt in connect", {A: {"connect": INTERRUPT, "close": ERRORS["modem-close"]}}, INTERRUPT),
        path("chosen modem tests false", {A: {"truth": False}}, Exception),
        path("chosen modem's truth test raises", {A: {"truth": ERRORS["modem-truth"]}}, ERRORS["modem-truth"]),
        path("sendSms raises", {A: {"send": ERRORS["send"]}}, ERRORS["send"]),
        path(
            "sendSms and close raise",
            {A: {"send": ERRORS["send"], "close": ERRORS["modem-close"]}},
            ERRORS["modem-close"],
        ),
        path("no status", {A: {"no status": True}}, AttributeError),
        path("sendSms missing", {A: {"sendless": True}}, AttributeError),
        path("close raises after the send", {A: {"close": ERRORS["modem-close"]}}, ERRORS["modem-close"]),
        path("a missing argument", {}, TypeError, call=lambda: submodule.send_sms(NUMBER)),
        path("arguments by keyword", {}, STATUS, call=lambda: submodule.send_sms(text=TEXT, phone_number=NUMBER)),
    ]


class modem_factory_later:
    """Scripts the shared modems only when its path starts, since paths share them."""

    def __init__(self, script):
        self.script = script
        self.factory = None

    def activate(self):
        self.factory = modem_factory(self.script)
        return self.factory


# ---------------------------------------------------------------------------
# The importer's operations

DATA = tempfile.NamedTemporaryFile(prefix="pelloran-leaks-", delete=False)
DATA.write(b"\0payload" * 64)
DATA.close()
DATA_PATH = fresh(DATA.name)
MISSING_PATH = fresh(DATA.name + ".missing")
SUBMODULE_NAME, PACKAGE_NAME, FOREIGN_NAME = (fresh(text) for text in ("pelloran.send_sms", "pelloran", "os.path"))
SPEC = types.SimpleNamespace(name=fresh("leak.module"))
FOREIGN_MODULE = types.ModuleType(fresh("not.ours"))
NAMELESS = types.SimpleNamespace(__name__=12345)


def load_and_restore(name):
    """load_module registers a new module under `name`: the real one is put back afterwards."""
    real = sys.modules[name]

    def call():
        try:
            return IMPORTER.load_module(name)
        finally:
            sys.modules[name] = real

    return call


def importer_paths():
    return [
        ("find_spec: the submodule", {}, (), lambda: IMPORTER.find_spec(SUBMODULE_NAME), "spec"),
        ("find_spec: the package", {}, (), lambda: IMPORTER.find_spec(PACKAGE_NAME, None, None), "spec"),
        ("find_spec: a foreign name", {}, (), lambda: IMPORTER.find_spec(FOREIGN_NAME), None),
        ("find_spec: not text", {}, (), lambda: IMPORTER.find_spec(12345), TypeError),
        ("find_spec: a lone surrogate", {}, (), lambda: IMPORTER.find_spec("pelloran\udcff"), None),
        ("create_module", {}, (), lambda: IMPORTER.create_module(SPEC), "module"),
        ("create_module: spec without name", {}, (), lambda: IMPORTER.create_module(NUMBER), AttributeError),
        ("exec_module: the submodule again", {}, (), lambda: IMPORTER.exec_module(submodule), "module"),
        ("exec_module: the package again", {}, (), lambda: IMPORTER.exec_module(pelloran), "module"),
        ("exec_module: a foreign module", {}, (), lambda: IMPORTER.exec_module(FOREIGN_MODULE), ImportError),
        ("exec_module: a name that is not text", {}, (), lambda: IMPORTER.exec_module(NAMELESS), ImportError),
        (
            "is_package: three answers",
            {},
            (),
            lambda: (
                IMPORTER.is_package(PACKAGE_NAME),
                IMPORTER.is_package(SUBMODULE_NAME),
                IMPORTER.is_package(FOREIGN_NAME),
            ),
            "tuple",
        ),
        (
            "find_module: ours and foreign",
            {},
            (),
            lambda: (IMPORTER.find_module(SUBMODULE_NAME), IMPORTER.find_module(FOREIGN_NAME, None)),
            "tuple",
        ),
        ("load_module: the submodule", {}, (), load_and_restore("pelloran.send_sms"), "module"),
        ("load_module: the package", {}, (), load_and_restore("pelloran"), "module"),
        ("load_module: a foreign name", {}, (), lambda: IMPORTER.load_module(FOREIGN_NAME), ImportError),
        ("module_repr", {}, (), lambda: IMPORTER.module_repr(submodule), "str"),
        ("get_data", {}, (), lambda: IMPORTER.get_data(DATA_PATH), "bytes"),
        ("get_data: missing file", {}, (), lambda: IMPORTER.get_data(MISSING_PATH), FileNotFoundError),
        ("a missing argument", {}, (), lambda: IMPORTER.find_spec(), TypeError),
    ]


# ---------------------------------------------------------------------------
# Measurement

TRACKED = (
    PORTS
    + [
        NUMBER,
        TEXT,
        STATUS,
        OS_ERROR,
        VALUE_ERROR,
        INTERRUPT,
        LINUX,
        CYGWIN,
        DARWIN,
        WINDOWS,
        OTHER,
        DATA_PATH,
        MISSING_PATH,
        SUBMODULE_NAME,
        PACKAGE_NAME,
        FOREIGN_NAME,
        SPEC,
        FOREIGN_MODULE,
        NAMELESS,
        IMPORTER,
        submodule,
        pelloran,
        NAMESPACE,
    ]
    + list(ERRORS.values())
    + list(MODEMS.values())
    + list(SENDLESS.values())
)


def check(result, expected):
    """True when the outcome is the one the path expects."""
    if isinstance(expected, BaseException):
        return result is expected
    if isinstance(expected, type):
        return type(result) is expected
    if isinstance(expected, int):
        return type(result) is list and len(result) == expected
    if isinstance(expected, str):
        return type(result).__name__ == {"spec": "ModuleSpec"}.get(expected, expected)
    if isinstance(expected, list):
        return result == expected
    return result is expected


def measure(name, bindings, unbound, call, expected, loops):
    saved = dict(NAMESPACE)
    for key, value in bindings.items():
        if isinstance(value, modem_factory_later):
            value = value.activate()
        NAMESPACE[key] = value
    for key in unbound:
        NAMESPACE.pop(key, None)
    wrong = []

    def run(count):
        for _ in range(count):
            try:
                result = call()
            except BaseException as error:  # every failure path ends here by design
                result = error
            if not check(result, expected):
                wrong.append(repr(result))
            del result

    try:
        run(WARMUP)
        gc.collect()
        counts = [sys.getrefcount(obj) for obj in TRACKED]
        traced = tracemalloc.get_traced_memory()[0]
        started = time.perf_counter()
        run(loops)
        elapsed = time.perf_counter() - started
        gc.collect()
        growth = tracemalloc.get_traced_memory()[0] - traced
        # Counted exactly as before: a zip() would hold each object in its reused result tuple.
        after = [sys.getrefcount(obj) for obj in TRACKED]
        deltas = [late - early for early, late in zip(counts, after)]
    finally:
        NAMESPACE.clear()
        NAMESPACE.update(saved)
    moved = [(repr(obj)[:40], delta) for obj, delta in zip(TRACKED, deltas) if delta]
    return {
        "name": name,
        "loops": loops,
        "seconds": elapsed,
        "growth": growth,
        "moved": moved,
        "wrong": wrong[:1],
        "wrong_count": len(wrong),
    }


def main():
    tracemalloc.start()
    rss_start, _ = rss_kib()
    groups = [
        ("serial_ports()", serial_ports_paths()),
        ("send_sms()", send_sms_paths()),
        ("importer", importer_paths()),
    ]
    print("pelloran leak check: CPython %s, %s" % (sys.version.split()[0], sys.platform))
    print(
        "each path: %d warm-up calls, then %d measured calls (the Windows path: %d, of 256 probes each)"
        % (WARMUP, LOOPS, WINDOWS_LOOPS)
    )
    print(
        "bounds: traced growth < %d KiB per path after warm-up; reference counts of %d tracked objects "
        "unchanged; RSS growth < %d MiB over the measured run"
        % (GROWTH_BOUND // 1024, len(TRACKED), RSS_BOUND // (1024 * 1024))
    )
    # One warm-up pass over every path first, so the RSS baseline holds the caches they fill.
    for _, paths in groups:
        for name, bindings, unbound, call, expected in paths:
            measure(name, bindings, unbound, call, expected, 0)
    gc.collect()
    rss_warm, _ = rss_kib()
    failures = []
    total_calls = 0
    overall = time.perf_counter()
    for title, paths in groups:
        print()
        print("%-52s %8s %8s %11s %s" % (title, "calls", "seconds", "growth B", "refcounts"))
        for name, bindings, unbound, call, expected in paths:
            loops = WINDOWS_LOOPS if name.startswith("windows") else LOOPS
            row = measure(name, bindings, unbound, call, expected, loops)
            total_calls += loops + WARMUP
            verdict = "same" if not row["moved"] else "MOVED %s" % row["moved"]
            print("  %-50s %8d %8.2f %11d %s" % (name, loops, row["seconds"], row["growth"], verdict))
            if row["wrong_count"]:
                failures.append("%s: %d unexpected outcomes, e.g. %s" % (name, row["wrong_count"], row["wrong"][0]))
            if row["growth"] >= GROWTH_BOUND:
                failures.append("%s: grew by %d bytes" % (name, row["growth"]))
            if row["moved"]:
                failures.append("%s: reference counts moved: %s" % (name, row["moved"]))
    elapsed = time.perf_counter() - overall
    gc.collect()
    rss_end, hwm = rss_kib()
    current, peak = tracemalloc.get_traced_memory()
    print()
    print("calls: %d in %.1f s" % (total_calls, elapsed))
    print(
        "RSS: %d KiB at start, %d KiB after warm-up, %d KiB at the end (growth %+d KiB); peak %d KiB"
        % (rss_start, rss_warm, rss_end, rss_end - rss_warm, hwm)
    )
    print("traced memory: %d KiB now, %d KiB at the peak" % (current // 1024, peak // 1024))
    if (rss_end - rss_warm) * 1024 >= RSS_BOUND:
        failures.append("RSS grew by %d KiB" % (rss_end - rss_warm))
    os.unlink(DATA.name)
    if failures:
        print()
        for failure in failures:
            print("BOUND BROKEN: " + failure)
        return 1
    print("all bounds held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
