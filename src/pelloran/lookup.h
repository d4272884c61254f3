// Name lookup as the interpreter does it for a module-level name inside a function.
#pragma once

#include <Python.h>

#include "ref.h"
#include "strings.h"

namespace pelloran {

// The built-ins that code running on `globals` sees: its `__builtins__` (a
// dict, or a module whose dict is taken), else the running frame's, as the
// interpreter chooses them for a new frame. A module without a dict (made by
// ModuleType.__new__ alone) offers none, so the frame's are taken then too.
// A new reference, since searching the dict may run code (a key's __eq__)
// that rebinds `__builtins__` and frees it; null with an exception set only
// when reading the namespace failed.
inline Ref builtins_of(PyObject *globals) noexcept {
    if (PyObject *builtins = PyDict_GetItemWithError(globals, strings.dunder_builtins)) {
        if (PyModule_Check(builtins)) {
            if (PyObject *dict = PyModule_GetDict(builtins)) return Ref::borrow(dict);
        } else if (PyDict_Check(builtins)) {
            return Ref::borrow(builtins);
        }
    }
    if (PyErr_Occurred()) return {};
    return Ref::borrow(PyEval_GetBuiltins());
}

// Looks `name` up in `globals`, then among its built-ins; raises NameError
// "name '<name>' is not defined" when neither has it. Called at each use, so a
// caller that rebinds a name in the namespace changes what the next use sees.
inline Ref lookup_name(PyObject *globals, PyObject *name) noexcept {
    if (PyObject *value = PyDict_GetItemWithError(globals, name)) return Ref::borrow(value);
    if (PyErr_Occurred()) return {};
    if (Ref builtins = builtins_of(globals)) {
        if (PyObject *value = PyDict_GetItemWithError(builtins.get(), name)) return Ref::borrow(value);
    }
    if (PyErr_Occurred()) return {};
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

}  // namespace pelloran
