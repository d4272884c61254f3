"""Smoke tests of benchmarks/bench.py: every workload runs, and the native and pure-Python renderings agree on it call for call."""

import importlib.util
import inspect
import math
import os
import re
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


# The units the benchmarks print durations in, and a figure as printed ("  12.345 ms", "+30.0 ms").
UNITS = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}
FIGURE = re.compile(r"^\s*([+-]?[0-9]+\.[0-9]+) (s|ms|us|ns)\s*$")


def seconds_shown(text):
    """The seconds a printed duration stands for; the test fails on anything that is not one."""
    match = FIGURE.match(text)
    assert match, "not a duration: %r" % text
    return float(match.group(1)) * UNITS[match.group(2)]


# A duration as the rows print it.
DURATION = r"[0-9]+\.[0-9]+ (?:s|ms|us|ns)"


def row_of(pattern, line):
    """The columns of a printed row, as the groups of `pattern` (the columns in order, any spaces between them)."""
    match = re.fullmatch(r"\s*" + r"\s+".join(pattern) + r"\s*", line)
    assert match, "not a row of %r: %r" % (pattern, line)
    return match.groups()


def close_to(shown, value, digits):
    """`shown`, a figure printed with `digits` decimals, is `value` rounded."""
    return abs(float(shown) - value) <= 0.5 * 10**-digits + 1e-9


def span(text):
    """The seconds a printed duration may stand for, given its rounding: (lowest, highest)."""
    value = seconds_shown(text)
    match = FIGURE.match(text)
    half = 0.5 * 10 ** -len(match.group(1).split(".")[1]) * UNITS[match.group(2)]
    return value - half, value + half


def within(shown, low, high):
    """`shown`, a printed figure, lies between `low` and `high` give or take its own rounding."""
    digits = len(shown.split(".")[1]) if "." in shown else 0
    slack = 0.5 * 10**-digits + 1e-9
    return low - slack <= float(shown) <= high + slack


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


@pytest.mark.parametrize(
    "value, shown",
    [(2.5, "2.500 s"), (0.0125, "12.500 ms"), (3.5e-6, "3.500 us"), (4.2e-7, "420.0 ns")],
)
def test_durations_are_printed_in_their_unit(value, shown):
    assert bench._seconds(value).strip() == shown
    assert abs(seconds_shown(bench._seconds(value)) - value) <= value * 1e-3


@pytest.mark.parametrize("ratio, verdict", [(0.5, "<= 0.90 met"), (0.9, "<= 0.90 met"), (0.95, "<= 0.90 MISSED")])
def test_a_ratio_is_judged_against_its_target(ratio, verdict):
    assert bench._verdict(ratio, 0.9) == verdict


def test_import_commands_run(module):
    rows = bench.time_imports(runs=1)
    assert [label for label, _, _ in rows] == [label for label, _ in bench.IMPORTS]
    # One baseline for every row, measured once; every figure a duration the table can print.
    assert len({baseline for _, _, baseline in rows}) == 1
    for _, command, baseline in rows:
        for value in (command, baseline):
            assert math.isfinite(value) and value > 0
            seconds_shown(bench._seconds(value))


def test_startup_rows_time_every_command(module):
    sys.path.insert(0, os.path.dirname(BENCH_PATH))
    try:
        import startup
    finally:
        sys.path.remove(os.path.dirname(BENCH_PATH))
    measured = startup.time_startup(runs=1)
    assert [row.name for row in measured] == STARTUP_NAMES
    lines = startup.rows(measured)
    # A line per command with its time in ms, then the ratio and the margin, each computed from those times.
    assert len(lines) == len(measured) + 2
    shown = {name: seconds_shown(line[len(name) :]) for name, line in zip(STARTUP_NAMES, lines)}
    for row in measured:
        assert abs(shown[row.name] - row.seconds) <= 0.05e-3
    ratio, margin = (re.match(r"(.+?)\s{2,}(\S+)", line).groups() for line in lines[-2:])
    assert ratio[0] == "--version / python -c pass"
    assert close_to(ratio[1], measured[1].seconds / measured[0].seconds, 2)
    assert margin[0] == "send --port - direct"
    assert close_to(margin[1], (measured[3].seconds - measured[2].seconds) * 1e3, 1)


