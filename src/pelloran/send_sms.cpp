// send_sms(phone_number, text): finds a modem that connects with coverage, sends through it and closes it.
#include "send_sms.h"

#include <utility>

#include "device_lock.h"
#include "errors.h"
#include "lookup.h"
#include "modem_session.h"
#include "native_function.h"
#include "strings.h"

namespace pelloran {

namespace {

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

// Tries the modem on one port, whose lock the caller holds. 1 with `chosen`
// set when it connected and has coverage; 0 when the port was given up (its
// modem closed); -1 with an exception set, which ends the search.
int try_port(PyObject *globals, PyObject *port, Ref &chosen) noexcept {
    Ref modem_class = lookup_name(globals, strings.GsmModem);
    if (!modem_class) return -1;
    Ref baudrate = lookup_name(globals, strings.BAUDRATE);
    if (!baudrate) return -1;
    // Outside the guard: a modem that cannot even be built ends the search.
    Ref modem = Ref::steal(PyObject_CallFunctionObjArgs(modem_class.get(), port, baudrate.get(), nullptr));
    if (!modem) return -1;
    int up = leave_messages_alone(modem.get()) < 0 ? -1 : bring_up(globals, modem.get());
    // Whether the wait returned or raised, its timer must not keep the
    // program alive once the message is out.
    if (end_coverage_timers() < 0) up = -1;
    if (up == 0) {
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

// The waiting order. A port that another holder has when the search comes to
// it is set aside, with the moment its wait ends, and the search goes on
// down the list; before each next port, the ports set aside are tried again
// in list order, so that one that has come free is taken before any later
// port. Once the list is exhausted the sender waits for whichever set-aside
// port frees first. So a sender never waits for a line while a later one is
// free: with a silent line before the modem, the others pass the line that
// one of them is timing out on and queue at the modem, instead of each
// spending the line's 10 s timeout after the other.
//
// The first port set aside that is free now, its lock taken into `lock`;
// ports whose wait is over are given up on the way, like a port whose
// connect failed. 1 with `port` set, 0 when none is free, -1 with an
// exception set.
int take_freed_port(PyObject *set_aside, DeviceLock &lock, Ref &port) noexcept {
    double now = monotonic_seconds();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(set_aside);) {
        Ref entry = Ref::borrow(PyList_GET_ITEM(set_aside, i));
        PyObject *name = PyTuple_GET_ITEM(entry.get(), 0);
        LockAttempt attempt = lock.try_lock(name);
        if (attempt == LockAttempt::failed) return -1;
        bool expired = now >= PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(entry.get(), 1));
        if (attempt == LockAttempt::taken || expired) {
            if (PyList_SetSlice(set_aside, i, i + 1, nullptr) < 0) return -1;
            if (attempt == LockAttempt::taken) {
                port = Ref::borrow(name);
                return 1;
            }
            continue;
        }
        ++i;
    }
    return 0;
}

// Sets `port` aside, to be waited for until `timeout` seconds from now. 0 or -1.
int set_port_aside(PyObject *set_aside, PyObject *port, double timeout) noexcept {
    Ref entry = Ref::steal(Py_BuildValue("(Od)", port, monotonic_seconds() + timeout));
    return entry ? PyList_Append(set_aside, entry.get()) : -1;
}

// Walks the ports in the waiting order above until one yields a modem. 1 with
// `chosen` set and `lock` held on its port; 0 when every port was given up;
// -1 with an exception set.
int search(PyObject *globals, PyObject *iterator, double timeout, DeviceLock &lock, Ref &chosen) noexcept {
    Ref set_aside = Ref::steal(PyList_New(0));
    if (!set_aside) return -1;
    bool exhausted = false;
    for (;;) {
        Ref port;
        int freed = take_freed_port(set_aside.get(), lock, port);
        if (freed < 0) return -1;
        if (!freed && !exhausted) {
            port = Ref::steal(PyIter_Next(iterator));
            if (!port && PyErr_Occurred()) return -1;
            exhausted = !port;
            if (port) {
                LockAttempt attempt = lock.try_lock(port.get());
                if (attempt == LockAttempt::failed) return -1;
                if (attempt == LockAttempt::busy) {
                    if (set_port_aside(set_aside.get(), port.get(), timeout) < 0) return -1;
                    continue;
                }
            }
        }
        if (!port) {
            if (PyList_GET_SIZE(set_aside.get()) == 0) return 0;
            // Nothing to try until a held port frees.
            if (pause_for_lock() < 0) return -1;
            continue;
        }
        int found = try_port(globals, port.get(), chosen);
        if (found != 0) return found;
        lock.release();
    }
}

// modem.sendSms(...), its status, and modem.close() exactly once on every way out.
PyObject *send_and_close(PyObject *modem, PyObject *phone_number, PyObject *text) noexcept {
    Ref status;
    if (Ref send = Ref::steal(PyObject_GetAttr(modem, strings.sendSms))) {
        PyObject *args[] = {phone_number, text, Py_False, strings.thirty};
        if (Ref sent = Ref::steal(PyObject_Vectorcall(send.get(), args, 2, strings.send_keywords)))
            status = Ref::steal(PyObject_GetAttr(sent.get(), strings.status));
    }
    // As in a `finally` block: after a failure close() sees it in
    // sys.exc_info(), and an error of its own takes it as __context__.
    auto close = [modem]() noexcept { return Ref::steal(PyObject_CallMethodNoArgs(modem, strings.close)) ? 0 : -1; };
    return with_clean_up(std::move(status), close).release();
}

PyObject *send_sms_body(PyObject *globals, PyObject *const *args) noexcept {
    double timeout;
    if (lock_timeout(timeout) < 0) return nullptr;
    Ref serial_ports = lookup_name(globals, strings.serial_ports);
    if (!serial_ports) return nullptr;
    Ref ports = Ref::steal(PyObject_CallNoArgs(serial_ports.get()));
    if (!ports) return nullptr;
    Ref iterator = Ref::steal(PyObject_GetIter(ports.get()));
    if (!iterator) return nullptr;
    Ref modem = Ref::borrow(Py_None);
    // Held from before the chosen port's modem is built until it is closed;
    // declared after `modem`, so that it is released first on the way out.
    DeviceLock lock;
    int chosen = search(globals, iterator.get(), timeout, lock, modem);
    if (chosen < 0) return nullptr;

    int usable = PyObject_IsTrue(modem.get());
    if (usable < 0) {
        clean_up_after_failure([&modem]() noexcept { return close_given_up(modem.get()); });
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

constexpr FunctionSpec send_sms_spec = function_spec("send_sms", send_sms_doc, send_sms_parameters, send_sms_body);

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

}  // namespace

Ref make_send_sms(PyObject *globals) noexcept {
    Ref annotations = send_sms_annotations();
    if (!annotations) return {};
    return new_native_function(send_sms_spec, globals, std::move(annotations));
}

}  // namespace pelloran
