"""Hostile input to the importer's operations, to serial_ports() and to send_sms(): odd objects, names and paths end in a Python exception or the right answer, never a crash."""

import importlib.util
import os
import shutil
import sys
import textwrap
import types

import pytest
from hypothesis import HealthCheck, assume, given, settings, strategies as st

from hostile import Bomb, LyingText, OddText, Raising, throw

TESTS = os.path.dirname(os.path.abspath(__file__))
EXTENSION = importlib.util.find_spec("pelloran").origin
TABLE = ("pelloran", "pelloran.send_sms")
# The attributes that module creation gives a module.
CREATED = ["__name__", "__doc__", "__package__", "__loader__", "__spec__"]
NUMBER, TEXT = "+15550100", "hello"
NOT_FOUND = ("Gsm Device Not Found",)


@pytest.fixture
def importer(module):
    return module.__loader__


# What every child interpreter that runs a hostile snippet starts with: the
# shared hostile objects come from tests/hostile.py, put on its sys.path.
CHILD_PRELUDE = """
import builtins, functools, gc, types
from hostile import Bomb, OddText, Raising, outcome, ours, throw
"""


# Up to 3.10 ModuleType.__new__ alone leaves a module without a namespace;
# from 3.11 every module object is given one at creation.
DICTLESS_MODULES = types.ModuleType.__new__(types.ModuleType).__dict__ is None
needs_dictless_modules = pytest.mark.skipif(
    not DICTLESS_MODULES, reason="this interpreter gives every module object a namespace"
)


def run_hostile(fresh, code, **kwargs):
    """Runs `code` after CHILD_PRELUDE in a fresh interpreter; a crash fails the test, not the run."""
    return fresh(CHILD_PRELUDE + textwrap.dedent(code), path=[TESTS], **kwargs)


# ---------------------------------------------------------------------------
# The finder operations: answers by the characters of the name only


@pytest.mark.parametrize(
    "text, is_package",
    [
        ("pelloran", True),
        ("pelloran.send_sms", False),
        ("os", None),
        ("pelloran.send_sms.x", None),
    ],
)
@pytest.mark.parametrize("kind", [OddText, LyingText])
def test_text_subclasses_are_judged_by_their_characters(importer, kind, text, is_package):
    name = kind(text)
    spec = importer.find_spec(name)
    found = importer.find_module(name)
    if is_package is None:
        assert spec is None and found is None and importer.is_package(name) is None
        return
    assert importer.is_package(name) is is_package
    assert found is importer
    # The spec carries the very object that was asked for.
    assert spec.name is name and spec.loader is importer
    assert (spec.submodule_search_locations is None) == (not is_package)


@pytest.mark.parametrize(
    "name",
    [
        "pelloran" * 200000,
        "pelloran.send_sms" + "\0" * 1000,
        "\0pelloran",
        "pelloran\udcff.send_sms",
        "\ud800",
        "pelloran.send_sms\U0001f4f1",
        "pellor\u0430n",  # a Cyrillic letter that looks like the Latin one
    ],
    ids=["1.6-MB", "trailing-NULs", "leading-NUL", "surrogate-inside", "lone-surrogate", "emoji", "homoglyph"],
)
def test_odd_text_names_are_not_ours(importer, name):
    assert importer.find_spec(name, None, None) is None
    assert importer.find_module(name, None) is None
    assert importer.is_package(name) is None


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda importer, junk: importer.find_spec("pelloran.send_sms", junk, junk).name, "pelloran.send_sms"),
        (lambda importer, junk: importer.find_spec("pelloran", path=junk, target=junk).name, "pelloran"),
        (lambda importer, junk: importer.find_module("pelloran", junk) is importer, True),
        (
            lambda importer, junk: importer.module_repr(types.SimpleNamespace(__name__="m", __file__="f"), junk),
            "<module 'm' from 'f'>",
        ),
    ],
    ids=["find_spec-by-position", "find_spec-by-keyword", "find_module", "module_repr"],
)
def test_ignored_arguments_are_never_touched(importer, call, expected):
    assert call(importer, Raising(Bomb("touched"))) == expected


# ---------------------------------------------------------------------------
# create_module and module_repr, which keep no state


