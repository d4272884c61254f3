// send_sms(phone_number, text): finds a modem that connects with coverage, sends through it and closes it.
#include "send_sms.h"

#include <utility>

#include "errors.h"
#include "lookup.h"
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
    // As in a `finally` block: after a failure close() sees it in
    // sys.exc_info(), and an error of its own takes it as __context__.
    auto close = [modem]() noexcept { return Ref::steal(PyObject_CallMethodNoArgs(modem, strings.close)) ? 0 : -1; };
    return with_clean_up(std::move(status), close).release();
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
