// Helpers for the two places where the code handles an exception instead of passing it on.
#pragma once

#include <Python.h>

#include <utility>

#include "compat.h"
#include "ref.h"

namespace pelloran {

// Drops the pending exception. Every place that swallows an exception calls
// this, so each one can be found by name.
inline void discard_exception() noexcept { PyErr_Clear(); }

// Takes the pending exception and, for the lifetime of this object, makes it
// the exception being handled, as the interpreter does inside an `except` or
// `finally` block: code called meanwhile sees it in sys.exc_info(), and an
// exception raised meanwhile gets it as __context__. The destructor puts the
// previously handled exception back. The taken exception is dropped unless
// `reraise` makes it pending again.
class ExceptionBeingHandled {
public:
    ExceptionBeingHandled() noexcept
        : exc_(compat::take_pending_exception()), saved_(compat::take_handled_exception()) {
        compat::set_handled_exception(exc_.get());
    }
    ExceptionBeingHandled(const ExceptionBeingHandled &) = delete;
    ExceptionBeingHandled &operator=(const ExceptionBeingHandled &) = delete;
    ~ExceptionBeingHandled() { compat::put_back_handled_exception(saved_); }

    bool matches(PyObject *classes) const noexcept { return PyErr_GivenExceptionMatches(exc_.get(), classes) != 0; }
    // Makes the exception pending again, the same object with its traceback.
    void reraise() noexcept { compat::restore_pending_exception(std::move(exc_)); }
    // Lets the exception go; named so that swallowing stays visible.
    void discard() noexcept { exc_ = Ref(); }

private:
    Ref exc_;
    compat::HandledState saved_;
};

}  // namespace pelloran
