// Name lookup as the interpreter does it for a module-level name inside a function.
#pragma once

#include <Python.h>

#include "ref.h"
#include "strings.h"

namespace pelloran {

// The built-ins that code running on `globals` sees: its `__builtins__` (a
// dict, or a module whose dict is taken), else the running frame's, as the
// interpreter chooses them for a new frame. Borrowed; null with an exception
// set only when reading the namespace failed.
inline PyObject *builtins_of(PyObject *globals) noexcept {
    if (PyObject *builtins = PyDict_GetItemWithError(globals, strings.dunder_builtins)) {
        if (PyModule_Check(builtins)) return PyModule_GetDict(builtins);
        if (PyDict_Check(builtins)) return builtins;
    }
    if (PyErr_Occurred()) return nullptr;
    return PyEval_GetBuiltins();
}

// Looks `name` up in `globals`, then among its built-ins; raises NameError
// "name '<name>' is not defined" when neither has it. Called at each use, so a
// caller that rebinds a name in the namespace changes what the next use sees.
inline Ref lookup_name(PyObject *globals, PyObject *name) noexcept {
    if (PyObject *value = PyDict_GetItemWithError(globals, name)) return Ref::borrow(value);
    if (PyErr_Occurred()) return {};
    if (PyObject *builtins = builtins_of(globals)) {
        if (PyObject *value = PyDict_GetItemWithError(builtins, name)) return Ref::borrow(value);
    }
    if (PyErr_Occurred()) return {};
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

// Binds `__builtins__` unless the namespace has one, as the interpreter does
// for the globals of code it runs. 0, or -1 with an exception set.
inline int bind_builtins(PyObject *ns) noexcept {
    int present = PyDict_Contains(ns, strings.dunder_builtins);
    if (present != 0) return present < 0 ? -1 : 0;
    PyObject *builtins = PyEval_GetBuiltins();
    if (!builtins) return -1;
    return PyDict_SetItem(ns, strings.dunder_builtins, builtins);
}

}  // namespace pelloran
