"""The function objects serial_ports and send_sms: their attributes and signature, Python-like argument binding, repr, weak references and pickling."""

import copy
import functools
import gc
import inspect
import os
import pickle
import pydoc
import shutil
import subprocess
import sys
import sysconfig
import weakref

import pytest

from conftest import reference_counts

SERIAL_PORTS_DOC = (
    "Lists serial port names\n\n    :raises EnvironmentError:\n        On unsupported or unknown platforms\n"
    "    :returns:\n        A list of the serial ports available on the system\n    "
)
SEND_SMS_DOC = (
    "Sends an sms and returns the sent sms status ( one of SentSms.ENROUTE, SentSms.DELIVERED, SentSms.FAILED )"
)


# Python functions with the same parameters: the interpreter's own wording of
# every argument error is what these raise.
def serial_ports():
    pass


def send_sms(phone_number, text):
    pass


REFERENCES = {"serial_ports": serial_ports, "send_sms": send_sms}


def reference_error(name, args, kwargs):
    with pytest.raises(TypeError) as caught:
        REFERENCES[name](*args, **kwargs)
    # From 3.13 the interpreter appends a spelling suggestion for an unknown
    # keyword; the native functions report the same error without one.
    return str(caught.value).split(". Did you mean ")[0]


@pytest.mark.parametrize("name, doc", [("serial_ports", SERIAL_PORTS_DOC), ("send_sms", SEND_SMS_DOC)])
def test_names_and_documentation(module, name, doc):
    function = getattr(module, name)
    assert function.__name__ == name
    assert function.__qualname__ == name
    assert function.__doc__ == doc


@pytest.mark.parametrize("name", ["serial_ports", "send_sms"])
def test_plain_function_attributes(module, name):
    function = getattr(module, name)
    assert function.__defaults__ is None
    assert function.__kwdefaults__ is None
    assert function.__globals__ is vars(module)
    assert function.__module__ == "pelloran.send_sms"
    with pytest.raises(AttributeError):
        function.__globals__ = {}


@pytest.mark.parametrize("name", ["serial_ports", "send_sms"])
def test_module_is_read_from_the_namespace(module, monkeypatch, name):
    function = getattr(module, name)
    monkeypatch.setitem(vars(module), "__name__", "renamed.module")
    assert function.__module__ == "renamed.module"


def test_send_sms_annotations(module):
    annotations = module.send_sms.__annotations__
    assert type(annotations) is dict
    assert list(annotations.items()) == [("phone_number", str), ("text", str), ("return", int)]
    assert module.send_sms.__annotations__ is annotations
    assert annotations is not module.serial_ports.__annotations__


def test_serial_ports_annotations_made_on_first_access_and_kept(fresh):
    result = fresh("""
        import gc
        from pelloran.send_sms import serial_ports
        first = serial_ports.__annotations__
        made = [type(first).__name__, dict(first), serial_ports.__annotations__ is first,
                first in gc.get_referents(serial_ports)]
        first["x"] = "kept"
        kept = serial_ports.__annotations__
        replacement = {"y": int}
        serial_ports.__annotations__ = replacement
        replaced = serial_ports.__annotations__ is replacement
        try:
            serial_ports.__annotations__ = ["not", "a", "dict"]
        except TypeError as exc:
            refused = str(exc)
        del serial_ports.__annotations__
        renewed = serial_ports.__annotations__
        print(json.dumps({"made": made, "kept": kept, "replaced": replaced, "refused": refused,
                          "renewed": [renewed, renewed is not replacement]}))
    """)
    assert result == {
        "made": ["dict", {}, True, True],
        "kept": {"x": "kept"},
        "replaced": True,
        "refused": "__annotations__ must be set to a dict object",
        "renewed": [{}, True],
    }


def _set_annotations(function, value):
    function.__annotations__ = value


