// The native function type: vectorcall, Python's argument binding and a plain function's attributes.
#include "native_function.h"

#include "strings.h"

#include <structmember.h>

#include <cstddef>

namespace pelloran {

namespace {

struct NativeFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec *spec;
    PyObject *globals;
    PyObject *annotations;  // null until first asked for, when there were none
    PyObject *name;
    PyObject *doc;
    PyObject *weakrefs;
};

NativeFunction *as_function(PyObject *self) noexcept { return reinterpret_cast<NativeFunction *>(self); }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": how the interpreter lists missing parameters.
Ref list_parameter_names(const FunctionSpec &spec, PyObject *const *bound) noexcept {
    Ref missing = Ref::steal(PyList_New(0));
    if (!missing) return {};
    for (Py_ssize_t i = 0; i < spec.parameter_count; ++i) {
        if (bound[i]) continue;
        Ref quoted = Ref::steal(PyUnicode_FromFormat("'%s'", spec.parameters[i]));
        if (!quoted || PyList_Append(missing.get(), quoted.get()) < 0) return {};
    }
    Py_ssize_t count = PyList_GET_SIZE(missing.get());
    if (count == 1) return Ref::borrow(PyList_GET_ITEM(missing.get(), 0));
    Ref last = Ref::borrow(PyList_GET_ITEM(missing.get(), count - 1));
    if (PyList_SetSlice(missing.get(), count - 1, count, nullptr) < 0) return {};
    Ref comma = Ref::steal(PyUnicode_FromString(", "));
    if (!comma) return {};
    Ref head = Ref::steal(PyUnicode_Join(comma.get(), missing.get()));
    if (!head) return {};
    return Ref::steal(PyUnicode_FromFormat(count == 2 ? "%U and %U" : "%U, and %U", head.get(), last.get()));
}

// Binds positional and keyword arguments to the parameters as the interpreter
// does for `def f(a, b)`, with its error messages. `bound` receives borrowed
// references. 0, or -1 with TypeError set.
int bind_arguments(const NativeFunction *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   PyObject **bound) noexcept {
    const FunctionSpec &spec = *self->spec;
    // Surplus positional arguments are reported only after the keywords have
    // been checked: the interpreter binds the positions it has room for, then
    // the keywords, so f(a, b, c, x=1) complains about `x` first.
    Py_ssize_t positional = nargs < spec.parameter_count ? nargs : spec.parameter_count;
    for (Py_ssize_t i = 0; i < positional; ++i) bound[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", self->name);
            return -1;
        }
        Py_ssize_t index = 0;
        while (index < spec.parameter_count && PyUnicode_CompareWithASCIIString(keyword, spec.parameters[index]) != 0)
            ++index;
        if (index == spec.parameter_count) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", self->name, keyword);
            return -1;
        }
        if (bound[index]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", self->name, keyword);
            return -1;
        }
        bound[index] = args[nargs + k];
    }
    if (nargs > spec.parameter_count) {
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", self->name,
                     spec.parameter_count, spec.parameter_count == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        return -1;
    }
    Py_ssize_t missing = 0;
    for (Py_ssize_t i = 0; i < spec.parameter_count; ++i) missing += bound[i] == nullptr;
    if (missing == 0) return 0;
    Ref names = list_parameter_names(spec, bound);
    if (!names) return -1;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", self->name, missing,
                 missing == 1 ? "" : "s", names.get());
    return -1;
}

// How deeply this thread's calls of native functions are nested.
thread_local int native_depth = 0;

PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
    NativeFunction *self = as_function(callable);
    const FunctionSpec &spec = *self->spec;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *bound[max_parameters] = {};
    // The common call, all by position, needs no binding.
    PyObject *const *arguments = args;
    if (kwnames || nargs != spec.parameter_count) {
        if (bind_arguments(self, args, nargs, kwnames, bound) < 0) return nullptr;
        arguments = bound;
    }
    // Counted as the interpreter counts its own C functions: a loop of calls
    // that never runs Python code (send_sms -> functools.partial -> send_sms)
    // then ends in RecursionError instead of overflowing the C stack. From
    // 3.12 on that count runs against a limit of its own, sized for the
    // interpreter's small frames (10,000 levels in 3.13), and a loop through
    // our bodies, whose frames are larger, can exhaust an 8 MB stack before
    // reaching it. So our own nesting is also held to the Python recursion
    // limit, the bound that 3.9 to 3.11 applied to it.
    if (native_depth >= Py_GetRecursionLimit()) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
        return nullptr;
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    ++native_depth;
    PyObject *result = spec.body(self->globals, arguments);
    --native_depth;
    Py_LeaveRecursiveCall();
    return result;
}

