// The standard module attributes that the package set-up and the submodule's load sequence bind.
#include "module_attributes.h"

#include "importer.h"
#include "library_path.h"
#include "ref.h"
#include "strings.h"

namespace pelloran {

namespace {

// Binds `__builtins__` unless the namespace has one, as the interpreter does
// for the globals of code it runs. 0, or -1 with an exception set.
int bind_builtins(PyObject *ns) noexcept {
    int present = PyDict_Contains(ns, strings.dunder_builtins);
    if (present != 0) return present < 0 ? -1 : 0;
    PyObject *builtins = PyEval_GetBuiltins();
    if (!builtins) return -1;
    return PyDict_SetItem(ns, strings.dunder_builtins, builtins);
}

// [os.path.dirname(file)]: the package's __path__. Made through os.path on
// purpose, not by cutting the text here: the directory is whatever the
// platform's os.path makes of __file__.
Ref package_path(PyObject *file) noexcept {
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    if (!os) return {};
    Ref os_path = Ref::steal(PyObject_GetAttrString(os.get(), "path"));
    if (!os_path) return {};
    Ref directory = Ref::steal(PyObject_CallMethod(os_path.get(), "dirname", "O", file));
    if (!directory) return {};
    Ref path = Ref::steal(PyList_New(1));
    if (!path) return {};
    PyList_SET_ITEM(path.get(), 0, directory.release());
    return path;
}

}  // namespace

PyObject *module_namespace(PyObject *module, const char *what) noexcept {
    if (!PyModule_Check(module)) {
        PyErr_Format(PyExc_TypeError, "%s must be a module, not %.200s", what, Py_TYPE(module)->tp_name);
        return nullptr;
    }
    PyObject *ns = PyModule_GetDict(module);
    // PyModule_GetDict sets no exception for a module that has no namespace.
    if (!ns) PyErr_Format(PyExc_TypeError, "%s must be a module with a namespace", what);
    return ns;
}

int bind_module_attributes(PyObject *module, PyObject *ns, PyObject *package, const char *file_name,
                           bool is_package) noexcept {
    if (package && PyDict_SetItemString(ns, "__package__", package) < 0) return -1;
    if (bind_builtins(ns) < 0) return -1;
    if (PyDict_SetItemString(ns, "__loader__", reinterpret_cast<PyObject *>(&ImporterType)) < 0) return -1;
    if (bind_initializing_spec(module, ns) < 0) return -1;
    if (PyDict_SetItemString(ns, "__doc__", Py_None) < 0) return -1;
    Ref file = package_file_path(file_name);
    if (!file || PyDict_SetItem(ns, strings.dunder_file, file.get()) < 0) return -1;
    Ref path;
    if (is_package) {
        path = package_path(file.get());
        if (!path || PyDict_SetItemString(ns, "__path__", path.get()) < 0) return -1;
    }
    if (locate_spec(ns, file.get()) < 0) return -1;
    if (is_package) {
        // The spec shares the very list bound as __path__, so the two never disagree.
        Ref spec = Ref::steal(PyObject_GetItem(ns, strings.dunder_spec));
        if (!spec || PyObject_SetAttr(spec.get(), strings.submodule_search_locations, path.get()) < 0) return -1;
    }
    return PyDict_SetItemString(ns, "__cached__", Py_None);
}

int bind_initializing_spec(PyObject *module, PyObject *ns) noexcept {
    PyObject *bootstrap = bootstrap_module();
    if (!bootstrap) return -1;
    Ref spec_from_module = Ref::steal(PyObject_GetAttrString(bootstrap, "_spec_from_module"));
    if (!spec_from_module) return -1;
    Ref spec = Ref::steal(PyObject_CallOneArg(spec_from_module.get(), module));
    if (!spec) return -1;
    if (PyObject_SetAttr(spec.get(), strings.initializing, Py_True) < 0) return -1;
    return PyDict_SetItem(ns, strings.dunder_spec, spec.get());
}

// The spec is read back from the namespace for each attribute: code run by
// setting the first (a spec class with properties) may have rebound __spec__.
int locate_spec(PyObject *ns, PyObject *origin) noexcept {
    Ref spec = Ref::steal(PyObject_GetItem(ns, strings.dunder_spec));
    if (!spec || PyObject_SetAttr(spec.get(), strings.origin, origin) < 0) return -1;
    spec = Ref::steal(PyObject_GetItem(ns, strings.dunder_spec));
    if (!spec || PyObject_SetAttr(spec.get(), strings.has_location, Py_True) < 0) return -1;
    return 0;
}

PyObject *run_body_once(PyObject *module, KeptRef &kept, bool &started, Ref (*body)(PyObject *) noexcept) noexcept {
    kept.reset(Ref::borrow(module));
    if (started) return Ref::borrow(module).release();
    started = true;
    Ref result = body(module);
    if (!result) started = false;
    return result.release();
}

}  // namespace pelloran
