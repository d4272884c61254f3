"""Hints for the two set-ups that most often leave no modem to find: a stick in storage or network mode, and ModemManager.

Both are read from the system's own files, under roots a caller (a test) may
move: the USB devices in sysfs, and the processes in /proc.
"""

import os
from typing import NamedTuple, Optional

SYSFS_USB = "/sys/bus/usb/devices"
PROC = "/proc"

# Makers of USB mobile-broadband modems, by USB vendor id. A stick of one of
# them that shows no serial port is in another mode than its modem mode.
MODEM_VENDORS = {
    "0af0": "Option",
    "1199": "Sierra Wireless",
    "12d1": "Huawei",
    "1410": "Novatel",
    "1546": "u-blox",
    "19d2": "ZTE",
    "1bbb": "Alcatel",
    "1bc7": "Telit",
    "1c9e": "Longcheer",
    "1e0e": "SIMCom",
    "2001": "D-Link",
    "2c7c": "Quectel",
}
# Words in a device's product name that make it a modem whatever its maker.
MODEM_WORDS = ("modem", "mobile", "broadband", "hspa", "umts", "lte", "3g", "4g", "5g", "gsm")
# USB interface classes of the modes a stick shows before it is switched.
STORAGE_CLASS = "08"
NETWORK_CLASSES = ("02", "0a", "e0")
NETWORK_DRIVERS = ("cdc_ether", "cdc_ncm", "huawei_cdc_ncm", "rndis_host", "cdc_mbim", "qmi_wwan")

MODEM_MANAGER = "ModemManager"


class UsbDevice(NamedTuple):
    name: str  # the sysfs name, e.g. "1-1.2"
    vid: str
    pid: str
    product: Optional[str]
    manufacturer: Optional[str]
    classes: list[str]  # the class of each interface
    drivers: list[str]  # the driver bound to each interface that has one
    serial: bool  # some interface has a serial port (ttyUSB, ttyACM)

    @property
    def label(self) -> str:
        words = " ".join(part for part in (self.manufacturer, self.product) if part)
        return "%s:%s%s" % (self.vid, self.pid, " (%s)" % words if words else "")

    @property
    def looks_like_a_modem(self) -> bool:
        product = (self.product or "").lower()
        return self.vid in MODEM_VENDORS or any(word in product.split() for word in MODEM_WORDS)

    @property
    def mode(self) -> str:
        """What the stick shows itself as: "storage", "network" or "other"."""
        if STORAGE_CLASS in self.classes:
            return "storage"
        if any(cls in NETWORK_CLASSES for cls in self.classes) or any(d in NETWORK_DRIVERS for d in self.drivers):
            return "network"
        return "other"


def _read(path: str) -> Optional[str]:
    try:
        with open(path, encoding="utf-8", errors="replace") as stream:
            return stream.read().strip() or None
    except OSError:
        return None


def _has_serial_port(interface: str) -> bool:
    try:
        entries = os.listdir(interface)
    except OSError:
        return False
    # usb-serial drivers (option, qcserial) put ttyUSBn in the interface; cdc_acm a tty/ folder with ttyACMn.
    return any(entry.startswith(("ttyUSB", "ttyACM")) for entry in entries) or "tty" in entries


def usb_devices(root: str = SYSFS_USB) -> list[UsbDevice]:
    """The USB devices under `root` (sysfs's /sys/bus/usb/devices), with their interfaces; [] where there is none."""
    try:
        names = sorted(os.listdir(root))
    except OSError:
        return []
    devices = []
    for name in names:
        if ":" in name or name.startswith("usb"):
            continue  # an interface, or a root hub
        folder = os.path.join(root, name)
        vid, pid = _read(os.path.join(folder, "idVendor")), _read(os.path.join(folder, "idProduct"))
        if vid is None or pid is None:
            continue
        classes, drivers, serial = [], [], False
        for interface in names:
            if not interface.startswith(name + ":"):
                continue
            path = os.path.join(root, interface)
            classes.append((_read(os.path.join(path, "bInterfaceClass")) or "").lower())
            driver = os.path.join(path, "driver")
            if os.path.islink(driver):
                drivers.append(os.path.basename(os.readlink(driver)))
            serial = serial or _has_serial_port(path)
        devices.append(
            UsbDevice(
                name,
                vid.lower(),
                pid.lower(),
                _read(os.path.join(folder, "product")),
                _read(os.path.join(folder, "manufacturer")),
                classes,
                drivers,
                serial,
            )
        )
    return devices


def running(name: str, root: str = PROC) -> list[int]:
    """The PIDs of the processes called `name` (their comm) in `root` (/proc)."""
    try:
        entries = os.listdir(root)
    except OSError:
        return []
    found = []
    for entry in entries:
        if entry.isdigit() and _read(os.path.join(root, entry, "comm")) == name:
            found.append(int(entry))
    return sorted(found)


def modeswitch_hint(devices: list[UsbDevice]) -> list[str]:
    """A sentence per stick that looks like a modem and offers no serial port."""
    lines = []
    for device in devices:
        if device.serial or not device.looks_like_a_modem:
            continue
        shown = {"storage": " shows itself as a CD-ROM or storage device", "network": " shows itself as a network card"}
        lines.append(
            "USB device %s looks like a modem but offers no serial port: it%s. usb_modeswitch switches such a "
            "stick to its modem mode (Debian: apt install usb-modeswitch, which does it when the stick is plugged "
            "in; by hand: usb_modeswitch -v 0x%s -p 0x%s with the stick's switch message)."
            % (device.label, shown.get(device.mode, " is in a mode without one"), device.vid, device.pid)
        )
    return lines


def modem_manager_hint(pids: list[int], devices: list[UsbDevice]) -> list[str]:
    """When ModemManager runs: its name, and the udev rule that makes it leave the modem alone."""
    if not pids:
        return []
    modems = [device for device in devices if device.looks_like_a_modem and device.serial]
    vid, pid = (modems[0].vid, modems[0].pid) if modems else ("VVVV", "PPPP")
    return [
        "ModemManager is running (PID %s) and may be holding the modem's ports. Stop it (sudo systemctl stop "
        "ModemManager), or have it leave the modem alone with a udev rule in "
        "/etc/udev/rules.d/90-pelloran-mm.rules:" % ", ".join(str(each) for each in pids),
        '  ACTION=="add|change", ATTRS{idVendor}=="%s", ATTRS{idProduct}=="%s", '
        'ENV{ID_MM_DEVICE_IGNORE}="1"' % (vid, pid),
        "  then: sudo udevadm control --reload && sudo udevadm trigger, and unplug the modem and plug it back in.",
    ]


def no_modem_hints(sysfs_root: Optional[str] = None, proc_root: Optional[str] = None) -> list[str]:
    """What may explain that no modem was found, as lines to print after the failure; [] when nothing does.

    The roots default to SYSFS_USB and PROC as they are at the call, so that a test can move them for the program.
    """
    devices = usb_devices(sysfs_root if sysfs_root is not None else SYSFS_USB)
    pids = running(MODEM_MANAGER, proc_root if proc_root is not None else PROC)
    return modeswitch_hint(devices) + modem_manager_hint(pids, devices)