def _delete_annotations(function):
    del function.__annotations__


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda f: _set_annotations(f, None), id="set-to-None"),
        pytest.param(lambda f: _set_annotations(f, {"x": int}), id="set-to-a-dict"),
        pytest.param(_delete_annotations, id="deleted"),
        pytest.param(lambda f: _set_annotations(f, ["not", "a", "dict"]), id="set-to-a-list"),
        pytest.param(lambda f: _set_annotations(f, ()), id="set-to-a-tuple"),
    ],
)
def test_annotations_take_what_a_plain_function_takes(module, monkeypatch, change):
    """What funcobject.c accepts for __annotations__ (a dict, None, deletion), the native function accepts alike."""

    def plain(phone_number: str, text: str) -> int:
        return 0

    monkeypatch.setattr(module.send_sms, "__annotations__", dict(module.send_sms.__annotations__))
    outcomes = []
    for function in (plain, module.send_sms):
        try:
            change(function)
        except TypeError as exc:
            outcomes.append(
                ("refused", str(exc), function.__annotations__ == {"phone_number": str, "text": str, "return": int})
            )
        else:
            annotations = function.__annotations__
            outcomes.append(("taken", type(annotations), annotations, function.__annotations__ is annotations))
    assert outcomes[1] == outcomes[0]


def test_functions_report_their_references_to_the_collector(module):
    referents = gc.get_referents(module.send_sms)
    assert any(referent is vars(module) for referent in referents)
    assert any(referent is module.send_sms.__annotations__ for referent in referents)


# ---------------------------------------------------------------------------
# Argument binding

CALLS = [
    pytest.param(lambda f: f("+4912345", "hello"), id="positional"),
    pytest.param(lambda f: f("+4912345", text="hello"), id="positional-and-keyword"),
    pytest.param(lambda f: f(phone_number="+4912345", text="hello"), id="keywords"),
    pytest.param(lambda f: f(text="hello", phone_number="+4912345"), id="keywords-reversed"),
    pytest.param(lambda f: f(*["+4912345", "hello"]), id="unpacked-sequence"),
    pytest.param(lambda f: f(**{"text": "hello", "phone_number": "+4912345"}), id="unpacked-mapping"),
    pytest.param(lambda f: functools.partial(f, "+4912345")(text="hello"), id="partial"),
    pytest.param(lambda f: type(f).__call__(f, "+4912345", text="hello"), id="type-call"),
]


@pytest.mark.parametrize("call", CALLS)
def test_send_sms_binds_by_position_or_keyword(module, fake_serial, fake_driver, ports, call):
    ports(["COM7"])
    fake_driver.script["COM7"] = {"status": fake_driver.SentSms.DELIVERED}
    assert call(module.send_sms) == fake_driver.SentSms.DELIVERED
    sent = [entry for entry in fake_driver.log if entry[0] == "sendSms"]
    assert [entry[1:4] for entry in sent] == [("COM7", "+4912345", "hello")]


SEND_SMS_ERRORS = [
    pytest.param(("+49", "hi", "extra"), {}, id="one-too-many"),
    pytest.param(("+49", "hi", "extra", "more"), {}, id="two-too-many"),
    pytest.param(("+49",), {}, id="missing-text"),
    pytest.param((), {"text": "hi"}, id="missing-phone_number"),
    pytest.param((), {}, id="missing-both"),
    pytest.param(("+49", "hi"), {"extra": 1}, id="unexpected-keyword"),
    pytest.param(("+49",), {"text": "hi", "extra": 1}, id="unexpected-after-bound-keyword"),
    pytest.param(("+49",), {"phone_number": "+50"}, id="multiple-values-first"),
    pytest.param(("+49", "hi"), {"text": "again"}, id="multiple-values-second"),
    pytest.param(("+49", "hi", "extra"), {"other": 1}, id="too-many-and-unexpected-keyword"),
    pytest.param(("+49", "hi", "extra"), {"text": "again"}, id="too-many-and-multiple-values"),
    pytest.param(("+49", "hi", "extra"), {"phone_number": "+50"}, id="too-many-and-multiple-first"),
    pytest.param((), {"Text": "hi", "phone_number": "+49"}, id="keyword-letter-case"),
]


@pytest.fixture
def recorded_serial_ports(module, monkeypatch):
    """Rebinds `serial_ports` in the namespace to a recorder that finds no port."""
    calls = []

    def recorder(*args, **kwargs):
        calls.append((args, kwargs))
        return []

    monkeypatch.setattr(module, "serial_ports", recorder)
    return calls


def test_send_sms_runs_its_body_for_a_good_call(module, recorded_serial_ports):
    # The recorder sees a call that binds; the error cases below rely on it.
    with pytest.raises(Exception, match="^Gsm Device Not Found$"):
        module.send_sms("+49", "hi")
    assert recorded_serial_ports == [((), {})]


