// The submodule pelloran.send_sms: its load sequence, serial_ports() and send_sms().
#include "send_sms.h"

#include <utility>

#include "compat.h"
#include "errors.h"
#include "library_path.h"
#include "lookup.h"
#include "native_function.h"
#include "package.h"
#include "ref.h"
#include "strings.h"

namespace pelloran {

namespace {

// The module last handed to the body, and the namespace the body filled: the
// global namespace of both functions for the life of the process.
KeptRef submodule_module;
KeptRef submodule_namespace;
bool body_started = false;

// ---------------------------------------------------------------------------
// serial_ports()

const char serial_ports_doc[] =
    "Lists serial port names\n\n    :raises EnvironmentError:\n        On unsupported or unknown platforms\n"
    "    :returns:\n        A list of the serial ports available on the system\n    ";

// sys.platform.startswith(prefix), judged by the truth test: 1, 0, or -1 with
// an exception set. `sys` is looked up afresh for every test.
int platform_starts_with(PyObject *globals, PyObject *prefix) noexcept {
    Ref sys = lookup_name(globals, strings.sys);
    if (!sys) return -1;
    Ref platform = Ref::steal(PyObject_GetAttr(sys.get(), strings.platform));
    if (!platform) return -1;
    Ref answer = Ref::steal(PyObject_CallMethodOneArg(platform.get(), strings.startswith, prefix));
    if (!answer) return -1;
    return PyObject_IsTrue(answer.get());
}

// The break the interpreter's own loop takes at backward jumps, taken between
// passes of a loop that may run long without Python code in it: pending
// signal handlers run at every pass, and every 16th pass a thread waiting for
// the interpreter lock gets its turn (releasing the lock lets a thread that
// asked for it take it). Releasing it at every pass would cost more than a
// pass through in-memory stand-ins. 0, or -1 with a handler's exception set.
int pass_break(unsigned pass) noexcept {
    if (PyErr_CheckSignals() < 0) return -1;
    if (pass % 16 == 15) {
        Py_BEGIN_ALLOW_THREADS
        Py_END_ALLOW_THREADS
    }
    return 0;
}

// "COM1" to "COM256", all made before the first is probed.
Ref windows_port_names() noexcept {
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return {};
    for (unsigned i = 0; i < 256; ++i) {
        if (pass_break(i) < 0) return {};
        Ref name = Ref::steal(PyUnicode_FromFormat("COM%u", i + 1));
        if (!name || PyList_Append(names.get(), name.get()) < 0) return {};
    }
    return names;
}

// glob.glob(pattern), used as it comes: not copied, sorted or filtered.
Ref glob_port_names(PyObject *globals, PyObject *pattern) noexcept {
    Ref glob = lookup_name(globals, strings.glob);
    if (!glob) return {};
    Ref glob_function = Ref::steal(PyObject_GetAttr(glob.get(), strings.glob));
    if (!glob_function) return {};
    return Ref::steal(PyObject_CallOneArg(glob_function.get(), pattern));
}

// The candidate names for the platform that sys.platform names.
Ref candidate_ports(PyObject *globals) noexcept {
    int found = platform_starts_with(globals, strings.win);
    if (found < 0) return {};
    if (found) return windows_port_names();
    found = platform_starts_with(globals, strings.linux_prefix);
    if (found == 0) found = platform_starts_with(globals, strings.cygwin);
    if (found < 0) return {};
    if (found) return glob_port_names(globals, strings.linux_pattern);
    found = platform_starts_with(globals, strings.darwin);
    if (found < 0) return {};
    if (found) return glob_port_names(globals, strings.darwin_pattern);
    PyErr_SetString(PyExc_OSError, "Unsupported platform");
    return {};
}

// serial.Serial(port), then close() on what it returned. `opened` keeps the
// latest port object that opened. 0, or -1 with an exception set.
int open_and_close(PyObject *globals, PyObject *port, Ref &opened) noexcept {
    Ref serial = lookup_name(globals, strings.serial);
    if (!serial) return -1;
    Ref serial_class = Ref::steal(PyObject_GetAttr(serial.get(), strings.Serial));
    if (!serial_class) return -1;
    Ref port_object = Ref::steal(PyObject_CallOneArg(serial_class.get(), port));
    if (!port_object) return -1;
    opened = std::move(port_object);
    return Ref::steal(PyObject_CallMethodNoArgs(opened.get(), strings.close)) ? 0 : -1;
}

// Handles the pending exception of a failed probe as
// `except (OSError, serial.SerialException)` would, the tuple built now and
// while the exception is being handled, so that an error in building it
// carries the probe's exception as its context. 1: it matched and is
// discarded; 0: it did not match and is pending again; -1: building or
// checking the tuple failed, and that error is pending instead.
int discard_probe_failure(PyObject *globals) noexcept {
    ExceptionBeingHandled failure;
    Ref serial = lookup_name(globals, strings.serial);
    if (!serial) return -1;
    Ref serial_exception = Ref::steal(PyObject_GetAttr(serial.get(), strings.SerialException));
    if (!serial_exception) return -1;
    Ref classes = Ref::steal(PyTuple_Pack(2, PyExc_OSError, serial_exception.get()));
    if (!classes) return -1;
    if (!PyExceptionClass_Check(serial_exception.get())) {
        PyErr_SetString(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
        return -1;
    }
    if (failure.matches(classes.get())) {
        failure.discard();
        return 1;
    }
    failure.reraise();
    return 0;
}

PyObject *serial_ports_body(PyObject *globals, PyObject *const *) noexcept {
    Ref ports = candidate_ports(globals);
    if (!ports) return nullptr;
    Ref result = Ref::steal(PyList_New(0));
    if (!result) return nullptr;
    Ref iterator = Ref::steal(PyObject_GetIter(ports.get()));
    if (!iterator) return nullptr;
    Ref opened;
    for (unsigned pass = 0;; ++pass) {
        Ref port = Ref::steal(PyIter_Next(iterator.get()));
        if (!port) break;
        // A name counts only once its port has opened and closed.
        if (open_and_close(globals, port.get(), opened) < 0 || PyList_Append(result.get(), port.get()) < 0) {
            if (discard_probe_failure(globals) <= 0) return nullptr;
        }
        // A long probe stays interruptible and lets other threads run: a
        // pending signal handler runs here, outside the probe, so its
        // exception is never taken for a failed port.
        if (pass_break(pass) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return result.release();
}

const FunctionSpec serial_ports_spec = {"serial_ports", serial_ports_doc, nullptr, 0, serial_ports_body};

// ---------------------------------------------------------------------------
// send_sms(phone_number, text)

const char send_sms_doc[] =
    "Sends an sms and returns the sent sms status ( one of SentSms.ENROUTE, SentSms.DELIVERED, SentSms.FAILED )";

const char *const send_sms_parameters[] = {"phone_number", "text"};

// Closes a modem that was built and then given up, so that its line and the
// driver's reader thread do not outlive it. An Exception from close() is
// dropped: the driver raises there when connect never opened the line.
// Anything else (KeyboardInterrupt, SystemExit) propagates. 0, or -1.
int close_given_up(PyObject *modem) noexcept {
    if (Ref::steal(PyObject_CallMethodNoArgs(modem, strings.close))) return 0;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    discard_exception();
    return 0;
}

// modem.connect(PIN), then modem.waitForNetworkCoverage(30). 0, or -1.
int bring_up(PyObject *globals, PyObject *modem) noexcept {
    Ref connect = Ref::steal(PyObject_GetAttr(modem, strings.connect));
    if (!connect) return -1;
    Ref pin = lookup_name(globals, strings.PIN);
    if (!pin) return -1;
    if (!Ref::steal(PyObject_CallOneArg(connect.get(), pin.get()))) return -1;
    if (!Ref::steal(PyObject_CallMethodOneArg(modem, strings.waitForNetworkCoverage, strings.thirty))) return -1;
    return 0;
}

// Tries the modem on one port. 1 with `chosen` set when it connected and has
// coverage; 0 when the port was given up (its modem closed); -1 with an
// exception set, which ends the search.
int try_port(PyObject *globals, PyObject *port, Ref &chosen) noexcept {
    Ref modem_class = lookup_name(globals, strings.GsmModem);
    if (!modem_class) return -1;
    Ref baudrate = lookup_name(globals, strings.BAUDRATE);
    if (!baudrate) return -1;
    // Outside the guard: a modem that cannot even be built ends the search.
    Ref modem = Ref::steal(PyObject_CallFunctionObjArgs(modem_class.get(), port, baudrate.get(), nullptr));
    if (!modem) return -1;
    if (bring_up(globals, modem.get()) == 0) {
        chosen = std::move(modem);
        return 1;
    }
    ExceptionBeingHandled failure;
    bool port_failed = failure.matches(PyExc_Exception);
    if (close_given_up(modem.get()) < 0) return -1;
    if (port_failed) {
        failure.discard();
        return 0;
    }
    // KeyboardInterrupt and the like are not a port failing: they end the call.
    failure.reraise();
    return -1;
}

// modem.sendSms(...), its status, and modem.close() exactly once on every way out.
PyObject *send_and_close(PyObject *modem, PyObject *phone_number, PyObject *text) noexcept {
    Ref status;
    if (Ref send = Ref::steal(PyObject_GetAttr(modem, strings.sendSms))) {
        PyObject *args[] = {phone_number, text, Py_False, strings.thirty};
        if (Ref sent = Ref::steal(PyObject_Vectorcall(send.get(), args, 2, strings.send_keywords)))
            status = Ref::steal(PyObject_GetAttr(sent.get(), strings.status));
    }
    if (!status) {
        // As in a `finally` block: close() sees the failure in sys.exc_info(),
        // and an error of its own takes the failure as __context__.
        ExceptionBeingHandled failure;
        if (!Ref::steal(PyObject_CallMethodNoArgs(modem, strings.close))) return nullptr;
        failure.reraise();
        return nullptr;
    }
    if (!Ref::steal(PyObject_CallMethodNoArgs(modem, strings.close))) return nullptr;
    return status.release();
}

PyObject *send_sms_body(PyObject *globals, PyObject *const *args) noexcept {
    Ref serial_ports = lookup_name(globals, strings.serial_ports);
    if (!serial_ports) return nullptr;
    Ref ports = Ref::steal(PyObject_CallNoArgs(serial_ports.get()));
    if (!ports) return nullptr;
    Ref iterator = Ref::steal(PyObject_GetIter(ports.get()));
    if (!iterator) return nullptr;
    Ref modem = Ref::borrow(Py_None);
    bool chosen = false;
    while (Ref port = Ref::steal(PyIter_Next(iterator.get()))) {
        int found = try_port(globals, port.get(), modem);
        if (found < 0) return nullptr;
        if (found) {
            chosen = true;
            break;
        }
    }
    if (PyErr_Occurred()) return nullptr;

    int usable = PyObject_IsTrue(modem.get());
    if (usable < 0) {
        ExceptionBeingHandled failure;
        if (close_given_up(modem.get()) < 0) return nullptr;
        failure.reraise();
        return nullptr;
    }
    if (!usable) {
        // A chosen modem that tests false is given up like any other.
        if (chosen && close_given_up(modem.get()) < 0) return nullptr;
        PyErr_SetObject(PyExc_Exception, strings.device_not_found);
        return nullptr;
    }
    return send_and_close(modem.get(), args[0], args[1]);
}

const FunctionSpec send_sms_spec = {"send_sms", send_sms_doc, send_sms_parameters, 2, send_sms_body};

// ---------------------------------------------------------------------------
// The load sequence

// __import__(name, globals, None, fromlist, 0) through the built-in namespace,
// so that a replacement assigned to builtins.__import__ is honoured.
Ref import_module(PyObject *globals, const char *name, PyObject *fromlist) noexcept {
    Ref builtins = builtins_of(globals);
    if (!builtins) return {};
    PyObject *import = PyDict_GetItemWithError(builtins.get(), strings.dunder_import);
    if (!import) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return {};
    }
    Ref import_function = Ref::borrow(import);
    return Ref::steal(PyObject_CallFunction(import_function.get(), "sOOOi", name, globals, Py_None,
                                            fromlist ? fromlist : Py_None, 0));
}

// `from module import name`: the attribute, else an already imported
// submodule of that name, else ImportError as the interpreter words it.
Ref import_from(PyObject *module, const char *name) noexcept {
    Ref attribute_name = Ref::steal(PyUnicode_FromString(name));
    if (!attribute_name) return {};
    Ref value = Ref::steal(PyObject_GetAttr(module, attribute_name.get()));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    discard_exception();

    Ref module_name;
    if (compat::get_optional_attr(module, strings.dunder_name, module_name) < 0) return {};
    if (module_name && PyUnicode_Check(module_name.get())) {
        Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), attribute_name.get()));
        if (!full_name) return {};
        if (PyObject *submodule = PyImport_GetModule(full_name.get())) return Ref::steal(submodule);
        if (PyErr_Occurred()) return {};
    } else {
        module_name = Ref();
    }
    Ref file;
    if (compat::get_optional_attr(module, strings.dunder_file, file) < 0) return {};
    if (file && !PyUnicode_Check(file.get())) file = Ref();
    Ref shown_name = module_name ? Ref::borrow(module_name.get())
                                 : Ref::steal(PyUnicode_FromString("<unknown module name>"));
    Ref shown_file = file ? Ref::borrow(file.get()) : Ref::steal(PyUnicode_FromString("unknown location"));
    if (!shown_name || !shown_file) return {};
    Ref message = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", attribute_name.get(),
                                                  shown_name.get(), shown_file.get()));
    if (message) PyErr_SetImportError(message.get(), module_name.get(), file.get());
    return {};
}

