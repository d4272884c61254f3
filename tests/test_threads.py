"""Threads: concurrent first imports of the package and the submodule, and concurrent serial_ports() and send_sms() calls on the shared namespace."""

import collections
import sys
import threading
import time
import types

import pytest

THREADS = 8


# ---------------------------------------------------------------------------
# Imports racing in a fresh interpreter

# Prepended to the snippets below: runs body(index) in `count` threads that
# start together, and returns what each returned, or the error it raised.
START_TOGETHER = """
    import threading

    def start_together(count, body):
        barrier = threading.Barrier(count)
        results = {}

        def run(index):
            barrier.wait()
            try:
                results[index] = body(index)
            except BaseException as error:
                results[index] = ["error", type(error).__name__, str(error)]

        threads = [threading.Thread(target=run, args=(index,)) for index in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return [results[index] for index in range(count)]
"""

RACE = (
    START_TOGETHER
    + """
    import builtins, importlib, threading, time
    lock = threading.Lock()
    body_imports = []
    failures_left = [%(failures)d]
    real_import = builtins.__import__

    def watching_import(name, globals=None, *args, **kwargs):
        # Imports made by the submodule's body carry its namespace as globals.
        if globals is not None and globals.get("__name__") == "pelloran.send_sms" and name == "serial":
            with lock:
                body_imports.append(threading.get_ident())
                fail = failures_left[0] > 0
                failures_left[0] -= fail
            # Hold the body at its slowest point, so the others pile up behind it.
            time.sleep(0.05)
            if fail:
                raise ImportError("serial is not there yet")
        return real_import(name, globals, *args, **kwargs)

    builtins.__import__ = watching_import

    def body(index):
        forms = %(forms)r
        form = forms[index %% len(forms)]
        if form == 0:
            import pelloran.send_sms
            submodule = pelloran.send_sms
        elif form == 1:
            from pelloran import send_sms as submodule
        elif form == 2:
            submodule = importlib.import_module("pelloran.send_sms")
        else:
            import pelloran
            time.sleep(0.01)
            submodule = importlib.import_module("pelloran.send_sms")
        import pelloran
        return [id(pelloran), id(submodule), submodule.BAUDRATE, callable(submodule.send_sms),
                pelloran.send_sms is submodule, submodule.send_sms.__globals__ is vars(submodule)]

    results = start_together(%(threads)d, body)
    import pelloran, pelloran.send_sms
    importer = pelloran.__loader__
    print(json.dumps({
        "results": results,
        "final": [id(pelloran), id(pelloran.send_sms)],
        "body_runs": len(body_imports),
        "importer_count": sys.meta_path.count(importer),
        "initializing": pelloran.send_sms.__spec__._initializing,
        "path": pelloran.__path__,
    }))
"""
)


@pytest.mark.parametrize("round_", range(3))
def test_threads_importing_at_once_share_one_module(fresh, round_):
    outcome = fresh(RACE % {"threads": THREADS, "failures": 0, "forms": [0, 1, 2, 3]})
    package, submodule = outcome["final"]
    expected = [package, submodule, 115200, True, True, True]
    assert outcome["results"] == [expected] * THREADS
    assert outcome["body_runs"] == 1
    assert outcome["importer_count"] == 1
    assert outcome["initializing"] is False
    assert len(outcome["path"]) == 1 and outcome["path"][0].endswith("/pelloran")


def test_a_failed_body_under_contention_is_run_again_by_a_waiting_thread(fresh):
    # Only importlib.import_module, which loads the name again once it gets its
    # turn: an import statement that waited on the failed run ends in
    # AttributeError or "cannot import name", as for a pure-Python module.
    outcome = fresh(RACE % {"threads": THREADS, "failures": 1, "forms": [2, 3]})
    package, submodule = outcome["final"]
    errors = [result for result in outcome["results"] if result[0] == "error"]
    assert errors == [["error", "ImportError", "serial is not there yet"]]
    # Every other thread got the module of the second, successful run.
    succeeded = [result for result in outcome["results"] if result[0] != "error"]
    assert succeeded == [[package, submodule, 115200, True, True, True]] * (THREADS - 1)
    assert outcome["body_runs"] == 2
    assert outcome["importer_count"] == 1 and outcome["initializing"] is False


