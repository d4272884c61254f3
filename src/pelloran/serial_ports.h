// serial_ports(): the names of the serial ports that open and close.
#pragma once

#include <Python.h>

#include "ref.h"

namespace pelloran {

// A new serial_ports function reading its names (sys, glob, serial) from
// `globals` at each call. Null with an exception set on failure.
Ref make_serial_ports(PyObject *globals) noexcept;

}  // namespace pelloran
