// Every difference between the supported interpreter versions, each in one small shim.
#pragma once

#include <Python.h>

#include "ref.h"

namespace pelloran::compat {

// The full dotted name under which the interpreter is loading this extension,
// or null. Up to 3.11 the loader publishes it in _Py_PackageContext for the
// duration of the init call. 3.12 moved it into the runtime state, out of
// reach of extensions; there module creation still resolves the short name
// against it, so the entry point reads the created module's name instead
// (see `context_from_created_module`).
inline const char *package_context() noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return _Py_PackageContext;
#else
    return nullptr;
#endif
}

// True when `package_context` cannot see the context and the created module's
// name is the only witness of it.
constexpr bool context_from_created_module =
#if PY_VERSION_HEX < 0x030C0000
    false;
#else
    true;
#endif

// getattr that tells "absent" from "failed": 1 and the value, 0 and no
// exception when the attribute does not exist, -1 with an exception set.
// 3.13 made the private _PyObject_LookupAttr public under a new name.
inline int get_optional_attr(PyObject *obj, PyObject *name, Ref &out) noexcept {
    PyObject *value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(obj, name, &value);
#else
    int found = _PyObject_LookupAttr(obj, name, &value);
#endif
    out = Ref::steal(value);
    return found;
}

// A new, empty module named `name` (any str, subclasses included), as
// PyModule_NewObject makes it. 3.13's PyModule_NewObject aborts the process
// ("object already tracked by the garbage collector") when the name is a str
// subclass: storing it makes the namespace GC-tracked before the function
// tracks the namespace itself. There the module is made with an exact copy of
// the text, and the very object given is bound as __name__ afterwards.
inline Ref new_module(PyObject *name) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    if (!PyUnicode_CheckExact(name)) {
        Ref text = Ref::steal(PyUnicode_FromObject(name));
        if (!text) return {};
        Ref module = Ref::steal(PyModule_NewObject(text.get()));
        if (!module || PyObject_SetAttrString(module.get(), "__name__", name) < 0) return {};
        return module;
    }
#endif
    return Ref::steal(PyModule_NewObject(name));
}

// Takes the pending exception as one normalized object carrying its
// traceback, leaving none pending. 3.12 stores exceptions that way natively
// and deprecates the (type, value, traceback) triple of PyErr_Fetch.
inline Ref take_pending_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return {};
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
#endif
}

// Makes `exc` (taken by take_pending_exception) pending again, unchanged.
inline void restore_pending_exception(Ref exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject *value = exc.release();
    if (!value) return;
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// The exception "being handled" (what sys.exc_info() shows, and what a newly
// raised exception takes as its __context__). 3.11 reduced the triple of
// PyErr_GetExcInfo to one object; older versions keep the triple, which is
// saved and put back exactly.
#if PY_VERSION_HEX >= 0x030B0000
struct HandledState {
    PyObject *value = nullptr;
};
inline HandledState take_handled_exception() noexcept { return {PyErr_GetHandledException()}; }
inline void set_handled_exception(PyObject *exc) noexcept { PyErr_SetHandledException(exc); }
inline void put_back_handled_exception(HandledState state) noexcept {
    PyErr_SetHandledException(state.value);
    Py_XDECREF(state.value);
}
#else
struct HandledState {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
};
inline HandledState take_handled_exception() noexcept {
    HandledState state;
    PyErr_GetExcInfo(&state.type, &state.value, &state.tb);
    return state;
}
inline void set_handled_exception(PyObject *exc) noexcept {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(exc));
    Py_INCREF(type);
    Py_INCREF(exc);
    PyErr_SetExcInfo(type, exc, PyException_GetTraceback(exc));
}
inline void put_back_handled_exception(HandledState state) noexcept {
    PyErr_SetExcInfo(state.type, state.value, state.tb);
}
#endif

// Adds the notes of a list to an exception, in order, as PEP 678 describes.
// 3.11 gave exceptions add_note() and shows the notes in tracebacks; before,
// __notes__ is a plain attribute holding a list, which add_note would have
// made: it is made or extended the same way, so that code reading __notes__
// works everywhere. 0, or -1 with an exception set.
inline int add_notes(PyObject *exc, PyObject *notes) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    Ref add_note = Ref::steal(PyObject_GetAttrString(exc, "add_note"));
    if (!add_note) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(notes); ++i) {
        if (!Ref::steal(PyObject_CallOneArg(add_note.get(), PyList_GET_ITEM(notes, i)))) return -1;
    }
    return 0;
#else
    Ref name = Ref::steal(PyUnicode_InternFromString("__notes__"));
    if (!name) return -1;
    Ref present;
    if (get_optional_attr(exc, name.get(), present) < 0) return -1;
    if (!present) return PyObject_SetAttr(exc, name.get(), notes);
    if (!PyList_Check(present.get())) {
        PyErr_SetString(PyExc_TypeError, "Cannot add note: __notes__ is not a list");
        return -1;
    }
    return PyList_SetSlice(present.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, notes);
#endif
}

// One note; see add_notes. 0, or -1 with an exception set.
inline int add_note(PyObject *exc, PyObject *note) noexcept {
    Ref notes = Ref::steal(PyList_New(1));
    if (!notes) return -1;
    Py_INCREF(note);
    PyList_SET_ITEM(notes.get(), 0, note);
    return add_notes(exc, notes.get());
}

}  // namespace pelloran::compat
