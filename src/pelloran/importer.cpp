// The importer class: finder and loader operations over the module table.
#include "importer.h"

#include <cstring>

#include "errors.h"
#include "lookup.h"
#include "strings.h"

namespace pelloran {

const ModuleEntry *importer_table = nullptr;

namespace {

KeptRef bootstrap;
KeptRef module_spec_class;

// The type object itself is the importer: it is the loader named in every spec that find_spec
// builds, and what find_module hands back.
PyObject *importer_class() noexcept { return reinterpret_cast<PyObject *>(&ImporterType); }

// Finds the table entry whose name equals `name` (a str) byte for byte.
// 1 with `found` set, 0 when no entry has that name, -1 with an exception set.
int find_entry(PyObject *name, const ModuleEntry *&found) noexcept {
    // Cleared first, so a caller that gets 0 never sees an entry left over from an earlier lookup.
    found = nullptr;
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(name, &size);
    if (!text) {
        // Text that has no UTF-8 form (lone surrogates) names no module of ours.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
        discard_exception();
        return 0;
    }
    // Until a table is registered, no name belongs to this library, so every finder call answers
    // None.
    if (!importer_table) return 0;
    // The table ends at the entry whose name is null, so the scan stops there without needing a
    // count.
    for (const ModuleEntry *entry = importer_table; entry->name; ++entry) {
        // The length is compared first, so a name with an embedded NUL fails here. For example,
        // "a\0b" has a size of 3, but strlen of any table name stops at its first NUL.
        if (std::strlen(entry->name) == static_cast<size_t>(size) && std::memcmp(entry->name, text, size) == 0) {
            found = entry;
            return 1;
        }
    }
    return 0;
}

// Runs the entry's body on `module` as exec_module does, and returns the
// module that then stands in sys.modules under `name`.
Ref run_entry(const ModuleEntry &entry, PyObject *name, PyObject *module) noexcept {
    // The module is placed in sys.modules before its body runs. That way the body, and any import
    // it triggers under this name, finds the module already there.
    if (PyObject_SetItem(PyImport_GetModuleDict(), name, module) < 0) return {};
    Ref result = Ref::steal(entry.body(module, &entry));
    if (!result) return {};
    Ref spec;
    // The spec's attribute named by strings.initializing is set to False only when the spec has
    // it. A missing __spec__, or a None one, is skipped.
    if (compat::get_optional_attr(result.get(), strings.dunder_spec, spec) < 0) return {};
    if (spec && spec.get() != Py_None) {
        Ref initializing;
        int found = compat::get_optional_attr(spec.get(), strings.initializing, initializing);
        if (found < 0) return {};
        if (found && PyObject_SetAttr(spec.get(), strings.initializing, Py_False) < 0) return {};
    }
    // Whatever stands in sys.modules under the name after the body runs is returned, not the
    // body's result. A body that replaced its own entry therefore has the replacement returned.
    if (PyObject *current = PyImport_GetModule(name)) return Ref::steal(current);
    if (PyErr_Occurred()) return {};
    // The body took its module out of sys.modules again; hand back what ran.
    return result;
}

// exec_module for any object: reads __name__ and runs the matching entry.
Ref exec_named_module(PyObject *module) noexcept {
    Ref name = Ref::steal(PyObject_GetAttr(module, strings.dunder_name));
    if (!name) return {};
    // A module whose __name__ is not a str cannot match any table name. It gets an ImportError
    // rather than a failure deeper in find_entry.
    if (!PyUnicode_Check(name.get())) {
        PyErr_Format(PyExc_ImportError, "cannot load a module whose __name__ is %R: not text", name.get());
        return {};
    }
    const ModuleEntry *entry = nullptr;
    int found = find_entry(name.get(), entry);
    if (found < 0) return {};
    if (!found) {
        Ref message = Ref::steal(PyUnicode_FromFormat("%R is not a module of pelloran", name.get()));
        // If the message itself cannot be built, the exception from PyUnicode_FromFormat is the
        // one left set.
        if (message) PyErr_SetImportError(message.get(), name.get(), nullptr);
        return {};
    }
    return run_entry(*entry, name.get(), module);
}

// The self argument is the class, because of METH_CLASS, and is unused. The path and target
// arguments are parsed but ignored, since the table alone decides.
PyObject *importer_find_spec(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *keywords[] = {"fullname", "path", "target", nullptr};
    PyObject *name = nullptr, *path = nullptr, *target = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|OO:find_spec", const_cast<char **>(keywords), &name, &path,
                                     &target))
        return nullptr;
    const ModuleEntry *entry = nullptr;
    int found = find_entry(name, entry);
    // None for a name not carried tells the import system to ask the next finder in sys.meta_path.
    if (found <= 0) return found < 0 ? nullptr : Ref::borrow(Py_None).release();
    // ModuleSpec is read from the bootstrap module once and kept in module_spec_class for every
    // later call.
    if (!module_spec_class) {
        PyObject *bootstrap = bootstrap_module();
        if (!bootstrap) return nullptr;
        Ref spec_class = Ref::steal(PyObject_GetAttrString(bootstrap, "ModuleSpec"));
        if (!spec_class) return nullptr;
        module_spec_class.reset(std::move(spec_class));
    }
    // This builds ModuleSpec(name, Importer, is_package=...), so a package entry gets an empty
    // search-path list from ModuleSpec itself.
    Ref spec_args = Ref::steal(PyTuple_Pack(2, name, importer_class()));
    if (!spec_args) return nullptr;
    Ref spec_kwargs =
        Ref::steal(Py_BuildValue("{sO}", "is_package", (entry->flags & module_is_package) ? Py_True : Py_False));
    if (!spec_kwargs) return nullptr;
    return PyObject_Call(module_spec_class.get(), spec_args.get(), spec_kwargs.get());
}

