// The operating system's answer to "which file is this code loaded from".
#include "library_path.h"

#ifdef _WIN32
#include <vector>
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstring>

#include "glibc_versions.h"

// Any symbol of this library will do; the entry point is always there.
PyMODINIT_FUNC PyInit_pelloran(void);

namespace pelloran {

namespace {

#ifdef _WIN32
Ref library_file() noexcept {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&PyInit_pelloran), &module))
        return Ref::steal(PyErr_SetFromWindowsErr(0));
    // GetModuleFileNameW truncates silently: grow the buffer until the whole
    // path fits (long paths can exceed MAX_PATH by far).
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return Ref::steal(PyErr_SetFromWindowsErr(0));
        if (length < buffer.size()) return Ref::steal(PyUnicode_FromWideChar(buffer.data(), length));
        buffer.resize(buffer.size() * 2);
    }
}
#else
Ref library_file() noexcept {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(&PyInit_pelloran), &info) || !info.dli_fname) {
        PyErr_SetString(PyExc_ImportError, "cannot find the path of the pelloran extension file");
        return {};
    }
    // dladdr hands out the loader's own copy of the path, of any length.
    return Ref::steal(PyUnicode_DecodeFSDefault(info.dli_fname));
}
#endif

}  // namespace

Ref library_directory() noexcept {
    Ref file = library_file();
    if (!file) return {};
    Py_ssize_t length = PyUnicode_GetLength(file.get());
    Py_UCS4 separator = static_cast<Py_UCS4>(path_separator);
    Py_ssize_t cut = PyUnicode_FindChar(file.get(), separator, 0, length, -1);
    if (cut == -2) return {};
    // A bare file name has no directory part: it was loaded from the current one.
    if (cut == -1) return Ref::steal(PyUnicode_FromString("."));
    return Ref::steal(PyUnicode_Substring(file.get(), 0, cut));
}

Ref package_file_path(const char *file_name) noexcept {
    Ref directory = library_directory();
    if (!directory) return {};
    return Ref::steal(
        PyUnicode_FromFormat("%U%cpelloran%c%s", directory.get(), path_separator, path_separator, file_name));
}

}  // namespace pelloran