@pytest.mark.parametrize("args, kwargs", SEND_SMS_ERRORS)
def test_send_sms_argument_errors(module, recorded_serial_ports, args, kwargs):
    with pytest.raises(TypeError) as caught:
        module.send_sms(*args, **kwargs)
    assert str(caught.value) == reference_error("send_sms", args, kwargs)
    assert recorded_serial_ports == []


class Untouchable:
    """A stand-in module that records every public attribute asked of it and refuses it."""

    def __init__(self, log):
        self.log = log

    def __getattribute__(self, name):
        if name.startswith("__") or name == "log":
            return object.__getattribute__(self, name)
        self.log.append(name)
        raise LookupError("touched " + name)


@pytest.fixture
def untouchable_modules(module, monkeypatch):
    """Rebinds sys, glob and serial in the namespace to recorders; returns the shared log."""
    log = []
    for name in ("sys", "glob", "serial"):
        monkeypatch.setattr(module, name, Untouchable(log))
    return log


def test_serial_ports_runs_its_body_without_arguments(module, untouchable_modules):
    with pytest.raises(LookupError):
        module.serial_ports()
    assert untouchable_modules != []


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param((1,), {}, id="one-positional"),
        pytest.param((None, None), {}, id="two-positional"),
        pytest.param((), {"platform": "linux"}, id="keyword"),
        pytest.param((1,), {"platform": "linux"}, id="positional-and-keyword"),
    ],
)
def test_serial_ports_refuses_any_argument_before_doing_anything(module, untouchable_modules, args, kwargs):
    with pytest.raises(TypeError) as caught:
        module.serial_ports(*args, **kwargs)
    assert str(caught.value) == reference_error("serial_ports", args, kwargs)
    assert untouchable_modules == []


def fresh_text(text):
    """A new, uninterned str object equal to `text`, so that its reference count is its own."""
    return "".join(list(text))


@pytest.mark.parametrize("args, kwargs", SEND_SMS_ERRORS[:10])
def test_failed_binding_keeps_reference_counts(module, recorded_serial_ports, args, kwargs):
    args = tuple(fresh_text(arg) for arg in args)
    kwargs = {key: fresh_text(str(value)) for key, value in kwargs.items()}
    objects = list(args) + list(kwargs.values())

    def refused():
        with pytest.raises(TypeError):
            module.send_sms(*args, **kwargs)

    # A one-character text is the interpreter's shared object: collecting garbage around the rounds keeps an
    # unrelated cycle that held it, freed mid-loop, from passing for a change made by the call.
    sweep = reference_counts(refused, objects, rounds=20)
    assert sweep.after == sweep.before


def test_successful_call_keeps_reference_counts(module, fake_serial, fake_driver, ports):
    ports(["COM1"])
    number, text = fresh_text("+4912345"), fresh_text("hello")
    before = [sys.getrefcount(number), sys.getrefcount(text)]
    for _ in range(20):
        module.send_sms(number, text=text)
    fake_driver.reset()  # the fake keeps what it was sent in its log
    assert [sys.getrefcount(number), sys.getrefcount(text)] == before


# ---------------------------------------------------------------------------
# Signature, as inspect and pydoc see it


def annotated_send_sms(phone_number: str, text: str) -> int:
    pass


SIGNATURES = [
    pytest.param("serial_ports", serial_ports, "()", id="serial_ports"),
    pytest.param("send_sms", annotated_send_sms, "(phone_number: str, text: str) -> int", id="send_sms"),
]


@pytest.mark.parametrize("name, reference, text", SIGNATURES)
def test_signature_is_the_one_of_a_python_function(module, name, reference, text):
    signature = inspect.signature(getattr(module, name))
    assert signature == inspect.signature(reference)
    assert str(signature) == text
    kinds = {parameter.kind for parameter in signature.parameters.values()}
    assert kinds <= {inspect.Parameter.POSITIONAL_OR_KEYWORD}


@pytest.mark.parametrize("args, kwargs", SEND_SMS_ERRORS)
def test_signature_refuses_the_calls_the_function_refuses(module, args, kwargs):
    with pytest.raises(TypeError):
        inspect.signature(module.send_sms).bind(*args, **kwargs)