// The module is created empty from spec.name alone. The table is consulted only later, by
// exec_module.
PyObject *importer_create_module(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *keywords[] = {"spec", nullptr};
    PyObject *spec = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:create_module", const_cast<char **>(keywords), &spec))
        return nullptr;
    Ref name = Ref::steal(PyObject_GetAttr(spec, strings.name));
    if (!name) return nullptr;
    // The check is made here because the module is created straight from this value.
    if (!PyUnicode_Check(name.get())) {
        PyErr_Format(PyExc_TypeError, "module name must be str, not %.200s", Py_TYPE(name.get())->tp_name);
        return nullptr;
    }
    return compat::new_module(name.get()).release();
}

PyObject *importer_exec_module(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *keywords[] = {"module", nullptr};
    PyObject *module = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:exec_module", const_cast<char **>(keywords), &module))
        return nullptr;
    return exec_named_module(module).release();
}

// Unknown names give None rather than an error. For an entry whose flags include module_is_package
// (2), PyBool_FromLong receives 2 and so returns True.
PyObject *importer_is_package(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *keywords[] = {"fullname", nullptr};
    PyObject *name = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:is_package", const_cast<char **>(keywords), &name))
        return nullptr;
    const ModuleEntry *entry = nullptr;
    int found = find_entry(name, entry);
    if (found < 0) return nullptr;
    if (!found) Py_RETURN_NONE;
    return PyBool_FromLong(entry->flags & module_is_package);
}

// This is the older finder protocol: it returns the class as the loader for a carried name, and
// None otherwise. The path is ignored.
PyObject *importer_find_module(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *keywords[] = {"fullname", "path", nullptr};
    PyObject *name = nullptr, *path = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|O:find_module", const_cast<char **>(keywords), &name, &path))
        return nullptr;
    const ModuleEntry *entry = nullptr;
    int found = find_entry(name, entry);
    if (found < 0) return nullptr;
    return Ref::borrow(found ? importer_class() : Py_None).release();
}

// A fresh module is made on each call. run_entry then registers it in sys.modules, replacing any
// module already there under that name.
PyObject *importer_load_module(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *keywords[] = {"fullname", "path", nullptr};
    PyObject *name = nullptr, *path = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|O:load_module", const_cast<char **>(keywords), &name, &path))
        return nullptr;
    Ref module = compat::new_module(name);
    if (!module) return nullptr;
    return exec_named_module(module.get()).release();
}

PyObject *importer_module_repr(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *keywords[] = {"module", "unused", nullptr};
    PyObject *module = nullptr, *unused = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:module_repr", const_cast<char **>(keywords), &module, &unused))
        return nullptr;
    Ref name = Ref::steal(PyObject_GetAttr(module, strings.dunder_name));
    if (!name) return nullptr;
    // A module without __file__ makes the repr fail with that AttributeError instead of falling
    // back to a shorter form.
    Ref file = Ref::steal(PyObject_GetAttr(module, strings.dunder_file));
    if (!file) return nullptr;
    return PyUnicode_FromFormat("<module '%S' from %R>", name.get(), file.get());
}

