// The lock a probe or a sender holds on a serial device while it uses the line, and the fair wait for it.
#pragma once

#include <Python.h>

#ifndef _WIN32
#include <limits.h>
#include <sys/types.h>
#include <termios.h>
#endif

#include "ref.h"

namespace pelloran {

// The environment variable that names the folder of UUCP lock files.
inline constexpr char lock_dir_variable[] = "PELLORAN_LOCK_DIR";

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

    // Cancels a message body a sender left half-typed (killed at the "> "
    // prompt): writes ESC through our own descriptor at `baudrate`, waits
    // briefly for the modem's answer and discards what came in, so that the
    // driver's first command finds a modem that listens and no stray OK.
    // Only on a device whose lock we hold and that is a terminal; a speed
    // that is no standard one leaves the line untouched. Calls nothing on
    // `baudrate` but the int conversion of an exact int. 0, or -1 with an
    // exception set (out of memory only).
    int cancel_text_entry(PyObject *baudrate) const noexcept;

private:
    friend class WaitingLines;
#ifdef _WIN32
    void *mutex_ = nullptr;
#else
    struct Paths;
    int fd_ = -1;
    bool has_settings_ = false;
    bool has_lock_file_ = false;  // our lock file sits at paths_->file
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
    bool take_lock_file(const char *device) noexcept;
#endif
};

// The places one search for a port holds in the waiting lines of the ports
// it set aside, and the wait for the next change of any of them.
//
// A line is the set of files LWT.<place>.<device> in the lock folder, one per
// waiting sender, each kept under the flock of its sender's descriptor: the
// kernel drops that flock when the sender dies, so a killed waiter's file is
// known for dead by the next look, removed, and blocks nobody. A sender's
// place is the moment of its first wait (then its PID and a count), the same
// in every line it joins, so the order of the lines is the order of arrival
// across every port. A free port goes to the first live place in its line;
// a sender that has just released a port and comes back joins at the end.
class WaitingLines {
public:
    WaitingLines() noexcept = default;
    WaitingLines(const WaitingLines &) = delete;
    WaitingLines &operator=(const WaitingLines &) = delete;
    ~WaitingLines() { leave(); }

    // Our place, or null until the first join().
    const char *place() const noexcept { return place_[0] ? place_ : nullptr; }
    // Joins the line of the port `lock` just found busy. Where there is no
    // lock folder to write in, the search waits without a place. 0, or -1
    // with an exception set (out of memory).
    int join(const DeviceLock &lock) noexcept;
    // Leaves every line; after the port is taken, or when the search ends.
    void leave() noexcept;
    // One pause of the wait: until a lock file or a place in a line goes
    // (seen through inotify where there is one), or a short while passes;
    // the interpreter lock is released meanwhile, and pending signal
    // handlers run after it, so Ctrl-C or a raising SIGTERM handler ends a
    // wait promptly. Then the end set by end_waits, on any thread. 0, or -1
    // with a handler's exception, or the end's, set.
    int pause() const noexcept;

private:
#ifndef _WIN32
    struct Ticket {
        int fd;
        char *path;
    };
    char place_[48] = {};
    Ticket *tickets_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
    int watch_ = -1;  // inotify on the lock folder, or -1
#else
    char place_[1] = {};
#endif
};

// The bound on the wait for a held port, in seconds: PELLORAN_LOCK_TIMEOUT
// when set, else 120. 0 with `seconds` set, or -1 with ValueError set when the
// variable is not a number of seconds.
int lock_timeout(double &seconds) noexcept;

// Seconds on a clock that only goes forward.
double monotonic_seconds() noexcept;

// Makes every wait for a held port in the process, on every thread, end at
// its next pause by raising `exception_type` (an exception class); null lets
// waits go on again. Signal handlers run on the main thread alone, so this is
// how a stop reaches a wait on another thread. Call with the interpreter lock
// held.
void end_waits(PyObject *exception_type) noexcept;

}  // namespace pelloran
