"""Hints when no modem is found: a stick in storage or network mode (usb_modeswitch), and ModemManager running."""

import os

import pytest

from pelloran._cli import hints


@pytest.fixture
def sysfs(tmp_path):
    """A fake /sys/bus/usb/devices: add(name, vid, pid, product, interfaces=[(class, driver, tty)])."""
    root = tmp_path / "sys" / "bus" / "usb" / "devices"
    root.mkdir(parents=True)
    drivers = tmp_path / "sys" / "bus" / "usb" / "drivers"

    def add(name, vid, pid, product=None, manufacturer=None, interfaces=()):
        device = root / name
        device.mkdir()
        (device / "idVendor").write_text(vid + "\n")
        (device / "idProduct").write_text(pid + "\n")
        if product:
            (device / "product").write_text(product + "\n")
        if manufacturer:
            (device / "manufacturer").write_text(manufacturer + "\n")
        for number, (cls, driver, tty) in enumerate(interfaces):
            interface = root / ("%s:1.%d" % (name, number))
            interface.mkdir()
            (interface / "bInterfaceClass").write_text(cls + "\n")
            if driver:
                (drivers / driver).mkdir(parents=True, exist_ok=True)
                os.symlink(str(drivers / driver), str(interface / "driver"))
            if tty:
                (interface / tty).mkdir()

    add.root = str(root)
    # A root hub and a keyboard are on every machine.
    add("usb1", "1d6b", "0002", "EHCI Host Controller")
    add("1-2", "046d", "c31c", "USB Keyboard", "Logitech", [("03", "usbhid", None)])
    return add


@pytest.fixture
def proc(tmp_path):
    """A fake /proc: run(pid, comm)."""
    root = tmp_path / "proc"
    root.mkdir()
    (root / "self").mkdir()
    (root / "meminfo").write_text("MemTotal: 1 kB\n")

    def run(pid, comm):
        (root / str(pid)).mkdir()
        (root / str(pid) / "comm").write_text(comm + "\n")

    run.root = str(root)
    run(1, "systemd")
    run(412, "sshd")
    return run


@pytest.mark.parametrize(
    "vid, pid, product, interfaces, shows",
    [
        ("12d1", "1f01", "Mobile", [("08", "usb-storage", None)], "a CD-ROM or storage device"),
        ("12d1", "14dc", "HiLink", [("02", "cdc_ether", None), ("0a", "cdc_ether", None)], "a network card"),
        ("0bda", "8151", "USB LTE Modem", [("08", "usb-storage", None)], "a CD-ROM or storage device"),
        ("19d2", "1405", None, [("ff", "rndis_host", None)], "a network card"),
    ],
    ids=["huawei-storage", "huawei-hilink", "named-modem", "zte-rndis"],
)
def test_a_modem_without_a_serial_port_points_to_usb_modeswitch(sysfs, proc, vid, pid, product, interfaces, shows):
    sysfs("1-1", vid, pid, product, interfaces=interfaces)
    (line,) = hints.no_modem_hints(sysfs.root, proc.root)
    assert line.startswith("USB device %s:%s" % (vid, pid))
    assert "looks like a modem but offers no serial port" in line and shows in line
    assert "usb_modeswitch -v 0x%s -p 0x%s" % (vid, pid) in line and "apt install usb-modeswitch" in line


@pytest.mark.parametrize(
    "vid, pid, product, interfaces",
    [
        ("12d1", "1001", "Mobile", [("ff", "option", "ttyUSB0"), ("ff", "option", "ttyUSB1")]),  # modem mode
        ("1199", "9071", "EM7455", [("02", "cdc_acm", "tty")]),  # cdc_acm: tty/ttyACM0
        ("0781", "5567", "Cruzer Blade", [("08", "usb-storage", None)]),  # a plain USB stick
    ],
    ids=["switched", "acm", "storage-not-a-modem"],
)
def test_no_hint_for_a_modem_with_a_port_or_a_stick_that_is_no_modem(sysfs, proc, vid, pid, product, interfaces):
    sysfs("1-1", vid, pid, product, interfaces=interfaces)
    assert hints.no_modem_hints(sysfs.root, proc.root) == []


def test_modem_manager_is_named_with_the_udev_rule_for_the_modem(sysfs, proc):
    sysfs("1-1", "12d1", "1506", "Mobile", "Huawei", interfaces=[("ff", "option", "ttyUSB0")])
    proc(902, "ModemManager")
    lines = hints.no_modem_hints(sysfs.root, proc.root)
    assert lines[0].startswith("ModemManager is running (PID 902)")
    assert "sudo systemctl stop ModemManager" in lines[0]
    assert lines[1].strip() == (
        'ACTION=="add|change", ATTRS{idVendor}=="12d1", ATTRS{idProduct}=="1506", ENV{ID_MM_DEVICE_IGNORE}="1"'
    )
    assert "udevadm control --reload" in lines[2]


def test_both_hints_together_and_none_on_a_quiet_machine(sysfs, proc, tmp_path):
    assert hints.no_modem_hints(sysfs.root, proc.root) == []
    sysfs("1-1", "12d1", "1f01", "Mobile", interfaces=[("08", "usb-storage", None)])
    proc(77, "ModemManager")
    lines = hints.no_modem_hints(sysfs.root, proc.root)
    assert "usb_modeswitch" in lines[0] and lines[1].startswith("ModemManager is running (PID 77)")
    # No modem with a serial port is known yet: the rule shows where the ids go.
    assert 'ATTRS{idVendor}=="VVVV"' in lines[2]
    # Roots that do not exist (no sysfs, no /proc) give no hint rather than an error.
    assert hints.no_modem_hints(str(tmp_path / "none"), str(tmp_path / "none")) == []


def test_the_real_process_list_is_read():
    with open("/proc/self/comm") as stream:
        name = stream.read().strip()
    assert os.getpid() in hints.running(name)
