// The bridge to Python's logging: records on the logger "pelloran", and nothing when nobody listens.
#pragma once

#include <Python.h>

#include <cstddef>
#include <initializer_list>

namespace pelloran::log {

// Python's level numbers.
enum class Level : unsigned char { debug = 10, info = 20, warning = 30 };

// Whether a record of `level` on the logger "pelloran" would be handled now.
// A function asks once per call and keeps the answer, so that a search with
// logging off costs one call of logger.isEnabledFor and no more. The first
// use imports logging and gives the logger a NullHandler, as libraries do,
// so that an application that never configured logging sees nothing on its
// standard error. 1 or 0; when logging cannot be reached (a broken logging
// module, a failing isEnabledFor) the answer is 0 and that Exception is
// dropped: logging never changes what the functions return or raise. -1 only
// for a BaseException that is not an Exception (KeyboardInterrupt from a
// signal handler that ran inside logging's code), which is left set.
int enabled(Level level) noexcept;

// A keyword of the record's `extra`: an attribute of the LogRecord, for
// handlers that want the facts without parsing the message.
struct Field {
    const char *name;
    PyObject *value;
};

// logger.log(level, message, *args, extra={fields}), with at most eight args. `message` is a
// %-format for logging's own formatting, done only if a handler takes the
// record. The caller has asked `enabled` first. 0, or -1 as for `enabled`.
int record(Level level, const char *message, PyObject *const *args, size_t arg_count, const Field *fields,
           size_t field_count) noexcept;

inline int record(Level level, const char *message, std::initializer_list<PyObject *> args,
                  std::initializer_list<Field> fields) noexcept {
    return record(level, message, args.begin(), args.size(), fields.begin(), fields.size());
}

}  // namespace pelloran::log
