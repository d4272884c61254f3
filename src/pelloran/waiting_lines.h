// The fair wait for a held port: the waiting lines that serve senders in the order they came, and its bound.
#pragma once

#include <Python.h>

#include <cstddef>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace pelloran {

// The environment variable that bounds a send's wait for a held port.
inline constexpr char lock_timeout_variable[] = "PELLORAN_LOCK_TIMEOUT";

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
    // Joins the line of `device` (the device's own name) in the lock folder
    // `folder`; null for either (no folder to write in) waits without a
    // place. 0, or -1 with an exception set (out of memory).
    int join(const char *folder, const char *device) noexcept;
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

#ifndef _WIN32
// True when a live waiter that came before `place` (any live waiter, with no
// place) waits for `device` (its name; `device_stat`, what it is) in the lock
// folder `folder`. Only places the folder's rules trust count (open_trusted:
// a regular file, no link, of a user who may use the device), so that no one
// who may not use the device can hold it up by a place of their making.
// Places of waiters that died are removed on the way. Called without the
// interpreter lock.
bool waiter_ahead(const char *folder, const char *device, const char *place, const struct stat &device_stat) noexcept;
#endif

// The bound on the wait for a held port, in seconds: the one the program set
// through set_wait_bound, else PELLORAN_LOCK_TIMEOUT when set, else 120. 0
// with `seconds` set, or -1 with ValueError set when the variable is not a
// number of seconds.
int wait_bound(double &seconds) noexcept;

// Sets the bound every send of the process waits by from now on, in place of
// the environment's; a negative value goes back to the environment's. Returns
// the bound set before, negative where none was. Call with the interpreter
// lock held.
double set_wait_bound(double seconds) noexcept;

// Makes every wait for a held port in the process, on every thread, end at
// its next pause by raising `exception_type` (an exception class); null lets
// waits go on again. Signal handlers run on the main thread alone, so this is
// how a stop reaches a wait on another thread. Call with the interpreter lock
// held.
void end_waits(PyObject *exception_type) noexcept;

}  // namespace pelloran
