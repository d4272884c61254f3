// send_sms(phone_number, text): finds a modem that connects with coverage, sends through it and closes it.
#include "send_sms.h"

#include <cstdio>
#include <utility>

#include "clock.h"
#include "compat.h"
#include "device_lock.h"
#include "errors.h"
#include "events.h"
#include "given_up.h"
#include "log.h"
#include "lookup.h"
#include "modem_session.h"
#include "native_function.h"
#include "pin_guard.h"
#include "strings.h"
#include "text_entry.h"
#include "waiting_lines.h"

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

// What one call of send_sms keeps about its search, for its records and for
// the notes of the exception that may end it.
struct Reasons {
    bool info = false;  // INFO records wanted: asked once per call
    GivenUp given_up;
    Ref chosen_port;
    // The PIN masked in the driver's records while the modem being tried,
    // and then the chosen one, is in use: until the call returns.
    PinMask pin_mask;
};

// The step of bringing a modem up that failed, for the records: a timeout
// in the coverage wait means no network, in connect no answer at all.
enum class Step : unsigned char { connect, coverage };

// Between the modem's construction and its connect: the mends of
// modem_session.h, the PIN (`pin`, looked up now) offered only to a SIM that
// asks for it, and masked in the driver's records. 0, or -1.
int prepare(PyObject *globals, PyObject *modem, Ref &pin, Reasons &reasons) noexcept {
    if (leave_messages_alone(modem) < 0 || close_promptly(modem) < 0) return -1;
    pin = lookup_name(globals, strings.PIN);
    if (!pin) return -1;
    if (reasons.pin_mask.start(modem, pin.get()) < 0) return -1;
    return offer_pin_only_when_asked(modem);
}

// modem.connect(PIN), then modem.waitForNetworkCoverage(30); `step` says
// which of the two failed. 0, or -1.
int bring_up(PyObject *modem, PyObject *pin, Step &step) noexcept {
    step = Step::connect;
    Ref connect = Ref::steal(PyObject_GetAttr(modem, strings.connect));
    if (!connect) return -1;
    if (!Ref::steal(PyObject_CallOneArg(connect.get(), pin))) return -1;
    step = Step::coverage;
    if (!Ref::steal(PyObject_CallMethodOneArg(modem, strings.waitForNetworkCoverage, strings.thirty))) return -1;
    return 0;
}

// What a record says about one port: the facts it has, each also a field of
// the record's `extra`. A fact left at its default is not said.
struct PortFacts {
    PyObject *port = nullptr;
    double seconds = -1;          // the seconds spent on the port, when >= 0
    const char *step = nullptr;   // the step that failed
    PyObject *failure = nullptr;  // the exception: its class and its text, the PIN masked
    PyObject *pin = nullptr;      // the PIN offered, masked in that text
    PyObject *status = nullptr;   // the status of a message sent
};

// How a record of each event is worded: its level; the message, which takes
// the port, then the seconds if `timed`, then the status of a message sent;
// and whether the failure's class and text follow it.
struct Wording {
    log::Level level;
    const char *message;
    bool timed;
    bool shows_failure;
};

Wording wording(Event event) noexcept {
    switch (event) {
    case Event::trying:
        return {log::Level::info, "%s: trying", false, false};
    case Event::chosen:
        return {log::Level::info, "%s: chosen: connected, with network coverage, after %.1f s", true, false};
    case Event::pin_rejected:
        return {log::Level::warning, "%s: the SIM rejected the PIN; it is not offered to any other port", false, false};
    case Event::sent:
        return {log::Level::info, "%s: sent in %.1f s, status %r", true, false};
    case Event::send_failed:
        return {log::Level::info, "%s: the send failed after %.1f s", true, true};
    case Event::given_up:
    default:  // the probe's events are worded by serial_ports
        return {log::Level::info, "%s: given up after %.1f s", true, true};
    }
}

