// Helpers for handling an exception instead of passing it on: swallowing one by name, and clean-up as in `finally`.
#pragma once

#include <Python.h>

#include <cassert>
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
        // Only a pending exception can be handled: with none, the clean-up
        // would run as if all went well and the caller's null would carry none.
        assert(exc_ && "ExceptionBeingHandled needs a pending exception");
        compat::set_handled_exception(exc_.get());
    }
    ExceptionBeingHandled(const ExceptionBeingHandled &) = delete;
    ExceptionBeingHandled &operator=(const ExceptionBeingHandled &) = delete;
    ~ExceptionBeingHandled() { compat::put_back_handled_exception(saved_); }

    bool matches(PyObject *classes) const noexcept { return PyErr_GivenExceptionMatches(exc_.get(), classes) != 0; }
    // The exception itself, borrowed, for a look at it before it is discarded or raised again.
    PyObject *exception() const noexcept { return exc_.get(); }
    // Makes the exception pending again, the same object with its traceback.
    void reraise() noexcept { compat::restore_pending_exception(std::move(exc_)); }
    // Lets the exception go; named so that swallowing stays visible.
    void discard() noexcept { exc_ = Ref(); }

private:
    Ref exc_;
    compat::HandledState saved_;
};

// Runs `clean_up` as a `finally` block runs after its `try` block raised: the
// pending exception is the one being handled meanwhile, so the clean-up sees
// it in sys.exc_info(), and an error of its own takes it as __context__ and
// propagates instead; otherwise it is pending again, the same object with its
// traceback. `clean_up` returns 0, or -1 with an exception set. Needs a
// pending exception, and leaves one.
template <typename CleanUp>
void clean_up_after_failure(CleanUp clean_up) noexcept {
    ExceptionBeingHandled failure;
    if (clean_up() < 0) return;
    failure.reraise();
}

// `result` of a `try` block (null with an exception set), then `clean_up` as
// its `finally` block, run exactly once either way: the result when both
// succeeded, else null with the exception that propagates from the pair.
template <typename CleanUp>
Ref with_clean_up(Ref result, CleanUp clean_up) noexcept {
    if (!result) {
        clean_up_after_failure(clean_up);
        return {};
    }
    if (clean_up() < 0) return {};
    return result;
}

}  // namespace pelloran