def test_signature_follows_the_annotations(module, monkeypatch):
    monkeypatch.setattr(module.send_sms, "__annotations__", {"text": bytes, "return": None})
    assert str(inspect.signature(module.send_sms)) == "(phone_number, text: bytes) -> None"
    monkeypatch.delattr(module.send_sms, "__annotations__")
    assert str(inspect.signature(module.send_sms)) == "(phone_number, text)"


@pytest.mark.parametrize("name, reference, text", SIGNATURES)
def test_pydoc_shows_the_signature(module, name, reference, text):
    assert name + text in pydoc.render_doc(getattr(module, name), renderer=pydoc.plaintext)
    module_doc = pydoc.render_doc(module, renderer=pydoc.plaintext)
    functions = module_doc.split("\nFUNCTIONS\n")[1].split("\nDATA\n")[0]
    assert "    " + name + text + "\n" in functions


def test_not_bound_as_a_method_when_read_through_a_class(module):
    class Holder:
        send_sms = module.send_sms

    assert Holder.send_sms is module.send_sms
    assert Holder().send_sms is module.send_sms


# ---------------------------------------------------------------------------
# The parameter table's size, checked when the library is compiled

SOURCES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src", "pelloran")
COMPILER = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")

# A function description made the way the library makes its own: a call binds
# into an array of max_parameters entries, so a longer table must not compile.
SPEC_PROGRAM = """
#include "%s"
namespace {
PyObject *body(PyObject *, PyObject *const *) noexcept { return nullptr; }
const char *const parameters[] = {%s};
constexpr pelloran::FunctionSpec spec = pelloran::function_spec("f", "", parameters, body);
static_assert(spec.parameter_count == %d, "the count comes from the table");
}  // namespace
"""


@pytest.mark.skipif(COMPILER is None or not os.path.isdir(SOURCES), reason="needs a C++ compiler and the sources")
@pytest.mark.parametrize("count, compiles", [(1, True), (4, True), (5, False)])
def test_parameter_table_longer_than_the_binding_array_does_not_compile(tmp_path, count, compiles):
    source = tmp_path / "spec.cpp"
    names = ", ".join('"p%d"' % i for i in range(count))
    # Included by path, not through -I: the folder's strings.h would stand in for the C library's.
    source.write_text(SPEC_PROGRAM % (os.path.join(SOURCES, "native_function.h"), names, count))
    # Without the sanitizer runtimes the sanitizer job preloads into this interpreter.
    environment = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    completed = subprocess.run(
        [COMPILER, "-std=c++17", "-fsyntax-only", "-I", sysconfig.get_paths()["include"], str(source)],
        capture_output=True,
        text=True,
        env=environment,
    )
    assert (completed.returncode == 0) == compiles, completed.stderr
    if not compiles:
        assert "more parameters than a call can bind" in completed.stderr


# ---------------------------------------------------------------------------
# repr, weak references, pickling


@pytest.mark.parametrize("name", ["serial_ports", "send_sms"])
def test_repr(module, name):
    function = getattr(module, name)
    assert repr(function) == "<function %s at 0x%x>" % (name, id(function))


@pytest.mark.parametrize("name", ["serial_ports", "send_sms"])
def test_weak_reference(module, name):
    function = getattr(module, name)
    reference = weakref.ref(function)
    assert reference() is function
    assert weakref.WeakValueDictionary({name: function})[name] is function


def test_weak_reference_cleared_when_the_function_goes(fresh):
    result = fresh("""
        import gc, weakref
        import pelloran.send_sms as submodule
        called = []
        reference = weakref.ref(submodule.serial_ports, called.append)
        del submodule.serial_ports
        gc.collect()
        print(json.dumps([reference() is None, len(called)]))
    """)
    assert result == [True, 1]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", ["serial_ports", "send_sms"])
def test_pickled_by_reference(module, name, protocol):
    function = getattr(module, name)
    data = pickle.dumps(function, protocol)
    assert b"pelloran.send_sms" in data and name.encode() in data
    assert pickle.loads(data) is function


@pytest.mark.parametrize("name", ["serial_ports", "send_sms"])
def test_copies_are_the_function_itself(module, name):
    function = getattr(module, name)
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