// The one builder of the records about a port: `event` with `facts`, worded
// as above. The caller has asked whether the level is wanted. 0, or -1.
int log_port(Event event, const PortFacts &facts) noexcept {
    const Wording said = wording(event);
    Ref spent, step, type, text;
    if (facts.seconds >= 0) {
        spent = Ref::steal(PyFloat_FromDouble(facts.seconds));
        if (!spent) return -1;
    }
    if (facts.step) {
        step = Ref::steal(PyUnicode_FromString(facts.step));
        if (!step) return -1;
    }
    if (facts.failure) {
        type = Ref::steal(PyUnicode_FromString(short_type_name(facts.failure)));
        text = failure_text(facts.failure, facts.pin);
        if (!type || !text) return -1;
    }
    log::Field fields[7] = {{"port", facts.port}, {"event", event_name(event)}};
    size_t field_count = 2;
    if (step) fields[field_count++] = {"step", step.get()};
    if (spent) fields[field_count++] = {"seconds", spent.get()};
    if (type) {
        fields[field_count++] = {"error_type", type.get()};
        fields[field_count++] = {"error_text", text.get()};
    }
    if (facts.status) fields[field_count++] = {"status", facts.status};

    PyObject *args[5] = {facts.port};
    size_t arg_count = 1;
    if (said.timed) args[arg_count++] = spent.get();
    if (facts.status) args[arg_count++] = facts.status;
    const char *failure_format = "";
    if (said.shows_failure && type) {
        args[arg_count++] = type.get();
        failure_format = ": %s";
        if (text.get() != Py_None) {
            args[arg_count++] = text.get();
            failure_format = ": %s: %s";
        }
    }
    char message[160];
    std::snprintf(message, sizeof message, "%s%s", said.message, failure_format);
    return log::record(said.level, message, args, arg_count, fields, field_count);
}

// The SIM refused the PIN on `port`: WARNING, and the notes that go with the
// exception to the caller: the ports given up before, then this one. 0, or -1.
int report_pin_rejected(Reasons &reasons, PyObject *port, PyObject *exc, PyObject *pin, double seconds) noexcept {
    int warn = log::enabled(log::Level::warning);
    if (warn < 0) return -1;
    PortFacts facts;
    facts.port = port;
    facts.seconds = seconds;
    facts.failure = exc;
    facts.pin = pin;
    if (warn && log_port(Event::pin_rejected, facts) < 0) return -1;
    if (reasons.given_up.note_all(exc) < 0) return -1;
    Ref note = port_note(port, exc, pin, seconds, "; the PIN was not offered to any other port");
    return note ? compat::add_note(exc, note.get()) : -1;
}