int bind(PyObject *ns, const char *name, PyObject *value) noexcept {
    return value ? PyDict_SetItemString(ns, name, value) : -1;
}

int bind_module(PyObject *ns, const char *name) noexcept {
    Ref module = import_module(ns, name, nullptr);
    return bind(ns, name, module.get());
}

Ref send_sms_annotations() noexcept {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return {};
    PyObject *str = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    PyObject *integer = reinterpret_cast<PyObject *>(&PyLong_Type);
    if (PyDict_SetItemString(annotations.get(), "phone_number", str) < 0 ||
        PyDict_SetItemString(annotations.get(), "text", str) < 0 ||
        PyDict_SetItemString(annotations.get(), "return", integer) < 0)
        return {};
    return annotations;
}

// The steps of the body, on a module that has not run it yet. Each failure
// ends the body there, with its exception set.
Ref run_body(PyObject *module) noexcept {
    if (ensure_package_support() < 0) return {};
    if (!PyModule_Check(module)) {
        PyErr_Format(PyExc_TypeError, "pelloran.send_sms must be a module, not %.200s", Py_TYPE(module)->tp_name);
        return {};
    }
    PyObject *ns = PyModule_GetDict(module);
    // A module made by ModuleType.__new__ without __init__ has no namespace to fill.
    if (!ns) {
        PyErr_SetString(PyExc_TypeError, "pelloran.send_sms must be a module with a namespace");
        return {};
    }
    submodule_namespace.reset(Ref::borrow(ns));

    Ref name = Ref::steal(PyObject_GetItem(ns, strings.dunder_name));
    if (!name) return {};
    if (!PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_TypeError, "the module's __name__ must be text");
        return {};
    }
    Py_ssize_t dot = PyUnicode_FindChar(name.get(), '.', 0, PyUnicode_GetLength(name.get()), -1);
    if (dot == -2) return {};
    if (dot >= 0 && bind(ns, "__package__", Ref::steal(PyUnicode_Substring(name.get(), 0, dot)).get()) < 0)
        return {};
    if (bind_builtins(ns) < 0) return {};
    if (bind(ns, "__loader__", reinterpret_cast<PyObject *>(&ImporterType)) < 0) return {};
    if (bind_initializing_spec(module, ns) < 0) return {};
    if (bind(ns, "__doc__", Py_None) < 0) return {};
    Ref file = package_file_path("send_sms.py");
    if (bind(ns, "__file__", file.get()) < 0) return {};
    if (locate_spec(ns, file.get()) < 0) return {};
    if (bind(ns, "__cached__", Py_None) < 0) return {};

    Ref future = Ref::steal(PyImport_ImportModule("__future__"));
    if (!future || bind(ns, "print_function", import_from(future.get(), "print_function").get()) < 0) return {};
    if (bind_module(ns, "time") < 0 || bind_module(ns, "sys") < 0 || bind_module(ns, "glob") < 0 ||
        bind_module(ns, "serial") < 0)
        return {};
    Ref names = Ref::steal(Py_BuildValue("(ss)", "GsmModem", "SentSms"));
    if (!names) return {};
    // With a from-list, __import__ returns gsmmodem.modem itself; only the two
    // classes are bound, not the module.
    Ref driver = import_module(ns, "gsmmodem.modem", names.get());
    if (!driver || bind(ns, "GsmModem", import_from(driver.get(), "GsmModem").get()) < 0 ||
        bind(ns, "SentSms", import_from(driver.get(), "SentSms").get()) < 0)
        return {};

    Ref baudrate = Ref::steal(PyLong_FromLong(115200));
    if (bind(ns, "BAUDRATE", baudrate.get()) < 0 || bind(ns, "PIN", Py_None) < 0) return {};
    Ref serial_ports = new_native_function(serial_ports_spec, ns, Ref());
    if (bind(ns, "serial_ports", serial_ports.get()) < 0) return {};
    Ref annotations = send_sms_annotations();
    if (!annotations) return {};
    Ref send_sms = new_native_function(send_sms_spec, ns, std::move(annotations));
    if (bind(ns, "send_sms", send_sms.get()) < 0) return {};
    return Ref::borrow(module);
}

}  // namespace

PyObject *send_sms_module_body(PyObject *module, const ModuleEntry *) noexcept {
    submodule_module.reset(Ref::borrow(module));
    if (body_started) return Ref::borrow(module).release();
    body_started = true;
    Ref result = run_body(module);
    // A failed run may be tried again by a later import, as the interpreter
    // (which dropped the failed module) expects.
    if (!result) body_started = false;
    return result.release();
}

}  // namespace pelloran