// The whole file through the built-in open, closed on every way out.
PyObject *importer_get_data(PyObject *, PyObject *args, PyObject *kwargs) noexcept {
    static const char *keywords[] = {"path", nullptr};
    PyObject *path = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:get_data", const_cast<char **>(keywords), &path)) return nullptr;
    // The builtins come from the current frame, so a builtins.open replaced at run time is the one
    // used.
    PyObject *builtins = PyEval_GetBuiltins();
    if (!builtins) return nullptr;
    Ref open = lookup_name(builtins, strings.open);
    if (!open) return nullptr;
    // The file is opened with the mode held in strings.rb, and read() is called without a size, so
    // the whole content comes back at once.
    Ref file = Ref::steal(PyObject_CallFunctionObjArgs(open.get(), path, strings.rb, nullptr));
    if (!file) return nullptr;
    Ref data = Ref::steal(PyObject_CallMethodObjArgs(file.get(), strings.read, nullptr));
    auto close = [&file]() noexcept {
        return Ref::steal(PyObject_CallMethodObjArgs(file.get(), strings.close, nullptr)) ? 0 : -1;
    };
    return with_clean_up(std::move(data), close).release();
}

// Going through a plain function pointer type lets functions that take (class, args, kwargs) fill
// PyMethodDef's PyCFunction slot. METH_KEYWORDS makes Python call them with all three arguments.
template <typename Function>
PyCFunction as_method(Function function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Every method is a class method taking positional and keyword arguments. No Importer instance is
// ever needed.
constexpr int class_method = METH_VARARGS | METH_KEYWORDS | METH_CLASS;

// Each docstring starts with "name(signature)\n--\n\n". CPython turns that line into
// __text_signature__, which inspect.signature reads.
PyMethodDef importer_methods[] = {
    {"find_spec", as_method(importer_find_spec), class_method,
     "find_spec(fullname, path=None, target=None)\n--\n\nA module spec for a module this library carries, else None."},
    {"create_module", as_method(importer_create_module), class_method,
     "create_module(spec)\n--\n\nA new, empty module named by spec.name."},
    {"exec_module", as_method(importer_exec_module), class_method,
     "exec_module(module)\n--\n\nRuns the body of the module named by module.__name__."},
    {"is_package", as_method(importer_is_package), class_method,
     "is_package(fullname)\n--\n\nTrue for the package, False for a plain module, None for any other name."},
    {"find_module", as_method(importer_find_module), class_method,
     "find_module(fullname, path=None)\n--\n\nThe importer for a module it carries, else None."},
    {"load_module", as_method(importer_load_module), class_method,
     "load_module(fullname, path=None)\n--\n\nCreates and runs the named module."},
    {"module_repr", as_method(importer_module_repr), class_method,
     "module_repr(module, unused=None)\n--\n\nThe representation of a module this library carries."},
    {"get_data", as_method(importer_get_data), class_method, "get_data(path)\n--\n\nThe content of a file, as bytes."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The type is filled in by a lambda during static initialization. Each field left unset stays
// zero.
PyTypeObject ImporterType = []() noexcept {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "pelloran.Importer";
    // Instances carry no data beyond the object header, because all state lives in the
    // namespace-level references.
    type.tp_basicsize = sizeof(PyObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = "Finds and loads the modules that the pelloran extension carries.";
    type.tp_methods = importer_methods;
    return type;
}();

PyObject *bootstrap_module() noexcept {
    // The module is imported only on the first call and then kept in bootstrap. Later calls return
    // the same borrowed object without importing again.
    if (!bootstrap) {
        // importlib._bootstrap is the very module object that the interpreter
        // froze in and set up at start as _frozen_importlib; taking it under
        // that name spares importing the importlib package (about a
        // millisecond) when nothing else has.
        Ref module = Ref::steal(PyImport_ImportModule("_frozen_importlib"));
        if (!module) return nullptr;
        bootstrap.reset(std::move(module));
    }
    return bootstrap.get();
}

}  // namespace pelloran
