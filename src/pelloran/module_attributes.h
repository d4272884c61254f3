// The standard module attributes that both module bodies bind, in one sequence, and the module-spec helpers it uses.
#pragma once

#include <Python.h>

#include "ref.h"

namespace pelloran {

// The namespace of `module`, which a body is about to fill. TypeError, naming
// the module as `what`, when it is no module or a module without a namespace
// (made by ModuleType.__new__ without __init__). Borrowed, or null with an
// exception set.
PyObject *module_namespace(PyObject *module, const char *what) noexcept;

// Binds, in this order: __package__ (left unbound when `package` is null),
// __builtins__ (unless present), __loader__ (the importer), __spec__ (marked
// as initialising), __doc__ (None), __file__ (pelloran/<file_name> beside the
// library), for a package __path__ (a one-item list holding the directory of
// __file__, shared with the spec as its submodule_search_locations), the
// spec's origin and location, and __cached__ (None). The order is the one the
// namespace shows. 0, or -1 with an exception set.
int bind_module_attributes(PyObject *module, PyObject *ns, PyObject *package, const char *file_name,
                           bool is_package) noexcept;

// Binds as the module's __spec__ the spec that importlib's _spec_from_module
// gives for it (the one already bound, if any), marked as initialising.
// 0, or -1 with an exception set.
int bind_initializing_spec(PyObject *module, PyObject *ns) noexcept;

// Sets `origin` and `has_location` on the spec bound in `ns`.
int locate_spec(PyObject *ns, PyObject *origin) noexcept;

// A module body's entry: records `module` in `kept`, then runs `body` on it
// unless a run has started already (`started`). A run that fails may be tried
// again by a later import, as the interpreter (which dropped the failed
// module) expects. A new reference to the module, or null with an exception
// set.
PyObject *run_body_once(PyObject *module, KeptRef &kept, bool &started, Ref (*body)(PyObject *) noexcept) noexcept;

}  // namespace pelloran
