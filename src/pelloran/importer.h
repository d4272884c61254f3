// The importer: the class in sys.meta_path that finds and loads the modules this library carries.
#pragma once

#include <Python.h>

#include <cstdint>

#include "ref.h"

namespace pelloran {

struct ModuleEntry;

// Runs a module's body on `module`: the module back (a new reference), or null
// with an exception set.
using ModuleBody = PyObject *(*)(PyObject *module, const ModuleEntry *entry) noexcept;

// One module the library carries. The table ends with an entry whose name is null.
struct ModuleEntry {
    const char *name;  // full dotted name
    ModuleBody body;
    std::int32_t flags;
};

inline constexpr std::int32_t module_is_package = 2;

// The class itself is the importer: it stands in sys.meta_path and in the
// modules' __loader__, and its operations are class methods.
extern PyTypeObject ImporterType;

// The table the importer serves; null until the importer is registered.
extern const ModuleEntry *importer_table;

// `importlib._bootstrap`, imported on first use and kept. Borrowed, or null
// with an exception set.
PyObject *bootstrap_module() noexcept;

}  // namespace pelloran
