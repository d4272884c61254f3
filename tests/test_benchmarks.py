"""Smoke tests of benchmarks/bench.py: every workload runs, and the native and pure-Python renderings agree on it call for call."""

import importlib.util
import inspect
import math
import os
import sys

import pytest

from pelloran._driver import coverage_timers

BENCH_PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "benchmarks", "bench.py")


def _load_bench():
    spec = importlib.util.spec_from_file_location("pelloran_bench", BENCH_PATH)
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)
    return bench


bench = _load_bench()
WORKLOADS = {workload.name: workload for workload in bench.WORKLOADS}


@pytest.fixture(scope="module")
def namespaces(module):
    """(native namespace, pure-Python namespace); `module` imports the submodule with the real packages."""
    return bench.native_namespace(), bench.python_namespace()


def _counts(trace):
    counts = {}
    for event in trace:
        counts[event[0]] = counts.get(event[0], 0) + 1
    return counts


# What each workload gives, and how many calls of each kind reach the fakes.
EXPECTED = [
    ("serial_ports win32, 256 refused", ("returned", []), {"port open": 256}),
    ("serial_ports win32, 256 open", ("returned", bench.WINDOWS_NAMES), {"port open": 256, "port close": 256}),
    (
        "serial_ports linux, 64 found, 32 open",
        ("returned", bench.LINUX_NODES[::2]),
        {"glob": 1, "port open": 64, "port close": 32},
    ),
    (
        "send_sms, first of 9 ports works",
        ("returned", 0),
        {
            "glob": 1,
            "port open": 9,
            "port close": 9,
            "GsmModem": 1,
            "connect": 1,
            "wait": 1,
            "sendSms": 1,
            "close": 1,
        },
    ),
    (
        "send_sms, 8 fail in connect, 9th works",
        ("returned", 0),
        {
            "glob": 1,
            "port open": 9,
            "port close": 9,
            "GsmModem": 9,
            "connect": 9,
            "wait": 1,
            "sendSms": 1,
            "close": 9,
        },
    ),
    (
        "send_sms, no port works (caught)",
        # A note per port given up, in both: the rendering writes the same notes.
        (
            "raised",
            Exception,
            ("Gsm Device Not Found",),
            ["%s: ModemError%s: %s" % (port, bench.NOTE_SECONDS, port) for port in bench.MODEM_NODES],
        ),
        {"glob": 1, "port open": 9, "port close": 9, "GsmModem": 9, "connect": 9, "close": 9},
    ),
]


def test_every_workload_has_an_expectation():
    assert sorted(name for name, _, _ in EXPECTED) == sorted(WORKLOADS)


@pytest.mark.parametrize("name, expected, counts", EXPECTED, ids=[name for name, _, _ in EXPECTED])
def test_renderings_agree_call_for_call(namespaces, name, expected, counts):
    native, python = namespaces
    (native_result, native_trace), (python_result, python_trace) = bench.traced_outcomes(
        native, python, WORKLOADS[name]
    )
    assert native_result == expected
    assert python_result == native_result
    assert python_trace == native_trace
    assert _counts(native_trace) == counts


@pytest.mark.parametrize("name", sorted(WORKLOADS))
def test_timed_run_restores_both_namespaces(namespaces, name):
    native, python = namespaces
    functions = ("serial_ports", "send_sms")
    before = [{key: ns.get(key) for key in bench.BOUND_NAMES + functions} for ns in namespaces]
    native_time, python_time = bench.time_workload(native, python, WORKLOADS[name], loops=1, repeats=1)
    assert all(math.isfinite(value) and value > 0 for value in (native_time, python_time))
    after = [{key: ns.get(key) for key in bench.BOUND_NAMES + functions} for ns in namespaces]
    for old, new in zip(before, after):
        assert [key for key in old if new[key] is not old[key]] == []
    # Each namespace keeps its own functions: the rendering's read the copy, the native ones the module.
    assert python["send_sms"].__globals__ is python and python["serial_ports"].__globals__ is python
    assert native["send_sms"].__globals__ is native and native["serial_ports"].__globals__ is native


def test_python_namespace_mirrors_the_submodule(namespaces):
    native, python = namespaces
    for key in ("sys", "glob", "serial", "GsmModem", "SentSms", "BAUDRATE", "PIN", "time"):
        assert python[key] is native[key]
    # Compared as cleaned: CPython 3.13 strips a docstring's indentation when compiling it.
    for key in ("serial_ports", "send_sms"):
        assert inspect.cleandoc(python[key].__doc__) == inspect.cleandoc(native[key].__doc__)
    assert python["send_sms"].__annotations__ == native["send_sms"].__annotations__