int function_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(as_function(self)->globals);
    Py_VISIT(as_function(self)->annotations);
    return 0;
}

int function_clear(PyObject *self) noexcept {
    Py_CLEAR(as_function(self)->globals);
    Py_CLEAR(as_function(self)->annotations);
    return 0;
}

void function_dealloc(PyObject *self) noexcept {
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(as_function(self)->name);
    Py_CLEAR(as_function(self)->doc);
    PyObject_GC_Del(self);
}

PyObject *function_repr(PyObject *self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->name, self);
}

PyObject *function_get_name(PyObject *self, void *) noexcept { return Ref::borrow(as_function(self)->name).release(); }

PyObject *function_get_doc(PyObject *self, void *) noexcept { return Ref::borrow(as_function(self)->doc).release(); }

PyObject *function_get_none(PyObject *, void *) noexcept { Py_RETURN_NONE; }

PyObject *function_get_annotations(PyObject *self, void *) noexcept {
    NativeFunction *function = as_function(self);
    if (!function->annotations) {
        function->annotations = PyDict_New();
        if (!function->annotations) return nullptr;
    }
    return Ref::borrow(function->annotations).release();
}

int function_set_annotations(PyObject *self, PyObject *value, void *) noexcept {
    // As for Python functions (funcobject.c): a dict; or None, or deletion,
    // which both leave none, so that the next read makes a new empty dict.
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    NativeFunction *function = as_function(self);
    PyObject *old = function->annotations;
    function->annotations = Ref::borrow(value).release();
    Py_XDECREF(old);
    return 0;
}

// Read from the namespace each time, so it follows the module's __name__.
PyObject *function_get_module(PyObject *self, void *) noexcept {
    PyObject *globals = as_function(self)->globals;
    PyObject *name = globals ? PyDict_GetItemWithError(globals, strings.dunder_name) : nullptr;
    if (!name && PyErr_Occurred()) return nullptr;
    if (!name) Py_RETURN_NONE;
    return Ref::borrow(name).release();
}

// The value `annotations` (borrowed, may be null) holds for `key`, else
// inspect's marker for "no annotation". A new reference, or null with an
// exception set.
Ref annotation_of(PyObject *annotations, PyObject *key, PyObject *empty) noexcept {
    if (annotations) {
        if (PyObject *value = PyDict_GetItemWithError(annotations, key)) return Ref::borrow(value);
        if (PyErr_Occurred()) return {};
    }
    return Ref::borrow(empty);
}