@pytest.mark.parametrize(
    "spec, error, fragment",
    [
        (Raising(Bomb("name")), Bomb, "name"),
        (Raising(KeyboardInterrupt("name")), KeyboardInterrupt, "name"),
        (types.SimpleNamespace(), AttributeError, "name"),
        (types.SimpleNamespace(name=b"pelloran"), TypeError, "bytes"),
        (types.SimpleNamespace(name=None), TypeError, "NoneType"),
        (types.SimpleNamespace(name=["pelloran"]), TypeError, "list"),
        (types.ModuleType.__new__(types.ModuleType), AttributeError, "name"),
    ],
    ids=["name-raises", "name-interrupts", "no-name", "bytes", "None", "list", "module-without-dict"],
)
def test_create_module_with_a_bad_spec(importer, spec, error, fragment):
    with pytest.raises(error) as raised:
        importer.create_module(spec)
    assert type(raised.value) is error
    assert fragment in str(raised.value)


@pytest.mark.parametrize(
    "name",
    [
        OddText("pelloran.send_sms"),
        LyingText("anything"),
        "",
        "\0",
        "a\udcffb",
        "x" * 100000,
        "pelloran.send_sms",
    ],
    ids=["odd-text", "lying-text", "empty", "NUL", "surrogate", "100-KB", "table-name"],
)
def test_create_module_names_the_module_by_the_object_given(importer, name):
    before = dict(sys.modules)
    created = importer.create_module(types.SimpleNamespace(name=name))
    assert type(created) is types.ModuleType
    assert list(vars(created)) == CREATED
    assert vars(created)["__name__"] is name
    assert sys.modules == before


class ChangingName:
    """A spec whose name is new text at every read."""

    reads = 0

    @property
    def name(self):
        ChangingName.reads += 1
        return "read%d" % ChangingName.reads


def test_create_module_reads_the_name_once(importer):
    ChangingName.reads = 0
    created = importer.create_module(ChangingName())
    assert created.__name__ == "read1" and ChangingName.reads == 1


class FileRaises:
    __name__ = "x"
    __file__ = property(lambda self: throw(Bomb("file")))


@pytest.mark.parametrize(
    "target, message",
    [
        (types.SimpleNamespace(__name__=OddText("x"), __file__="/f"), "__str__"),
        (types.SimpleNamespace(__name__="x", __file__=OddText("/f")), "__repr__"),
        (Raising(Bomb("attribute")), "attribute"),
        (FileRaises(), "file"),
    ],
    ids=["name-str-raises", "file-repr-raises", "attributes-raise", "file-property-raises"],
)
def test_module_repr_passes_conversion_errors_on(importer, target, message):
    with pytest.raises(Bomb) as raised:
        importer.module_repr(target)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "name, file",
    [
        ("a\0b", "/x\0y"),
        ("\udcff", "/\ud800"),
        ("%s%R%U", "%%"),
        ("x" * 100000, "/" * 5000),
        ("pelloran.send_sms", 42),
        ("pelloran.send_sms", None),
    ],
    ids=["NULs", "surrogates", "format-characters", "long", "file-int", "file-None"],
)
def test_module_repr_of_odd_text(importer, name, file):
    stand_in = types.SimpleNamespace(__name__=name, __file__=file)
    assert importer.module_repr(stand_in) == "<module '%s' from %r>" % (name, file)


def test_module_repr_of_a_module_without_dict(importer):
    with pytest.raises(AttributeError):
        importer.module_repr(types.ModuleType.__new__(types.ModuleType))


# ---------------------------------------------------------------------------
# get_data


class FsPath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


@pytest.mark.parametrize(
    "path, error",
    [
        ("/tmp/\0x", ValueError),
        (b"/tmp/\0x", ValueError),
        ("/tmp/\ud800", UnicodeEncodeError),
        (FsPath(Bomb("fspath")), Bomb),
        (FsPath(42), TypeError),
        (FsPath(None), TypeError),
        (["/tmp"], TypeError),
        ("", FileNotFoundError),
        ("/" + "x" * 5000, OSError),
    ],
    ids=["NUL", "bytes-NUL", "surrogate", "fspath-raises", "fspath-int", "fspath-None", "list", "empty", "too-long"],
)
def test_get_data_with_a_bad_path(importer, path, error):
    with pytest.raises(error):
        importer.get_data(path)


def test_get_data_reads_through_a_text_subclass(importer, tmp_path):
    target = tmp_path / "data"
    target.write_bytes(b"\0\xff payload")
    assert importer.get_data(OddText(str(target))) == b"\0\xff payload"
    assert importer.get_data(FsPath(os.fsencode(target))) == b"\0\xff payload"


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