// Tries the modem on one port, whose lock the caller holds in `lock`. 1 with
// `chosen` set when it connected and has coverage; 0 when the port was given
// up (its modem closed); -1 with an exception set, which ends the search.
int try_port(PyObject *globals, PyObject *port, const DeviceLock &lock, Ref &chosen, Reasons &reasons) noexcept {
    double started = monotonic_seconds();
    PortFacts facts;
    facts.port = port;
    if (reasons.info && log_port(Event::trying, facts) < 0) return -1;
    Ref modem_class = lookup_name(globals, strings.GsmModem);
    if (!modem_class) return -1;
    Ref baudrate = lookup_name(globals, strings.BAUDRATE);
    if (!baudrate) return -1;
    // A sender killed at the "> " prompt left the modem reading a message
    // body, where the driver's first command would only add to the text:
    // ESC ends it, at the speed the modem is about to be driven at.
    if (cancel_text_entry(lock, baudrate.get()) < 0) return -1;
    // Outside the guard: a modem that cannot even be built ends the search.
    Ref modem = Ref::steal(PyObject_CallFunctionObjArgs(modem_class.get(), port, baudrate.get(), nullptr));
    if (!modem) return -1;
    Ref pin;
    Step step = Step::connect;
    int up = prepare(globals, modem.get(), pin, reasons) < 0 ? -1 : bring_up(modem.get(), pin.get(), step);
    // Whether the wait returned or raised, its timer must not keep the
    // program alive once the message is out.
    if (end_coverage_timers() < 0) up = -1;
    if (up == 0) {
        facts.seconds = monotonic_seconds() - started;
        if (reasons.info && log_port(Event::chosen, facts) < 0) {
            // Interrupted while logging: the modem is given up like any other.
            clean_up_after_failure([&modem]() noexcept { return close_given_up(modem.get()); });
            return -1;
        }
        chosen = std::move(modem);
        return 1;
    }
    ExceptionBeingHandled failure;
    bool port_failed = failure.matches(PyExc_Exception);
    if (close_given_up(modem.get()) < 0) return -1;
    if (!port_failed) {
        // KeyboardInterrupt and the like are not a port failing: they end the call.
        failure.reraise();
        return -1;
    }
    double seconds = monotonic_seconds() - started;
    facts.seconds = seconds;
    facts.step = step == Step::connect ? "connect" : "waitForNetworkCoverage";
    facts.failure = failure.exception();
    facts.pin = pin.get();
    if (reasons.info && log_port(Event::given_up, facts) < 0) return -1;
    if (pin_rejected(failure.exception())) {
        // A SIM allows a few wrong PINs before it wants its PUK, and two
        // ports of one USB modem often lead to the same SIM: offering the
        // PIN to the next port could spend the next try. The search ends.
        if (report_pin_rejected(reasons, port, failure.exception(), pin.get(), seconds) < 0) return -1;
        failure.reraise();
        return -1;
    }
    if (reasons.given_up.add(port, failure.exception(), pin.get(), seconds) < 0) return -1;
    failure.discard();
    return 0;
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
// Whoever holds a port, the waiters are served in the order they came: each
// port set aside gives the sender a place in that port's waiting line (see
// WaitingLines), and a free port goes to the first place in its line. So a
// sender that has just released a port and comes back waits behind those
// that were waiting for it.
//
// A port whose wait is over, given up like a port whose connect failed: its
// reason, for the notes of "Gsm Device Not Found", is a TimeoutError that
// names the holder the last attempt found (a lock file with its PID and
// process), and its INFO record says the step was the wait for the lock. 0 or -1.
int give_up_held(Reasons &reasons, PyObject *port, double waited, const DeviceLock &lock) noexcept {
    Ref holder = lock.holder_text();
    if (!holder) return -1;
    Ref exc = Ref::steal(PyUnicode_FromFormat("held by another sender or program: %U", holder.get()));
    if (exc) exc = Ref::steal(PyObject_CallOneArg(PyExc_TimeoutError, exc.get()));
    if (!exc || reasons.given_up.add(port, exc.get(), nullptr, waited) < 0) return -1;
    if (!reasons.info) return 0;
    PortFacts facts;
    facts.port = port;
    facts.seconds = waited;
    facts.step = "lock";
    facts.failure = exc.get();
    return log_port(Event::given_up, facts);
}

// Joins the waiting line of the port `lock` just found busy. 0 or -1.
int join_line(WaitingLines &lines, const DeviceLock &lock) noexcept {
    const char *folder = nullptr;
    const char *device = nullptr;
    return lock.line(folder, device) ? lines.join(folder, device) : 0;
}

// The first port set aside that is free now, its lock taken into `lock`;
// ports whose wait is over are given up on the way. 1 with `port` set, 0
// when none is free, -1 with an exception set.
int take_freed_port(PyObject *set_aside, DeviceLock &lock, WaitingLines &lines, Ref &port, double timeout,
                    Reasons &reasons) noexcept {
    double now = monotonic_seconds();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(set_aside);) {
        Ref entry = Ref::borrow(PyList_GET_ITEM(set_aside, i));
        PyObject *name = PyTuple_GET_ITEM(entry.get(), 0);
        LockAttempt attempt = lock.try_lock(name, lines.place());
        if (attempt == LockAttempt::failed) return -1;
        // Back in the line after a port taken and given up: same place.
        if (attempt == LockAttempt::busy && join_line(lines, lock) < 0) return -1;
        bool expired = now >= PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(entry.get(), 1));
        if (attempt == LockAttempt::taken || expired) {
            if (PyList_SetSlice(set_aside, i, i + 1, nullptr) < 0) return -1;
            if (attempt == LockAttempt::taken) {
                port = Ref::borrow(name);
                return 1;
            }
            if (give_up_held(reasons, name, timeout, lock) < 0) return -1;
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
// `chosen` set, its port in `reasons.chosen_port` and `lock` held on it; 0 when every port was given up;
// -1 with an exception set.
int search(PyObject *globals, PyObject *iterator, double timeout, DeviceLock &lock, Ref &chosen,
           Reasons &reasons) noexcept {
    Ref set_aside = Ref::steal(PyList_New(0));
    if (!set_aside) return -1;
    WaitingLines lines;
    bool exhausted = false;
    for (;;) {
        Ref port;
        int freed = take_freed_port(set_aside.get(), lock, lines, port, timeout, reasons);
        if (freed < 0) return -1;
        if (!freed && !exhausted) {
            port = Ref::steal(PyIter_Next(iterator));
            if (!port && PyErr_Occurred()) return -1;
            exhausted = !port;
            if (port) {
                LockAttempt attempt = lock.try_lock(port.get(), lines.place());
                if (attempt == LockAttempt::failed) return -1;
                if (attempt == LockAttempt::busy) {
                    if (set_port_aside(set_aside.get(), port.get(), timeout) < 0 || join_line(lines, lock) < 0)
                        return -1;
                    continue;
                }
            }
        }
        if (!port) {
            if (PyList_GET_SIZE(set_aside.get()) == 0) return 0;
            // Nothing to try until a held port frees.
            if (lines.pause() < 0) return -1;
            continue;
        }
        // The port is ours: the lines behind us on the other ports move on.
        lines.leave();
        int found = try_port(globals, port.get(), lock, chosen, reasons);
        if (found > 0) reasons.chosen_port = std::move(port);
        if (found != 0) return found;
        lock.release();
    }
}

// "Gsm Device Not Found", with one note per port given up. Null; the
// exception is set.
PyObject *raise_not_found(const Reasons &reasons) noexcept {
    Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_Exception, strings.device_not_found));
    if (!exc || reasons.given_up.note_all(exc.get()) < 0) return nullptr;
    PyErr_SetObject(PyExc_Exception, exc.get());
    return nullptr;
}

