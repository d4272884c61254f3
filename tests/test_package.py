"""The package pelloran and its importer: attributes, every importer operation, loading under an enclosing package, and the one-time set-up."""

import errno
import importlib.util
import os
import shutil
import sys
import textwrap
import types

import pytest

from conftest import GROWTH_BOUND, reference_counts

EXTENSION = importlib.util.find_spec("pelloran").origin
EXTENSION_DIR = os.path.dirname(EXTENSION)
PACKAGE_DIR = os.path.join(EXTENSION_DIR, "pelloran")

# The attributes that module creation gives a module, all None but __name__.
CREATED = ["__name__", "__doc__", "__package__", "__loader__", "__spec__"]


@pytest.fixture
def importer():
    import pelloran

    return pelloran.__loader__


def enclosed_extension(root, package):
    """Copies the extension into the package directory `package` (dotted) under `root`."""
    directory = root
    for part in package.split("."):
        directory = directory / part
        directory.mkdir()
        (directory / "__init__.py").write_text("")
    return shutil.copy(EXTENSION, directory)


# ---------------------------------------------------------------------------
# The package after `import pelloran`


def test_package_attributes_after_import(fresh):
    result = fresh("""
        import builtins
        import pelloran
        importer = pelloran.__loader__
        from importlib.machinery import PathFinder
        print(json.dumps({
            "modules": sorted(name for name in sys.modules if "pelloran" in name),
            "has_send_sms": hasattr(pelloran, "send_sms"),
            "package": pelloran.__package__,
            "doc": pelloran.__doc__,
            "cached": pelloran.__cached__,
            "path": pelloran.__path__,
            "path_is_list": type(pelloran.__path__) is list,
            "file": pelloran.__file__,
            "builtins": vars(pelloran).get("__builtins__") is builtins.__dict__,
            "importer_is_class": isinstance(importer, type),
            "importer_index": sys.meta_path.index(importer),
            "importer_count": sys.meta_path.count(importer),
            "before_path_finder": sys.meta_path.index(importer) < sys.meta_path.index(PathFinder),
            "spec_origin": pelloran.__spec__.origin,
            "own_names": sorted(set(vars(pelloran)) - {"__name__", "__doc__", "__package__", "__loader__",
                                                       "__spec__", "__builtins__", "__file__", "__path__",
                                                       "__cached__"}),
        }))
    """)
    assert result["modules"] == ["pelloran"]
    assert result["has_send_sms"] is False
    assert result["package"] == "pelloran"
    assert result["doc"] is None and result["cached"] is None
    assert result["path_is_list"] and result["path"][0] == PACKAGE_DIR
    # The interpreter's extension loading records the file it loaded.
    assert result["file"] == EXTENSION and result["spec_origin"] == EXTENSION
    assert result["builtins"]
    assert result["importer_is_class"]
    assert result["importer_index"] == 2 and result["importer_count"] == 1
    assert result["before_path_finder"]
    assert result["own_names"] == []


def test_importer_registered_once_and_loader_of_both_modules(fresh):
    result = fresh("""
        import pelloran
        import pelloran.send_sms
        importer = sys.meta_path[2]
        print(json.dumps([
            sys.meta_path.count(importer),
            pelloran.__loader__ is importer,
            pelloran.send_sms.__loader__ is importer,
            pelloran.send_sms.__spec__.loader is importer,
        ]))
    """)
    assert result == [1, True, True, True]


# ---------------------------------------------------------------------------
# Importer operations that change no state, called in this process


@pytest.mark.parametrize("name, is_package", [("pelloran", True), ("pelloran.send_sms", False)])
def test_find_spec_for_a_table_name(importer, name, is_package):
    spec = importer.find_spec(name)
    assert spec.name == name
    assert spec.loader is importer
    assert spec.parent == "pelloran"
    assert spec.origin is None
    assert spec.submodule_search_locations == ([] if is_package else None)
    # Further arguments are accepted and ignored; every call makes a new spec.
    again = importer.find_spec(name, ["/elsewhere"], types.ModuleType(name))
    keywords = importer.find_spec(fullname=name, path=None, target=None)
    assert again is not spec and keywords is not spec
    for other in (again, keywords):
        assert (other.name, other.loader, other.submodule_search_locations) == (
            spec.name,
            spec.loader,
            spec.submodule_search_locations,
        )