# ---------------------------------------------------------------------------
# serial_ports() with hostile objects bound in its namespace


class Failure(Exception):
    pass


def answering(answer):
    """A platform text whose startswith gives `answer` for every prefix."""
    return type("Answering", (str,), {"startswith": lambda self, prefix: answer})("linux")


def truth_object(**methods):
    return type("Truth", (), methods)()


@pytest.mark.parametrize(
    "platform_value, error",
    [
        (None, AttributeError),
        (42, AttributeError),
        (b"linux", TypeError),
        (answering(truth_object(__bool__=lambda self: 2)), TypeError),
        (answering(truth_object(__bool__=lambda self: throw(KeyboardInterrupt()))), KeyboardInterrupt),
        (answering(truth_object(__len__=lambda self: -1)), ValueError),
        (answering(truth_object(__len__=lambda self: 2**100)), OverflowError),
        (answering(truth_object(__len__=lambda self: throw(Failure()))), Failure),
    ],
    ids=["None", "int", "bytes", "bool-not-bool", "bool-interrupts", "negative-len", "huge-len", "len-raises"],
)
def test_platform_that_cannot_be_judged(module, platform, fake_serial, monkeypatch, platform_value, error):
    globbed = []
    monkeypatch.setattr(module, "glob", types.SimpleNamespace(glob=lambda pattern: globbed.append(pattern) or []))
    platform(platform_value)
    with pytest.raises(error):
        module.serial_ports()
    assert globbed == [] and fake_serial.log == []


@pytest.mark.parametrize(
    "answer, expected_probes",
    [
        ([], None),
        ("", None),
        ([0], 256),
        (truth_object(__len__=lambda self: 1), 256),
    ],
    ids=["empty-list", "empty-text", "one-element-list", "len-one"],
)
def test_platform_answers_are_judged_by_truth(module, platform, fake_serial, answer, expected_probes):
    platform(answering(answer))
    if expected_probes is None:
        with pytest.raises(OSError, match="^Unsupported platform$"):
            module.serial_ports()
        assert fake_serial.log == []
    else:
        assert len(module.serial_ports()) == expected_probes


@pytest.fixture
def glob_returns(module, platform, monkeypatch):
    """Binds a `glob` whose glob() returns what the given factory makes."""

    def bind(factory):
        platform("linux")
        monkeypatch.setattr(module, "glob", types.SimpleNamespace(glob=lambda pattern: factory()))

    return bind


@pytest.mark.parametrize(
    "candidates, error",
    [
        (None, TypeError),
        (42, TypeError),
        (truth_object(__iter__=lambda self: 42), TypeError),
        (truth_object(__iter__=lambda self: throw(Failure())), Failure),
    ],
    ids=["None", "int", "iter-gives-non-iterator", "iter-raises"],
)
def test_glob_result_that_is_not_iterable(module, glob_returns, fake_serial, candidates, error):
    glob_returns(lambda: candidates)
    with pytest.raises(error):
        module.serial_ports()
    assert fake_serial.log == []


def test_generator_from_glob_raising_midway(module, glob_returns, fake_serial):
    error = Failure("device list changed")

    def names():
        yield "/dev/ttyA"
        yield "/dev/ttyB"
        raise error

    glob_returns(names)
    with pytest.raises(Failure) as raised:
        module.serial_ports()
    assert raised.value is error
    assert [port for step, port in fake_serial.log if step == "open"] == ["/dev/ttyA", "/dev/ttyB"]


def test_generator_from_glob_raising_stop_iteration(module, glob_returns, fake_serial):
    def names():
        yield "/dev/ttyA"
        raise StopIteration

    glob_returns(names)
    with pytest.raises(RuntimeError, match="generator raised StopIteration"):
        module.serial_ports()


def test_generator_from_glob_that_rebinds_serial(module, glob_returns, fake_serial, monkeypatch):
    opened_by_second = []

    class Second:
        def __init__(self, port):
            opened_by_second.append(port)

        def close(self):
            pass

    def names():
        yield "/dev/ttyA"
        module.serial = types.SimpleNamespace(Serial=Second, SerialException=Failure)
        yield "/dev/ttyB"

    glob_returns(names)
    assert module.serial_ports() == ["/dev/ttyA", "/dev/ttyB"]
    assert fake_serial.log == [("open", "/dev/ttyA"), ("close", "/dev/ttyA")]
    assert opened_by_second == ["/dev/ttyB"]


