// The reasons ports were given up: class names, texts with the PIN masked, the PIN-rejection rule and the notes.
#include "given_up.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "compat.h"
#include "errors.h"
#include "strings.h"

namespace pelloran {

namespace {

// An Exception raised while putting a reason into words is dropped (the
// reason is then said with fewer words); anything else stays set. 0, or -1.
int drop_own_error() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    discard_exception();
    return 0;
}

bool named(PyObject *type, const char *name) noexcept {
    const char *full = reinterpret_cast<PyTypeObject *>(type)->tp_name;
    const char *dot = std::strrchr(full, '.');
    return std::strcmp(dot ? dot + 1 : full, name) == 0;
}

// Whether a class of that name stands anywhere in the exception's hierarchy.
bool derives_from_named(PyObject *exc, const char *name) noexcept {
    PyObject *mro = Py_TYPE(exc)->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return named(reinterpret_cast<PyObject *>(Py_TYPE(exc)), name);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        if (named(PyTuple_GET_ITEM(mro, i), name)) return true;
    }
    return false;
}

}  // namespace

const char *short_type_name(PyObject *exc) noexcept {
    const char *full = Py_TYPE(exc)->tp_name;
    const char *dot = std::strrchr(full, '.');
    return dot ? dot + 1 : full;
}

Ref failure_text(PyObject *exc, PyObject *pin) noexcept {
    // The driver's TimeoutException hands its (mostly absent) data to
    // Exception.__init__, so that its str() is "None": no text at all.
    Ref args = Ref::steal(PyObject_GetAttr(exc, strings.args));
    if (!args) return drop_own_error() < 0 ? Ref() : Ref::borrow(Py_None);
    if (PyTuple_Check(args.get()) &&
        (PyTuple_GET_SIZE(args.get()) == 0 ||
         (PyTuple_GET_SIZE(args.get()) == 1 && PyTuple_GET_ITEM(args.get(), 0) == Py_None)))
        return Ref::borrow(Py_None);
    Ref text = Ref::steal(PyObject_Str(exc));
    if (!text) return drop_own_error() < 0 ? Ref() : Ref::borrow(Py_None);
    if (PyUnicode_GET_LENGTH(text.get()) == 0) return Ref::borrow(Py_None);
    if (!pin || pin == Py_None) return text;
    // The driver writes the PIN into its command (AT+CPIN="...") and a bare
    // ERROR to it becomes a CommandError carrying that command as its text.
    Ref shown_pin = Ref::steal(PyObject_Str(pin));
    if (!shown_pin) return drop_own_error() < 0 ? Ref() : Ref::borrow(Py_None);
    if (PyUnicode_GET_LENGTH(shown_pin.get()) == 0) return text;
    Ref mask = Ref::steal(PyUnicode_FromString("****"));
    if (!mask) return {};
    return Ref::steal(PyUnicode_Replace(text.get(), shown_pin.get(), mask.get(), -1));
}

int pin_rejected(PyObject *exc) noexcept {
    if (derives_from_named(exc, "IncorrectPinError")) return 1;
    if (!derives_from_named(exc, "CommandError")) return 0;
    Ref command = Ref::steal(PyObject_GetAttrString(exc, "command"));
    if (!command) {
        // Not the driver's CommandError after all; whatever happened, the
        // answer is "no", and no error is left behind.
        if (PyErr_Occurred()) discard_exception();
        return 0;
    }
    if (!PyUnicode_Check(command.get())) return 0;
    const char *text = PyUnicode_AsUTF8(command.get());
    if (!text) {
        discard_exception();
        return 0;
    }
    return std::strncmp(text, "AT+CPIN=", 8) == 0;
}

// A note is made for every port given up whenever a search fails, so it is
// put together directly: the str made at its final size, the text pieces
// copied in, the ASCII pieces written character by character. No format
// string is parsed and no intermediate object is made, as PyUnicode_FromFormat
// would for each of its %-fields.
namespace {

// The ASCII middle of a note, ": <Class> after <s> s", in `out`; false when
// it does not fit or the class name is not ASCII (the note is then formatted
// the slow way).
bool note_middle(const char *type_name, double seconds, char (&out)[160], size_t &length) noexcept {
    // Tenths of a second, rounded, without a trip through a float formatter.
    long long tenths = seconds > 0 ? std::llround(seconds * 10) : 0;
    int written =
        std::snprintf(out, sizeof out, ": %s after %lld.%d s", type_name, tenths / 10, static_cast<int>(tenths % 10));
    if (written < 0 || static_cast<size_t>(written) >= sizeof out) return false;
    for (int i = 0; i < written; ++i) {
        if (static_cast<unsigned char>(out[i]) > 127) return false;
    }
    length = static_cast<size_t>(written);
    return true;
}

// Writes `count` ASCII characters at `at` of `note`. Returns the next position.
Py_ssize_t write_ascii(PyObject *note, Py_ssize_t at, const char *ascii, size_t count) noexcept {
    int kind = PyUnicode_KIND(note);
    void *data = PyUnicode_DATA(note);
    for (size_t i = 0; i < count; ++i)
        PyUnicode_WRITE(kind, data, at + static_cast<Py_ssize_t>(i), static_cast<unsigned char>(ascii[i]));
    return at + static_cast<Py_ssize_t>(count);
}

}  // namespace

