// The private submodule pelloran._device_lock: the senders' device lock, offered to the program's Python parts.
#include "lock_module.h"

#include <new>

#include "device_lock.h"
#include "module_attributes.h"
#include "ref.h"
#include "strings.h"
#include "text_entry.h"
#include "waiting_lines.h"

namespace pelloran {

namespace {

// A DeviceLock in a Python object. The lock releases the interpreter lock
// while it works on the device, so one object serves one thread at a time:
// a second thread gets a RuntimeError instead of a race on its descriptor.
struct LockObject {
    PyObject_HEAD
    DeviceLock lock;
    bool in_use;
};

const char lock_doc[] =
    "DeviceLock()\n--\n\n"
    "The lock send_sms() and serial_ports() hold on a serial device while they use it: flock() on the device and a\n"
    "UUCP lock file, with the line's settings put back on release. Private to pelloran.";

PyObject *lock_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "DeviceLock() takes no arguments");
        return nullptr;
    }
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto *object = reinterpret_cast<LockObject *>(self.get());
    new (&object->lock) DeviceLock();
    object->in_use = false;
    return self.release();
}

void lock_dealloc(PyObject *self) noexcept {
    auto *object = reinterpret_cast<LockObject *>(self);
    // Releases first: an object dropped while holding a port lets it go.
    object->lock.~DeviceLock();
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
}

// Marks the object in use for one call. False with RuntimeError set when
// another thread is inside a call on it.
bool enter(LockObject *object) noexcept {
    if (object->in_use) {
        PyErr_SetString(PyExc_RuntimeError, "this DeviceLock is in use by another thread");
        return false;
    }
    object->in_use = true;
    return true;
}

PyObject *lock_try_lock(PyObject *self, PyObject *port) noexcept {
    auto *object = reinterpret_cast<LockObject *>(self);
    if (!enter(object)) return nullptr;
    LockAttempt attempt = object->lock.try_lock(port);
    Ref result;
    if (attempt == LockAttempt::taken) result = Ref::borrow(Py_None);
    if (attempt == LockAttempt::busy) result = object->lock.holder_text();
    object->in_use = false;
    return result.release();
}

PyObject *lock_release(PyObject *self, PyObject *) noexcept {
    auto *object = reinterpret_cast<LockObject *>(self);
    if (!enter(object)) return nullptr;
    object->lock.release();
    object->in_use = false;
    Py_RETURN_NONE;
}

