// Three mends to a driver session: the SIM's messages left alone, a prompt close, no coverage timer left running.
#include "modem_session.h"

#include <frameobject.h>

#include "compat.h"
#include "errors.h"
#include "ref.h"

namespace pelloran {

namespace {

// An Exception raised by a mend is dropped: a mend must never cost a send.
// Anything else (KeyboardInterrupt from a signal handler that ran meanwhile)
// stays pending. 0, or -1.
int drop_ordinary_failure() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    discard_exception();
    return 0;
}

// 1 when `line` is a notice of a message stored on the SIM: a new message
// (+CMTI) or a status report (+CDSI); the driver answers both by reading the
// message and deleting it. 0 otherwise, -1 with an exception set.
int stored_message_notice(PyObject *line) noexcept {
    if (!PyUnicode_Check(line)) return 0;
    for (const char *prefix : {"+CMTI", "+CDSI"}) {
        Ref text = Ref::steal(PyUnicode_FromString(prefix));
        if (!text) return -1;
        Py_ssize_t found = PyUnicode_Tailmatch(line, text.get(), 0, PY_SSIZE_T_MAX, -1);
        if (found != 0) return found < 0 ? -1 : 1;
    }
    return 0;
}

// The modem's notification callback, placed in front of the driver's own
// (`forward`): the lines of a notice of a stored message go nowhere, every
// other notification reaches the driver unchanged. It runs on the driver's
// reader thread, which an exception would end, so it raises nothing of its
// own: what it cannot inspect it forwards.
PyObject *notification_filter(PyObject *forward, PyObject *lines) noexcept {
    int notice = 0;
    if (Ref iterator = Ref::steal(PyObject_GetIter(lines))) {
        while (Ref line = Ref::steal(PyIter_Next(iterator.get()))) {
            notice = stored_message_notice(line.get());
            if (notice != 0) break;
        }
    }
    if (notice < 0 || PyErr_Occurred()) {
        if (drop_ordinary_failure() < 0) return nullptr;
        notice = 0;
    }
    if (notice > 0) Py_RETURN_NONE;
    return PyObject_CallOneArg(forward, lines);
}

PyMethodDef notification_filter_def = {"notification_filter", notification_filter, METH_O,
                                       "Keeps notices of stored messages from the driver."};

// The driver's attribute names, each made and interned once per process:
// CPython 3.13.0 leaks a string at every PyUnicode_InternFromString of a text
// that is interned already. Null with an exception set on failure.
KeptRef sms_received_name, status_report_name, notify_name, timeout_name, read_timeout;

PyObject *attribute_name(KeptRef &name, const char *text) noexcept {
    if (!name) name.reset(Ref::steal(PyUnicode_InternFromString(text)));
    return name.get();
}

// Sets `name` on `modem` to `value` if the modem has such an attribute. 0 or -1.
int replace_attribute(PyObject *modem, PyObject *name, PyObject *value) noexcept {
    if (!name) return -1;
    Ref current;
    int present = compat::get_optional_attr(modem, name, current);
    if (present <= 0) return present;
    return PyObject_SetAttr(modem, name, value);
}

int quiet_indications(PyObject *modem) noexcept {
    // connect() sets AT+CNMI only when one of the two handlers is set.
    if (replace_attribute(modem, attribute_name(sms_received_name, "smsReceivedCallback"), Py_None) < 0) return -1;
    if (replace_attribute(modem, attribute_name(status_report_name, "smsStatusReportCallback"), Py_None) < 0) return -1;
    PyObject *key = attribute_name(notify_name, "notifyCallback");
    if (!key) return -1;
    Ref forward;
    int present = compat::get_optional_attr(modem, key, forward);
    if (present <= 0 || !PyCallable_Check(forward.get())) return present < 0 ? -1 : 0;
    Ref filter = Ref::steal(PyCFunction_NewEx(&notification_filter_def, forward.get(), nullptr));
    if (!filter) return -1;
    return PyObject_SetAttr(modem, key, filter.get());
}

// The `block` lists of the coverage waits running now, in any thread: the
// wait keeps it in a local, which its timer's function closes over.
Ref running_wait_blocks() noexcept {
    Ref blocks = Ref::steal(PyList_New(0));
    if (!blocks) return {};
    PyObject *current_frames = PySys_GetObject("_current_frames");
    if (!current_frames) return blocks;
    Ref frames = Ref::steal(PyObject_CallNoArgs(current_frames));
    if (!frames) return {};
    Ref tops = Ref::steal(PyObject_CallMethod(frames.get(), "values", nullptr));
    if (!tops) return {};
    Ref iterator = Ref::steal(PyObject_GetIter(tops.get()));
    if (!iterator) return {};
    while (Ref top = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!PyFrame_Check(top.get())) continue;
        Ref frame = std::move(top);
        while (frame) {
            auto *raw = reinterpret_cast<PyFrameObject *>(frame.get());
            Ref code = Ref::steal(reinterpret_cast<PyObject *>(PyFrame_GetCode(raw)));
            Ref name = Ref::steal(PyObject_GetAttrString(code.get(), "co_name"));
            if (!name) return {};
            if (PyUnicode_Check(name.get()) &&
                PyUnicode_CompareWithASCIIString(name.get(), "waitForNetworkCoverage") == 0) {
                Ref locals = Ref::steal(PyObject_GetAttrString(frame.get(), "f_locals"));
                if (!locals) return {};
                Ref key = Ref::steal(PyUnicode_FromString("block"));
                if (!key) return {};
                Ref block = Ref::steal(PyObject_GetItem(locals.get(), key.get()));
                if (block) {
                    if (PyList_Append(blocks.get(), block.get()) < 0) return {};
                } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
                    discard_exception();
                } else {
                    return {};
                }
            }
            frame = Ref::steal(reinterpret_cast<PyObject *>(PyFrame_GetBack(raw)));
        }
    }
    if (PyErr_Occurred()) return {};
    return blocks;
}

