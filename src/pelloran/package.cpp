// The package unit: the entry point, the module table and the name the package is loaded under.
#include <cstring>

#include "compat.h"
#include "importer.h"
#include "lock_module.h"
#include "package_setup.h"
#include "ref.h"
#include "runtime.h"
#include "submodule.h"

namespace pelloran {

namespace {

// The modules this library carries. The names are rewritten once, when the
// extension is loaded inside an enclosing package.
ModuleEntry module_table[] = {
    {"pelloran", package_module_body, module_is_package},
    {"pelloran.send_sms", send_sms_module_body, 0},
    // Private: the device lock for the program's Python parts (the probe),
    // so that the lock's rules are written once.
    {"pelloran._device_lock", lock_module_body, 0},
    {nullptr, nullptr, 0},
};

// m_size -1: the package keeps its state in process-wide variables.
PyModuleDef package_definition = {
    PyModuleDef_HEAD_INIT, nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The full name the package was last loaded under. The loader's own text only
// lives for the duration of the init call, so a copy is kept.
const char *package_name = "pelloran";
char *package_name_copy = nullptr;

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
        bool below =
            std::strncmp(name, last, last_length) == 0 && (name[last_length] == '\0' || name[last_length] == '.');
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

// The runtime, and the importer serving the table under the names of the
// context the package is loaded in: renamed once, before the importer is
// registered, so never while it serves the table.
int start_runtime(const char *context) noexcept {
    if (init_runtime() < 0) return -1;
    if (!table_renamed) {
        if (rename_table(context) < 0) return -1;
        table_renamed = true;
    }
    return register_importer(module_table);
}

Ref enter_package() noexcept {
    const char *context = compat::package_context();
    if (context && remember_package_name(context) < 0) return {};
    // With the full name in the definition, module creation keeps it as it is
    // and leaves the loader's context set for the importer's registration.
    package_definition.m_name = compat::context_from_created_module ? "pelloran" : package_name;
    Ref module = Ref::steal(PyModule_Create2(&package_definition, PYTHON_API_VERSION));
    if (!module) return {};
    if (compat::context_from_created_module) {
        const char *created = PyModule_GetName(module.get());
        if (!created || remember_package_name(created) < 0) return {};
        context = package_name;
    }
    if (start_runtime(context) < 0) return {};
    if (!Ref::steal(package_module_body(module.get(), &module_table[0]))) return {};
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

}  // namespace pelloran

PyMODINIT_FUNC PyInit_pelloran(void) { return pelloran::enter_package().release(); }
