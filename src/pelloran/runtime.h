// The one-time runtime set-up every module body relies on: interned strings, the types, the importer's registration.
#pragma once

#include <Python.h>

#include "importer.h"

namespace pelloran {

// Interns the strings and readies the native function and importer types,
// once per process; later calls return at once. 0, or -1 with an exception set.
int init_runtime() noexcept;

// Puts the importer, serving `table`, into sys.meta_path at index 2: after the
// built-in and frozen finders, before the path-based one, so the package's
// modules are served before the file system is searched. Once per process;
// later calls return at once. Needs `init_runtime` first. 0, or -1 with an
// exception set.
int register_importer(const ModuleEntry *table) noexcept;

}  // namespace pelloran