// The inspect.Signature of a Python function with the same parameters (each
// by position or keyword, no defaults) and the same __annotations__. Made at
// each access, so it follows the annotations; reading it does not make the
// empty annotations dict that __annotations__ would.
PyObject *function_get_signature(PyObject *self, void *) noexcept {
    NativeFunction *function = as_function(self);
    const FunctionSpec &spec = *function->spec;
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref parameter_class = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    if (!parameter_class) return nullptr;
    Ref signature_class = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!signature_class) return nullptr;
    Ref kind = Ref::steal(PyObject_GetAttrString(parameter_class.get(), "POSITIONAL_OR_KEYWORD"));
    if (!kind) return nullptr;
    Ref empty = Ref::steal(PyObject_GetAttrString(parameter_class.get(), "empty"));
    if (!empty) return nullptr;
    // Held for the whole build: a key's __eq__ may replace __annotations__.
    Ref annotations = Ref::borrow(function->annotations);
    Ref parameters = Ref::steal(PyList_New(0));
    if (!parameters) return nullptr;
    for (Py_ssize_t i = 0; i < spec.parameter_count; ++i) {
        Ref name = Ref::steal(PyUnicode_FromString(spec.parameters[i]));
        if (!name) return nullptr;
        Ref annotation = annotation_of(annotations.get(), name.get(), empty.get());
        if (!annotation) return nullptr;
        Ref keywords = Ref::steal(Py_BuildValue("{sO}", "annotation", annotation.get()));
        if (!keywords) return nullptr;
        Ref arguments = Ref::steal(PyTuple_Pack(2, name.get(), kind.get()));
        if (!arguments) return nullptr;
        Ref parameter = Ref::steal(PyObject_Call(parameter_class.get(), arguments.get(), keywords.get()));
        if (!parameter || PyList_Append(parameters.get(), parameter.get()) < 0) return nullptr;
    }
    Ref return_key = Ref::steal(PyUnicode_FromString("return"));
    if (!return_key) return nullptr;
    Ref returned = annotation_of(annotations.get(), return_key.get(), empty.get());
    if (!returned) return nullptr;
    Ref keywords = Ref::steal(Py_BuildValue("{sO}", "return_annotation", returned.get()));
    if (!keywords) return nullptr;
    Ref arguments = Ref::steal(PyTuple_Pack(1, parameters.get()));
    if (!arguments) return nullptr;
    return PyObject_Call(signature_class.get(), arguments.get(), keywords.get());
}

// Read through a class or an instance, the function comes back as it is: it
// is never bound as a method. The slot makes the function a method
// descriptor, which is what inspect.isroutine() looks for: pydoc then lists it
// among a module's functions and shows its signature.
PyObject *function_descr_get(PyObject *self, PyObject *, PyObject *) noexcept { return Ref::borrow(self).release(); }

// Pickled by reference, like any module-level function.
PyObject *function_reduce(PyObject *self, PyObject *) noexcept { return function_get_name(self, nullptr); }

PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", function_get_name, nullptr, nullptr, nullptr},
    {"__doc__", function_get_doc, nullptr, nullptr, nullptr},
    {"__annotations__", function_get_annotations, function_set_annotations, nullptr, nullptr},
    {"__defaults__", function_get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", function_get_none, nullptr, nullptr, nullptr},
    {"__module__", function_get_module, nullptr, nullptr, nullptr},
    {"__signature__", function_get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__globals__", T_OBJECT, offsetof(NativeFunction, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject NativeFunctionType = []() noexcept {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "pelloran.NativeFunction";
    type.tp_basicsize = sizeof(NativeFunction);
    type.tp_dealloc = function_dealloc;
    type.tp_vectorcall_offset = offsetof(NativeFunction, vectorcall);
    type.tp_repr = function_repr;
    type.tp_call = PyVectorcall_Call;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    type.tp_doc = "A module-level function implemented in native code.";
    type.tp_traverse = function_traverse;
    type.tp_clear = function_clear;
    type.tp_weaklistoffset = offsetof(NativeFunction, weakrefs);
    type.tp_methods = function_methods;
    type.tp_members = function_members;
    type.tp_getset = function_getset;
    type.tp_descr_get = function_descr_get;
    return type;
}();

}  // namespace

int init_native_function_type() noexcept { return PyType_Ready(&NativeFunctionType); }

Ref new_native_function(const FunctionSpec &spec, PyObject *globals, Ref annotations) noexcept {
    Ref name = Ref::steal(PyUnicode_FromString(spec.name));
    if (!name) return {};
    Ref doc = Ref::steal(PyUnicode_FromString(spec.doc));
    if (!doc) return {};
    NativeFunction *function = PyObject_GC_New(NativeFunction, &NativeFunctionType);
    if (!function) return {};
    function->vectorcall = function_vectorcall;
    function->spec = &spec;
    function->globals = Ref::borrow(globals).release();
    function->annotations = annotations.release();
    function->name = name.release();
    function->doc = doc.release();
    function->weakrefs = nullptr;
    PyObject_GC_Track(function);
    return Ref::steal(reinterpret_cast<PyObject *>(function));
}

}  // namespace pelloran