OUTSIDE_NAMES = [
    "PELLORAN",
    "Pelloran",
    "pelloran.SEND_SMS",
    "Pelloran.send_sms",
    "pelloran.send_sms.extra",
    "pelloran.send_sms.",
    "pelloran.",
    "pelloran.send",
    "pelloranx",
    "pellora",
    "send_sms",
    "",
    "os",
    "pelloran\0",
    "pelloran.send_sms\0",
    "pelloran\udcff",
]


@pytest.mark.parametrize("name", OUTSIDE_NAMES)
def test_names_outside_the_table(importer, name):
    assert importer.find_spec(name) is None
    assert importer.find_spec(name, None, None) is None
    assert importer.find_module(name) is None
    assert importer.is_package(name) is None


@pytest.mark.parametrize("name, expected", [("pelloran", True), ("pelloran.send_sms", False)])
def test_is_package(importer, name, expected):
    assert importer.is_package(name) is expected
    assert importer.is_package(fullname=name) is expected


@pytest.mark.parametrize("name", ["pelloran", "pelloran.send_sms"])
def test_find_module_answers_with_the_importer(importer, name):
    assert importer.find_module(name) is importer
    assert importer.find_module(name, ["/elsewhere"]) is importer


@pytest.mark.parametrize(
    "spec",
    [
        pytest.param("submodule", id="spec-from-find_spec"),
        pytest.param(types.SimpleNamespace(name="any.name"), id="any-object-with-a-name"),
    ],
)
def test_create_module_makes_an_empty_module(importer, spec):
    if spec == "submodule":
        spec = importer.find_spec("pelloran.send_sms")
    before = sys.modules.get(spec.name)
    created = importer.create_module(spec)
    assert isinstance(created, types.ModuleType)
    assert list(vars(created)) == CREATED
    assert created.__name__ == spec.name
    assert [getattr(created, name) for name in CREATED[1:]] == [None] * 4
    # Creation registers nothing.
    assert sys.modules.get(spec.name) is before


def test_module_repr(importer, module):
    expected = "<module 'pelloran.send_sms' from %r>" % (module.__file__,)
    assert importer.module_repr(module) == expected
    assert importer.module_repr(module, None) == expected
    stand_in = types.SimpleNamespace(__name__="some.module", __file__="/some/file.py")
    assert importer.module_repr(stand_in) == "<module 'some.module' from '/some/file.py'>"


# ---------------------------------------------------------------------------
# get_data


@pytest.mark.parametrize("as_path", [str, os.fsencode, lambda p: p], ids=["str", "bytes", "pathlib"])
def test_get_data_reads_the_whole_file(importer, tmp_path, as_path):
    content = bytes(range(256)) * 300 + b"\r\n\x00end"
    target = tmp_path / "data.bin"
    target.write_bytes(content)
    data = importer.get_data(as_path(target))
    assert type(data) is bytes and data == content


@pytest.mark.parametrize(
    "make_path, error, code",
    [
        (lambda tmp: tmp / "missing", FileNotFoundError, errno.ENOENT),
        (lambda tmp: tmp, IsADirectoryError, errno.EISDIR),
    ],
)
def test_get_data_lets_open_errors_pass(importer, tmp_path, make_path, error, code):
    path = str(make_path(tmp_path))
    with pytest.raises(error) as caught:
        importer.get_data(path)
    assert caught.value.errno == code and caught.value.filename == path


