// Where the loaded extension file lies, and the package paths derived from it.
#pragma once

#include <Python.h>

#include "ref.h"

namespace pelloran {

// The platform's path separator.
#ifdef _WIN32
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif

// The directory that holds the extension file, as the operating system reports
// the path of the loaded library, however long it is.
Ref library_directory() noexcept;

// <library directory>/pelloran/<file_name>: the file path bound as __file__ of
// the package ("__init__.py") and of the submodule ("send_sms.py").
Ref package_file_path(const char *file_name) noexcept;

}  // namespace pelloran
