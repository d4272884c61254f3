// The PIN in a driver session: offered only to a SIM that asks for its PIN, and kept out of the driver's records.
#include "pin_guard.h"

#include <cstring>
#include <utility>

#include "compat.h"
#include "errors.h"

namespace pelloran {

namespace {

const char mask_text[] = "****";

// `text` (a str) with every occurrence of `secret` replaced by the mask, or
// null with no exception when it holds none. -1 with an exception set.
int masked(PyObject *text, PyObject *secret, Ref &out) noexcept {
    int found = PySequence_Contains(text, secret);
    if (found <= 0) return found;
    Ref mask = Ref::steal(PyUnicode_FromString(mask_text));
    if (!mask) return -1;
    out = Ref::steal(PyUnicode_Replace(text, secret, mask.get(), -1));
    return out ? 1 : -1;
}

// `value` with the secret masked where it shows: in a str, or in the str()
// of a list or tuple (the driver logs its response lines as a list, and an
// echoed command is one of them). Anything else comes back as it is: its
// formatting (%d, %f) would not take a str. A new reference, or null with an
// exception set.
Ref masked_value(PyObject *value, PyObject *secret) noexcept {
    Ref shown;
    if (PyUnicode_Check(value)) {
        shown = Ref::borrow(value);
    } else if (PyList_Check(value) || PyTuple_Check(value)) {
        shown = Ref::steal(PyObject_Str(value));
        if (!shown) return {};
    } else {
        return Ref::borrow(value);
    }
    Ref out;
    int found = masked(shown.get(), secret, out);
    if (found < 0) return {};
    return found ? std::move(out) : Ref::borrow(value);
}

// A filter of the driver's logger (`self` is a 1-tuple holding the PIN's
// text): masks the PIN in the record's message and arguments, and lets every
// record through. It runs inside the driver's calls, on any of its threads,
// so an Exception of its own is dropped rather than raised into the driver.
PyObject *mask_record(PyObject *self, PyObject *record) noexcept {
    PyObject *secret = PyTuple_GET_ITEM(self, 0);
    auto mask_attribute = [&](const char *name, bool each_item) noexcept -> int {
        Ref value = Ref::steal(PyObject_GetAttrString(record, name));
        if (!value) return -1;
        Ref replaced;
        if (each_item && PyTuple_Check(value.get())) {
            Py_ssize_t size = PyTuple_GET_SIZE(value.get());
            replaced = Ref::steal(PyTuple_New(size));
            if (!replaced) return -1;
            for (Py_ssize_t i = 0; i < size; ++i) {
                Ref item = masked_value(PyTuple_GET_ITEM(value.get(), i), secret);
                if (!item) return -1;
                PyTuple_SET_ITEM(replaced.get(), i, item.release());
            }
        } else if (PyUnicode_Check(value.get())) {
            replaced = masked_value(value.get(), secret);
            if (!replaced) return -1;
        } else {
            return 0;
        }
        return PyObject_SetAttrString(record, name, replaced.get());
    };
    if ((mask_attribute("msg", false) < 0 || mask_attribute("args", true) < 0) &&
        PyErr_ExceptionMatches(PyExc_Exception))
        discard_exception();
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_TRUE;
}

PyMethodDef mask_record_def = {"pelloran_pin_mask", mask_record, METH_O,
                               "Masks the SIM PIN in a record of the driver's logger."};

// The driver's name for a SIM state other than READY and SIM PIN, as the
// +CME ERROR code that a command refused in that state gets (3GPP TS 27.007,
// 9.2.1). The driver's CmeError turns 12 into its PukRequiredError.
struct LockState {
    const char *answer;
    int code;
};
constexpr LockState lock_states[] = {
    {"+CPIN: SIM PUK", 12},       {"+CPIN: PH-SIM PIN", 5},     {"+CPIN: PH-FSIM PIN", 6}, {"+CPIN: PH-FSIM PUK", 7},
    {"+CPIN: SIM PIN2", 17},      {"+CPIN: SIM PUK2", 18},      {"+CPIN: PH-NET PIN", 40}, {"+CPIN: PH-NET PUK", 41},
    {"+CPIN: PH-NETSUB PIN", 42}, {"+CPIN: PH-NETSUB PUK", 43}, {"+CPIN: PH-SP PIN", 44},  {"+CPIN: PH-SP PUK", 45},
    {"+CPIN: PH-CORP PIN", 46},   {"+CPIN: PH-CORP PUK", 47},
};

// The first line of `lines` that starts with "+CPIN", as the driver reads
// it; null with no exception when there is none.
Ref cpin_line(PyObject *lines) noexcept {
    if (!PyList_Check(lines) && !PyTuple_Check(lines)) return {};
    Ref items = Ref::steal(PySequence_Fast(lines, "lines"));
    if (!items) return {};
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        PyObject *line = PySequence_Fast_GET_ITEM(items.get(), i);
        if (!PyUnicode_Check(line)) continue;
        const char *text = PyUnicode_AsUTF8(line);
        if (!text) return {};
        if (std::strncmp(text, "+CPIN", 5) == 0) return Ref::borrow(line);
    }
    return {};
}

// The SIM's answer to AT+CPIN? (its +CPIN line), asked as the driver asks,
// with 15 s to answer. A modem that ends the answer without OK (Wavecom) has
// the driver time out with what it read: the +CPIN line is taken from there,
// as the driver does. Null with no exception when the modem answered without
// a +CPIN line; null with an exception set on failure.
Ref ask_sim_state(PyObject *modem, PyObject *globals) noexcept {
    Ref write = Ref::steal(PyObject_GetAttrString(modem, "write"));
    Ref query = Ref::steal(PyUnicode_FromString("AT+CPIN?"));
    Ref fifteen = Ref::steal(PyLong_FromLong(15));
    Ref keywords = Ref::steal(Py_BuildValue("(s)", "timeout"));
    if (!write || !query || !fifteen || !keywords) return {};
    PyObject *args[] = {query.get(), fifteen.get()};
    Ref answer = Ref::steal(PyObject_Vectorcall(write.get(), args, 1, keywords.get()));
    if (answer) return cpin_line(answer.get());
    PyObject *timeout_class = PyDict_GetItemString(globals, "TimeoutException");
    if (!timeout_class || !PyErr_ExceptionMatches(timeout_class)) return {};
    ExceptionBeingHandled timeout;
    Ref data = Ref::steal(PyObject_GetAttrString(timeout.exception(), "data"));
    if (!data) return {};
    Ref line = cpin_line(data.get());
    if (line) return line;
    if (PyErr_Occurred()) return {};
    timeout.reraise();
    return {};
}

// Raises what the driver would have met had it offered nothing to a SIM in
// the state `line` names: its CmeError for that state's code, or, for a state
// the modem did not name or that has no code, its InvalidStateException.
// Null with the exception set.
PyObject *raise_locked(PyObject *globals, PyObject *line) noexcept {
    const char *text = line ? PyUnicode_AsUTF8(line) : "no +CPIN answer";
    if (!text) return nullptr;
    for (const LockState &state : lock_states) {
        if (std::strcmp(text, state.answer) != 0) continue;
        PyObject *cme_error = PyDict_GetItemString(globals, "CmeError");
        if (!cme_error) break;
        Ref exc = Ref::steal(PyObject_CallFunction(cme_error, "si", "AT+CPIN?", state.code));
        if (exc) PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get());
        return nullptr;
    }
    PyObject *invalid_state = PyDict_GetItemString(globals, "InvalidStateException");
    if (!invalid_state) invalid_state = PyExc_RuntimeError;
    PyErr_Format(invalid_state, "SIM not ready (%s): no PIN offered", text);
    return nullptr;
}