def test_candidates_that_are_not_text_pass_unchanged(module, glob_returns, monkeypatch):
    odd = [None, 7, b"/dev/ttyB", OddText("/dev/ttyC"), ("tuple",), Raising(Bomb("candidate"))]
    opened = []
    monkeypatch.setattr(
        module,
        "serial",
        types.SimpleNamespace(Serial=lambda port: opened.append(port) or io_port(), SerialException=Failure),
    )
    glob_returns(lambda: odd)
    result = module.serial_ports()
    assert len(result) == len(odd) and all(got is given for got, given in zip(result, odd))
    assert len(opened) == len(odd) and all(got is given for got, given in zip(opened, odd))


def test_candidates_from_a_dict_are_its_keys(module, glob_returns, fake_serial):
    glob_returns(lambda: {"/dev/ttyB": 1, "/dev/ttyA": 2})
    assert module.serial_ports() == ["/dev/ttyB", "/dev/ttyA"]


@pytest.mark.parametrize(
    "glob_module, error",
    [
        (Raising(Failure("glob attribute")), Failure),
        (Raising(KeyboardInterrupt()), KeyboardInterrupt),
        (types.SimpleNamespace(glob=42), TypeError),
        (types.SimpleNamespace(), AttributeError),
    ],
    ids=["attribute-raises", "attribute-interrupts", "not-callable", "missing"],
)
def test_hostile_glob_module(module, platform, fake_serial, monkeypatch, glob_module, error):
    platform("linux")
    # Bound as a dict item: monkeypatch.setattr would itself touch the object's attributes.
    monkeypatch.setitem(vars(module), "glob", glob_module)
    with pytest.raises(error):
        module.serial_ports()
    assert fake_serial.log == []


class Closeless:
    def __init__(self, port):
        pass


class CloseNotCallable:
    close = 42

    def __init__(self, port):
        pass


@pytest.mark.parametrize(
    "serial_class, error",
    [
        (lambda port: None, AttributeError),
        (Closeless, AttributeError),
        (CloseNotCallable, TypeError),
        (lambda port: Raising(KeyboardInterrupt()), KeyboardInterrupt),
        (42, TypeError),
    ],
    ids=["returns-None", "no-close", "close-not-callable", "port-interrupts", "not-callable"],
)
def test_hostile_port_objects_end_the_call(module, glob_returns, monkeypatch, serial_class, error):
    glob_returns(lambda: ["/dev/ttyA", "/dev/ttyB"])
    monkeypatch.setattr(module, "serial", types.SimpleNamespace(Serial=serial_class, SerialException=Failure))
    with pytest.raises(error):
        module.serial_ports()


class Refusing(type):
    """A metaclass whose class checks raise."""

    def __instancecheck__(cls, instance):
        raise Failure("__instancecheck__")

    def __subclasscheck__(cls, subclass):
        raise Failure("__subclasscheck__")


RefusingSerialException = Refusing("RefusingSerialException", (Exception,), {})


def python_outcome(probe_error):
    """What `except (OSError, serial.SerialException)` in Python code makes of the probe's failure."""

    def probe():
        raise probe_error.with_traceback(None)

    try:
        try:
            probe()
        except (OSError, RefusingSerialException):
            return "discarded"
    except BaseException as error:
        return error


@pytest.mark.parametrize(
    "probe_error",
    [OSError("busy"), RefusingSerialException("busy"), ValueError("bad")],
    ids=["OSError", "the-class-itself", "other"],
)
def test_serial_exception_with_a_hostile_metaclass(module, glob_returns, monkeypatch, probe_error):
    # Matching itself goes by class; only making the failure ready for
    # handling asks the metaclass, exactly as the interpreter's own except does.
    def Serial(port):
        if port == "/dev/ttyA":
            raise probe_error.with_traceback(None)
        return io_port()

    expected = python_outcome(probe_error)
    glob_returns(lambda: ["/dev/ttyA", "/dev/ttyB"])
    monkeypatch.setattr(module, "serial", types.SimpleNamespace(Serial=Serial, SerialException=RefusingSerialException))
    if expected == "discarded":
        assert module.serial_ports() == ["/dev/ttyB"]
        return
    with pytest.raises(type(expected)) as raised:
        module.serial_ports()
    assert str(raised.value) == str(expected)
    assert (raised.value is probe_error) == (expected is probe_error)


def io_port():
    return types.SimpleNamespace(close=lambda: None)


