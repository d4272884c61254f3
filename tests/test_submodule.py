"""The submodule pelloran.send_sms: its namespace after import, its imports, what a failing import leaves behind, and its single run."""

import importlib.util
import os
import textwrap

import pytest

EXTENSION_DIR = os.path.dirname(importlib.util.find_spec("pelloran").origin)

# Module creation binds these before the body runs; rebinding keeps their place.
CREATED = ["__name__", "__doc__", "__package__", "__loader__", "__spec__"]
# The standard attributes, in the order the body binds them.
STANDARD = ["__package__", "__builtins__", "__loader__", "__spec__", "__doc__", "__file__", "__cached__"]
# The names the body binds after the standard attributes, in order.
BOUND = [
    "print_function",
    "time",
    "sys",
    "glob",
    "serial",
    "GsmModem",
    "SentSms",
    "BAUDRATE",
    "PIN",
    "serial_ports",
    "send_sms",
]


def test_importing_the_package_imports_nothing_for_the_submodule(fresh):
    result = fresh(
        """
        import builtins
        requested = []
        real_import = builtins.__import__
        def recording_import(name, *args, **kwargs):
            requested.append(name)
            return real_import(name, *args, **kwargs)
        before = set(sys.modules)
        builtins.__import__ = recording_import
        import pelloran
        builtins.__import__ = real_import
        print(json.dumps({"requested": requested, "new": sorted(set(sys.modules) - before),
                          "bound": [name for name in %r if name in vars(pelloran)]}))
    """
        % (BOUND,)
    )
    watched = {"time", "glob", "serial", "gsmmodem", "gsmmodem.modem", "__future__", "pelloran.send_sms"}
    # The recorder works: the import statement itself went through it.
    assert "pelloran" in result["requested"]
    assert not watched & set(result["requested"])
    assert not watched & set(result["new"])
    assert result["bound"] == []


@pytest.mark.parametrize(
    "statement", ["import pelloran.send_sms as submodule", "from pelloran import send_sms as submodule"]
)
def test_namespace_after_import(fresh, statement):
    result = fresh(
        """
        import builtins, os
        %s
        import pelloran, __future__, gsmmodem.modem, serial
        ns = vars(submodule)
        spec = ns["__spec__"]
        print(json.dumps({
            "names": list(ns),
            "name": ns["__name__"],
            "package": ns["__package__"],
            "builtins": ns["__builtins__"] is builtins.__dict__,
            "loader": ns["__loader__"] is pelloran.__loader__,
            "spec": [spec.name, spec.loader is pelloran.__loader__, spec.origin == ns["__file__"],
                     spec.has_location, spec._initializing, spec.submodule_search_locations],
            "doc": ns["__doc__"],
            "file_dir": os.path.dirname(ns["__file__"]),
            "cached": ns["__cached__"],
            "print_function": ns["print_function"] is __future__.print_function,
            "modules": [ns[name] is sys.modules[name] for name in ("time", "sys", "glob", "serial")],
            "real_serial": os.path.dirname(os.path.dirname(serial.__file__)),
            "driver": [ns["GsmModem"] is gsmmodem.modem.GsmModem, ns["SentSms"] is gsmmodem.modem.SentSms],
            "baudrate": [type(ns["BAUDRATE"]).__name__, ns["BAUDRATE"]],
            "pin": ns["PIN"],
            "functions": [ns["serial_ports"].__name__, ns["send_sms"].__name__],
            "attribute": pelloran.send_sms is submodule,
            "registered": sys.modules["pelloran.send_sms"] is submodule,
        }))
    """
        % statement
    )
    assert result["names"] == CREATED + [name for name in STANDARD if name not in CREATED] + BOUND
    assert "gsmmodem" not in result["names"] and "modem" not in result["names"]
    assert result["name"] == "pelloran.send_sms"
    assert result["package"] == "pelloran"
    assert result["builtins"] and result["loader"]
    assert result["spec"] == ["pelloran.send_sms", True, True, True, False, None]
    assert result["doc"] is None and result["cached"] is None
    assert result["file_dir"] == os.path.join(EXTENSION_DIR, "pelloran")
    assert result["print_function"]
    assert result["modules"] == [True] * 4
    assert result["real_serial"] == EXTENSION_DIR
    assert result["driver"] == [True, True]
    assert result["baudrate"] == ["int", 115200]
    assert result["pin"] is None
    assert result["functions"] == ["serial_ports", "send_sms"]
    assert result["attribute"] and result["registered"]


