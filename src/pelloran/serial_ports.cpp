// serial_ports(): candidate names for the platform, each probed by opening and closing it.
#include "serial_ports.h"

#include <utility>

#include "device_lock.h"
#include "errors.h"
#include "given_up.h"
#include "log.h"
#include "lookup.h"
#include "native_function.h"
#include "strings.h"

namespace pelloran {

namespace {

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

// DEBUG: the port opened and closed. 0, or -1.
int log_probe_opened(PyObject *port) noexcept {
    return log::record(log::Level::debug, "%s: opened and closed", {port},
                       {{"port", port}, {"event", event_name(Event::probe_opened)}});
}

// DEBUG: the port is held by another sender and listed without a probe. 0, or -1.
int log_probe_held(PyObject *port) noexcept {
    return log::record(log::Level::debug, "%s: held by another sender; listed without opening it", {port},
                       {{"port", port}, {"event", event_name(Event::probe_held)}});
}

// DEBUG: the port failed to open or close, with the exception's class and text. 0, or -1.
int log_probe_failure(PyObject *port, PyObject *exc) noexcept {
    Ref type = Ref::steal(PyUnicode_FromString(short_type_name(exc)));
    Ref text = failure_text(exc, nullptr);
    if (!type || !text) return -1;
    const std::initializer_list<log::Field> fields = {{"port", port},
                                                      {"event", event_name(Event::probe_failed)},
                                                      {"error_type", type.get()},
                                                      {"error_text", text.get()}};
    if (text.get() == Py_None) return log::record(log::Level::debug, "%s: not usable: %s", {port, type.get()}, fields);
    return log::record(log::Level::debug, "%s: not usable: %s: %s", {port, type.get(), text.get()}, fields);
}

// Handles the pending exception of a failed probe as
// `except (OSError, serial.SerialException)` would, the tuple built now and
// while the exception is being handled, so that an error in building it
// carries the probe's exception as its context. 1: it matched and is
// discarded; 0: it did not match and is pending again; -1: building or
// checking the tuple failed, and that error is pending instead.
// With `debug`, a DEBUG record says which port failed and how.
int discard_probe_failure(PyObject *globals, PyObject *port, bool debug) noexcept {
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
        if (debug && log_probe_failure(port, failure.exception()) < 0) return -1;
        failure.discard();
        return 1;
    }
    failure.reraise();
    return 0;
}

PyObject *serial_ports_body(PyObject *globals, PyObject *const *) noexcept {
    int debug = log::enabled(log::Level::debug);
    if (debug < 0) return nullptr;
    Ref ports = candidate_ports(globals);
    if (!ports) return nullptr;
    Ref result = Ref::steal(PyList_New(0));
    if (!result) return nullptr;
    Ref iterator = Ref::steal(PyObject_GetIter(ports.get()));
    if (!iterator) return nullptr;
    Ref opened;
    DeviceLock lock;
    for (unsigned pass = 0;; ++pass) {
        Ref port = Ref::steal(PyIter_Next(iterator.get()));
        if (!port) break;
        // A line that another holder has is not touched: opening it would
        // set its speed and control lines under that holder's dialogue. It
        // is listed all the same, so that a sender finds a busy modem and
        // waits for it. A probe holds the lock while it opens and closes.
        LockAttempt attempt = lock.try_lock(port.get());
        if (attempt == LockAttempt::failed) return nullptr;
        if (attempt == LockAttempt::busy) {
            if (PyList_Append(result.get(), port.get()) < 0) return nullptr;
            if (debug && log_probe_held(port.get()) < 0) return nullptr;
        } else if (open_and_close(globals, port.get(), opened) < 0 || PyList_Append(result.get(), port.get()) < 0) {
            // A name counts only once its port has opened and closed.
            if (discard_probe_failure(globals, port.get(), debug != 0) <= 0) return nullptr;
        } else if (debug && log_probe_opened(port.get()) < 0) {
            return nullptr;
        }
        lock.release();
        // A long probe stays interruptible and lets other threads run: a
        // pending signal handler runs here, outside the probe, so its
        // exception is never taken for a failed port.
        if (pass_break(pass) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return result.release();
}

constexpr FunctionSpec serial_ports_spec = function_spec("serial_ports", serial_ports_doc, serial_ports_body);

}  // namespace

Ref make_serial_ports(PyObject *globals) noexcept { return new_native_function(serial_ports_spec, globals, Ref()); }

}  // namespace pelloran
