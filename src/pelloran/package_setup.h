// The body of the package pelloran: its module attributes, bound once per process.
#pragma once

#include <Python.h>

#include "importer.h"

namespace pelloran {

// Sets the package up on `module` unless a set-up already ran (or is
// running). The module back (a new reference), or null with an exception set.
PyObject *package_module_body(PyObject *module, const ModuleEntry *entry) noexcept;

}  // namespace pelloran