def test_replacement_import_is_honoured(fresh):
    result = fresh("""
        import builtins, types
        import pelloran
        calls = []
        stand_in = types.ModuleType("glob")
        real_import = builtins.__import__
        def replacement(*args, **kwargs):
            if args and isinstance(args[1], dict) and args[1].get("__name__") == "pelloran.send_sms":
                calls.append((args, kwargs))
                if args[0] == "glob":
                    return stand_in
            return real_import(*args, **kwargs)
        builtins.__import__ = replacement
        import pelloran.send_sms as submodule
        ns = vars(submodule)
        print(json.dumps({
            "calls": [[args[0], args[1] is ns] + list(args[2:]) + [sorted(kwargs)] for args, kwargs in calls],
            "glob": submodule.glob is stand_in,
        }))
    """)
    plain = [None, None, 0, []]
    assert result["calls"] == [
        ["time", True] + plain,
        ["sys", True] + plain,
        ["glob", True] + plain,
        ["serial", True] + plain,
        ["gsmmodem.modem", True, None, ["GsmModem", "SentSms"], 0, []],
    ]
    assert result["glob"]


def test_body_runs_once_per_process(fresh):
    result = fresh(
        """
        import importlib
        import pelloran
        import pelloran.send_sms as submodule
        function = submodule.send_sms
        submodule.BAUDRATE = 9600
        reloaded = importlib.reload(submodule)
        after_reload = [reloaded is submodule, submodule.BAUDRATE, submodule.send_sms is function]
        del sys.modules["pelloran.send_sms"]
        import pelloran.send_sms as again
        print(json.dumps({
            "after_reload": after_reload,
            "again_new": again is not submodule,
            "again_bound": [name for name in %r if name in vars(again)],
            "globals_kept": function.__globals__ is vars(submodule),
            "attribute": pelloran.send_sms is again,
        }))
    """
        % (BOUND,)
    )
    # Reloading does not run the body again, so a rebound setting stays.
    assert result["after_reload"] == [True, 9600, True]
    # Neither does an import after removal: the new module holds only what the
    # import system set, and the functions keep the first namespace.
    assert result["again_new"]
    assert result["again_bound"] == []
    assert result["globals_kept"]
    assert result["attribute"]


def test_from_import_takes_an_imported_submodule_of_the_driver(fresh, tmp_path):
    driver = tmp_path / "gsmmodem"
    driver.mkdir()
    (driver / "__init__.py").write_text("")
    (driver / "modem.py").write_text(
        "import sys, types\n"
        "class GsmModem:\n    pass\n"
        "sys.modules[__name__ + '.SentSms'] = types.ModuleType(__name__ + '.SentSms')\n"
    )
    result = fresh(
        """
        import pelloran.send_sms as submodule
        print(json.dumps([submodule.SentSms is sys.modules["gsmmodem.modem.SentSms"],
                          submodule.GsmModem.__module__]))
    """,
        path=[str(tmp_path)],
    )
    assert result == [True, "gsmmodem.modem"]


# ---------------------------------------------------------------------------
# A failing import, then a retry in the same process once the cause is fixed

FAILING_IMPORT = """
    import builtins, os, types
    import pelloran
    TMP = %(tmp)r
    STEP_NAMES = %(names)r
    namespaces = []
    real_import = builtins.__import__
    def spying_import(name, globals=None, locals=None, fromlist=(), level=0):
        if globals is not None and globals.get("__name__") == "pelloran.send_sms":
            namespaces.append(globals)
        return real_import(name, globals, locals, fromlist, level)
    builtins.__import__ = spying_import

    saved_path = list(sys.path)
    saved_modules = {}
    def stand_in(name, value):
        saved_modules[name] = sys.modules.get(name)
        sys.modules[name] = value
    def only_site(*keep):
        # As if the site directory held nothing but `keep`.
        site = os.path.dirname(pelloran.__file__)
        kept = os.path.join(TMP, "site")
        os.mkdir(kept)
        for name in keep:
            os.symlink(os.path.join(site, name), os.path.join(kept, name))
        sys.path[:] = [kept if entry == site else entry for entry in sys.path]
    def driver(source):
        package = os.path.join(TMP, "driver", "gsmmodem")
        os.makedirs(package)
        open(os.path.join(package, "__init__.py"), "w").close()
        with open(os.path.join(package, "modem.py"), "w") as file:
            file.write(source)
        sys.path.insert(0, os.path.join(TMP, "driver"))

    %(cause)s

    try:
        import pelloran.send_sms
    except BaseException as exc:
        error = [type(exc).__name__, str(exc), getattr(exc, "name", None), getattr(exc, "path", None)]
    else:
        error = None
    builtins.__import__ = real_import
    ns = namespaces[-1] if namespaces else None
    failed = {
        "error": error,
        "registered": "pelloran.send_sms" in sys.modules,
        "attribute": hasattr(pelloran, "send_sms"),
        "one_namespace": all(other is ns for other in namespaces),
        "bound": [name for name in ns if name in STEP_NAMES] if ns is not None else None,
        "standard": [ns["__name__"], ns["__file__"] is not None, ns["__cached__"]] if ns is not None else None,
    }

    sys.path[:] = saved_path
    for name, value in saved_modules.items():
        if value is None:
            del sys.modules[name]
        else:
            sys.modules[name] = value
    for name in [name for name in sys.modules if name.split(".")[0] == "gsmmodem"]:
        del sys.modules[name]
    import pelloran.send_sms as submodule
    import gsmmodem.modem
    retried = {
        "baudrate": submodule.BAUDRATE,
        "new_namespace": all(vars(submodule) is not other for other in namespaces),
        "globals": submodule.send_sms.__globals__ is vars(submodule),
        "attribute": pelloran.send_sms is submodule,
        "driver": submodule.SentSms is gsmmodem.modem.SentSms,
    }
    print(json.dumps([failed, retried]))
"""