SLOW_SET_UP = (
    START_TOGETHER
    + """
    import importlib, os.path, threading, time
    real_dirname = os.path.dirname

    def slow_dirname(path):
        # The package set-up calls this; the other threads run meanwhile.
        time.sleep(0.1)
        return real_dirname(path)

    os.path.dirname = slow_dirname

    def body(index):
        if index == 0:
            import pelloran
        else:
            # Ask once the first thread is inside the package set-up.
            time.sleep(0.02)
        if index %% 2:
            from pelloran import send_sms as submodule
        else:
            submodule = importlib.import_module("pelloran.send_sms")
        import pelloran
        return [id(pelloran), id(submodule), submodule.BAUDRATE, pelloran.__path__]

    results = start_together(%(threads)d, body)
    os.path.dirname = real_dirname
    import pelloran, pelloran.send_sms
    print(json.dumps([results,
                      [id(pelloran), id(pelloran.send_sms), 115200, pelloran.__path__]]))
"""
)


def test_threads_arriving_during_the_package_set_up_wait_for_it(fresh):
    # The package is not taken for finished (nor for a plain module without
    # __path__) while its set-up is still running in another thread.
    results, final = fresh(SLOW_SET_UP % {"threads": THREADS})
    assert results == [final] * THREADS


# ---------------------------------------------------------------------------
# Concurrent calls on the shared namespace


class Failure(Exception):
    pass


class PortModems:
    """One thread-safe stand-in for GsmModem: each modem behaves as its port's name says.

    A port named "<owner>/<behaviour>/<n>" gives a modem that fails to
    connect ("dead"), has no coverage ("nocov"), or works ("good", its status
    being n). Every step yields the interpreter lock, so threads interleave
    inside the driver calls.
    """

    def __init__(self):
        self.lock = threading.Lock()
        self.built = collections.Counter()
        self.closed = collections.Counter()
        self.sent = []
        self.modems = []

    def __call__(self, port, baudrate):
        return Modem(self, port, baudrate)


class Modem:
    def __init__(self, factory, port, baudrate):
        self.factory, self.port, self.baudrate = factory, port, baudrate
        self.owner, self.behaviour, self.number = port.split("/")
        with factory.lock:
            factory.built[id(self)] += 1
            factory.modems.append(self)
        # A real pause, not sleep(0): on a busy machine a thread that only yields takes the interpreter lock back
        # before the others wake, and one thread ran all its rounds alone (seen in CI). Off the processor for a
        # moment, it lets the others in for certain.
        time.sleep(0.001)

    def connect(self, pin):
        time.sleep(0)
        if self.behaviour == "dead":
            raise Failure(self.port)

    def waitForNetworkCoverage(self, timeout):
        time.sleep(0)
        if self.behaviour == "nocov":
            raise Failure(self.port)

    def sendSms(self, number, text, waitForDeliveryReport, deliveryTimeout):
        time.sleep(0)
        with self.factory.lock:
            self.factory.sent.append((self.port, number, text, threading.get_ident()))
        return types.SimpleNamespace(status=(self.owner, int(self.number)))

    def close(self):
        time.sleep(0)
        with self.factory.lock:
            self.factory.closed[id(self)] += 1


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