PyObject *lock_cancel_text_entry(PyObject *self, PyObject *baudrate) noexcept {
    auto *object = reinterpret_cast<LockObject *>(self);
    if (!enter(object)) return nullptr;
    int done = cancel_text_entry(object->lock, baudrate);
    object->in_use = false;
    if (done < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef lock_methods[] = {
    {"try_lock", lock_try_lock, METH_O,
     "try_lock(port, /)\n--\n\nTakes `port`'s lock without waiting, dropping any held before: None when it is ours "
     "(or the name is no terminal device, which takes none), else a sentence saying who holds it."},
    {"release", lock_release, METH_NOARGS,
     "release()\n--\n\nPuts the line's settings back, removes our lock file, lets go of the flock."},
    {"cancel_text_entry", lock_cancel_text_entry, METH_O,
     "cancel_text_entry(baudrate, /)\n--\n\nWrites ESC at `baudrate` to the device whose lock is held and drops "
     "what it answers, so that a message body a killed sender left open is cancelled before the first command."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject LockType = []() noexcept {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "pelloran._device_lock.DeviceLock";
    type.tp_basicsize = sizeof(LockObject);
    type.tp_dealloc = lock_dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = lock_doc;
    type.tp_methods = lock_methods;
    type.tp_new = lock_new;
    return type;
}();

PyObject *end_waits_of_process(PyObject *, PyObject *exception_type) noexcept {
    if (exception_type != Py_None && !PyExceptionClass_Check(exception_type)) {
        PyErr_Format(PyExc_TypeError, "end_waits() takes an exception class or None, not %.200s",
                     Py_TYPE(exception_type)->tp_name);
        return nullptr;
    }
    end_waits(exception_type == Py_None ? nullptr : exception_type);
    Py_RETURN_NONE;
}

// The bound on a wait for a held port travels here as an argument, not
// through PELLORAN_LOCK_TIMEOUT in the environment: a change of os.environ
// calls setenv(), which is not safe beside a getenv() on another thread (the
// C library's own, in time zone and locale code, runs without the
// interpreter lock), and it would reach every child process the program
// starts. It is one setting for the whole process, as the variable was: the
// deliverer's sends run on threads of their own, under a bound set once for
// the run on the main thread.
PyObject *set_bound(PyObject *, PyObject *seconds) noexcept {
    double value = -1.0;
    if (seconds != Py_None) {
        if (PyBool_Check(seconds) || !(PyFloat_Check(seconds) || PyLong_Check(seconds))) {
            PyErr_Format(PyExc_TypeError, "set_wait_bound() takes a number of seconds or None, not %.200s",
                         Py_TYPE(seconds)->tp_name);
            return nullptr;
        }
        value = PyFloat_AsDouble(seconds);
        if (value == -1.0 && PyErr_Occurred()) return nullptr;
        // NaN fails the test; infinity waits as long as it takes.
        if (!(value >= 0.0)) {
            PyErr_Format(PyExc_ValueError, "set_wait_bound() takes a number of seconds, 0 or more, not %R", seconds);
            return nullptr;
        }
    }
    double before = set_wait_bound(value);
    if (before < 0.0) Py_RETURN_NONE;
    return PyFloat_FromDouble(before);
}

PyObject *current_bound(PyObject *, PyObject *) noexcept {
    double seconds = 0.0;
    if (wait_bound(seconds) < 0) return nullptr;
    return PyFloat_FromDouble(seconds);
}

// The module's functions.
PyMethodDef module_functions[] = {
    {"end_waits", end_waits_of_process, METH_O,
     "end_waits(exception_type, /)\n--\n\nMakes every wait for a held port in this process, on every thread, end "
     "at its next pause (a tenth of a second at most) by raising `exception_type`; None lets waits go on again."},
    {"set_wait_bound", set_bound, METH_O,
     "set_wait_bound(seconds, /)\n--\n\nBounds every wait for a held port in this process, on every thread, by "
     "`seconds` in place of PELLORAN_LOCK_TIMEOUT; None goes back to the variable. Returns the bound set before, or "
     "None."},
    {"wait_bound", current_bound, METH_NOARGS,
     "wait_bound()\n--\n\nThe bound the next wait for a held port keeps to, in seconds: the one set, else "
     "PELLORAN_LOCK_TIMEOUT, else 120."},
    {nullptr, nullptr, 0, nullptr},
};

// Records of the module last handed to the body, kept on purpose as the
// other bodies keep theirs.
KeptRef lock_module;
bool body_started = false;

Ref run_body(PyObject *module) noexcept {
    PyObject *ns = module_namespace(module, "pelloran._device_lock");
    if (!ns) return {};
    Ref package = Ref::steal(PyUnicode_FromString("pelloran"));
    if (!package) return {};
    // The module's own name up to its last dot: the package it was loaded in.
    Ref name = Ref::steal(PyObject_GetItem(ns, strings.dunder_name));
    if (!name) return {};
    if (PyUnicode_Check(name.get())) {
        Py_ssize_t dot = PyUnicode_FindChar(name.get(), '.', 0, PyUnicode_GetLength(name.get()), -1);
        if (dot == -2) return {};
        if (dot >= 0) package = Ref::steal(PyUnicode_Substring(name.get(), 0, dot));
        if (!package) return {};
    }
    if (bind_module_attributes(module, ns, package.get(), "_device_lock.py", false) < 0) return {};
    if (PyType_Ready(&LockType) < 0) return {};
    if (PyDict_SetItemString(ns, "DeviceLock", reinterpret_cast<PyObject *>(&LockType)) < 0) return {};
    for (PyMethodDef *method = module_functions; method->ml_name; ++method) {
        Ref function = Ref::steal(PyCFunction_NewEx(method, nullptr, name.get()));
        if (!function || PyDict_SetItemString(ns, method->ml_name, function.get()) < 0) return {};
    }
    // The variables' names, for the program's documentation of its environment.
    Ref variable = Ref::steal(PyUnicode_FromString(lock_dir_variable));
    if (!variable || PyDict_SetItemString(ns, "LOCK_DIR_VARIABLE", variable.get()) < 0) return {};
    variable = Ref::steal(PyUnicode_FromString(lock_timeout_variable));
    if (!variable || PyDict_SetItemString(ns, "LOCK_TIMEOUT_VARIABLE", variable.get()) < 0) return {};
    return Ref::borrow(module);
}

}  // namespace

PyObject *lock_module_body(PyObject *module, const ModuleEntry *) noexcept {
    return run_body_once(module, lock_module, body_started, run_body);
}

}  // namespace pelloran
