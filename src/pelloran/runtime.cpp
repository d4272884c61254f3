// The one-time runtime set-up: interned strings, the types and the importer's place in sys.meta_path.
#include "runtime.h"

#include "native_function.h"
#include "ref.h"
#include "strings.h"

namespace pelloran {

namespace {

// Set while sys.meta_path.insert runs: a meta_path object whose insert imports
// the package again must not register the importer a second time.
bool registering = false;

}  // namespace

int init_runtime() noexcept {
    if (init_strings() < 0) return -1;
    if (init_native_function_type() < 0) return -1;
    return PyType_Ready(&ImporterType);
}

int register_importer(const ModuleEntry *table) noexcept {
    if (importer_table || registering) return 0;
    PyObject *meta_path = PySys_GetObject("meta_path");
    if (!meta_path) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.meta_path");
        return -1;
    }
    registering = true;
    Ref inserted = Ref::steal(
        PyObject_CallMethod(meta_path, "insert", "nO", Py_ssize_t{2}, reinterpret_cast<PyObject *>(&ImporterType)));
    registering = false;
    if (!inserted) return -1;
    importer_table = table;
    return 0;
}

}  // namespace pelloran