class RecordingFile:
    """What a replacement `open` returns: records reads and closes, fails where told."""

    def __init__(self, log, read_error=None, close_error=None):
        self.log, self.read_error, self.close_error = log, read_error, close_error

    def read(self):
        self.log.append("read")
        if self.read_error:
            raise self.read_error
        return b"content"

    def close(self):
        self.log.append("close")
        if self.close_error:
            raise self.close_error


@pytest.fixture
def replaced_open(monkeypatch):
    """Rebinds builtins.open; returns the call log and a setter for the file's failures."""
    import builtins

    log = []
    failures = {}

    def fake_open(*args, **kwargs):
        log.append(("open", args, kwargs))
        return RecordingFile(log, **failures)

    monkeypatch.setattr(builtins, "open", fake_open)
    return log, failures


def test_get_data_goes_through_builtin_open(importer, replaced_open):
    log, _ = replaced_open
    assert importer.get_data("/any/path") == b"content"
    assert log == [("open", ("/any/path", "rb"), {}), "read", "close"]


def test_get_data_closes_the_file_when_the_read_fails(importer, replaced_open):
    log, failures = replaced_open
    failure = OSError("read failed")
    failures["read_error"] = failure
    with pytest.raises(OSError) as caught:
        importer.get_data("/any/path")
    assert caught.value is failure
    assert log[1:] == ["read", "close"]


def test_get_data_close_error_after_read_error_keeps_the_first_as_context(importer, replaced_open):
    log, failures = replaced_open
    read_error, close_error = OSError("read failed"), ValueError("close failed")
    failures.update(read_error=read_error, close_error=close_error)
    with pytest.raises(ValueError) as caught:
        importer.get_data("/any/path")
    assert caught.value is close_error
    assert caught.value.__context__ is read_error
    assert log[1:] == ["read", "close"]


# ---------------------------------------------------------------------------
# Wrong arguments: each call in a child interpreter, so a crash cannot take the
# test run with it.

WRONG_ARGUMENTS = [
    ("find_spec()", TypeError, "find_spec()"),
    ("find_spec(1)", TypeError, "must be str"),
    ("find_spec(b'pelloran')", TypeError, "must be str"),
    ("find_spec('pelloran', None, None, None)", TypeError, "at most 3 arguments"),
    ("find_spec('pelloran', bogus=1)", TypeError, "bogus"),
    ("create_module()", TypeError, "create_module()"),
    ("create_module(None)", AttributeError, "name"),
    ("create_module(object())", AttributeError, "name"),
    ("create_module(types.SimpleNamespace(name=5))", TypeError, "int"),
    ("create_module(types.SimpleNamespace(name='x'), None)", TypeError, "at most 1 argument"),
    ("exec_module()", TypeError, "exec_module()"),
    ("exec_module(None)", AttributeError, "__name__"),
    ("exec_module(object())", AttributeError, "__name__"),
    ("exec_module(types.ModuleType('pelloran.send_sms'), None)", TypeError, "at most 1 argument"),
    ("is_package()", TypeError, "is_package()"),
    ("is_package(None)", TypeError, "must be str"),
    ("is_package('pelloran', None)", TypeError, "at most 1 argument"),
    ("find_module()", TypeError, "find_module()"),
    ("find_module(3)", TypeError, "must be str"),
    ("find_module('pelloran', None, None)", TypeError, "at most 2 arguments"),
    ("load_module()", TypeError, "load_module()"),
    ("load_module(3)", TypeError, "must be str"),
    ("load_module('pelloran', None, None)", TypeError, "at most 2 arguments"),
    ("module_repr()", TypeError, "module_repr()"),
    ("module_repr(object())", AttributeError, "__name__"),
    ("module_repr(types.ModuleType('x'))", AttributeError, "__file__"),
    ("module_repr(sys, None, None)", TypeError, "at most 2 arguments"),
    ("get_data()", TypeError, "get_data()"),
    ("get_data(None)", TypeError, "NoneType"),
    ("get_data(1.5)", TypeError, "float"),
    ("get_data('/x', 'rb')", TypeError, "at most 1 argument"),
    # A module that is not ours, or whose name is not text, is refused by name.
    ("exec_module(types.ModuleType('not.ours'))", ImportError, "'not.ours'"),
    ("exec_module(types.SimpleNamespace(__name__=12345))", ImportError, "12345"),
    ("exec_module(types.ModuleType('PELLORAN'))", ImportError, "'PELLORAN'"),
    ("load_module('not.ours')", ImportError, "'not.ours'"),
]


