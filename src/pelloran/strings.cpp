// The process-wide interned text objects.
#include "strings.h"

namespace pelloran {

Strings strings;

int init_strings() noexcept {
    if (strings.thirty) return 0;
#define PELLORAN_INTERN_FIELD(field, text)                                  \
    if (!strings.field && !(strings.field = PyUnicode_InternFromString(text))) \
        return -1;
    PELLORAN_STRING_FIELDS(PELLORAN_INTERN_FIELD)
#undef PELLORAN_INTERN_FIELD
    if (!strings.send_keywords &&
        !(strings.send_keywords = Py_BuildValue("(ss)", "waitForDeliveryReport", "deliveryTimeout")))
        return -1;
    // Set last: it is the flag that says everything above is ready.
    strings.thirty = PyLong_FromLong(30);
    return strings.thirty ? 0 : -1;
}

}  // namespace pelloran
