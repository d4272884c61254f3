// Three mends to a driver session: it leaves the SIM's messages alone, it closes promptly, and it lets the program end.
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

// Between GsmModem(port, BAUDRATE) and connect(): the read timeout of the
// line the driver opens (SerialComms.timeout, a class attribute of 1 s) set
// to 50 ms on this modem object, so that close() returns within 50 ms
// instead of a second. The driver's reader thread reads one byte at a time
// and treats a read that times out as "nothing yet" and reads again; close()
// ends it by clearing a flag that the thread only sees when a read returns,
// so the timeout is how long close() waits. Answers are not read any later
// or sooner for it (a read returns as soon as a byte comes), and the waits
// for an answer keep their own timeouts (write's 5 to 35 s), which do not
// depend on this one. What it costs is the idle thread waking 20 times a
// second. Set only where the modem has the attribute; an object that refuses
// it is left as it is. 0, or -1 with an exception that is not an Exception set.
int close_promptly(PyObject *modem) noexcept;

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