// Masks `command` (the PIN's AT+CPIN="...") in the exception pending, where
// the driver put it: its `command`, its arguments, and the response lines it
// carries (an echoed command). The exception stays pending; an error of the
// masking itself takes its place only if it is not an Exception.
void mask_pending(PyObject *command) noexcept {
    ExceptionBeingHandled failure;
    PyObject *exc = failure.exception();
    Ref mask = Ref::steal(PyUnicode_FromString("AT+CPIN=\"****\""));
    if (!mask) return;
    for (const char *name : {"command", "args", "data"}) {
        Ref value;
        Ref key = Ref::steal(PyUnicode_FromString(name));
        if (!key) return;
        int present = compat::get_optional_attr(exc, key.get(), value);
        if (present < 0 && !PyErr_ExceptionMatches(PyExc_Exception)) return;
        if (present <= 0) {
            if (present < 0) discard_exception();
            continue;
        }
        Ref replaced;
        if (PyUnicode_Check(value.get())) {
            if (PyUnicode_Compare(value.get(), command) == 0) replaced = Ref::borrow(mask.get());
        } else if (PyList_Check(value.get()) || PyTuple_Check(value.get())) {
            Ref items = Ref::steal(PySequence_List(value.get()));
            if (!items) return;
            bool changed = false;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
                PyObject *item = PyList_GET_ITEM(items.get(), i);
                if (!PyUnicode_Check(item) || PyUnicode_Compare(item, command) != 0) continue;
                if (PyList_SetItem(items.get(), i, Ref::borrow(mask.get()).release()) < 0) return;
                changed = true;
            }
            if (changed)
                replaced = PyTuple_Check(value.get()) ? Ref::steal(PyList_AsTuple(items.get())) : std::move(items);
        }
        if (PyErr_Occurred()) return;
        if (replaced && PyObject_SetAttr(exc, key.get(), replaced.get()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) return;
            discard_exception();
        }
    }
    failure.reraise();
}

