"""Tests of pelloran._driver, the workarounds for the driver's habits (the real driver's timers: test_cli, test_end_to_end), and of rebound."""

import contextlib
import threading
import types

import pytest

from pelloran._driver import COVERAGE_TIMER, coverage_timers, status_name
from pelloran._rebinding import rebound


class SentSms:
    ENROUTE, DELIVERED, FAILED = 0, 1, 2


@pytest.mark.parametrize(
    "status, name",
    [(0, "ENROUTE"), (1, "DELIVERED"), (2, "FAILED"), (7, "7"), ("odd", "odd")],
)
def test_status_name(status, name):
    assert status_name(SentSms, status) == name


def test_status_name_of_a_class_without_some_names():
    # A driver version without DELIVERED must not match the sentinel default.
    assert status_name(type("SentSms", (), {"ENROUTE": 0}), 1) == "1"


@pytest.fixture(params=["module", "dict"])
def namespace(request):
    module = types.ModuleType("settings")
    module.PIN, module.BAUDRATE = None, 115200
    return module if request.param == "module" else vars(module)


def names(namespace):
    return dict(vars(namespace) if isinstance(namespace, types.ModuleType) else namespace)


@pytest.mark.parametrize("fails", [False, True], ids=["returns", "raises"])
def test_rebound_restores_every_name(namespace, fails):
    before = names(namespace)
    with pytest.raises(RuntimeError) if fails else contextlib.nullcontext():
        with rebound(namespace, {"PIN": "1234", "BAUDRATE": 9600, "serial_ports": list}):
            inside = names(namespace)
            if fails:
                raise RuntimeError
    assert (inside["PIN"], inside["BAUDRATE"], inside["serial_ports"]) == ("1234", 9600, list)
    assert names(namespace) == before  # serial_ports was not there: removed again


def test_only_the_drivers_timers_are_counted():
    def _cancelBlock():
        pass

    _cancelBlock.__qualname__ = "GsmModem." + COVERAGE_TIMER
    drivers, bystander = threading.Timer(60, _cancelBlock), threading.Timer(60, lambda: None)
    for timer in (drivers, bystander):
        timer.start()
    try:
        assert coverage_timers() == [drivers]
        drivers.cancel()
        drivers.join(5)
        assert coverage_timers() == []
    finally:
        for timer in (drivers, bystander):
            timer.cancel()
            timer.join(5)