def run_threads(count, target):
    """Runs target(index) on `count` threads released together; returns their exceptions."""
    barrier = threading.Barrier(count)
    errors = []

    def run(index):
        barrier.wait()
        try:
            target(index)
        except BaseException as error:  # reported to the test below
            errors.append((index, error))

    threads = [threading.Thread(target=run, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


ROUNDS = 40


def test_concurrent_send_sms_each_get_their_own_result(module, monkeypatch, fast_switching):
    factory = PortModems()
    owners = {}
    plans = {}

    def serial_ports():
        # The namespace is shared: which ports a call sees depends on the calling thread.
        return list(plans[owners[threading.get_ident()]])

    monkeypatch.setattr(module, "serial_ports", serial_ports)
    monkeypatch.setattr(module, "GsmModem", factory)
    outcomes = collections.defaultdict(list)

    def worker(index):
        owners[threading.get_ident()] = index
        for round_ in range(ROUNDS):
            owner = "T%d" % index
            if (index + round_) % 5 == 0:
                plans[index] = [owner + "/dead/0", owner + "/nocov/0"]
            else:
                plans[index] = [
                    owner + "/dead/0",
                    owner + "/nocov/0",
                    "%s/good/%d" % (owner, round_),
                    owner + "/good/999",
                ]
            number, text = "+1555%04d" % index, "round %d of %d" % (round_, index)
            try:
                outcomes[index].append(("sent", module.send_sms(number, text)))
            except Exception as error:
                outcomes[index].append(("error", error.args, error.__context__))
            assert sys.exc_info() == (None, None, None)

    assert run_threads(THREADS, worker) == []
    # The calls really overlapped: the modems of different threads were built interleaved.
    owners_in_order = [modem.owner for modem in factory.modems]
    assert sum(a != b for a, b in zip(owners_in_order, owners_in_order[1:])) > THREADS
    for index in range(THREADS):
        owner = "T%d" % index
        expected = [
            ("error", ("Gsm Device Not Found",), None) if (index + round_) % 5 == 0 else ("sent", (owner, round_))
            for round_ in range(ROUNDS)
        ]
        assert outcomes[index] == expected
    # Each message went through its own thread's port, with its own text.
    for port, number, text, ident in factory.sent:
        owner, _, round_ = port.split("/")
        index = int(owner[1:])
        assert owners[ident] == index
        assert (number, text) == ("+1555%04d" % index, "round %s of %d" % (round_, index))
    sends = sum(1 for index in range(THREADS) for round_ in range(ROUNDS) if (index + round_) % 5)
    assert len(factory.sent) == sends
    # Every modem built, given up or chosen, was closed exactly once; no "/999" port was ever reached.
    assert len(factory.modems) == 2 * THREADS * ROUNDS + sends
    assert set(factory.built.values()) == {1}
    assert factory.closed == factory.built
    assert not [modem for modem in factory.modems if modem.number == "999"]
    assert {modem.baudrate for modem in factory.modems} == {115200}


def test_concurrent_serial_ports_each_probe_their_own_candidates(module, monkeypatch, fast_switching):
    owners = {}
    opened = collections.Counter()
    closed = collections.Counter()
    order = []
    lock = threading.Lock()

    class Port:
        def __init__(self, name):
            with lock:
                opened[name] += 1
                order.append(name.split("_")[0])
            time.sleep(0)
            if name.endswith("busy"):
                raise OSError(name)
            self.name = name

        def close(self):
            with lock:
                closed[self.name] += 1
            if self.name.endswith("gone"):
                raise Failure(self.name)

    def glob(pattern):
        index = owners[threading.get_ident()]
        return ["/dev/ttyT%d_%d%s" % (index, number, ("", "busy", "gone")[number % 3]) for number in range(60)]

    monkeypatch.setattr(module, "sys", types.SimpleNamespace(platform="linux"))
    monkeypatch.setattr(module, "glob", types.SimpleNamespace(glob=glob))
    monkeypatch.setattr(module, "serial", types.SimpleNamespace(Serial=Port, SerialException=Failure))
    results = collections.defaultdict(list)

    def worker(index):
        owners[threading.get_ident()] = index
        for _ in range(20):
            results[index].append(module.serial_ports())

    assert run_threads(THREADS, worker) == []
    # The threads took turns inside their calls, not one whole call after another.
    assert sum(a != b for a, b in zip(order, order[1:])) > THREADS
    for index in range(THREADS):
        expected = ["/dev/ttyT%d_%d" % (index, number) for number in range(0, 60, 3)]
        assert results[index] == [expected] * 20
    # Every candidate was opened once per call, and each that opened was closed once per call.
    assert set(opened.values()) == {20}
    assert set(closed.values()) == {20} and not [name for name in closed if name.endswith("busy")]
