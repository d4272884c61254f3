// The fair wait for a held port: places in waiting lines kept under flock, the pause between two looks, the bound.
#include "waiting_lines.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif
#endif

#include "clock.h"
#include "errors.h"
#include "lock_folder.h"
#include "ref.h"

namespace pelloran {

namespace {

// The exception that ends every wait (end_waits), or null. Read and set with
// the interpreter lock held.
KeptRef waits_end_with;

// The bound the program set for every send of the process (set_wait_bound),
// negative where it set none. Read and set with the interpreter lock held.
double chosen_wait_bound = -1.0;

// After a pause: the handlers of pending signals, then the end set for every
// wait. 0, or -1 with an exception set.
int after_pause() noexcept {
    if (PyErr_CheckSignals() < 0) return -1;
    if (!waits_end_with) return 0;
    PyErr_SetNone(waits_end_with.get());
    return -1;
}

// How long one pause of a wait lasts when nothing tells us that a port
// freed. A freed port is noticed within this time, which is small next to
// the second or more a modem session takes.
constexpr int pause_milliseconds = 10;

#ifndef _WIN32

// With a watch on the lock folder, a sender that releases a port wakes the
// waiters at once, by removing its lock file. The pause is then only the
// bound for holders that leave no trace there (a flock alone, a holder
// killed with its lock file left behind), and the bound on how long a
// pending signal handler waits to run.
constexpr int watched_pause_milliseconds = 100;

// A place in the waiting lines: the wall clock in nanoseconds (the one clock
// every process reads alike), the PID and a count within the process, each
// zero-padded, so that comparing the texts compares the moments.
constexpr size_t place_length = 20 + 1 + 10 + 1 + 10;
constexpr char ticket_prefix[] = "LWT.";
constexpr size_t ticket_prefix_length = sizeof ticket_prefix - 1;

#ifdef __linux__
// True when the inotify events read from `watch` include the removal of a
// lock file or of a place in a line: the changes that can give a waiter
// its port. Our own temporary files come and go too, and wake no one.
bool port_may_have_freed(int watch) noexcept {
    alignas(struct inotify_event) char events[4096];
    bool freed = false;
    for (;;) {
        ssize_t size = read(watch, events, sizeof events);
        if (size <= 0) return freed;
        for (ssize_t at = 0; at < size;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(events + at);
            if (event->len && (std::strncmp(event->name, "LCK..", 5) == 0 ||
                               std::strncmp(event->name, ticket_prefix, ticket_prefix_length) == 0))
                freed = true;
            // Overflowed: something was missed; look again.
            if (event->mask & IN_Q_OVERFLOW) freed = true;
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
}
#endif

void wait_for_change(int watch) noexcept {
#ifdef __linux__
    if (watch >= 0) {
        long long until = monotonic_milliseconds() + watched_pause_milliseconds;
        for (;;) {
            long long left = until - monotonic_milliseconds();
            if (left <= 0) return;
            struct pollfd changed = {watch, POLLIN, 0};
            // A signal cuts the wait short (EINTR); its handler runs just after.
            if (poll(&changed, 1, static_cast<int>(left)) <= 0) return;
            if (port_may_have_freed(watch)) return;
        }
    }
#else
    (void)watch;
#endif
    struct timespec pause = {0, pause_milliseconds * 1000L * 1000L};
    // A signal cuts the pause short; its handler runs just after.
    nanosleep(&pause, nullptr);
}

#endif

}  // namespace

#ifdef _WIN32

// Windows: no waiting lines (waiters poll the named mutex).

int WaitingLines::join(const char *, const char *) noexcept { return 0; }

void WaitingLines::leave() noexcept {}

int WaitingLines::pause() const noexcept {
    Py_BEGIN_ALLOW_THREADS
    Sleep(pause_milliseconds);
    Py_END_ALLOW_THREADS
    return after_pause();
}

#else

bool waiter_ahead(const char *folder, const char *device, const char *place, const struct stat &device_stat) noexcept {
    if (!folder[0]) return false;
    DIR *listing = opendir(folder);
    if (!listing) return false;
    int folder_fd = dirfd(listing);
    if (folder_fd < 0) {
        closedir(listing);
        return false;
    }
    bool ahead = false;
    while (const struct dirent *entry = readdir(listing)) {
        const char *name = entry->d_name;
        if (std::strncmp(name, ticket_prefix, ticket_prefix_length) != 0) continue;
        const char *their_place = name + ticket_prefix_length;
        if (std::strlen(their_place) <= place_length || their_place[place_length] != '.' ||
            std::strcmp(their_place + place_length + 1, device) != 0)
            continue;
        // Ours, or behind us.
        if (place && std::strncmp(their_place, place, place_length) >= 0) continue;
        int fd = open_trusted(folder_fd, name, &device_stat);
        if (fd < 0) continue;
        bool lives = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(fd);
        if (lives) {
            ahead = true;
            break;
        }
        unlinkat(folder_fd, name, 0);
    }
    closedir(listing);
    return ahead;
}

int WaitingLines::join(const char *folder, const char *device) noexcept {
    if (!folder || !device || !folder[0]) return 0;
    if (!place_[0]) {
        static std::atomic<unsigned> count{0};
        struct timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long long nanoseconds = (static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL) +
                                         static_cast<unsigned long long>(now.tv_nsec);
        std::snprintf(place_, sizeof place_, "%020llu.%010ld.%010u", nanoseconds, static_cast<long>(getpid()),
                      count.fetch_add(1) + 1);
    }
    char ticket[PATH_MAX];
    int length = std::snprintf(ticket, sizeof ticket, "%s/%s%s.%s", folder, ticket_prefix, place_, device);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof ticket) return 0;
    for (size_t i = 0; i < count_; ++i)
        if (std::strcmp(tickets_[i].path, ticket) == 0) return 0;
    if (count_ == capacity_) {
        size_t capacity = capacity_ ? 2 * capacity_ : 4;
        auto *grown = static_cast<Ticket *>(std::realloc(tickets_, capacity * sizeof(Ticket)));
        if (!grown) {
            PyErr_NoMemory();
            return -1;
        }
        tickets_ = grown;
        capacity_ = capacity;
    }
    char *kept = strdup(ticket);
    if (!kept) {
        PyErr_NoMemory();
        return -1;
    }
    // Made under another name and flocked before it is renamed into the
    // line, so that no one ever finds it unlocked and takes it for dead. The
    // name is unpredictable, so that no one can take it first.
    char prefix[NAME_MAX + 1];
    int prefix_length = std::snprintf(prefix, sizeof prefix, "LWT+%s.%s.", place_, device);
    char temporary[PATH_MAX];
    int fd = prefix_length > 0 && static_cast<size_t>(prefix_length) < sizeof prefix
                 ? create_unpredictable(folder, prefix, temporary)
                 : -1;
    if (fd < 0) {
        std::free(kept);
        return 0;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || rename(temporary, ticket) != 0) {
        unlink(temporary);
        close(fd);
        std::free(kept);
        return 0;
    }
    tickets_[count_++] = Ticket{fd, kept};
#ifdef __linux__
    // Watched from now on, before the next look at the ports set aside, so
    // that a release between that look and the pause is not missed.
    if (watch_ < 0) {
        watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_ >= 0 && inotify_add_watch(watch_, folder, IN_DELETE) < 0) {
            close(watch_);
            watch_ = -1;
        }
    }
#endif
    return 0;
}

void WaitingLines::leave() noexcept {
    for (size_t i = 0; i < count_; ++i) {
        unlink(tickets_[i].path);
        close(tickets_[i].fd);
        std::free(tickets_[i].path);
    }
    std::free(tickets_);
    tickets_ = nullptr;
    count_ = capacity_ = 0;
    if (watch_ >= 0) close(watch_);
    watch_ = -1;
}

int WaitingLines::pause() const noexcept {
    int watch = watch_;
    Py_BEGIN_ALLOW_THREADS
    wait_for_change(watch);
    Py_END_ALLOW_THREADS
    return after_pause();
}

#endif

int wait_bound(double &seconds) noexcept {
    if (chosen_wait_bound >= 0.0) {
        seconds = chosen_wait_bound;
        return 0;
    }
    seconds = 120.0;
    const char *text = std::getenv(lock_timeout_variable);
    if (!text || !*text) return 0;
    double value = PyOS_string_to_double(text, nullptr, nullptr);
    if (value == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
        discard_exception();
    } else if (value >= 0.0) {
        seconds = value;
        return 0;
    }
    Ref shown = Ref::steal(PyUnicode_DecodeFSDefault(text));
    if (shown)
        PyErr_Format(PyExc_ValueError, "%s must be a number of seconds, 0 or more, not %R", lock_timeout_variable,
                     shown.get());
    return -1;
}

double set_wait_bound(double seconds) noexcept {
    double before = chosen_wait_bound;
    chosen_wait_bound = seconds >= 0.0 ? seconds : -1.0;
    return before;
}

void end_waits(PyObject *exception_type) noexcept {
    waits_end_with.reset(exception_type ? Ref::borrow(exception_type) : Ref());
}

}  // namespace pelloran
