"""Tests of the pytest plugin: the sms_modem fixture, used here directly and from a user's own test files."""

import fnmatch
import glob
import os
import shutil
import subprocess
import sys
import textwrap
from importlib.metadata import entry_points

import pytest

import pelloran.send_sms as module
from pelloran import pytest_plugin
from pelloran.simulator import ModemSimulator

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE = os.path.join(ROOT, "examples", "alerts")
NUMBER = "+4917612345678"

# A user's expectation that does not hold must fail their test run, with their
# own assertion in the report and discovery restored for the tests after it.
FAILING = """
import glob

import pytest
import pelloran.send_sms
from alerts import send_alert

OWN = pelloran.send_sms.serial_ports


def test_expects_other_text(sms_modem):
    assert send_alert("db-01", "disk full")
    [message] = sms_modem.wait_for_messages(1)
    assert message.text == "ALERT db-01: disk FULL"


@pytest.mark.sms_modem(reject=38)
def test_expects_a_rejected_alert_to_arrive(sms_modem):
    send_alert("db-01", "disk full")
    sms_modem.wait_for_messages(1, timeout=0.5)


def test_rebinds_discovery_then_fails(sms_modem):
    pelloran.send_sms.serial_ports = lambda: ["/dev/elsewhere"]
    raise RuntimeError("failed with serial_ports rebound")


def test_discovery_is_restored():
    assert pelloran.send_sms.glob is glob
    assert pelloran.send_sms.serial_ports is OWN
"""


def test_registered_as_a_pytest11_entry_point(pytestconfig):
    found = entry_points()
    # 3.9 gives a dict of groups, 3.12 only the selectable collection.
    group = found.select(group="pytest11") if hasattr(found, "select") else found.get("pytest11", ())
    [entry] = [entry for entry in group if entry.value == "pelloran.pytest_plugin"]
    assert entry.load() is pytest_plugin
    # The plugin pytest loaded for this very run.
    assert pytestconfig.pluginmanager.is_registered(pytest_plugin)


def test_send_sms_finds_this_modem_and_only_it(sms_modem):
    assert module.serial_ports() == [sms_modem.port]
    with ModemSimulator() as other:
        assert module.send_sms(NUMBER, "only here") == module.SentSms.ENROUTE
        assert [m.text for m in sms_modem.wait_for_messages(1)] == ["only here"]
        assert other.messages == [] and other.commands == []


@pytest.mark.sms_modem(stick=True, signal=7)
def test_stick_lists_its_three_lines_and_sends_on_the_at_line(sms_modem):
    ports = module.serial_ports()
    assert len(ports) == 3 and ports[-1] == sms_modem.port
    assert sms_modem.signal == 7
    # The search pays the silent diagnostic line's timeout and passes the GPS line.
    module.send_sms(NUMBER, "past the other lines")
    assert [m.text for m in sms_modem.wait_for_messages(1)] == ["past the other lines"]


@pytest.mark.sms_modem("pin", pin="0000")
def test_pin_scenario_with_the_pin_given(sms_modem, monkeypatch):
    monkeypatch.setattr(module, "PIN", "0000")
    module.send_sms(NUMBER, "unlocked")
    [message] = sms_modem.wait_for_messages(1)
    assert (message.number, message.text, message.parts, message.encoding) == (NUMBER, "unlocked", 1, "gsm7")


@pytest.mark.parametrize(
    "marker, param, expected",
    [
        (None, None, {"line": "modem", "registration": 1, "reject": None}),
        (pytest.mark.sms_modem("no-coverage"), None, {"registration": 0, "signal": 99}),
        (pytest.mark.sms_modem(reject=21), None, {"reject": 21, "registration": 1}),
        (pytest.mark.sms_modem("dead", delay=0.25), None, {"line": "dead", "delay": 0.25}),
        (None, "garbage", {"line": "garbage"}),
        (None, {"scenario": "no-coverage", "signal": 5}, {"registration": 0, "signal": 5}),
        # The fixture's parameter is the more specific choice and wins.
        (pytest.mark.sms_modem("reject", reject=21), {"reject": 42}, {"reject": 42}),
    ],
)
def test_marker_and_parameter_choose_the_modem(pytester, marker, param, expected):
    decorators = []
    if marker is not None:
        mark = marker.mark
        arguments = [repr(arg) for arg in mark.args] + ["%s=%r" % item for item in mark.kwargs.items()]
        decorators.append("@pytest.mark.sms_modem(%s)" % ", ".join(arguments))
    if param is not None:
        decorators.append("@pytest.mark.parametrize('sms_modem', [%r], indirect=True)" % (param,))
    pytester.makepyfile(
        "import pytest\n\n%s\ndef test_settings(sms_modem):\n"
        "    assert {name: getattr(sms_modem, name) for name in %r} == %r\n"
        % ("\n".join(decorators), sorted(expected), expected)
    )
    pytester.runpytest_subprocess("-p", "no:cacheprovider").assert_outcomes(passed=1)


