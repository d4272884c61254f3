"""Hostile input to exec_module and load_module, and loading under very long names and paths, each in a fresh
interpreter: odd modules, specs and built-ins end in a Python exception or the right answer, never a crash."""

import importlib.util
import os
import shutil
import textwrap

import pytest

from conftest import needs_dictless_modules
from hostile import run_hostile

EXTENSION = importlib.util.find_spec("pelloran").origin


# ---------------------------------------------------------------------------
# exec_module and load_module: each case in a fresh interpreter, since both
# register modules and run module bodies

# (id, set-up, call, outcome with None for "any", modules registered afterwards)
LOAD_CASES = [
    (
        "module-attributes-raise",
        "",
        "exec_module(Raising(Bomb('attr')))",
        ["raised", "Bomb", "attr", None],
        ["pelloran"],
    ),
    (
        "module-attributes-interrupt",
        "",
        "exec_module(Raising(KeyboardInterrupt('attr')))",
        ["raised", "KeyboardInterrupt", "attr", None],
        ["pelloran"],
    ),
    (
        "name-hash-raises",
        "",
        "exec_module(types.SimpleNamespace(__name__=OddText('pelloran.send_sms')))",
        ["raised", "Bomb", "__hash__", None],
        ["pelloran"],
    ),
    (
        "foreign-name-repr-raises",
        "",
        "exec_module(types.SimpleNamespace(__name__=OddText('elsewhere')))",
        ["raised", "Bomb", "__repr__", None],
        ["pelloran"],
    ),
    (
        "name-bytes",
        "",
        "exec_module(types.SimpleNamespace(__name__=b'pelloran.send_sms'))",
        ["raised", "ImportError", "cannot load a module whose __name__ is b'pelloran.send_sms': not text", None],
        ["pelloran"],
    ),
    (
        "name-NUL",
        "",
        "exec_module(types.ModuleType('pelloran.send_sms\\0'))",
        ["raised", "ImportError", "'pelloran.send_sms\\x00' is not a module of pelloran", "pelloran.send_sms\0"],
        ["pelloran"],
    ),
    (
        "name-surrogate",
        "",
        "exec_module(types.ModuleType('pelloran\\udcff'))",
        ["raised", "ImportError", "'pelloran\\udcff' is not a module of pelloran", "pelloran\udcff"],
        ["pelloran"],
    ),
    (
        "not-a-module",
        "",
        "exec_module(types.SimpleNamespace(__name__='pelloran.send_sms'))",
        ["raised", "TypeError", "pelloran.send_sms must be a module, not types.SimpleNamespace", None],
        ["pelloran", "pelloran.send_sms"],
    ),
    (
        "module-without-dict",
        """
        class Hollow(types.ModuleType):
            __name__ = property(lambda self: "pelloran.send_sms")
        hollow = Hollow.__new__(Hollow)
     """,
        "exec_module(hollow)",
        ["raised", "TypeError", "pelloran.send_sms must be a module with a namespace", None],
        ["pelloran", "pelloran.send_sms"],
    ),
    (
        "spec-raises",
        """
        class SpecRaises(types.ModuleType):
            __spec__ = property(lambda self: throw(Bomb("spec")))
     """,
        "exec_module(SpecRaises('pelloran.send_sms'))",
        ["raised", "Bomb", "spec", None],
        ["pelloran", "pelloran.send_sms"],
    ),
    (
        "spec-refuses-initializing",
        """
        import pelloran.send_sms
        class Spec:
            _initializing = property(lambda self: True, lambda self, value: throw(Bomb("set")))
        target = types.ModuleType("pelloran.send_sms")
        target.__spec__ = Spec()
     """,
        "exec_module(target)",
        ["raised", "Bomb", "set", None],
        ["pelloran", "pelloran.send_sms"],
    ),
    (
        "load-name-hash-raises",
        "",
        "load_module(OddText('pelloran.send_sms'))",
        ["raised", "Bomb", "__hash__", None],
        ["pelloran"],
    ),
    (
        "load-foreign-repr-raises",
        "",
        "load_module(OddText('elsewhere'))",
        ["raised", "Bomb", "__repr__", None],
        ["pelloran"],
    ),
    (
        "load-ignores-its-second-argument",
        "",
        "load_module('pelloran.send_sms', Raising(Bomb('touched')))",
        ["returned", "module", 115200],
        ["pelloran", "pelloran.send_sms"],
    ),
    (
        "load-huge-foreign-name",
        "",
        "load_module('q' * 100000)",
        ["raised", "ImportError", None, "q" * 100000],
        ["pelloran"],
    ),
    # The body's imports go through the namespace's __builtins__, whatever was put there.
    (
        "builtins-module-without-dict",
        """
        target = types.ModuleType("pelloran.send_sms")
        target.__builtins__ = types.ModuleType.__new__(types.ModuleType)
     """,
        "exec_module(target)",
        ["returned", "module", 115200],
        ["pelloran", "pelloran.send_sms"],
    ),
    (
        "builtins-without-import",
        """
        target = types.ModuleType("pelloran.send_sms")
        target.__builtins__ = {"len": len}
     """,
        "exec_module(target)",
        ["raised", "ImportError", "__import__ not found", None],
        ["pelloran", "pelloran.send_sms"],
    ),
    (
        "builtins-import-not-callable",
        """
        target = types.ModuleType("pelloran.send_sms")
        target.__builtins__ = {"__import__": Raising(Bomb("import"))}
     """,
        "exec_module(target)",
        ["raised", "TypeError", "'Raising' object is not callable", None],
        ["pelloran", "pelloran.send_sms"],
    ),
    (
        "builtins-import-raises",
        """
        target = types.ModuleType("pelloran.send_sms")
        target.__builtins__ = {"__import__": lambda *args: throw(Bomb("import"))}
     """,
        "exec_module(target)",
        ["raised", "Bomb", "import", None],
        ["pelloran", "pelloran.send_sms"],
    ),
    # Searching the built-ins for __import__ meets a key whose __eq__ drops the
    # only reference to the dict being searched.
    (
        "builtins-freed-while-searched",
        """
        target = types.ModuleType("pelloran.send_sms")
        class Key(str):
            def __hash__(self):
                return hash("__import__")
            def __eq__(self, other):
                vars(target)["__builtins__"] = builtins.__dict__
                churn = [{str(i): [i] * 8} for i in range(2000)]
                return False
        target.__builtins__ = {Key("k"): None, "__import__": builtins.__import__}
     """,
        "exec_module(target)",
        ["returned", "module", 115200],
        ["pelloran", "pelloran.send_sms"],
    ),
]