@pytest.mark.parametrize("call, error, fragment", WRONG_ARGUMENTS, ids=[case[0] for case in WRONG_ARGUMENTS])
def test_wrong_arguments_raise(fresh, call, error, fragment):
    result = fresh(
        """
        import types
        import pelloran
        importer = pelloran.__loader__
        try:
            importer.%s
        except BaseException as exc:
            result = [type(exc).__name__, str(exc), getattr(exc, "name", None)]
        else:
            result = None
        print(json.dumps([result, sorted(name for name in sys.modules if "pelloran" in name)]))
    """
        % call
    )
    raised, modules = result
    assert raised is not None, "no exception"
    assert raised[0] == error.__name__
    assert fragment in raised[1]
    if error is ImportError and "'" in fragment:
        assert raised[2] == fragment.strip("'")
    # A refused module is not registered and the package is left alone.
    assert modules == ["pelloran"]


# ---------------------------------------------------------------------------
# exec_module and load_module, each in a fresh interpreter


def test_exec_module_runs_the_submodule_body(fresh):
    result = fresh("""
        import pelloran
        importer = pelloran.__loader__
        created = importer.create_module(importer.find_spec("pelloran.send_sms"))
        returned = importer.exec_module(created)
        print(json.dumps({
            "returned_is_created": returned is created,
            "registered": sys.modules.get("pelloran.send_sms") is created,
            "baudrate": created.BAUDRATE,
            "functions_globals": created.send_sms.__globals__ is vars(created),
            "spec": [created.__spec__.name, created.__spec__.loader is importer,
                     created.__spec__.origin == created.__file__, created.__spec__._initializing],
        }))
    """)
    assert result == {
        "returned_is_created": True,
        "registered": True,
        "baudrate": 115200,
        "functions_globals": True,
        "spec": ["pelloran.send_sms", True, True, False],
    }


def test_exec_module_returns_what_stands_in_sys_modules_afterwards(fresh):
    result = fresh("""
        import builtins, types
        import pelloran
        importer = pelloran.__loader__
        replacement = types.ModuleType("replacement")
        real_import = builtins.__import__
        def replacing_import(name, *args):
            if name == "glob":
                sys.modules["pelloran.send_sms"] = replacement
            return real_import(name, *args)
        builtins.__import__ = replacing_import
        created = types.ModuleType("pelloran.send_sms")
        returned = importer.exec_module(created)
        print(json.dumps([returned is replacement, hasattr(created, "send_sms")]))
    """)
    assert result == [True, True]


def test_exec_module_passes_the_body_error_on_and_undoes_nothing(fresh):
    result = fresh("""
        import types
        import pelloran
        importer = pelloran.__loader__
        sys.modules["serial"] = None
        created = types.ModuleType("pelloran.send_sms")
        try:
            importer.exec_module(created)
        except ModuleNotFoundError as exc:
            error = [type(exc).__name__, exc.name]
        print(json.dumps([error, sys.modules.get("pelloran.send_sms") is created, "glob" in vars(created)]))
    """)
    assert result == [["ModuleNotFoundError", "serial"], True, True]


