// The lock a probe or a sender holds on a serial device while it uses the line.
#pragma once

#include <Python.h>

#ifndef _WIN32
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#endif

#include "lock_folder.h"
#include "ref.h"

namespace pelloran {

// What one attempt at a port's lock found.
enum class LockAttempt : unsigned char {
    taken,   // the port is ours until release(), or its name takes no lock
    busy,    // another holder has it, or others wait for it: leave the line alone
    failed,  // an exception is set
};

// Who kept a port from us at the last busy attempt, for the texts that name it.
enum class Holder : unsigned char {
    none,
    exclusive_open,  // opened exclusively (TIOCEXCL): our open failed with EBUSY
    flock,           // another open of the device holds its flock
    lock_file,       // a UUCP lock file names a process that runs
    waiters,         // free, but senders that came first wait for it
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
    ~DeviceLock();

    // One attempt at `port`'s lock, without waiting; drops any lock held
    // before. A name that is not a terminal device (a test's stand-in, COM3
    // off Windows) is `taken` without a lock. `place` is the caller's place
    // in the ports' waiting lines (WaitingLines::place), or null for a caller
    // that has not waited yet: a free port is `busy` while a waiter that came
    // before the caller waits for it.
    LockAttempt try_lock(PyObject *port, const char *place = nullptr) noexcept;
    // Puts the terminal settings back, removes our lock file and lets go.
    void release() noexcept;

    // Who held the port at the last `busy` attempt, in words: the lock file,
    // its PID and that process's name where the lock file was the holder. A
    // new str, or null with an exception set.
    Ref holder_text() const noexcept;

    // Our open descriptor of the device while we hold its lock, else -1
    // (always -1 on Windows, where the lock is a mutex).
    int descriptor() const noexcept;

    // True while we hold the lock when its last holder ended without letting
    // go: its lock file named a process that no longer runs. Such a holder
    // may have been cut off in the middle of a dialogue, with answers still
    // on their way.
    bool holder_died() const noexcept;

    // The lock folder and the device's own name, for the waiting line of the
    // port the last attempt found busy: false where there is no line to join
    // (no lock folder, or the attempt was not busy).
    bool line(const char *&folder, const char *&device) const noexcept;

private:
#ifdef _WIN32
    void *mutex_ = nullptr;
#else
    struct Paths;
    int fd_ = -1;
    bool has_settings_ = false;
    bool has_lock_file_ = false;  // our lock file sits at paths_->file
    bool holder_died_ = false;    // the lock file we replaced named a process that had ended
    Holder holder_ = Holder::none;
    pid_t holder_pid_ = 0;
    char holder_name_[17] = {};  // the holding process's name, /proc/PID/comm
    struct termios settings_{};
    // The paths of the last attempt at a device node that exists. Allocated
    // then, not a set of PATH_MAX arrays in the object: a DeviceLock sits in
    // the frame of every send_sms and serial_ports call, and a call loop
    // between the two (one rebound to call the other) nests thousands of
    // those frames before the interpreter's recursion limit is reached.
    Paths *paths_ = nullptr;

    LockAttempt lock_device(const char *path, const char *place) noexcept;
    bool take_lock_file(const char *device, const struct stat &device_stat) noexcept;
#endif
};

}  // namespace pelloran