FUTURE_STAND_IN = """
future = types.ModuleType("__future__")
future.__file__ = "/nowhere/__future__.py"
stand_in("__future__", future)
"""

BEFORE_SERIAL = BOUND[:4]
CANNOT_IMPORT = "cannot import name %r from 'gsmmodem.modem' ({modem})"

# id, cause, exception class, message ({modem}: the stand-in driver file),
# the exception's `name`, and the names bound when the body stopped (None: it
# stopped before its first import through __import__).
FAILURES = [
    (
        "future-without-print_function",
        FUTURE_STAND_IN,
        "ImportError",
        "cannot import name 'print_function' from '__future__' (/nowhere/__future__.py)",
        "__future__",
        None,
    ),
    ("time", "stand_in('time', None)", "ModuleNotFoundError", None, "time", BOUND[:1]),
    ("sys", "stand_in('sys', None)", "ModuleNotFoundError", None, "sys", BOUND[:2]),
    ("glob", "stand_in('glob', None)", "ModuleNotFoundError", None, "glob", BOUND[:3]),
    (
        "serial-not-installed",
        "only_site('gsmmodem')",
        "ModuleNotFoundError",
        "No module named 'serial'",
        "serial",
        BEFORE_SERIAL,
    ),
    (
        "driver-not-installed",
        "only_site('serial')",
        "ModuleNotFoundError",
        "No module named 'gsmmodem'",
        "gsmmodem",
        BOUND[:5],
    ),
    (
        "driver-fails-to-load",
        "driver('raise RuntimeError(\"driver failed to load\")')",
        "RuntimeError",
        "driver failed to load",
        None,
        BOUND[:5],
    ),
    (
        "driver-without-GsmModem",
        "driver('class SentSms:\\n    pass\\n')",
        "ImportError",
        CANNOT_IMPORT % "GsmModem",
        "gsmmodem.modem",
        BOUND[:5],
    ),
    (
        "driver-without-SentSms",
        "driver('class GsmModem:\\n    pass\\n')",
        "ImportError",
        CANNOT_IMPORT % "SentSms",
        "gsmmodem.modem",
        BOUND[:6],
    ),
    (
        "driver-without-SentSms-or-file",
        "driver('class GsmModem:\\n    pass\\ndel __file__\\n')",
        "ImportError",
        "cannot import name 'SentSms' from 'gsmmodem.modem' (unknown location)",
        "gsmmodem.modem",
        BOUND[:6],
    ),
]


@pytest.mark.parametrize(
    "cause, error, message, name, bound", [case[1:] for case in FAILURES], ids=[case[0] for case in FAILURES]
)
def test_failed_import_then_retry(fresh, tmp_path, cause, error, message, name, bound):
    failed, retried = fresh(textwrap.dedent(FAILING_IMPORT) % {"tmp": str(tmp_path), "names": BOUND, "cause": cause})
    modem = str(tmp_path / "driver" / "gsmmodem" / "modem.py")
    raised_class, raised_message, raised_name, raised_path = failed["error"]
    assert raised_class == error
    if message is not None:
        assert raised_message == message.format(modem=modem)
    assert raised_name == name
    if "{modem}" in (message or ""):
        assert raised_path == modem
    # The failed module is gone and the package did not get it.
    assert failed["registered"] is False and failed["attribute"] is False
    assert failed["one_namespace"]
    assert failed["bound"] == bound
    if bound is not None:
        assert failed["standard"] == ["pelloran.send_sms", True, None]
    # The next import ran the body afresh on a new module.
    assert retried == {"baudrate": 115200, "new_namespace": True, "globals": True, "attribute": True, "driver": True}
