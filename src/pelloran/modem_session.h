// Two mends to a driver session: it leaves the SIM's messages alone, and it lets the program end.
#pragma once

#include <Python.h>

namespace pelloran {

// Between GsmModem(port, BAUDRATE) and connect(): with no handler for new
// messages or status reports, connect() leaves the modem's AT+CNMI setting as
// it is, and notices of stored messages (+CMTI, +CDSI) never reach the
// driver, which would read the message and delete it from the SIM. Works
// only through attributes the modem object has; an object that refuses them
// is left as it is. 0, or -1 with an exception that is not an Exception set.
int leave_messages_alone(PyObject *modem) noexcept;

// After waitForNetworkCoverage(): cancels the driver's coverage timers whose
// wait has ended. Each wait arms a non-daemon 30 s timer and never cancels
// it, which keeps the program alive for 30 s after its message went out. A
// wait still running in another thread keeps its timer, and with it its
// timeout. Runs with an exception pending or not: 0 with none pending, or -1
// with one pending, the one that ended the wait, unchanged, unless the
// clean-up was itself interrupted by an exception that is not an Exception
// (a signal handler's KeyboardInterrupt), which then takes its place.
int end_coverage_timers() noexcept;

}  // namespace pelloran