Ref port_note(PyObject *port, PyObject *exc, PyObject *pin, double seconds, const char *suffix) noexcept {
    Ref text = failure_text(exc, pin);
    if (!text) return {};
    bool has_text = text.get() != Py_None;
    char middle[160];
    size_t middle_length = 0;
    size_t suffix_length = std::strlen(suffix);
    bool ascii_suffix = true;
    for (size_t i = 0; i < suffix_length; ++i)
        ascii_suffix = ascii_suffix && static_cast<unsigned char>(suffix[i]) < 128;
    Ref shown = PyUnicode_CheckExact(port) ? Ref::borrow(port) : Ref::steal(PyObject_Str(port));
    if (!shown) return {};
    if (!ascii_suffix || !note_middle(short_type_name(exc), seconds, middle, middle_length)) {
        long long tenths = seconds > 0 ? std::llround(seconds * 10) : 0;
        int whole = static_cast<int>(tenths / 10), tenth = static_cast<int>(tenths % 10);
        if (!has_text)
            return Ref::steal(PyUnicode_FromFormat("%U: %s after %d.%d s%s", shown.get(), short_type_name(exc), whole,
                                                   tenth, suffix));
        return Ref::steal(PyUnicode_FromFormat("%U: %s after %d.%d s: %U%s", shown.get(), short_type_name(exc), whole,
                                               tenth, text.get(), suffix));
    }
    Py_UCS4 widest = PyUnicode_MAX_CHAR_VALUE(shown.get());
    Py_ssize_t length = PyUnicode_GET_LENGTH(shown.get()) + static_cast<Py_ssize_t>(middle_length + suffix_length);
    if (has_text) {
        Py_UCS4 text_widest = PyUnicode_MAX_CHAR_VALUE(text.get());
        widest = text_widest > widest ? text_widest : widest;
        length += 2 + PyUnicode_GET_LENGTH(text.get());
    }
    Ref note = Ref::steal(PyUnicode_New(length, widest > 127 ? widest : 127));
    if (!note) return {};
    Py_ssize_t at = PyUnicode_GET_LENGTH(shown.get());
    if (PyUnicode_CopyCharacters(note.get(), 0, shown.get(), 0, at) < 0) return {};
    at = write_ascii(note.get(), at, middle, middle_length);
    if (has_text) {
        at = write_ascii(note.get(), at, ": ", 2);
        Py_ssize_t text_length = PyUnicode_GET_LENGTH(text.get());
        if (PyUnicode_CopyCharacters(note.get(), at, text.get(), 0, text_length) < 0) return {};
        at += text_length;
    }
    write_ascii(note.get(), at, suffix, suffix_length);
    return note;
}

int GivenUp::add(PyObject *port, PyObject *exc, PyObject *pin, double seconds) noexcept {
    if (PyException_SetTraceback(exc, Py_None) < 0) return -1;
    if (!pin) pin = Py_None;
    if (count_ < kept_inline) {
        Entry &entry = first_[count_++];
        entry.port = Ref::borrow(port);
        entry.exc = Ref::borrow(exc);
        entry.pin = Ref::borrow(pin);
        entry.seconds = seconds;
        return 0;
    }
    if (!more_) {
        more_ = Ref::steal(PyList_New(0));
        if (!more_) return -1;
    }
    Ref shown_seconds = Ref::steal(PyFloat_FromDouble(seconds));
    if (!shown_seconds) return -1;
    Ref entry = Ref::steal(PyTuple_Pack(4, port, exc, pin, shown_seconds.get()));
    if (!entry) return -1;
    return PyList_Append(more_.get(), entry.get());
}

int GivenUp::note_all(PyObject *target) const noexcept {
    Ref notes = Ref::steal(PyList_New(0));
    if (!notes) return -1;
    for (Py_ssize_t i = 0; i < count_; ++i) {
        const Entry &entry = first_[i];
        Ref note = port_note(entry.port.get(), entry.exc.get(), entry.pin.get(), entry.seconds, "");
        if (!note || PyList_Append(notes.get(), note.get()) < 0) return -1;
    }
    if (more_) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(more_.get()); ++i) {
            PyObject *entry = PyList_GET_ITEM(more_.get(), i);
            Ref note = port_note(PyTuple_GET_ITEM(entry, 0), PyTuple_GET_ITEM(entry, 1), PyTuple_GET_ITEM(entry, 2),
                                 PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(entry, 3)), "");
            if (!note || PyList_Append(notes.get(), note.get()) < 0) return -1;
        }
    }
    return compat::add_notes(target, notes.get());
}

}  // namespace pelloran