def test_serial_exception_lookup_interrupted(module, glob_returns, monkeypatch):
    probe_error = OSError("busy")

    class InterruptingSerialModule:
        def __getattr__(self, name):
            raise KeyboardInterrupt(name)

    serial = InterruptingSerialModule()
    serial.__dict__["Serial"] = lambda port: throw(probe_error)
    glob_returns(lambda: ["/dev/ttyA"])
    monkeypatch.setattr(module, "serial", serial)
    with pytest.raises(KeyboardInterrupt, match="SerialException") as raised:
        module.serial_ports()
    assert raised.value.__context__ is probe_error


# ---------------------------------------------------------------------------
# send_sms() with hostile objects bound in its namespace


def assert_not_found(error):
    assert type(error) is Exception and error.args == NOT_FOUND


@pytest.mark.parametrize(
    "ports_result, error",
    [
        (None, TypeError),
        (42, TypeError),
        (truth_object(__iter__=lambda self: 42), TypeError),
        (Raising(Failure()), TypeError),
    ],
    ids=["None", "int", "iter-gives-non-iterator", "attributes-raise"],
)
def test_port_list_that_is_not_iterable(module, fake_driver, monkeypatch, ports_result, error):
    monkeypatch.setattr(module, "serial_ports", lambda: ports_result)
    with pytest.raises(error):
        module.send_sms(NUMBER, TEXT)
    assert fake_driver.log == []


def test_port_generator_raising_stop_iteration(module, fake_driver, monkeypatch):
    def names():
        yield "/dev/ttyA"
        raise StopIteration

    fake_driver.script["/dev/ttyA"] = {"connect": Failure()}
    monkeypatch.setattr(module, "serial_ports", names)
    with pytest.raises(RuntimeError, match="generator raised StopIteration"):
        module.send_sms(NUMBER, TEXT)
    assert fake_driver.log[0] == ("GsmModem", "/dev/ttyA", 115200)


def test_port_list_from_a_dict_walks_its_keys(module, fake_driver, monkeypatch):
    monkeypatch.setattr(module, "serial_ports", lambda: {"/dev/ttyB": 0, "/dev/ttyA": 0})
    fake_driver.script["/dev/ttyB"] = {"wait": Failure()}
    module.send_sms(NUMBER, TEXT)
    assert [call[1] for call in fake_driver.log if call[0] == "GsmModem"] == ["/dev/ttyB", "/dev/ttyA"]


class Attributeless:
    """A modem object with no attribute at all; records attempts to close it."""

    def __init__(self, log):
        object.__setattr__(self, "log", log)

    def __getattribute__(self, name):
        object.__getattribute__(self, "log").append(name)
        raise AttributeError(name)


@pytest.mark.parametrize(
    "make_modem, closes",
    [
        (lambda log: None, 0),
        (lambda log: 42, 0),
        (lambda log: "modem", 0),
        (lambda log: Attributeless(log), 2),
        (lambda log: types.SimpleNamespace(connect=42, close=lambda: log.append("close")), 2),
        (
            lambda log: types.SimpleNamespace(
                connect=lambda pin: "odd", waitForNetworkCoverage=None, close=lambda: log.append("close")
            ),
            2,
        ),
    ],
    ids=["None", "int", "text", "no-attributes", "connect-not-callable", "wait-not-callable"],
)
def test_odd_modem_objects_are_given_up(module, ports, monkeypatch, make_modem, closes):
    log = []
    built = []
    ports(["/dev/ttyA", "/dev/ttyB"])
    monkeypatch.setattr(module, "GsmModem", lambda port, baudrate: built.append(port) or make_modem(log))
    with pytest.raises(Exception) as raised:
        module.send_sms(NUMBER, TEXT)
    assert_not_found(raised.value)
    assert raised.value.__context__ is None
    assert built == ["/dev/ttyA", "/dev/ttyB"]
    # A close is tried on each modem given up; objects without close are just dropped.
    assert log.count("close") == closes


def test_chosen_modem_without_send_and_with_a_close_that_is_not_callable(module, ports, monkeypatch):
    modem = types.SimpleNamespace(connect=lambda pin: None, waitForNetworkCoverage=lambda timeout: None, close=42)
    ports(["/dev/ttyA", "/dev/ttyB"])
    monkeypatch.setattr(module, "GsmModem", lambda port, baudrate: modem)
    with pytest.raises(TypeError, match="not callable") as raised:
        module.send_sms(NUMBER, TEXT)
    assert type(raised.value.__context__) is AttributeError
    assert "sendSms" in str(raised.value.__context__)


