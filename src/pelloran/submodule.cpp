// The body of the submodule pelloran.send_sms: its load sequence, from module attributes to the two functions.
#include "submodule.h"

#include "compat.h"
#include "errors.h"
#include "lookup.h"
#include "module_attributes.h"
#include "ref.h"
#include "send_sms.h"
#include "serial_ports.h"
#include "strings.h"

namespace pelloran {

namespace {

// Records of the module last handed to the body and of the namespace the
// body filled. The functions do not need them (each owns its namespace as
// __globals__): they are kept on purpose, and holding them keeps that module
// and its namespace alive for the life of the process, even once sys.modules
// has let the module go.
KeptRef submodule_module;
KeptRef submodule_namespace;
bool body_started = false;

// __import__(name, globals, None, fromlist, 0) through the built-in namespace,
// so that a replacement assigned to builtins.__import__ is honoured.
Ref import_module(PyObject *globals, const char *name, PyObject *fromlist) noexcept {
    Ref builtins = builtins_of(globals);
    if (!builtins) return {};
    PyObject *import = PyDict_GetItemWithError(builtins.get(), strings.dunder_import);
    if (!import) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return {};
    }
    Ref import_function = Ref::borrow(import);
    return Ref::steal(PyObject_CallFunction(import_function.get(), "sOOOi", name, globals, Py_None,
                                            fromlist ? fromlist : Py_None, 0));
}

// `from module import name`: the attribute, else an already imported
// submodule of that name, else ImportError as the interpreter words it.
Ref import_from(PyObject *module, const char *name) noexcept {
    Ref attribute_name = Ref::steal(PyUnicode_FromString(name));
    if (!attribute_name) return {};
    Ref value = Ref::steal(PyObject_GetAttr(module, attribute_name.get()));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    discard_exception();

    Ref module_name;
    if (compat::get_optional_attr(module, strings.dunder_name, module_name) < 0) return {};
    if (module_name && PyUnicode_Check(module_name.get())) {
        Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), attribute_name.get()));
        if (!full_name) return {};
        if (PyObject *submodule = PyImport_GetModule(full_name.get())) return Ref::steal(submodule);
        if (PyErr_Occurred()) return {};
    } else {
        module_name = Ref();
    }
    Ref file;
    if (compat::get_optional_attr(module, strings.dunder_file, file) < 0) return {};
    if (file && !PyUnicode_Check(file.get())) file = Ref();
    Ref shown_name =
        module_name ? Ref::borrow(module_name.get()) : Ref::steal(PyUnicode_FromString("<unknown module name>"));
    Ref shown_file = file ? Ref::borrow(file.get()) : Ref::steal(PyUnicode_FromString("unknown location"));
    if (!shown_name || !shown_file) return {};
    Ref message = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", attribute_name.get(),
                                                  shown_name.get(), shown_file.get()));
    if (message) PyErr_SetImportError(message.get(), module_name.get(), file.get());
    return {};
}

// Binds `value` as `name` in the namespace. A null value is the result of the
// step that should have made it, which failed with its exception set: the
// binding fails with it, so each step reads as one line.
int bind(PyObject *ns, const char *name, PyObject *value) noexcept {
    return value ? PyDict_SetItemString(ns, name, value) : -1;
}

int bind_module(PyObject *ns, const char *name) noexcept {
    Ref module = import_module(ns, name, nullptr);
    return bind(ns, name, module.get());
}

// The steps of the body, on a module that has not run it yet. Each failure
// ends the body there, with its exception set.
Ref run_body(PyObject *module) noexcept {
    // The runtime is ready: the importer that runs this body serves nothing
    // before it is.
    PyObject *ns = module_namespace(module, "pelloran.send_sms");
    if (!ns) return {};
    submodule_namespace.reset(Ref::borrow(ns));

    Ref name = Ref::steal(PyObject_GetItem(ns, strings.dunder_name));
    if (!name) return {};
    if (!PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_TypeError, "the module's __name__ must be text");
        return {};
    }
    // The package is the name up to its last dot; a top-level name has none.
    Py_ssize_t dot = PyUnicode_FindChar(name.get(), '.', 0, PyUnicode_GetLength(name.get()), -1);
    if (dot == -2) return {};
    Ref package;
    if (dot >= 0) {
        package = Ref::steal(PyUnicode_Substring(name.get(), 0, dot));
        if (!package) return {};
    }
    if (bind_module_attributes(module, ns, package.get(), "send_sms.py", false) < 0) return {};

    Ref future = Ref::steal(PyImport_ImportModule("__future__"));
    if (!future || bind(ns, "print_function", import_from(future.get(), "print_function").get()) < 0) return {};
    if (bind_module(ns, "time") < 0 || bind_module(ns, "sys") < 0 || bind_module(ns, "glob") < 0 ||
        bind_module(ns, "serial") < 0)
        return {};
    Ref names = Ref::steal(Py_BuildValue("(ss)", "GsmModem", "SentSms"));
    if (!names) return {};
    // With a from-list, __import__ returns gsmmodem.modem itself; only the two
    // classes are bound, not the module.
    Ref driver = import_module(ns, "gsmmodem.modem", names.get());
    if (!driver || bind(ns, "GsmModem", import_from(driver.get(), "GsmModem").get()) < 0 ||
        bind(ns, "SentSms", import_from(driver.get(), "SentSms").get()) < 0)
        return {};

    Ref baudrate = Ref::steal(PyLong_FromLong(115200));
    if (bind(ns, "BAUDRATE", baudrate.get()) < 0 || bind(ns, "PIN", Py_None) < 0) return {};
    if (bind(ns, "serial_ports", make_serial_ports(ns).get()) < 0) return {};
    if (bind(ns, "send_sms", make_send_sms(ns).get()) < 0) return {};
    return Ref::borrow(module);
}

}  // namespace

PyObject *send_sms_module_body(PyObject *module, const ModuleEntry *) noexcept {
    return run_body_once(module, submodule_module, body_started, run_body);
}

}  // namespace pelloran
