// Ending a message body that a sender killed at the "> " prompt left open, before the next session starts.
#pragma once

#include <Python.h>

#include "device_lock.h"

namespace pelloran {

// Cancels a message body a sender left half-typed (killed at the "> "
// prompt): writes "AT", CR and ESC through the descriptor of `lock` at
// `baudrate`, reads the one final result code that answers them and
// discards it, so that the driver's first command finds a modem that listens
// and no stray OK. A modem that listens already costs one exchange, with no
// fixed wait. Where the last session on the line was cut off (its holder
// died, or it left answers unread), answers of that session may still be on
// their way: there ESC alone is written and the answers are read until the
// line is quiet, a wait of 50 ms on a modem that listens. Only on a device whose lock `lock` holds and that is a
// terminal; a speed that is no standard one leaves the line untouched. Calls nothing on `baudrate` but the
// int conversion of an exact int. 0, or -1 with an exception set (out of
// memory only).
int cancel_text_entry(const DeviceLock &lock, PyObject *baudrate) noexcept;

}  // namespace pelloran
