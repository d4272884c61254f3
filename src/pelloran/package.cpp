// The package unit: the entry point, the module table, the importer's registration and the package set-up.
#include <cstring>

#include "compat.h"
#include "importer.h"
#include "library_path.h"
#include "lookup.h"
#include "native_function.h"
#include "package.h"
#include "ref.h"
#include "send_sms.h"
#include "strings.h"

namespace pelloran {

namespace {

PyObject *package_body(PyObject *module, const ModuleEntry *entry) noexcept;

// The modules this library carries. The names are rewritten once, when the
// extension is loaded inside an enclosing package.
ModuleEntry module_table[] = {
    {"pelloran", package_body, module_is_package},
    {"pelloran.send_sms", send_sms_module_body, 0},
    {nullptr, nullptr, 0},
};

// m_size -1: the package keeps its state in the process-wide variables below.
PyModuleDef package_definition = {
    PyModuleDef_HEAD_INIT, nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The full name the package was last loaded under. The loader's own text only
// lives for the duration of the init call, so a copy is kept.
const char *package_name = "pelloran";
char *package_name_copy = nullptr;

KeptRef package_module;
KeptRef package_namespace;
bool setup_started = false;
bool table_renamed = false;

int remember_package_name(const char *name) noexcept {
    if (std::strcmp(name, package_name) == 0) return 0;
    size_t size = std::strlen(name) + 1;
    auto *copy = static_cast<char *>(PyMem_RawMalloc(size));
    if (!copy) {
        PyErr_NoMemory();
        return -1;
    }
    std::memcpy(copy, name, size);
    PyMem_RawFree(package_name_copy);
    package_name = package_name_copy = copy;
    return 0;
}

// Loaded as Q.pelloran, the modules are Q.pelloran and Q.pelloran.send_sms:
// every entry named after the context's last component, or below it, gets the
// context's prefix. The new names are allocated at their exact length.
int rename_table(const char *context) noexcept {
    const char *last_dot = context ? std::strrchr(context, '.') : nullptr;
    if (!last_dot) return 0;
    size_t prefix_length = static_cast<size_t>(last_dot - context) + 1;
    const char *last = last_dot + 1;
    size_t last_length = std::strlen(last);
    for (ModuleEntry *entry = module_table; entry->name; ++entry) {
        const char *name = entry->name;
        bool below = std::strncmp(name, last, last_length) == 0 &&
                     (name[last_length] == '\0' || name[last_length] == '.');
        if (!below) continue;
        size_t name_length = std::strlen(name);
        auto *renamed = static_cast<char *>(PyMem_RawMalloc(prefix_length + name_length + 1));
        if (!renamed) {
            PyErr_NoMemory();
            return -1;
        }
        std::memcpy(renamed, context, prefix_length);
        std::memcpy(renamed + prefix_length, name, name_length + 1);
        // The old text is a literal or an earlier allocation kept by nobody
        // else; the table owns the new one for the life of the process.
        entry->name = renamed;
    }
    return 0;
}

// Puts the importer into sys.meta_path at index 2: after the built-in and
// frozen finders, before the path-based one, so the package's modules are
// served before the file system is searched.
int register_importer(const char *context) noexcept {
    if (importer_table) return 0;
    if (!table_renamed) {
        if (rename_table(context) < 0) return -1;
        table_renamed = true;
    }
    if (PyType_Ready(&ImporterType) < 0) return -1;
    PyObject *meta_path = PySys_GetObject("meta_path");
    if (!meta_path) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.meta_path");
        return -1;
    }
    Ref inserted = Ref::steal(PyObject_CallMethod(meta_path, "insert", "nO", Py_ssize_t{2},
                                                  reinterpret_cast<PyObject *>(&ImporterType)));
    if (!inserted) return -1;
    importer_table = module_table;
    return 0;
}

int init_support() noexcept {
    if (init_strings() < 0) return -1;
    return init_native_function_type();
}

// The package's module attributes, bound once per process.
Ref package_setup(PyObject *module, const char *context) noexcept {
    setup_started = true;
    if (init_support() < 0 || register_importer(context) < 0) return {};
    if (!PyModule_Check(module)) {
        PyErr_Format(PyExc_TypeError, "the pelloran package must be a module, not %.200s",
                     Py_TYPE(module)->tp_name);
        return {};
    }
    PyObject *ns = PyModule_GetDict(module);
    // A module made by ModuleType.__new__ without __init__ has no namespace to fill.
    if (!ns) {
        PyErr_SetString(PyExc_TypeError, "the pelloran package must be a module with a namespace");
        return {};
    }
    package_namespace.reset(Ref::borrow(ns));

    Ref name = Ref::steal(PyObject_GetItem(ns, strings.dunder_name));
    if (!name || PyDict_SetItemString(ns, "__package__", name.get()) < 0) return {};
    if (bind_builtins(ns) < 0) return {};
    if (PyDict_SetItemString(ns, "__loader__", reinterpret_cast<PyObject *>(&ImporterType)) < 0) return {};
    if (bind_initializing_spec(module, ns) < 0) return {};
    if (PyDict_SetItemString(ns, "__doc__", Py_None) < 0) return {};
    Ref file = package_file_path("__init__.py");
    if (!file || PyDict_SetItem(ns, strings.dunder_file, file.get()) < 0) return {};
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    if (!os) return {};
    Ref os_path = Ref::steal(PyObject_GetAttrString(os.get(), "path"));
    if (!os_path) return {};
    Ref directory = Ref::steal(PyObject_CallMethod(os_path.get(), "dirname", "O", file.get()));
    if (!directory) return {};
    Ref path = Ref::steal(PyList_New(1));
    if (!path) return {};
    PyList_SET_ITEM(path.get(), 0, directory.release());
    if (PyDict_SetItemString(ns, "__path__", path.get()) < 0) return {};

    if (locate_spec(ns, file.get()) < 0) return {};
    // The spec shares the very list bound as __path__, so the two never disagree.
    Ref spec = Ref::steal(PyObject_GetItem(ns, strings.dunder_spec));
    if (!spec || PyObject_SetAttr(spec.get(), strings.submodule_search_locations, path.get()) < 0) return {};
    if (PyDict_SetItemString(ns, "__cached__", Py_None) < 0) return {};
    return Ref::borrow(module);
}

// Runs after a failed first set-up too, so that a later import can try again:
// the interpreter, which raised the set-up's error, expects that.
Ref run_package_setup(PyObject *module, const char *context) noexcept {
    Ref result = package_setup(module, context);
    if (!result) setup_started = false;
    return result;
}

PyObject *package_body(PyObject *module, const ModuleEntry *) noexcept {
    package_module.reset(Ref::borrow(module));
    if (setup_started) return Ref::borrow(module).release();
    return run_package_setup(module, nullptr).release();
}

Ref enter_package() noexcept {
    const char *context = compat::package_context();
    if (context && remember_package_name(context) < 0) return {};
    // With the full name in the definition, module creation keeps it as it is
    // and leaves the loader's context set for the importer's registration.
    package_definition.m_name = compat::context_from_created_module ? "pelloran" : package_name;
    Ref module = Ref::steal(PyModule_Create2(&package_definition, 1013));
    if (!module) return {};
    if (compat::context_from_created_module) {
        const char *created = PyModule_GetName(module.get());
        if (!created || remember_package_name(created) < 0) return {};
        context = package_name;
    }
    package_module.reset(Ref::borrow(module.get()));
    if (!setup_started && !run_package_setup(module.get(), context)) return {};
    // Stored in sys.modules only once set up. Until then another thread that
    // imports the package, or a module inside it, waits on the import
    // system's lock for the name, which the importing thread holds; finding
    // it in sys.modules early, it would take the half-built package (no
    // __path__ yet) for a finished one. A failed set-up leaves nothing there,
    // so the next import tries again, as the interpreter expects.
    Ref name = Ref::steal(PyUnicode_FromString(package_name));
    if (!name || PyObject_SetItem(PyImport_GetModuleDict(), name.get(), module.get()) < 0) return {};
    return module;
}

}  // namespace

int ensure_package_support() noexcept {
    if (init_support() < 0) return -1;
    return register_importer(compat::package_context());
}

}  // namespace pelloran

PyMODINIT_FUNC PyInit_pelloran(void) { return pelloran::enter_package().release(); }
