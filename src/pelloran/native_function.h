// The callable type behind the submodule's functions: a native body with a Python function's face.
#pragma once

#include <Python.h>

#include <cstddef>

#include "ref.h"

namespace pelloran {

// The body of a native function: the module namespace the function reads its
// names from, and its arguments bound to the declared parameters, in order.
using NativeBody = PyObject *(*)(PyObject *globals, PyObject *const *args) noexcept;

// The most parameters a function can declare: a call binds its arguments into
// an array of this size on the stack.
inline constexpr Py_ssize_t max_parameters = 4;

// The fixed description of one function; lives as long as the process. Made
// by `function_spec`, which takes the parameter count from the array itself.
struct FunctionSpec {
    const char *name;
    const char *doc;
    const char *const *parameters;  // required, by position or by keyword
    Py_ssize_t parameter_count;
    NativeBody body;
};

// A function taking the parameters named in `parameters`, in order. A table
// longer than max_parameters does not compile.
template <std::size_t count>
constexpr FunctionSpec function_spec(const char *name, const char *doc, const char *const (&parameters)[count],
                                     NativeBody body) noexcept {
    static_assert(count <= static_cast<std::size_t>(max_parameters),
                  "more parameters than a call can bind: raise max_parameters in native_function.h");
    return {name, doc, parameters, static_cast<Py_ssize_t>(count), body};
}

// A function taking no parameter.
constexpr FunctionSpec function_spec(const char *name, const char *doc, NativeBody body) noexcept {
    return {name, doc, nullptr, 0, body};
}

// Readies the type once per process. 0, or -1 with an exception set.
int init_native_function_type() noexcept;

// A new function object running `spec` with `globals` as its namespace.
// `annotations` is kept as __annotations__; null makes an empty dict on first
// access, as Python does for a function declared without annotations.
Ref new_native_function(const FunctionSpec &spec, PyObject *globals, Ref annotations) noexcept;

}  // namespace pelloran