@pytest.mark.parametrize(
    "decorator, complaint",
    [
        ("@pytest.mark.sms_modem('no-such-scenario')", "unknown scenario 'no-such-scenario'"),
        ("@pytest.mark.sms_modem('pin', 'healthy')", "takes one scenario name"),
        ("@pytest.mark.parametrize('sms_modem', [7], indirect=True)", "a scenario name or a dict"),
    ],
)
def test_a_wrong_choice_is_an_error_that_says_so(pytester, decorator, complaint):
    pytester.makepyfile("import pytest\n\n%s\ndef test_settings(sms_modem):\n    pass\n" % decorator)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*%s*" % complaint])


def user_project(directory):
    """The example user project (alerts.py and its tests) plus the file of failing expectations."""
    for name in ("alerts.py", "test_alerts.py"):
        shutil.copy(os.path.join(EXAMPLE, name), str(directory / name))
    (directory / "test_failing.py").write_text(textwrap.dedent(FAILING))


def check_user_runs(passing, failing):
    """passing: output and status of the example's run; failing: those of the failing file's run."""
    output, status = passing
    assert status == 0, output
    assert "6 passed" in output
    output, status = failing
    assert status == 1, output
    for line in (
        "E * AssertionError: assert 'ALERT db-01: disk full' == 'ALERT db-01: disk FULL'",
        "E * TimeoutError: no 1 message(s) within 0.5 s",
        "E * RuntimeError: failed with serial_ports rebound",
        "FAILED test_failing.py::test_expects_other_text *",
        "FAILED test_failing.py::test_expects_a_rejected_alert_to_arrive *",
        "FAILED test_failing.py::test_rebinds_discovery_then_fails *",
        "*= 3 failed, 1 passed in *",
    ):
        assert any(fnmatch.fnmatchcase(got, line) for got in output.splitlines()), (line, output)


def test_user_project_runs_against_the_installed_package(pytester):
    user_project(pytester.path)
    runs = []
    for name in ("test_alerts.py", "test_failing.py"):
        result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "-rf", name)
        runs.append(("\n".join(result.outlines), int(result.ret)))
    check_user_runs(*runs)


def test_the_example_in_the_docs_is_the_example_file():
    with open(os.path.join(ROOT, "docs", "testing.md"), encoding="utf-8") as handle:
        page = handle.read()
    for name in ("alerts.py", "test_alerts.py"):
        with open(os.path.join(EXAMPLE, name), encoding="utf-8") as handle:
            assert handle.read() in page, "docs/testing.md does not show examples/alerts/%s as it is" % name


@pytest.mark.slow
def test_user_project_runs_in_a_fresh_venv_from_the_wheel(tmp_path):
    """As a user's CI meets it: the wheel built from this checkout, installed with pytest in a new venv."""
    wheels = tmp_path / "wheels"
    subprocess.run(
        [sys.executable, "-m", "pip", "wheel", ROOT, "-w", str(wheels), "--no-deps", "--quiet",
         "--config-settings=build-dir=%s" % (tmp_path / "build")],
        check=True, capture_output=True, timeout=900,
    )  # fmt: skip
    [wheel] = glob.glob(str(wheels / "pelloran-*.whl"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "--quiet", wheel, "pytest"], check=True, timeout=600)

    project = tmp_path / "project"
    project.mkdir()
    user_project(project)
    environment = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PELLORAN_SLOW")}
    runs = []
    for name in ("test_alerts.py", "test_failing.py"):
        completed = subprocess.run(
            [python, "-m", "pytest", "-p", "no:cacheprovider", "-rf", name],
            cwd=str(project), env=environment, capture_output=True, text=True, timeout=300,
        )  # fmt: skip
        runs.append((completed.stdout + completed.stderr, completed.returncode))
    check_user_runs(*runs)
    # The plugin came from the wheel in the new venv, not from this checkout.
    assert "plugins: pelloran-" in runs[0][0]
    assert str(venv) in subprocess.run(
        [python, "-c", "import pelloran.pytest_plugin as p; print(p.__file__)"],
        cwd=str(project), capture_output=True, text=True, check=True,
    ).stdout  # fmt: skip