@pytest.mark.parametrize("operation", ["exec_module", "load_module"])
def test_package_body_does_not_set_up_again(fresh, operation):
    result = fresh(
        """
        import types
        import pelloran
        importer = pelloran.__loader__
        first = pelloran
        if "%s" == "exec_module":
            handed = types.ModuleType("pelloran")
            returned = importer.exec_module(handed)
        else:
            handed = None
            returned = importer.load_module("pelloran", None)
        print(json.dumps({
            "same": handed is None or returned is handed,
            "registered": sys.modules["pelloran"] is returned,
            "names": list(vars(returned)),
            "values": [getattr(returned, name) for name in ("__doc__", "__package__", "__loader__", "__spec__")],
            "first_kept": first.__path__ == [%r] and first.__loader__ is importer,
            "importer_count": sys.meta_path.count(importer),
        }))
    """
        % (operation, PACKAGE_DIR)
    )
    assert result == {
        "same": True,
        "registered": True,
        "names": CREATED,
        "values": [None] * 4,
        "first_kept": True,
        "importer_count": 1,
    }


def test_load_module_runs_the_submodule(fresh):
    result = fresh("""
        import pelloran
        loaded = pelloran.__loader__.load_module("pelloran.send_sms")
        print(json.dumps([loaded is sys.modules["pelloran.send_sms"], loaded.__name__, loaded.BAUDRATE,
                          loaded.send_sms.__globals__ is vars(loaded)]))
    """)
    assert result == [True, "pelloran.send_sms", 115200, True]


# ---------------------------------------------------------------------------
# Re-import and the one-time set-up


def test_reimport_after_deletion_is_served_by_the_importer_without_set_up(fresh):
    result = fresh("""
        import pelloran
        first = pelloran
        importer = pelloran.__loader__
        del sys.modules["pelloran"]
        import pelloran
        import pelloran.send_sms
        print(json.dumps({
            "new": pelloran is not first,
            "names": sorted(vars(pelloran)),
            "spec_loader": pelloran.__spec__.loader is importer,
            "path": pelloran.__path__,
            "package": pelloran.__package__,
            "first_path": first.__path__,
            "submodule_on_new": pelloran.send_sms is sys.modules["pelloran.send_sms"],
            "importer_count": sys.meta_path.count(importer),
        }))
    """)
    # Only what the import system sets from the importer's spec: no __file__,
    # no __builtins__, no __cached__, and the spec's empty search path.
    assert result["new"]
    assert result["names"] == sorted(CREATED + ["__path__", "send_sms"])
    assert result["spec_loader"]
    assert result["path"] == []
    assert result["package"] == "pelloran"
    assert result["first_path"] == [PACKAGE_DIR]
    assert result["submodule_on_new"]
    assert result["importer_count"] == 1


def test_entry_point_again_under_another_name_skips_the_set_up(fresh):
    result = fresh(
        """
        import importlib.util
        import pelloran
        importer = pelloran.__loader__
        spec = importlib.util.spec_from_file_location("elsewhere.pelloran", %r)
        alias = importlib.util.module_from_spec(spec)
        print(json.dumps({
            "name": alias.__name__,
            "registered": sys.modules.get("elsewhere.pelloran") is alias,
            "distinct": alias is not pelloran,
            "set_up_names": [name for name in ("__path__", "__builtins__", "__cached__") if name in vars(alias)],
            "loader_is_importer": alias.__loader__ is importer,
            "importer_count": sys.meta_path.count(importer),
            "table_kept": importer.find_spec("pelloran.send_sms") is not None,
            "alias_not_served": importer.find_spec("elsewhere.pelloran.send_sms") is None,
        }))
    """
        % EXTENSION
    )
    assert result == {
        "name": "elsewhere.pelloran",
        "registered": True,
        "distinct": True,
        "set_up_names": [],
        "loader_is_importer": False,
        "importer_count": 1,
        "table_kept": True,
        "alias_not_served": True,
    }


