// Name lookup as the interpreter does it for a module-level name inside a function.
#pragma once

#include <Python.h>

#include "ref.h"
#include "strings.h"

namespace pelloran {

// Looks `name` up in `globals`, then among the built-ins; raises NameError
// "name '<name>' is not defined" when neither has it. Called at each use, so a
// caller that rebinds a name in the namespace changes what the next use sees.
inline Ref lookup_name(PyObject *globals, PyObject *name) noexcept {
    if (PyObject *value = PyDict_GetItemWithError(globals, name)) return Ref::borrow(value);
    if (PyErr_Occurred()) return {};
    if (PyObject *builtins = PyEval_GetBuiltins()) {
        if (PyObject *value = PyDict_GetItemWithError(builtins, name)) return Ref::borrow(value);
        if (PyErr_Occurred()) return {};
    }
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