@pytest.mark.parametrize(
    "make_modem, error",
    [
        (lambda: Raising(KeyboardInterrupt("modem")), KeyboardInterrupt),
        (lambda: Raising(SystemExit(3)), SystemExit),
    ],
    ids=["interrupts", "exits"],
)
def test_modem_whose_attributes_interrupt_ends_the_search(module, ports, monkeypatch, make_modem, error):
    built = []
    ports(["/dev/ttyA", "/dev/ttyB"])
    monkeypatch.setattr(module, "GsmModem", lambda port, baudrate: built.append(port) or make_modem())
    with pytest.raises(error):
        module.send_sms(NUMBER, TEXT)
    assert built == ["/dev/ttyA"]


@pytest.mark.parametrize(
    "modem_class, error",
    [
        (42, TypeError),
        (None, TypeError),
        (Raising(Failure()), TypeError),
    ],
    ids=["int", "None", "object"],
)
def test_modem_class_that_is_not_callable(module, ports, monkeypatch, modem_class, error):
    ports(["/dev/ttyA", "/dev/ttyB"])
    monkeypatch.setitem(vars(module), "GsmModem", modem_class)
    with pytest.raises(error):
        module.send_sms(NUMBER, TEXT)


class Reachable:
    """A modem that connects and has coverage, with a scriptable send and close; counts its closes."""

    closed = 0

    def __init__(self, port, baudrate, send=None, truth=None, close=None):
        self.send, self.truth, self.closer = send, truth, close

    def connect(self, pin):
        pass

    def waitForNetworkCoverage(self, timeout):
        pass

    def sendSms(self, *args, **kwargs):
        return self.send()

    def close(self):
        Reachable.closed += 1
        if self.closer:
            self.closer()


class Chosen(Reachable):
    """A reachable modem with a scriptable truth test."""

    def __bool__(self):
        return self.truth() if self.truth else True


def interrupt(error):
    def raise_it(*args):
        raise error

    return raise_it


@pytest.mark.parametrize(
    "options, error, context",
    [
        ({"send": lambda: None}, AttributeError, None),
        ({"send": lambda: Raising(KeyboardInterrupt("status"))}, KeyboardInterrupt, None),
        ({"send": lambda: types.SimpleNamespace(status=1), "truth": lambda: 2}, TypeError, None),
        ({"send": lambda: types.SimpleNamespace(status=1), "truth": interrupt(SystemExit(4))}, SystemExit, None),
        (
            {"send": interrupt(Failure("send")), "close": interrupt(KeyboardInterrupt("close"))},
            KeyboardInterrupt,
            Failure,
        ),
    ],
    ids=["send-returns-None", "status-interrupts", "truth-not-bool", "truth-exits", "send-and-close-fail"],
)
def test_hostile_chosen_modem_is_closed_once(module, ports, monkeypatch, options, error, context):
    Reachable.closed = 0
    ports(["/dev/ttyA", "/dev/ttyB"])
    monkeypatch.setattr(module, "GsmModem", lambda port, baudrate: Chosen(port, baudrate, **options))
    with pytest.raises(error) as raised:
        module.send_sms(NUMBER, TEXT)
    assert Reachable.closed == 1
    if context is not None:
        assert type(raised.value.__context__) is context


def test_modem_with_zero_length_is_false(module, ports, monkeypatch):
    class Empty(Reachable):
        def __len__(self):
            return 0

    Reachable.closed = 0
    ports(["/dev/ttyA"])
    monkeypatch.setattr(module, "GsmModem", Empty)
    with pytest.raises(Exception) as raised:
        module.send_sms(NUMBER, TEXT)
    assert_not_found(raised.value)
    assert Reachable.closed == 1


class CollidingKey(str):
    """A namespace key that hashes like `target` and whose comparison raises once armed."""

    def __new__(cls, text, target):
        self = super().__new__(cls, text)
        self.target, self.armed = target, False
        return self

    def __hash__(self):
        return hash(self.target)

    def __eq__(self, other):
        if self.armed and other == self.target:
            raise Failure("compared with " + self.target)
        return str.__eq__(self, other)


