// Ending a message body that a sender killed at the "> " prompt left open, before the next session starts.
#pragma once

#include <Python.h>

#include "device_lock.h"

namespace pelloran {

// Cancels a message body a sender left half-typed (killed at the "> "
// prompt): writes ESC through the descriptor of `lock` at `baudrate`, waits
// briefly for the modem's answer and discards what came in, so that the
// driver's first command finds a modem that listens and no stray OK. Only on
// a device whose lock `lock` holds and that is a terminal; a speed that is no
// standard one leaves the line untouched. Calls nothing on `baudrate` but the
// int conversion of an exact int. 0, or -1 with an exception set (out of
// memory only).
int cancel_text_entry(const DeviceLock &lock, PyObject *baudrate) noexcept;

}  // namespace pelloran
