// The package set-up: the body that binds the package's module attributes.
#include "package_setup.h"

#include "module_attributes.h"
#include "ref.h"
#include "strings.h"

namespace pelloran {

namespace {

// Records of the module last handed to the body and of the namespace the
// body filled. Nothing reads them back: they are kept on purpose, and holding
// them keeps that module and its namespace alive for the life of the process,
// even once sys.modules has let the module go.
KeptRef package_module;
KeptRef package_namespace;
bool setup_started = false;

// The package's module attributes.
Ref package_setup(PyObject *module) noexcept {
    // The runtime is ready: the entry point readies it before the first run,
    // and the importer, which runs the later ones, serves nothing before.
    setup_started = true;
    PyObject *ns = module_namespace(module, "the pelloran package");
    if (!ns) return {};
    package_namespace.reset(Ref::borrow(ns));

    Ref name = Ref::steal(PyObject_GetItem(ns, strings.dunder_name));
    if (!name) return {};
    if (bind_module_attributes(module, ns, name.get(), "__init__.py", true) < 0) return {};
    return Ref::borrow(module);
}

// Runs after a failed first set-up too, so that a later import can try again:
// the interpreter, which raised the set-up's error, expects that.
Ref run_package_setup(PyObject *module) noexcept {
    Ref result = package_setup(module);
    if (!result) setup_started = false;
    return result;
}

}  // namespace

PyObject *package_module_body(PyObject *module, const ModuleEntry *) noexcept {
    package_module.reset(Ref::borrow(module));
    if (setup_started) return Ref::borrow(module).release();
    return run_package_setup(module).release();
}

}  // namespace pelloran
