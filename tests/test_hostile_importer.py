"""Hostile input to the importer's operations (find_spec and the other finder calls, create_module, module_repr,
get_data): odd objects and names end in a Python exception or the right answer, never a crash."""

import os
import sys
import types

import pytest
from hypothesis import HealthCheck, assume, given, settings, strategies as st

from hostile import Bomb, LyingText, OddText, Raising, throw

TABLE = ("pelloran", "pelloran.send_sms")
# The attributes that module creation gives a module.
CREATED = ["__name__", "__doc__", "__package__", "__loader__", "__spec__"]
QUIET = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


@pytest.fixture
def importer(module):
    return module.__loader__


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