def test_failed_set_up_is_tried_again_by_a_later_import(fresh):
    result = fresh("""
        import os.path
        real_dirname = os.path.dirname
        def broken_dirname(path):
            raise RuntimeError("dirname broken")
        os.path.dirname = broken_dirname
        try:
            import pelloran
        except RuntimeError as exc:
            error = str(exc)
        left_behind = "pelloran" in sys.modules
        os.path.dirname = real_dirname
        importer = sys.meta_path[2]
        import pelloran
        import pelloran.send_sms
        spec = pelloran.__spec__
        print(json.dumps({
            "error": error,
            "left_behind": left_behind,
            "path": pelloran.__path__,
            "file": pelloran.__file__,
            "loader": pelloran.__loader__ is importer,
            "cached": pelloran.__cached__,
            "spec": [spec.origin == pelloran.__file__, spec.has_location,
                     spec.submodule_search_locations is pelloran.__path__, spec._initializing],
            "importer_count": sys.meta_path.count(importer),
            "submodule": pelloran.send_sms.BAUDRATE,
        }))
    """)
    assert result["error"] == "dirname broken"
    # The half-built package is not left for the next import to return:
    # a plain retry, served by the importer, runs the whole set-up.
    assert not result["left_behind"]
    assert result["path"] == [PACKAGE_DIR]
    assert os.path.dirname(result["file"]) == PACKAGE_DIR
    assert result["loader"] and result["cached"] is None
    assert result["spec"] == [True, True, True, False]
    assert result["importer_count"] == 1
    assert result["submodule"] == 115200


# ---------------------------------------------------------------------------
# Loaded inside an enclosing package

ENCLOSED = """
    import importlib
    outer = %(outer)r
    package = importlib.import_module(outer + ".pelloran")
    importer = package.__loader__
    submodule = importlib.import_module(outer + ".pelloran.send_sms")
    print(json.dumps({
        "package_name": package.__name__,
        "package_package": package.__package__,
        "package_path": package.__path__,
        "modules": sorted(name for name in sys.modules if "pelloran" in name),
        "submodule_name": submodule.__name__,
        "submodule_package": submodule.__package__,
        "submodule_file_dir": __import__("os").path.dirname(submodule.__file__),
        "attribute": getattr(package, "send_sms", None) is submodule,
        "baudrate": submodule.BAUDRATE,
        "module": submodule.send_sms.__module__,
        "served": [importer.find_spec(outer + ".pelloran.send_sms") is not None,
                   importer.is_package(outer + ".pelloran"), importer.is_package(outer + ".pelloran.send_sms")],
        "plain": [importer.find_spec("pelloran.send_sms"), importer.find_spec("pelloran"),
                  importer.find_module("pelloran.send_sms")],
        "importer_index": sys.meta_path.index(importer),
    }))
"""


def check_enclosed(result, outer, directory):
    full = outer + ".pelloran"
    assert result["package_name"] == full
    assert result["package_package"] == full
    assert result["package_path"] == [os.path.join(directory, "pelloran")]
    assert result["modules"] == sorted([full, full + ".send_sms"])
    assert result["submodule_name"] == full + ".send_sms"
    assert result["submodule_package"] == full
    assert result["submodule_file_dir"] == os.path.join(directory, "pelloran")
    assert result["attribute"]
    assert result["baudrate"] == 115200
    assert result["module"] == full + ".send_sms"
    assert result["served"] == [True, True, False]
    assert result["plain"] == [None, None, None]
    assert result["importer_index"] == 2


@pytest.mark.parametrize("outer", ["Q", "outer.inner"])
def test_loaded_under_an_enclosing_package(fresh, tmp_path, outer):
    copied = enclosed_extension(tmp_path, outer)
    result = fresh(ENCLOSED % {"outer": outer}, path=[str(tmp_path)])
    check_enclosed(result, outer, os.path.dirname(copied))


def test_loaded_under_a_very_long_package_name(fresh, tmp_path):
    # Far longer than a path component may be: the enclosing packages are made
    # in memory, each searching the one directory that holds the copy.
    directory = tmp_path / "short"
    directory.mkdir()
    shutil.copy(EXTENSION, directory)
    # Sixteen levels of 508 characters: a name of more than 8 KB.
    parts = ["level%02d_%s" % (index, "x" * 500) for index in range(16)]
    outer = ".".join(parts)
    setup = """
        import types
        parts = %r
        for count in range(1, len(parts) + 1):
            name = ".".join(parts[:count])
            enclosing = types.ModuleType(name)
            enclosing.__path__ = [%r]
            sys.modules[name] = enclosing
    """ % (parts, str(directory))
    result = fresh(textwrap.dedent(setup) + textwrap.dedent(ENCLOSED % {"outer": outer}))
    check_enclosed(result, outer, str(directory))