// getattr that takes "absent" for an answer: 0 with `out` empty, 1, or -1.
int optional_attr(PyObject *obj, const char *name, Ref &out) noexcept {
    Ref key = Ref::steal(PyUnicode_FromString(name));
    if (!key) return -1;
    return compat::get_optional_attr(obj, key.get(), out);
}

// The object a coverage timer's function closes over (the wait's `block`).
// 1 with `block` set; 0 when `thread` is no such timer; -1 with an exception set.
int coverage_timer_block(PyObject *thread, PyObject *timer_class, Ref &block) noexcept {
    int is_timer = PyObject_IsInstance(thread, timer_class);
    if (is_timer <= 0) return is_timer;
    Ref function, qualname, closure;
    int found = optional_attr(thread, "function", function);
    if (found > 0) found = optional_attr(function.get(), "__qualname__", qualname);
    if (found > 0) found = optional_attr(function.get(), "__closure__", closure);
    if (found <= 0) return found;
    Ref suffix = Ref::steal(PyUnicode_FromString("waitForNetworkCoverage.<locals>._cancelBlock"));
    if (!suffix) return -1;
    if (!PyUnicode_Check(qualname.get())) return 0;
    Py_ssize_t ours = PyUnicode_Tailmatch(qualname.get(), suffix.get(), 0, PY_SSIZE_T_MAX, 1);
    if (ours <= 0) return ours < 0 ? -1 : 0;
    if (!PyTuple_Check(closure.get()) || PyTuple_GET_SIZE(closure.get()) != 1) return 0;
    PyObject *cell = PyTuple_GET_ITEM(closure.get(), 0);
    if (!PyCell_Check(cell)) return 0;
    block = Ref::steal(PyCell_Get(cell));
    return block ? 1 : 0;
}

// Cancels the coverage timers whose wait has ended. 0, or -1 with an exception set.
// True when a thread other than the calling one has a Python thread state in
// this interpreter. A coverage timer is such a thread, so without one there
// is nothing to look for, and a send from a program with no other thread
// (or through stand-ins of the driver) pays no Python call here. The list is
// read with the interpreter lock held, under which it only grows and shrinks
// by threads that hold it too.
bool other_python_threads() noexcept {
    PyThreadState *self = PyThreadState_Get();
    for (PyThreadState *state = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(self)); state;
         state = PyThreadState_Next(state)) {
        if (state != self) return true;
    }
    return false;
}

int cancel_timers_of_ended_waits() noexcept {
    // No threading module, no timers.
    PyObject *threading = PyDict_GetItemString(PyImport_GetModuleDict(), "threading");
    if (!threading) return 0;
    Ref keep_threading = Ref::borrow(threading);
    Ref timer_class = Ref::steal(PyObject_GetAttrString(threading, "Timer"));
    if (!timer_class) return -1;
    Ref threads = Ref::steal(PyObject_CallMethod(threading, "enumerate", nullptr));
    if (!threads) return -1;
    Ref iterator = Ref::steal(PyObject_GetIter(threads.get()));
    if (!iterator) return -1;
    Ref running;
    while (Ref thread = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref block;
        int timer = coverage_timer_block(thread.get(), timer_class.get(), block);
        if (timer <= 0) {
            if (timer < 0) return -1;
            continue;
        }
        // Looked up once, and only once there is a timer to judge.
        if (!running) {
            running = running_wait_blocks();
            if (!running) return -1;
        }
        bool still_waiting = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(running.get()); ++i)
            still_waiting = still_waiting || PyList_GET_ITEM(running.get(), i) == block.get();
        if (still_waiting) continue;
        // A timer whose wait has ended only sets a flag nobody reads again.
        // Once cancelled it ends at once; joining it leaves the process with
        // the threads it had before the session.
        if (!Ref::steal(PyObject_CallMethod(thread.get(), "cancel", nullptr))) return -1;
        if (!Ref::steal(PyObject_CallMethod(thread.get(), "join", "d", 1.0))) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

int leave_messages_alone(PyObject *modem) noexcept {
    if (quiet_indications(modem) < 0) return drop_ordinary_failure();
    return 0;
}

int close_promptly(PyObject *modem) noexcept {
    if (!read_timeout) {
        read_timeout.reset(Ref::steal(PyFloat_FromDouble(0.05)));
        if (!read_timeout) return -1;
    }
    if (replace_attribute(modem, attribute_name(timeout_name, "timeout"), read_timeout.get()) < 0)
        return drop_ordinary_failure();
    return 0;
}

int end_coverage_timers() noexcept {
    if (!other_python_threads()) return PyErr_Occurred() ? -1 : 0;
    auto clean_up = [] { return cancel_timers_of_ended_waits() < 0 ? drop_ordinary_failure() : 0; };
    if (!PyErr_Occurred()) return clean_up();
    // As in a `finally` block: the failure that ended the wait comes back
    // unchanged, unless the clean-up itself is interrupted.
    clean_up_after_failure(clean_up);
    return -1;
}

}  // namespace pelloran