@pytest.mark.parametrize("name, expect_given_up", [("PIN", True), ("GsmModem", False), ("BAUDRATE", False)])
def test_namespace_key_whose_comparison_raises(module, fake_driver, ports, monkeypatch, name, expect_given_up):
    ports(["/dev/ttyA"])
    monkeypatch.delattr(module, name)
    key = CollidingKey("colliding_" + name, name)
    monkeypatch.setitem(vars(module), key, None)
    key.armed = True
    try:
        with pytest.raises(Exception) as raised:
            module.send_sms(NUMBER, TEXT)
    finally:
        key.armed = False
    if expect_given_up:
        assert_not_found(raised.value)
        assert fake_driver.log == [("GsmModem", "/dev/ttyA", 115200), ("close", "/dev/ttyA")]
    else:
        assert type(raised.value) is Failure
        assert str(raised.value) == "compared with " + name


@needs_dictless_modules
def test_namespace_builtins_without_a_dict_fall_back_to_the_interpreters(module, fake_driver, ports, monkeypatch):
    import builtins

    ports(["/dev/ttyA"])
    monkeypatch.delattr(module, "BAUDRATE")
    monkeypatch.setattr(builtins, "BAUDRATE", 4800, raising=False)
    monkeypatch.setitem(vars(module), "__builtins__", types.ModuleType.__new__(types.ModuleType))
    assert module.send_sms(NUMBER, TEXT) == fake_driver.SentSms.ENROUTE
    assert fake_driver.log[0] == ("GsmModem", "/dev/ttyA", 4800)


# ---------------------------------------------------------------------------
# Crash-prone rebinding, in fresh interpreters: loops of calls with no Python
# code in them, and built-ins freed while they are searched

RECURSION_CASES = {
    "serial_ports-is-a-partial-of-send_sms": "m.serial_ports = functools.partial(m.send_sms, 'n', 't')",
    "glob-is-a-partial-of-send_sms": "m.sys = types.SimpleNamespace(platform='linux'); m.glob = types.SimpleNamespace("
    "glob=functools.partial(m.send_sms, 'n'))",
    "Serial-is-a-partial-of-send_sms": "m.sys = types.SimpleNamespace(platform='linux'); m.glob = types.SimpleNamespace("
    "glob={'/dev/tty[A-Za-z]*': ['/dev/ttyA']}.get); m.serial = types.SimpleNamespace("
    "Serial=functools.partial(m.send_sms, 'n'), SerialException=OSError)",
    "GsmModem-is-send_sms": "m.serial_ports = functools.partial(list, ['/dev/ttyA']); m.GsmModem = m.send_sms",
    "startswith-is-a-partial-of-send_sms": "m.sys = types.SimpleNamespace(platform=types.SimpleNamespace("
    "startswith=functools.partial(m.send_sms, 'n')))",
}


@pytest.mark.parametrize("rebinding", list(RECURSION_CASES.values()), ids=list(RECURSION_CASES))
def test_call_loops_without_python_code_end_in_recursion_error(fresh, rebinding):
    result = run_hostile(
        fresh,
        """
        import pelloran.send_sms as m
        saved = dict(vars(m))
        %s
        first = outcome(lambda: m.send_sms("n", "t"))
        vars(m).update(saved)
        m.serial_ports = lambda: []
        again = outcome(lambda: m.send_sms("n", "t"))
        print(json.dumps([first[:2], again[:3]]))
    """
        % rebinding,
    )
    assert result == [["raised", "RecursionError"], ["raised", "Exception", "Gsm Device Not Found"]]


@pytest.mark.parametrize("name", ["PIN", "BAUDRATE", "GsmModem"])
def test_builtins_freed_while_searched_during_a_call(fresh, name):
    result = run_hostile(
        fresh,
        """
        import builtins
        import pelloran.send_sms as m
        sys.path.insert(0, %r)
        from fakes.gsmmodem import modem as fake
        builtins.GsmModem, builtins.BAUDRATE, builtins.PIN = fake.GsmModem, 115200, None
        m.GsmModem = fake.GsmModem
        m.serial_ports = lambda: ["/dev/ttyA"]
        delattr(m, %r)
        class Key(str):
            def __hash__(self):
                return hash(%r)
            def __eq__(self, other):
                # Drops the only reference to the dict being searched, then
                # churns memory so that freed storage is reused.
                vars(m)["__builtins__"] = builtins.__dict__
                churn = [{str(i): [i] * 8} for i in range(2000)]
                return False
        vars(m)["__builtins__"] = {Key("k"): 1, "Exception": Exception}
        first = outcome(lambda: m.send_sms("n", "t"))
        print(json.dumps([first, fake.log]))
    """
        % (os.path.dirname(os.path.abspath(__file__)), name, name),
    )
    first, log = result
    # The search went on in the dict it started with, which had no such name.
    if name == "PIN":
        assert first == ["raised", "Exception", "Gsm Device Not Found", None]
        assert log == [["GsmModem", "/dev/ttyA", 115200], ["close", "/dev/ttyA"]]
    else:
        assert first == ["raised", "NameError", "name '%s' is not defined" % name, None]
        assert log == []


