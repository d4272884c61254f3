// send_sms(phone_number, text): the first modem that connects with coverage sends the message.
#pragma once

#include <Python.h>

#include "ref.h"

namespace pelloran {

// A new send_sms function reading its names (serial_ports, GsmModem,
// BAUDRATE, PIN) from `globals` at each call, annotated
// (phone_number: str, text: str) -> int. Null with an exception set on failure.
Ref make_send_sms(PyObject *globals) noexcept;

}  // namespace pelloran