def test_reimport_under_an_enclosing_package_is_served(fresh, tmp_path):
    enclosed_extension(tmp_path, "Q")
    result = fresh(
        """
        import Q.pelloran
        first = Q.pelloran
        del sys.modules["Q.pelloran"]
        import Q.pelloran
        print(json.dumps([Q.pelloran is not first, Q.pelloran.__spec__.loader is first.__loader__,
                          hasattr(Q.pelloran, "__file__")]))
    """,
        path=[str(tmp_path)],
    )
    assert result == [True, True, False]


# ---------------------------------------------------------------------------
# References


def fresh_text(text):
    """A new str equal to `text`, whose reference count is its own."""
    return "".join(list(text))


def test_importer_operations_leak_nothing(importer, module, tmp_path):
    import pelloran

    data = tmp_path / "data"
    data.write_bytes(b"\0payload" * 64)
    data_path, missing_path = fresh_text(str(data)), fresh_text(str(data) + ".missing")
    submodule_name, package_name, foreign_name = (fresh_text(text) for text in ("pelloran.send_sms", "pelloran", "os"))
    spec, nameless = types.SimpleNamespace(name=fresh_text("leak.module")), types.SimpleNamespace(__name__=12345)
    foreign_module, not_a_spec = types.ModuleType(fresh_text("not.ours")), fresh_text("+15550123")

    def load_and_restore(name):
        """load_module registers a new module under `name`: the one there before is put back."""
        real = sys.modules[name]

        def call():
            try:
                return importer.load_module(name)
            finally:
                sys.modules[name] = real

        return call

    # (call, the type name of its result, or the exception class it raises)
    cases = [
        (lambda: importer.find_spec(submodule_name), "ModuleSpec"),
        (lambda: importer.find_spec(package_name, None, None), "ModuleSpec"),
        (lambda: importer.find_spec(foreign_name), "NoneType"),
        (lambda: importer.find_spec(12345), TypeError),
        (lambda: importer.find_spec("pelloran\udcff"), "NoneType"),
        (lambda: importer.create_module(spec), "module"),
        (lambda: importer.create_module(not_a_spec), AttributeError),
        (lambda: importer.exec_module(module), "module"),
        (lambda: importer.exec_module(pelloran), "module"),
        (lambda: importer.exec_module(foreign_module), ImportError),
        (lambda: importer.exec_module(nameless), ImportError),
        (lambda: [importer.is_package(name) for name in (package_name, submodule_name, foreign_name)], "list"),
        (lambda: [importer.find_module(submodule_name), importer.find_module(foreign_name, None)], "list"),
        (load_and_restore("pelloran.send_sms"), "module"),
        (load_and_restore("pelloran"), "module"),
        (lambda: importer.load_module(foreign_name), ImportError),
        (lambda: importer.module_repr(module), "str"),
        (lambda: importer.get_data(data_path), "bytes"),
        (lambda: importer.get_data(missing_path), FileNotFoundError),
        (lambda: importer.find_spec(), TypeError),
    ]

    def run_all():
        for call, expected in cases:
            # try/except rather than pytest.raises: its record of the exception would make a cycle with this frame.
            try:
                result = call()
            except BaseException as error:
                assert type(error) is expected
            else:
                assert type(result).__name__ == expected

    tracked = [data_path, missing_path, submodule_name, package_name, foreign_name, spec, nameless, foreign_module]
    tracked += [not_a_spec, importer, module, pelloran]
    before, after, growth = reference_counts(run_all, tracked)
    assert after == before
    assert growth < GROWTH_BOUND
