// The body of the private submodule pelloran._device_lock, run by the importer.
#pragma once

#include <Python.h>

#include "importer.h"

namespace pelloran {

PyObject *lock_module_body(PyObject *module, const ModuleEntry *entry) noexcept;

}  // namespace pelloran