STARTUP_NAMES = ["python -c pass", "pelloran --version", "driver called directly", "pelloran send --port"]


@pytest.mark.parametrize(
    "figures, verdicts",
    [
        pytest.param([0.020, 0.050, 0.100, 0.110], ["met", "met"], id="both-met"),
        pytest.param([0.020, 0.070, 0.100, 0.130], ["NOT met", "NOT met"], id="both-missed"),
    ],
)
def test_startup_rows_judge_each_target(figures, verdicts):
    sys.path.insert(0, os.path.dirname(BENCH_PATH))
    try:
        import startup
    finally:
        sys.path.remove(os.path.dirname(BENCH_PATH))
    lines = startup.rows([startup.Row(name, value) for name, value in zip(STARTUP_NAMES, figures)])
    assert [re.search(r": (met|NOT met)\)$", line).group(1) for line in lines[-2:]] == verdicts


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


def test_sharing_runs_every_sender_to_the_end(module, monkeypatch):
    # Under the sanitizer run the senders inherit LeakSanitizer, whose tracer crashed at their exit here ("does not
    # work under ptrace"), and a sender that ends so counts as failed: their leaks are not this test's question, the
    # sanitizer run's own process keeps checking the extension's.
    if "detect_leaks=1" in os.environ.get("ASAN_OPTIONS", ""):
        monkeypatch.setenv("ASAN_OPTIONS", os.environ["ASAN_OPTIONS"].replace("detect_leaks=1", "detect_leaks=0"))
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
    row = "%-42s %-13s %-11s %-11s %-9s %s"
    header, figures, summary = text_cost.rows(times, row, bench._seconds, bench._verdict)
    assert header.split()[-5:] == ["sends", "emoji", "GSM-7", "ratio", "target"]
    emoji, gsm7, ratio, verdict = row_of(
        [
            "UCS-2 emoji text against GSM-7 text",
            "1 \\+ 1",
            "(%s)" % DURATION,
            "(%s)" % DURATION,
            r"([0-9.]+)",
            "(<= .*)",
        ],
        figures,
    )
    assert span(emoji)[0] <= times.emoji <= span(emoji)[1] and span(gsm7)[0] <= times.gsm7 <= span(gsm7)[1]
    (emoji_low, emoji_high), (gsm7_low, gsm7_high) = span(emoji), span(gsm7)
    assert within(ratio, emoji_low / gsm7_high, emoji_high / gsm7_low)
    assert verdict == bench._verdict(times.emoji / times.gsm7, 1.05)
    assert summary == "  4 messages received, each exactly as sent, in one part of its alphabet: True; 0 errors"


def test_program_rows_send_and_deliver_every_message():
    spec = importlib.util.spec_from_file_location(
        "pelloran_program_speed", os.path.join(os.path.dirname(BENCH_PATH), "program_speed.py")
    )
    program_speed = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(program_speed)
    printed = []
    met = program_speed.run(printed.append, runs=1, queued=2)
    header, send, deliver = printed
    assert header.split()[-5:] == ["runs", "program", "driver", "ratio", "target"]
    # The send row: both times, their ratio, and the verdict on it and on the two messages arriving.
    program, direct, ratio, send_verdict = row_of(
        [
            "pelloran send --port vs the driver directly",
            "1 \\+ 1",
            "(%s)" % DURATION,
            "(%s)" % DURATION,
            r"([0-9.]+)",
            r"(<= 0\.40 (?:met|MISSED))",
        ],
        send,
    )
    (program_low, program_high), (direct_low, direct_high) = span(program), span(direct)
    assert within(ratio, program_low / direct_high, program_high / direct_low)
    # The deliver row: the two queued messages, the time they took and the rate that makes.
    took, rate, deliver_verdict = row_of(
        [
            "pelloran deliver, messages per minute",
            "2 queued",
            "(%s)" % DURATION,
            r"([0-9.]+) /min",
            r"(>= 150 /min (?:met|MISSED))",
        ],
        deliver,
    )
    took_low, took_high = span(took)
    assert within(rate, 2 / took_high * 60, 2 / took_low * 60)
    assert met == (send_verdict.endswith(" met") and deliver_verdict.endswith(" met"))
