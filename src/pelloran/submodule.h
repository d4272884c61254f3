// The body of the submodule pelloran.send_sms, run by the importer.
#pragma once

#include <Python.h>

#include "importer.h"

namespace pelloran {

PyObject *send_sms_module_body(PyObject *module, const ModuleEntry *entry) noexcept;

}  // namespace pelloran
