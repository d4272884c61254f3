// Owners of strong references to Python objects.
#pragma once

#include <Python.h>

namespace pelloran {

// A move-only owner of one strong reference. Made explicitly: `steal` adopts a
// new reference (typically a C API result, which may be null), `borrow` takes
// one of its own. A bare PyObject* anywhere else in the code is borrowed.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        PyObject *old = obj_;
        obj_ = other.obj_;
        other.obj_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    static Ref steal(PyObject *obj) noexcept { return Ref(obj); }
    static Ref borrow(PyObject *obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }

    PyObject *get() const noexcept { return obj_; }
    // Hands the reference to the caller, typically as a function's result.
    PyObject *release() noexcept {
        PyObject *obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit Ref(PyObject *obj) noexcept : obj_(obj) {}
    PyObject *obj_ = nullptr;
};

// A strong reference kept for the life of the process. It has no destructor on
// purpose: static destructors run after the interpreter has finalized, when a
// decref would touch freed memory.
class KeptRef {
public:
    constexpr KeptRef() noexcept = default;
    KeptRef(const KeptRef &) = delete;
    KeptRef &operator=(const KeptRef &) = delete;

    PyObject *get() const noexcept { return obj_; }
    void reset(Ref value) noexcept {
        PyObject *old = obj_;
        obj_ = value.release();
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    PyObject *obj_ = nullptr;
};

}  // namespace pelloran
