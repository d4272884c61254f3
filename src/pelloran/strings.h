// Interned text objects for the names and constants the code uses on every call.
#pragma once

#include <Python.h>

#include "events.h"

namespace pelloran {

// Made once per process by `init_strings` and kept for its life, so that hot
// paths do not build the same text objects again and again.
struct Strings {
// Laid out by hand: the formatter would run the entries of the list together.
// clang-format off
#define PELLORAN_STRING_FIELDS(X)                                                                       \
    X(dunder_name, "__name__") X(dunder_spec, "__spec__") X(dunder_file, "__file__")                    \
    X(dunder_import, "__import__") X(dunder_builtins, "__builtins__") X(initializing, "_initializing")  \
    X(name, "name") X(origin, "origin") X(has_location, "has_location")                                 \
    X(submodule_search_locations, "submodule_search_locations") X(sys, "sys") X(platform, "platform")   \
    X(startswith, "startswith") X(glob, "glob") X(serial, "serial") X(Serial, "Serial")                 \
    X(SerialException, "SerialException") X(close, "close") X(read, "read") X(open, "open") X(rb, "rb") \
    X(win, "win") X(linux_prefix, "linux") X(cygwin, "cygwin") X(darwin, "darwin")                      \
    X(linux_pattern, "/dev/tty[A-Za-z]*") X(darwin_pattern, "/dev/tty.*")                               \
    X(serial_ports, "serial_ports") X(GsmModem, "GsmModem") X(BAUDRATE, "BAUDRATE") X(PIN, "PIN")       \
    X(connect, "connect") X(waitForNetworkCoverage, "waitForNetworkCoverage") X(sendSms, "sendSms")     \
    X(status, "status") X(args, "args") X(device_not_found, "Gsm Device Not Found")
// clang-format on
#define PELLORAN_DECLARE_FIELD(field, text) PyObject *field = nullptr;
    PELLORAN_STRING_FIELDS(PELLORAN_DECLARE_FIELD)
#undef PELLORAN_DECLARE_FIELD

    // The keyword names of the send call, in order: waitForDeliveryReport, deliveryTimeout.
    PyObject *send_keywords = nullptr;
    // The integer 30: the coverage wait and the delivery timeout.
    PyObject *thirty = nullptr;
    // The events' names (events.h), by Event.
    PyObject *events[event_count] = {};
};

extern Strings strings;

// The name of `event`, borrowed from `strings`.
inline PyObject *event_name(Event event) noexcept { return strings.events[static_cast<int>(event)]; }

// Fills `strings` on first use; later calls return at once. 0, or -1 with an
// exception set.
int init_strings() noexcept;

}  // namespace pelloran
