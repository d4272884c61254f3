// The callable type behind the submodule's functions: a native body with a Python function's face.
#pragma once

#include <Python.h>

#include "ref.h"

namespace pelloran {

// The body of a native function: the module namespace the function reads its
// names from, and its arguments bound to the declared parameters, in order.
using NativeBody = PyObject *(*)(PyObject *globals, PyObject *const *args) noexcept;

// The fixed description of one function; lives as long as the process.
struct FunctionSpec {
    const char *name;
    const char *doc;
    const char *const *parameters;  // required, by position or by keyword
    Py_ssize_t parameter_count;
    NativeBody body;
};

// Readies the type once per process. 0, or -1 with an exception set.
int init_native_function_type() noexcept;

// A new function object running `spec` with `globals` as its namespace.
// `annotations` is kept as __annotations__; null makes an empty dict on first
// access, as Python does for a function declared without annotations.
Ref new_native_function(const FunctionSpec &spec, PyObject *globals, Ref annotations) noexcept;

}  // namespace pelloran