// The modem's _unlockSim(pin), guarded: `self` is (modem, the driver's module
// namespace), the namespace giving the driver's exception classes.
PyObject *unlock_sim(PyObject *self, PyObject *pin) noexcept {
    PyObject *modem = PyTuple_GET_ITEM(self, 0);
    PyObject *globals = PyTuple_GET_ITEM(self, 1);
    Ref line = ask_sim_state(modem, globals);
    if (!line && PyErr_Occurred()) return nullptr;
    const char *state = line ? PyUnicode_AsUTF8(line.get()) : "";
    if (!state) return nullptr;
    if (std::strcmp(state, "+CPIN: READY") == 0) Py_RETURN_NONE;
    if (std::strcmp(state, "+CPIN: SIM PIN") != 0) return raise_locked(globals, line.get());
    if (pin == Py_None) {
        PyObject *pin_required = PyDict_GetItemString(globals, "PinRequiredError");
        if (!pin_required) return raise_locked(globals, line.get());
        Ref exc = Ref::steal(PyObject_CallFunction(pin_required, "s", "AT+CPIN"));
        if (exc) PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get());
        return nullptr;
    }
    // The command as the driver writes it: 'AT+CPIN="{0}"'.format(pin).
    Ref empty = Ref::steal(PyUnicode_FromString(""));
    if (!empty) return nullptr;
    Ref shown = Ref::steal(PyObject_Format(pin, empty.get()));
    if (!shown) return nullptr;
    Ref command = Ref::steal(PyUnicode_FromFormat("AT+CPIN=\"%U\"", shown.get()));
    if (!command) return nullptr;
    Ref write = Ref::steal(PyObject_GetAttrString(modem, "write"));
    if (!write) return nullptr;
    if (Ref::steal(PyObject_CallOneArg(write.get(), command.get()))) Py_RETURN_NONE;
    mask_pending(command.get());
    return nullptr;
}

PyMethodDef unlock_sim_def = {"_unlockSim", unlock_sim, METH_O,
                              "Unlocks the SIM with the PIN only when it asks for its PIN (pelloran)."};

// The driver's own _unlockSim on the modem's class, and the namespace of its
// module. 1 with both set, 0 when the class brings another one, -1.
int drivers_unlock(PyObject *modem, Ref &globals) noexcept {
    Ref function;
    Ref name = Ref::steal(PyUnicode_FromString("_unlockSim"));
    if (!name) return -1;
    int present = compat::get_optional_attr(reinterpret_cast<PyObject *>(Py_TYPE(modem)), name.get(), function);
    if (present <= 0) return present;
    if (!PyFunction_Check(function.get())) return 0;
    Ref qualname = Ref::steal(PyObject_GetAttrString(function.get(), "__qualname__"));
    if (!qualname) return -1;
    if (!PyUnicode_Check(qualname.get()) ||
        PyUnicode_CompareWithASCIIString(qualname.get(), "GsmModem._unlockSim") != 0)
        return 0;
    globals = Ref::borrow(PyFunction_GetGlobals(function.get()));
    return 1;
}

}  // namespace

int offer_pin_only_when_asked(PyObject *modem) noexcept {
    Ref globals;
    int drivers = drivers_unlock(modem, globals);
    if (drivers <= 0) return drivers;
    Ref self = Ref::steal(PyTuple_Pack(2, modem, globals.get()));
    if (!self) return -1;
    Ref guard = Ref::steal(PyCFunction_NewEx(&unlock_sim_def, self.get(), nullptr));
    if (!guard) return -1;
    // An attribute of the object: connect() calls self._unlockSim(pin), which
    // finds it before the class's method.
    return PyObject_SetAttrString(modem, "_unlockSim", guard.get());
}

int PinMask::start(PyObject *modem, PyObject *pin) noexcept {
    stop();
    if (pin == Py_None) return 0;
    Ref empty = Ref::steal(PyUnicode_FromString(""));
    if (!empty) return -1;
    // The PIN as the driver writes it into its command.
    Ref shown = Ref::steal(PyObject_Format(pin, empty.get()));
    Ref logger;
    Ref name = Ref::steal(PyUnicode_FromString("log"));
    if (!shown || !name || compat::get_optional_attr(modem, name.get(), logger) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
        discard_exception();
        return 0;
    }
    if (!logger || PyUnicode_GET_LENGTH(shown.get()) == 0) return 0;
    // A tuple of its own per session, so that two sessions' filters never
    // compare equal: logging would take the second for a copy of the first.
    Ref self = Ref::steal(PyTuple_Pack(1, shown.get()));
    if (!self) return -1;
    Ref filter = Ref::steal(PyCFunction_NewEx(&mask_record_def, self.get(), nullptr));
    if (!filter) return -1;
    if (!Ref::steal(PyObject_CallMethod(logger.get(), "addFilter", "O", filter.get()))) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
        discard_exception();
        return 0;
    }
    logger_ = std::move(logger);
    filter_ = std::move(filter);
    return 0;
}

void PinMask::stop() noexcept {
    if (!filter_) return;
    Ref logger = std::move(logger_), filter = std::move(filter_);
    Ref pending = compat::take_pending_exception();
    if (!Ref::steal(PyObject_CallMethod(logger.get(), "removeFilter", "O", filter.get()))) discard_exception();
    compat::restore_pending_exception(std::move(pending));
}

}  // namespace pelloran
