// The PIN in a driver session: offered only to a SIM that asks for its PIN, and kept out of the driver's records.
#pragma once

#include <Python.h>

#include "ref.h"

namespace pelloran {

// Between GsmModem(port, BAUDRATE) and connect(PIN): connect() leaves the SIM
// to the modem's _unlockSim(pin), which sends AT+CPIN="<pin>" whenever
// AT+CPIN? is not READY. A SIM that wants its PUK takes that value as a PUK
// and spends one of its ten tries on it; after the tenth it is blocked for
// good. So the modem's _unlockSim is replaced, on this modem object alone, by
// one that asks AT+CPIN? as the driver does and offers the PIN only to
// "+CPIN: SIM PIN". Any other lock ends the connect with the driver's
// CmeError for that state (PukRequiredError for "SIM PUK"), and the PIN's
// command is masked in an exception raised by offering it. Only the driver's
// own _unlockSim is replaced: a modem class that brings its own is left as it
// is. 0, or -1 with an exception set.
int offer_pin_only_when_asked(PyObject *modem) noexcept;

// While a session runs, the PIN masked as **** in the records of the driver's
// logger (modem.log), through a filter of that logger: a user who turns on
// DEBUG sees `write: AT+CPIN="****"`. Handlers are left alone. The filter goes
// when the object does, or when another session starts on it.
class PinMask {
public:
    PinMask() noexcept = default;
    PinMask(const PinMask &) = delete;
    PinMask &operator=(const PinMask &) = delete;
    ~PinMask() { stop(); }

    // Masks `pin` (None: nothing to mask) in the records of `modem`'s logger.
    // A modem without a logger that takes filters is left as it is. 0, or -1
    // with an exception that is not an Exception set.
    int start(PyObject *modem, PyObject *pin) noexcept;
    // Removes the filter, if any; runs with an exception pending or not and
    // leaves it as it was.
    void stop() noexcept;

private:
    Ref logger_, filter_;
};

}  // namespace pelloran