// modem.sendSms(...), its status, and modem.close() exactly once on every way out.
PyObject *send_and_close(PyObject *modem, PyObject *port, PyObject *phone_number, PyObject *text,
                         const Reasons &reasons) noexcept {
    double started = monotonic_seconds();
    Ref status;
    if (Ref send = Ref::steal(PyObject_GetAttr(modem, strings.sendSms))) {
        PyObject *args[] = {phone_number, text, Py_False, strings.thirty};
        if (Ref sent = Ref::steal(PyObject_Vectorcall(send.get(), args, 2, strings.send_keywords)))
            status = Ref::steal(PyObject_GetAttr(sent.get(), strings.status));
    }
    double seconds = monotonic_seconds() - started;
    // As in a `finally` block: after a failure close() sees it in
    // sys.exc_info(), and an error of its own takes it as __context__.
    auto close = [modem]() noexcept { return Ref::steal(PyObject_CallMethodNoArgs(modem, strings.close)) ? 0 : -1; };
    Ref result = with_clean_up(std::move(status), close);
    // The records come after the close, so that nothing they do keeps the modem open.
    if (!reasons.info) return result.release();
    PortFacts facts;
    facts.port = port;
    facts.seconds = seconds;
    if (result) {
        facts.status = result.get();
        return log_port(Event::sent, facts) < 0 ? nullptr : result.release();
    }
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        ExceptionBeingHandled failure;
        facts.failure = failure.exception();
        if (log_port(Event::send_failed, facts) < 0) return nullptr;
        failure.reraise();
    }
    return nullptr;
}

PyObject *send_sms_body(PyObject *globals, PyObject *const *args) noexcept {
    Reasons reasons;
    int info = log::enabled(log::Level::info);
    if (info < 0) return nullptr;
    reasons.info = info != 0;
    double timeout;
    if (wait_bound(timeout) < 0) return nullptr;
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
    int chosen = search(globals, iterator.get(), timeout, lock, modem, reasons);
    if (chosen < 0) return nullptr;

    int usable = PyObject_IsTrue(modem.get());
    if (usable < 0) {
        clean_up_after_failure([&modem]() noexcept { return close_given_up(modem.get()); });
        return nullptr;
    }
    if (!usable) {
        // A chosen modem that tests false is given up like any other.
        if (chosen && close_given_up(modem.get()) < 0) return nullptr;
        return raise_not_found(reasons);
    }
    return send_and_close(modem.get(), reasons.chosen_port.get(), args[0], args[1], reasons);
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