DICTLESS_CASES = {"module-without-dict", "builtins-module-without-dict"}


@pytest.mark.parametrize(
    "setup, call, expected, modules",
    [
        pytest.param(*case[1:], id=case[0], marks=[needs_dictless_modules] if case[0] in DICTLESS_CASES else [])
        for case in LOAD_CASES
    ],
)
def test_exec_and_load_module_with_hostile_input(fresh, setup, call, expected, modules):
    first, registered, ran_again = run_hostile(
        fresh,
        """
        import pelloran
        importer = pelloran.__loader__
        exec(%r)
        first = outcome(lambda: importer.%s)
        modules = ours()
        # Whatever happened, a plain import still works; it runs the body
        # unless a run of it has already succeeded.
        sys.modules.pop("pelloran.send_sms", None)
        import pelloran.send_sms
        print(json.dumps([first, modules, "BAUDRATE" in vars(pelloran.send_sms)]))
    """
        % (textwrap.dedent(setup), call),
    )
    assert len(first) == len(expected)
    assert [got if want is None else want for got, want in zip(first, expected)] == first
    assert registered == modules
    body_done = expected[0] == "returned" or "import pelloran.send_sms" in setup
    assert ran_again is not body_done


@needs_dictless_modules
def test_package_set_up_retried_on_a_module_without_a_namespace(fresh):
    # Reachable only once a first set-up has failed: the importer then runs
    # the set-up on whatever module it is handed for the package's name.
    result = run_hostile(
        fresh,
        """
        import os.path
        real_dirname = os.path.dirname
        os.path.dirname = lambda path: throw(Bomb("dirname"))
        first = outcome(lambda: __import__("pelloran"))
        os.path.dirname = real_dirname
        class Hollow(types.ModuleType):
            __name__ = property(lambda self: "pelloran")
        importer = sys.meta_path[2]
        second = outcome(lambda: importer.exec_module(Hollow.__new__(Hollow)))
        sys.modules.pop("pelloran", None)
        import pelloran.send_sms
        print(json.dumps([first[:3], second[:3], pelloran.send_sms.BAUDRATE]))
    """,
    )
    assert result == [
        ["raised", "Bomb", "dirname"],
        ["raised", "TypeError", "the pelloran package must be a module with a namespace"],
        115200,
    ]


