"""The state folder: which variable decides, as a user's run, a service's and a test's each set them."""

import os
import stat

import pytest

from pelloran import _state


@pytest.mark.parametrize(
    "variables, expected",
    [
        ({"PELLORAN_STATE_DIR": "own"}, "own"),
        ({"PELLORAN_STATE_DIR": "own", "STATE_DIRECTORY": "unit", "XDG_STATE_HOME": "xdg"}, "own"),
        ({"STATE_DIRECTORY": "unit", "XDG_STATE_HOME": "xdg"}, "unit"),
        # A unit with several StateDirectory= names gets them colon-separated, in the order given.
        ({"STATE_DIRECTORY": "unit:other"}, "unit"),
        ({"XDG_STATE_HOME": "xdg"}, os.path.join("xdg", "pelloran")),
        ({"STATE_DIRECTORY": "", "XDG_STATE_HOME": "xdg"}, os.path.join("xdg", "pelloran")),
        ({"HOME": "home"}, os.path.join("home", ".local", "state", "pelloran")),
    ],
    ids=["own", "own-first", "systemd", "systemd-several", "xdg", "systemd-empty", "home"],
)
def test_the_folder_each_setting_gives(tmp_path, monkeypatch, variables, expected):
    for name in ("PELLORAN_STATE_DIR", "STATE_DIRECTORY", "XDG_STATE_HOME"):
        monkeypatch.delenv(name, raising=False)
    for name, value in variables.items():
        parts = [str(tmp_path / part) if part else "" for part in value.split(":")]
        monkeypatch.setenv(name, ":".join(parts))
    assert _state.state_dir() == str(tmp_path / expected)
    assert stat.S_IMODE(os.stat(_state.state_dir()).st_mode) == 0o700


def test_every_state_file_lands_in_the_service_state_directory(tmp_path, monkeypatch):
    from pelloran import _rejected_pins as _pins, outbox
    from pelloran._cli import port_memory as _memory

    monkeypatch.delenv("PELLORAN_STATE_DIR")
    monkeypatch.delenv("PELLORAN_STORE", raising=False)
    monkeypatch.setenv("STATE_DIRECTORY", str(tmp_path / "unit"))
    monkeypatch.setenv("HOME", "/nonexistent")
    _memory.remember("/dev/ttyUSB2")
    _pins.remember("1234", "/dev/ttyUSB2")
    with outbox.Outbox() as box:
        box.put("+4917612345678", "hello")
    assert {"last-port.json", "outbox.sqlite3"} <= set(os.listdir(str(tmp_path / "unit")))
    assert os.path.dirname(_pins.path()) == str(tmp_path / "unit")