# ---------------------------------------------------------------------------
# Properties over arbitrary text


def near_table_names():
    """Text close to the table's names: the names themselves, their prefixes, extensions and case variants."""
    base = st.sampled_from(TABLE)
    return st.one_of(
        base,
        st.builds(lambda name, cut: name[:cut], base, st.integers(0, 20)),
        st.builds(lambda name, tail: name + tail, base, st.text(max_size=4)),
        st.builds(lambda name, head: head + name, base, st.text(max_size=4)),
        st.builds(str.upper, base),
        st.builds(str.title, base),
    )


ANY_NAME = st.one_of(st.text(), near_table_names())
QUIET = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


@QUIET
@given(name=ANY_NAME, wrap=st.sampled_from([str, OddText, LyingText]))
def test_finder_operations_agree(importer, name, wrap):
    asked = wrap(name)
    spec = importer.find_spec(asked)
    found = importer.find_module(asked, None)
    package = importer.is_package(asked)
    if name not in TABLE:
        assert spec is None and found is None and package is None
        return
    assert found is importer
    assert package is (name == "pelloran")
    assert spec.name is asked and spec.loader is importer
    assert spec.submodule_search_locations == ([] if package else None)


@QUIET
@given(name=st.text())
def test_create_module_for_any_name(importer, name):
    created = importer.create_module(types.SimpleNamespace(name=name))
    assert type(created) is types.ModuleType
    assert vars(created)["__name__"] is name
    assert list(vars(created)) == CREATED


@QUIET
@given(name=st.text(), file=st.one_of(st.text(), st.binary(), st.none()))
def test_module_repr_for_any_text(importer, name, file):
    stand_in = types.SimpleNamespace(__name__=name, __file__=file)
    assert importer.module_repr(stand_in) == "<module '%s' from %r>" % (name, file)


@QUIET
@given(name=ANY_NAME, how=st.sampled_from(["exec_module", "load_module"]))
def test_foreign_names_are_refused_and_register_nothing(importer, name, how):
    assume(name not in TABLE)
    before = dict(sys.modules)
    with pytest.raises(ImportError) as raised:
        if how == "exec_module":
            importer.exec_module(types.ModuleType(name))
        else:
            importer.load_module(name)
    assert raised.value.name == name
    assert str(raised.value) == "%r is not a module of pelloran" % (name,)
    assert sys.modules == before


# Each port either works or fails at one step; the model says what send_sms does.
PORT_BEHAVIOUR = st.sampled_from(["ok", "connect", "wait", "truth-false"])


@QUIET
@given(behaviours=st.lists(PORT_BEHAVIOUR, max_size=6), status=st.integers())
def test_send_sms_follows_the_model(module, ports, fake_driver, behaviours, status):
    fake_driver.reset()
    names = ["/dev/ttyP%d" % index for index in range(len(behaviours))]
    ports(names)
    for name, behaviour in zip(names, behaviours):
        if behaviour in ("connect", "wait"):
            fake_driver.script[name] = {behaviour: Failure(name)}
        elif behaviour == "truth-false":
            fake_driver.script[name] = {"truth": False}
        else:
            fake_driver.script[name] = {"status": status}
    usable = [i for i, behaviour in enumerate(behaviours) if behaviour in ("ok", "truth-false")]
    chosen = usable[0] if usable else None
    try:
        result = module.send_sms(NUMBER, TEXT)
    except Exception as error:
        assert chosen is None or behaviours[chosen] == "truth-false"
        assert_not_found(error)
    else:
        assert behaviours[chosen] == "ok" and result == status
    built = [call[1] for call in fake_driver.log if call[0] == "GsmModem"]
    closed = [call[1] for call in fake_driver.log if call[0] == "close"]
    assert built == names[: len(names) if chosen is None else chosen + 1]
    # Every modem built, given up or chosen, is closed exactly once.
    assert sorted(closed) == sorted(built)
    assert [call[1] for call in fake_driver.log if call[0] == "sendSms"] == (
        [names[chosen]] if chosen is not None and behaviours[chosen] == "ok" else []
    )