@needs_dictless_modules
def test_body_with_dictless_builtins_binds_every_name(fresh):
    result = run_hostile(
        fresh,
        """
        import pelloran
        target = types.ModuleType("pelloran.send_sms")
        target.__builtins__ = types.ModuleType.__new__(types.ModuleType)
        returned = pelloran.__loader__.exec_module(target)
        print(json.dumps([returned is target, target.BAUDRATE, target.PIN, callable(target.send_sms),
                          target.serial.__name__, target.GsmModem.__name__]))
    """,
    )
    assert result == [True, 115200, None, True, "serial", "GsmModem"]


@pytest.mark.parametrize(
    "meta_path, error",
    [
        ("tuple(sys.meta_path)", "AttributeError"),
        ("type('Refusing', (list,), {'insert': lambda self, *args: throw(Bomb('insert'))})(sys.meta_path)", "Bomb"),
    ],
    ids=["tuple", "insert-raises"],
)
def test_first_import_with_a_hostile_meta_path_can_be_retried(fresh, meta_path, error):
    result = run_hostile(
        fresh,
        """
        saved = list(sys.meta_path)
        sys.meta_path = %s
        first = outcome(lambda: __import__("pelloran"))
        left = ours()
        sys.meta_path = saved
        import pelloran, pelloran.send_sms
        print(json.dumps([first[:2], left, sys.meta_path.index(pelloran.__loader__),
                          pelloran.__path__ == [__import__("os").path.dirname(pelloran.__file__) + "/pelloran"],
                          pelloran.send_sms.BAUDRATE]))
    """
        % meta_path,
    )
    assert result == [["raised", error], [], 2, True, 115200]


# ---------------------------------------------------------------------------
# Loaded inside an enclosing package of a very long name, and from a very
# long directory

SERVED_UNDER = """
    import importlib, os
    outer = %(outer)r
    for count in range(1, len(outer.split(".")) + 1):
        name = ".".join(outer.split(".")[:count])
        enclosing = types.ModuleType(name)
        enclosing.__path__ = [%(directory)r]
        sys.modules[name] = enclosing
    package = importlib.import_module(outer + ".pelloran")
    importer = package.__loader__
    submodule = importlib.import_module(outer + ".pelloran.send_sms")
    print(json.dumps({
        "names": [package.__name__, package.__package__, submodule.__name__, submodule.__package__,
                  submodule.send_sms.__module__],
        "registered": [sys.modules[outer + ".pelloran"] is package,
                       sys.modules[outer + ".pelloran.send_sms"] is submodule,
                       package.send_sms is submodule],
        "served": [importer.find_spec(outer + ".pelloran.send_sms").name == outer + ".pelloran.send_sms",
                   importer.is_package(outer + ".pelloran"), importer.is_package(outer + ".pelloran.send_sms"),
                   importer.find_module(outer + ".pelloran") is importer],
        "not_served": [importer.find_spec("pelloran"), importer.find_spec("pelloran.send_sms"),
                       importer.find_spec(outer[:-1] + ".pelloran.send_sms"),
                       importer.find_spec(outer + "x.pelloran.send_sms")],
        "path": package.__path__,
        "baudrate": submodule.BAUDRATE,
    }))
"""


