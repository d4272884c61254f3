// What a search keeps about the ports it gave up: the reasons, as text with the PIN masked, and the notes they become.
#pragma once

#include <Python.h>

#include "ref.h"

namespace pelloran {

// The name of the exception's class without its module ("TimeoutException").
const char *short_type_name(PyObject *exc) noexcept;

// str(exc) with every occurrence of str(pin) masked as "****", or None when
// the exception says nothing (no arguments, or the driver's lone None). A
// failing str() counts as saying nothing. Null with an exception set only
// for a BaseException that is not an Exception.
Ref failure_text(PyObject *exc, PyObject *pin) noexcept;

// 1 when the exception is the driver telling that the SIM refused the PIN:
// its IncorrectPinError (known by class name anywhere in the hierarchy, so
// that nothing new is imported), or a CommandError for `AT+CPIN=` (a modem
// that answers a bare ERROR instead of +CME ERROR: 16; the SIM counted the
// try all the same). 0 otherwise; never fails.
int pin_rejected(PyObject *exc) noexcept;

// The ports one call gave up, in order, for the notes of the exception that
// ends the call. Kept as (port, exception, PIN, seconds) and put into words
// only if the notes are wanted: a search that finds a modem after failed
// ports pays for three references per port, not for the texts. The first
// ports sit in the object itself and only a longer search allocates. The
// exceptions are kept without their tracebacks, so that their frames (and
// the modems in them) go at once, as they would without the notes.
class GivenUp {
public:
    // 0, or -1 with an exception set.
    int add(PyObject *port, PyObject *exc, PyObject *pin, double seconds) noexcept;
    // Adds one note per port kept, in order, to `target` (PEP 678). 0, or -1.
    int note_all(PyObject *target) const noexcept;

private:
    struct Entry {
        Ref port, exc, pin;
        double seconds = 0;
    };
    static constexpr Py_ssize_t kept_inline = 8;
    Entry first_[kept_inline];
    Py_ssize_t count_ = 0;
    Ref more_;  // (port, exception, PIN, seconds) tuples past the first ones
};

// "<port>: <Class> after <s> s", then ": <text>" when the exception has text,
// then `suffix`. Null with an exception set on failure.
Ref port_note(PyObject *port, PyObject *exc, PyObject *pin, double seconds, const char *suffix) noexcept;

}  // namespace pelloran
