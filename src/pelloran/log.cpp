// The bridge to Python's logging: the logger "pelloran", its NullHandler, and records made from C++.
#include "log.h"

#include <utility>

#include "compat.h"
#include "errors.h"
#include "ref.h"

namespace pelloran::log {

namespace {

// The logger "pelloran", taken once: logging keeps one logger per name for
// the life of the process, so the same object serves every later call.
KeptRef logger;
// The logger's own memo of isEnabledFor's answers, by level (Logger._cache).
// logging empties this very dict whenever a level anywhere changes, so an
// answer found in it is current. Null where a logging without it is loaded.
KeptRef answers;
KeptRef is_enabled_for_name;
KeptRef log_name;
KeptRef extra_keyword;  // ("extra",), the keyword names of logger.log
KeptRef cache_name;

// What the bridge does with an error of its own: an Exception is dropped, so
// that a broken logging set-up never changes a result; anything else (a
// KeyboardInterrupt) stays set for the caller to pass on. 0, or -1.
int drop_own_error() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    discard_exception();
    return 0;
}

// 1 with `logger` set, 0 when logging cannot be reached, -1 as above.
int ensure_logger() noexcept {
    if (logger) return 1;
    if (!is_enabled_for_name) {
        Ref name = Ref::steal(PyUnicode_InternFromString("isEnabledFor"));
        Ref log = Ref::steal(PyUnicode_InternFromString("log"));
        Ref keywords = Ref::steal(Py_BuildValue("(s)", "extra"));
        Ref cache = Ref::steal(PyUnicode_InternFromString("_cache"));
        if (!name || !log || !keywords || !cache) return drop_own_error();
        cache_name.reset(std::move(cache));
        is_enabled_for_name.reset(std::move(name));
        log_name.reset(std::move(log));
        extra_keyword.reset(std::move(keywords));
    }
    // Through the import machinery, not builtins.__import__: the bridge is
    // the package's own business, not an import the caller should see.
    Ref logging = Ref::steal(PyImport_ImportModuleLevel("logging", nullptr, nullptr, nullptr, 0));
    if (!logging) return drop_own_error();
    Ref found = Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "pelloran"));
    if (!found) return drop_own_error();
    // The import may have let another thread finish this first.
    if (logger) return 1;
    Ref null_handler = Ref::steal(PyObject_GetAttrString(logging.get(), "NullHandler"));
    if (!null_handler) return drop_own_error();
    Ref handlers = Ref::steal(PyObject_GetAttrString(found.get(), "handlers"));
    if (!handlers) return drop_own_error();
    Ref iterator = Ref::steal(PyObject_GetIter(handlers.get()));
    if (!iterator) return drop_own_error();
    bool present = false;
    while (Ref handler = Ref::steal(PyIter_Next(iterator.get()))) {
        int is_null = PyObject_IsInstance(handler.get(), null_handler.get());
        if (is_null < 0) return drop_own_error();
        if (is_null) present = true;
    }
    if (PyErr_Occurred()) return drop_own_error();
    if (!present) {
        Ref handler = Ref::steal(PyObject_CallNoArgs(null_handler.get()));
        if (!handler) return drop_own_error();
        if (!Ref::steal(PyObject_CallMethod(found.get(), "addHandler", "O", handler.get()))) return drop_own_error();
    }
    Ref cache;
    if (compat::get_optional_attr(found.get(), cache_name.get(), cache) < 0) return drop_own_error();
    if (cache && PyDict_CheckExact(cache.get())) answers.reset(std::move(cache));
    logger.reset(std::move(found));
    return 1;
}

}  // namespace

int enabled(Level level) noexcept {
    int ready = ensure_logger();
    if (ready <= 0) return ready;
    Ref number = Ref::steal(PyLong_FromLong(static_cast<long>(level)));
    if (!number) return drop_own_error();
    // The memo first: a dict look-up instead of a Python call, so that a
    // call with logging off costs next to nothing. A True there while the
    // logger is `disabled` (which logging does not memo) only builds a record
    // that logging then drops.
    if (answers) {
        PyObject *known = PyDict_GetItemWithError(answers.get(), number.get());
        if (known == Py_True) return 1;
        if (known == Py_False) return 0;
        if (!known && PyErr_Occurred()) return drop_own_error();
    }
    Ref answer = Ref::steal(PyObject_CallMethodOneArg(logger.get(), is_enabled_for_name.get(), number.get()));
    if (!answer) return drop_own_error();
    int truth = PyObject_IsTrue(answer.get());
    return truth < 0 ? drop_own_error() : truth;
}

int record(Level level, const char *message, PyObject *const *args, size_t arg_count, const Field *fields,
           size_t field_count) noexcept {
    if (!logger) return 0;
    Ref number = Ref::steal(PyLong_FromLong(static_cast<long>(level)));
    Ref text = Ref::steal(PyUnicode_FromString(message));
    Ref extra = Ref::steal(PyDict_New());
    if (!number || !text || !extra) return drop_own_error();
    for (size_t i = 0; i < field_count; ++i) {
        PyObject *value = fields[i].value;
        if (PyDict_SetItemString(extra.get(), fields[i].name, value ? value : Py_None) < 0) return drop_own_error();
    }
    // self, level, message, the arguments, then extra by keyword.
    PyObject *call[3 + 8 + 1] = {logger.get(), number.get(), text.get()};
    size_t count = 3;
    for (size_t i = 0; i < arg_count && count < 3 + 8; ++i) call[count++] = args[i] ? args[i] : Py_None;
    call[count] = extra.get();
    Ref done = Ref::steal(PyObject_VectorcallMethod(log_name.get(), call, count, extra_keyword.get()));
    return done ? 0 : drop_own_error();
}

}  // namespace pelloran::log
