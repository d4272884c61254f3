// The process-wide interned text objects.
#include "strings.h"

namespace pelloran {

Strings strings;

namespace {

// Set once every field is filled. A failed fill leaves it unset, and the next
// call fills what is still missing.
bool strings_ready = false;

}  // namespace

// Makes `slot` hold `make()` unless it already holds something. 0, or -1.
template <typename Make>
int fill(PyObject *&slot, Make make) noexcept {
    if (!slot) slot = make();
    return slot ? 0 : -1;
}

int init_strings() noexcept {
    if (strings_ready) return 0;
#define PELLORAN_INTERN_FIELD(field, text) \
    if (fill(strings.field, [] { return PyUnicode_InternFromString(text); }) < 0) return -1;
    PELLORAN_STRING_FIELDS(PELLORAN_INTERN_FIELD)
#undef PELLORAN_INTERN_FIELD
    auto make_send_keywords = [] { return Py_BuildValue("(ss)", "waitForDeliveryReport", "deliveryTimeout"); };
    if (fill(strings.send_keywords, make_send_keywords) < 0) return -1;
    if (fill(strings.thirty, [] { return PyLong_FromLong(30); }) < 0) return -1;
#define PELLORAN_INTERN_EVENT(identifier, name)                                                                      \
    if (fill(strings.events[static_cast<int>(Event::identifier)], [] { return PyUnicode_InternFromString(name); }) < \
        0)                                                                                                           \
        return -1;
    PELLORAN_EVENTS(PELLORAN_INTERN_EVENT)
#undef PELLORAN_INTERN_EVENT
    strings_ready = true;
    return 0;
}

}  // namespace pelloran
