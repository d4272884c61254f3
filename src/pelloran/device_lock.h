// The lock a probe or a sender holds on a serial device while it uses the line.
#pragma once

#include <Python.h>

#ifndef _WIN32
#include <limits.h>
#include <termios.h>
#endif

namespace pelloran {

// What one attempt at a port's lock found.
enum class LockAttempt : unsigned char {
    taken,   // the port is ours until release(), or its name takes no lock
    busy,    // another holder has it: leave the line alone
    failed,  // an exception is set
};

// An exclusive hold on one serial device, shared politely with every program
// that honours either of the two conventions for it:
// - flock() on the device itself, the lock pyserial takes with exclusive=True
//   and modern terminal programs take; the kernel drops it when its holder
//   exits or dies, so a killed sender never leaves the port held;
// - a UUCP lock file LCK..<device> in the lock folder (HDB format: the PID as
//   ten right-aligned digits and a newline), honoured by minicom and its
//   kind; one whose PID no longer lives is stale and ignored.
// On Windows, where COM ports open exclusively, a named mutex per port makes
// senders wait for each other instead of failing to open.
//
// The device stays open through our descriptor while the lock is held, so
// its terminal settings are saved when it is taken and put back on release:
// a probe or a session leaves the line as it found it.
class DeviceLock {
public:
    DeviceLock() noexcept = default;
    DeviceLock(const DeviceLock &) = delete;
    DeviceLock &operator=(const DeviceLock &) = delete;
    ~DeviceLock() { release(); }

    // One attempt at `port`'s lock, without waiting; drops any lock held
    // before. A name that is not a terminal device (a test's stand-in, COM3
    // off Windows) is `taken` without a lock.
    LockAttempt try_lock(PyObject *port) noexcept;
    // Puts the terminal settings back, removes our lock file and lets go.
    void release() noexcept;

private:
#ifdef _WIN32
    void *mutex_ = nullptr;
#else
    int fd_ = -1;
    bool has_settings_ = false;
    struct termios settings_{};
    // Our UUCP lock file's path while we hold one, else null. Allocated, not
    // a PATH_MAX array in the object: a DeviceLock sits in the frame of every
    // send_sms and serial_ports call, and a call loop between the two (one
    // rebound to call the other) nests thousands of those frames before the
    // interpreter's recursion limit is reached.
    char *lock_file_ = nullptr;
#endif
};

// The bound on the wait for a held port, in seconds: PELLORAN_LOCK_TIMEOUT
// when set, else 120. 0 with `seconds` set, or -1 with ValueError set when the
// variable is not a number of seconds.
int lock_timeout(double &seconds) noexcept;

// Seconds on a clock that only goes forward.
double monotonic_seconds() noexcept;

// One short pause while waiting for held ports: the interpreter lock is
// released meanwhile, and pending signal handlers run after it, so Ctrl-C
// ends a wait promptly. 0, or -1 with a handler's exception set.
int pause_for_lock() noexcept;

}  // namespace pelloran