def test_rendering_mismatch_is_detected(namespaces):
    # The agreement check sees a difference in what reaches the fakes, not only in results.
    native, python = namespaces
    workload = WORKLOADS["send_sms, 8 fail in connect, 9th works"]
    with bench.bound((python,), {"BAUDRATE": 9600}):
        (native_result, native_trace), (python_result, python_trace) = bench.traced_outcomes(native, python, workload)
    assert native_result == python_result
    assert native_trace != python_trace


def test_import_commands_run(module):
    rows = bench.time_imports(runs=1)
    assert [label for label, _, _ in rows] == [label for label, _ in bench.IMPORTS]
    assert all(command > 0 and baseline > 0 for _, command, baseline in rows)


def test_startup_rows_time_every_command(module):
    sys.path.insert(0, os.path.dirname(BENCH_PATH))
    try:
        import startup
    finally:
        sys.path.remove(os.path.dirname(BENCH_PATH))
    measured = startup.time_startup(runs=1)
    assert [row.name for row in measured] == [
        "python -c pass",
        "pelloran --version",
        "driver called directly",
        "pelloran send --port",
    ]
    assert all(row.seconds > 0 for row in measured)
    assert len(startup.rows(measured)) == len(measured) + 2


def test_end_to_end_sends_the_same_message_both_ways(module):
    before = {key: vars(module).get(key) for key in bench.BOUND_NAMES}
    native_time, direct_time, statuses, received, errors = bench.time_end_to_end(sends=1)
    from gsmmodem.modem import SentSms

    assert statuses == {SentSms.ENROUTE}
    assert [(message.number, message.text) for message in received] == [(bench.NUMBER, bench.TEXT)] * 2
    assert errors == []
    assert native_time > 0 and direct_time > 0
    assert {key: vars(module).get(key) for key in bench.BOUND_NAMES} == before
    assert coverage_timers() == []


def test_sharing_runs_every_sender_to_the_end(module):
    sys.path.insert(0, os.path.dirname(BENCH_PATH))
    try:
        import sharing
    finally:
        sys.path.remove(os.path.dirname(BENCH_PATH))
    runs = sharing.measure(messages=2, senders=2, silent=False)
    assert sorted(runs) == ["alone", "shared"]
    for run in runs.values():
        assert (run.statuses, run.received, run.errors) == ([0, 0], 2, 0)
        assert run.seconds > 0


def _load_outbox_bench():
    path = os.path.join(os.path.dirname(BENCH_PATH), "outbox_bench.py")
    spec = importlib.util.spec_from_file_location("pelloran_outbox_bench", path)
    outbox_bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(outbox_bench)
    return outbox_bench


def test_outbox_rows_put_and_deliver_every_message(store_url, module):
    from pelloran.outbox import Outbox
    from pelloran.simulator import ModemSimulator

    outbox_bench = _load_outbox_bench()
    row = outbox_bench.time_puts(store_url, puts=3)
    assert (row.count, row.seconds > 0) == (3, True)
    with Outbox(store_url) as box:
        for message in box.messages():
            box.drop(message.id)
    before = module.serial_ports
    with ModemSimulator() as simulator:
        row = outbox_bench.time_outbox(store_url, simulator.path, deliverers=4, sends=2)
        received = sorted(message.text for message in simulator.wait_for_messages(2, timeout=5))
    assert row.name == "outbox, 4 deliverers" and row.count == 2
    assert received == ["outbox 0", "outbox 1"]
    # Four deliverer threads sent through it, and the namespace has its own serial_ports back.
    assert module.serial_ports is before


def test_text_cost_sends_both_texts_exactly(module):
    sys.path.insert(0, os.path.dirname(BENCH_PATH))
    try:
        import text_cost
    finally:
        sys.path.remove(os.path.dirname(BENCH_PATH))
    times = text_cost.time_text_cost(repeats=1)
    assert times.errors == []
    assert sorted(times.arrived) == sorted([(text_cost.GSM7_TEXT, "gsm7", 1), (text_cost.EMOJI_TEXT, "ucs2", 1)] * 2)
    lines = text_cost.rows(times, "%s %s %s %s %s %s", str, lambda ratio, target: "checked")
    assert "each exactly as sent, in one part of its alphabet: True; 0 errors" in lines[-1]


def test_program_rows_send_and_deliver_every_message():
    spec = importlib.util.spec_from_file_location(
        "pelloran_program_speed", os.path.join(os.path.dirname(BENCH_PATH), "program_speed.py")
    )
    program_speed = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(program_speed)
    program, direct, received = program_speed.time_send(runs=1)
    assert program > 0 and direct > 0 and received == 2
    seconds, delivered = program_speed.time_deliver(queued=2)
    assert seconds > 0 and delivered == 2