@pytest.mark.parametrize(
    "outer",
    [
        pytest.param("a" * 6000, id="one-6000-character-component"),
        pytest.param(".".join(["p"] * 2500), id="2500-nested-packages"),
        pytest.param(
            ".".join(["pa\u0308ckchen_\u65e5\u672c_%d" % index for index in range(300)]), id="non-ascii-3.6-KB"
        ),
        pytest.param("q." + "\U0001f4f1" * 1000, id="4-byte-utf8-characters"),
    ],
)
def test_served_under_a_very_long_enclosing_name(fresh, tmp_path, outer):
    shutil.copy(EXTENSION, tmp_path)
    result = run_hostile(fresh, SERVED_UNDER % {"outer": outer, "directory": str(tmp_path)})
    full = outer + ".pelloran"
    assert result["names"] == [full, full, full + ".send_sms", full, full + ".send_sms"]
    assert result["registered"] == [True, True, True]
    assert result["served"] == [True, True, False, True]
    assert result["not_served"] == [None, None, None, None]
    assert result["path"] == [os.path.join(str(tmp_path), "pelloran")]
    assert result["baudrate"] == 115200


def deep_directory(root, length):
    """Makes nested directories under `root` until the path is `length` bytes long; returns it."""
    directory = str(root)
    index = 0
    while len(os.fsencode(directory)) < length:
        room = length - len(os.fsencode(directory)) - 1
        directory = os.path.join(directory, ("d%03d_" % index + "x" * 250)[: min(250, room)])
        index += 1
    os.makedirs(directory)
    return directory


LOADED_FROM = """
    import os
    sys.path.insert(0, %(directory)r)
    import pelloran, pelloran.send_sms
    print(json.dumps([pelloran.__path__[0] == %(directory)r + "/pelloran",
                      os.path.dirname(pelloran.send_sms.__file__) == %(directory)r + "/pelloran",
                      pelloran.__file__ == %(file)r, pelloran.send_sms.BAUDRATE, len(pelloran.__path__[0])]))
"""


def test_loaded_from_a_directory_as_long_as_the_system_allows(fresh, tmp_path):
    limit = os.pathconf(str(tmp_path), "PC_PATH_MAX")
    # The longest directory from which the file can still be opened by name.
    directory = deep_directory(tmp_path, limit - 1 - len("/" + os.path.basename(EXTENSION)))
    copied = shutil.copy(EXTENSION, directory)
    assert len(directory) > 4000
    result = fresh(LOADED_FROM % {"directory": directory, "file": copied}, cwd="/")
    assert result == [True, True, True, 115200, len(directory) + len("/pelloran")]


def interpreter_loads_extensions_from(directory):
    """Whether the interpreter itself can load a standard extension module copied into `directory`.

    3.12 and 3.13 cannot: they key their cache of loaded extensions by the file's path as
    UTF-8, which fails for a path that is not.
    """
    import _json

    copied = shutil.copy(_json.__file__, directory)
    try:
        spec = importlib.util.spec_from_file_location("_json", copied)
        importlib.util.module_from_spec(spec)
    except UnicodeEncodeError:
        return False
    finally:
        os.remove(copied)
    return True


def test_loaded_from_a_directory_whose_name_is_not_utf8(fresh, tmp_path):
    root = os.fsdecode(os.fsencode(str(tmp_path)) + b"/caf\xe9-\xff\xfe")
    directory = deep_directory(root, 1200)
    copied = shutil.copy(EXTENSION, directory)
    assert "\udce9" in directory
    if not interpreter_loads_extensions_from(directory):
        pytest.skip("this interpreter loads no extension file from a directory whose name is not UTF-8")
    result = fresh(LOADED_FROM % {"directory": directory, "file": copied}, cwd="/")
    assert result[:4] == [True, True, True, 115200]
