// What the package unit offers the submodule unit.
#pragma once

#include <Python.h>

namespace pelloran {

// The one-time set-up of the support code (interned strings, the function
// type) and the importer's registration; both happen at most once per
// process. 0, or -1 with an exception set.
int ensure_package_support() noexcept;

}  // namespace pelloran
