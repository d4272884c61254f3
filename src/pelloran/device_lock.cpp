// The device lock: flock() on the device, UUCP lock files and fair waiting lines, or a named mutex on Windows.
#include "device_lock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include <cwctype>
#else
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif
#endif

#include "errors.h"
#include "ref.h"

namespace pelloran {

namespace {

// The exception that ends every wait (end_waits), or null. Read and set with
// the interpreter lock held.
KeptRef waits_end_with;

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

// The answer to ESC: a modem in text entry confirms within a few
// milliseconds; one in command mode says nothing, so the first wait is the
// whole cost on a modem that listens already. After the first byte, reading
// goes on until the line is quiet, within an overall bound.
constexpr int answer_milliseconds = 50;
constexpr int quiet_milliseconds = 20;
constexpr int answer_bound_milliseconds = 500;

// A place in the waiting lines: the wall clock in nanoseconds (the one clock
// every process reads alike), the PID and a count within the process, each
// zero-padded, so that comparing the texts compares the moments.
constexpr size_t place_length = 20 + 1 + 10 + 1 + 10;
constexpr char ticket_prefix[] = "LWT.";
constexpr size_t ticket_prefix_length = sizeof ticket_prefix - 1;

// The path of `port` in the file system's encoding, read in place from a
// compact ASCII str (what every device name is), else from `encoded`. 1 with
// `path` set; 0 when the name cannot be a device node (not text, unencodable,
// a NUL inside, too long), which takes no lock and raises nothing; -1 with
// an exception set (out of memory).
int device_path(PyObject *port, Ref &encoded, const char *&path) noexcept {
    if (!PyUnicode_Check(port)) return 0;
    Py_ssize_t size = 0;
    if (PyUnicode_IS_COMPACT_ASCII(port)) {
        // ASCII is itself in every encoding a file system name can have here.
        path = static_cast<const char *>(PyUnicode_DATA(port));
        size = PyUnicode_GET_LENGTH(port);
    } else {
        encoded = Ref::steal(PyUnicode_EncodeFSDefault(port));
        if (!encoded) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) return -1;
            // The serial package will say what it thinks of such a name.
            discard_exception();
            return 0;
        }
        path = PyBytes_AS_STRING(encoded.get());
        size = PyBytes_GET_SIZE(encoded.get());
    }
    return size > 0 && size < PATH_MAX && std::strlen(path) == static_cast<size_t>(size) ? 1 : 0;
}

bool is_folder(const char *path) noexcept {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The folder of UUCP lock files: PELLORAN_LOCK_DIR when set, else /var/lock,
// else /run/lock (where /var/lock is missing, or only a dangling link); empty
// when there is none. Reads the environment, so it runs with the interpreter
// lock held, as every change of os.environ does.
void lock_folder(char (&folder)[PATH_MAX]) noexcept {
    const char *chosen = std::getenv(lock_dir_variable);
    if (!chosen || !*chosen) chosen = is_folder("/var/lock") ? "/var/lock" : is_folder("/run/lock") ? "/run/lock" : "";
    int length = std::snprintf(folder, sizeof folder, "%s", chosen);
    if (length < 0 || static_cast<size_t>(length) >= sizeof folder) folder[0] = '\0';
}

// The PID in a UUCP lock file: HDB's ten ASCII digits, or the four binary
// bytes of the older format. 0 when there is no such file or no PID in it:
// a folder, a FIFO (opened without waiting for a writer, read as empty), or
// a number that is no PID.
pid_t lock_file_pid(const char *file) noexcept {
    int fd = open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    char text[32];
    ssize_t size = read(fd, text, sizeof text - 1);
    close(fd);
    if (size <= 0) return 0;
    if (size == 4 && std::memchr(text, '\0', 4)) {
        int binary;
        std::memcpy(&binary, text, sizeof binary);
        return binary > 0 ? static_cast<pid_t>(binary) : 0;
    }
    text[size] = '\0';
    char *end = nullptr;
    long pid = std::strtol(text, &end, 10);
    if (end == text || pid <= 0 || pid > INT_MAX) return 0;
    return static_cast<pid_t>(pid);
}

// True when `pid` names a process that lives (one we may not signal lives too).
bool pid_lives(pid_t pid) noexcept { return kill(pid, 0) == 0 || errno == EPERM; }

// A lock file of another process that still runs.
bool held_by_other(pid_t owner) noexcept { return owner > 0 && owner != getpid() && pid_lives(owner); }

// The name of process `pid` from /proc/PID/comm, or empty where there is none.
void process_name(pid_t pid, char (&name)[17]) noexcept {
    name[0] = '\0';
    char file[32];
    std::snprintf(file, sizeof file, "/proc/%ld/comm", static_cast<long>(pid));
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t size = read(fd, name, sizeof name - 1);
    close(fd);
    size = std::max<ssize_t>(size, 0);
    name[size] = '\0';
    if (size > 0 && name[size - 1] == '\n') name[size - 1] = '\0';
}

// Puts our own lock file at `file`: written whole under a temporary name and
// linked into place, so that no reader ever sees it half written, and a
// stale one is replaced. The temporary name is created, never opened: a
// name that exists already (a link someone placed there, to have us write
// our PID into its target) is refused, and the lock goes without its file.
// 1 when it is in place; 0 when it could not be written; -1 when a live
// process turned out to hold the device meanwhile, its PID in `owner`.
int write_lock_file(const char *file, const char *folder, const char *device, pid_t &owner) noexcept {
    char temporary[PATH_MAX + 64];
    int length =
        std::snprintf(temporary, sizeof temporary, "%s/LTMP.%s.%ld", folder, device, static_cast<long>(getpid()));
    if (length < 0 || static_cast<size_t>(length) >= sizeof temporary) return 0;
    int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return 0;
    char text[16];
    int size = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
    // Readable by every program that checks the file, whatever our umask.
    bool complete = fchmod(fd, 0644) == 0 && write(fd, text, static_cast<size_t>(size)) == size;
    complete = close(fd) == 0 && complete;
    int result = 0;
    for (int round = 0; complete && round < 2; ++round) {
        if (link(temporary, file) == 0) {
            result = 1;
            break;
        }
        if (errno != EEXIST) break;
        owner = lock_file_pid(file);
        if (held_by_other(owner)) {
            result = -1;
            break;
        }
        unlink(file);
    }
    unlink(temporary);
    return result;
}

// True when a live waiter that came before `place` (any live waiter, with no
// place) waits for `device`. Places of waiters that died are removed on the
// way: the flock their sender kept on them is gone.
bool waiter_ahead(const char *folder, const char *device, const char *place) noexcept {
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
        int fd = openat(folder_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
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

// The termios constant for a line speed in bits per second; false for a
// speed that has none.
bool standard_speed(long bits_per_second, speed_t &speed) noexcept {
    static const struct {
        long rate;
        speed_t speed;
    } speeds[] = {
        {1200, B1200},     {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
        {38400, B38400},   {57600, B57600}, {115200, B115200}, {230400, B230400},
#ifdef B460800
        {460800, B460800},
#endif
#ifdef B921600
        {921600, B921600},
#endif
    };
    for (const auto &entry : speeds) {
        if (entry.rate == bits_per_second) {
            speed = entry.speed;
            return true;
        }
    }
    return false;
}

// Milliseconds on the monotonic clock.
long long milliseconds_now() noexcept {
    struct timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<long long>(now.tv_sec) * 1000) + (now.tv_nsec / 1000000);
}

// ESC at `speed` on the open device `fd`, then what it answers read and
// dropped. Raw and without flow control, so that nothing the line is set to
// translates or holds back the byte; the driver's open sets the line as it
// wants it afterwards, and release() puts back what we found.
void send_escape(int fd, speed_t speed) noexcept {
    struct termios line{};
    if (tcgetattr(fd, &line) != 0) return;
    cfmakeraw(&line);
    line.c_cflag |= CLOCAL | CREAD;
    line.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    if (cfsetispeed(&line, speed) != 0 || cfsetospeed(&line, speed) != 0) return;
    if (tcsetattr(fd, TCSANOW, &line) != 0) return;
    // Whatever came in before is no answer to the ESC.
    tcflush(fd, TCIFLUSH);
    const char escape = 0x1b;
    if (write(fd, &escape, 1) != 1) return;
    long long bound = milliseconds_now() + answer_bound_milliseconds;
    int wait = answer_milliseconds;
    for (;;) {
        struct pollfd readable = {fd, POLLIN, 0};
        if (poll(&readable, 1, wait) <= 0 || !(readable.revents & POLLIN)) break;
        char answer[64];
        if (read(fd, answer, sizeof answer) <= 0) break;
        long long left = bound - milliseconds_now();
        if (left <= 0) break;
        wait = left < quiet_milliseconds ? static_cast<int>(left) : quiet_milliseconds;
    }
    tcflush(fd, TCIFLUSH);
}

#endif

}  // namespace

#ifdef _WIN32

// Windows: the named mutex only. No waiting lines (waiters poll) and no ESC
// (the mutex gives us no handle on the device); never compiled here, so kept
// to the least that keeps the senders' calls meaning the same.

DeviceLock::~DeviceLock() { release(); }

LockAttempt DeviceLock::try_lock(PyObject *port, const char *) noexcept {
    release();
    if (!PyUnicode_Check(port)) return LockAttempt::taken;
    Py_ssize_t length = 0;
    wchar_t *text = PyUnicode_AsWideCharString(port, &length);
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return LockAttempt::failed;
        discard_exception();
        return LockAttempt::taken;
    }
    // One mutex per port, in the namespace every session sees; a backslash
    // would name a namespace, and COM3 and com3 are the same port.
    wchar_t name[300] = L"Global\\pelloran-port-";
    size_t used = wcslen(name);
    bool fits = static_cast<size_t>(length) + used < sizeof name / sizeof name[0];
    for (Py_ssize_t i = 0; fits && i < length; ++i)
        name[used++] = text[i] == L'\\' ? L'/' : static_cast<wchar_t>(std::towupper(text[i]));
    name[fits ? used : 0] = L'\0';
    PyMem_Free(text);
    if (!fits) return LockAttempt::taken;
    HANDLE mutex = nullptr;
    DWORD waited = WAIT_FAILED;
    Py_BEGIN_ALLOW_THREADS
    mutex = CreateMutexW(nullptr, FALSE, name);
    if (mutex) waited = WaitForSingleObject(mutex, 0);
    Py_END_ALLOW_THREADS
    // A mutex we may not open belongs to another user: nothing to share.
    if (!mutex) return LockAttempt::taken;
    // An abandoned mutex is ours: its holder died without letting go.
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        mutex_ = mutex;
        return LockAttempt::taken;
    }
    CloseHandle(mutex);
    return waited == WAIT_TIMEOUT ? LockAttempt::busy : LockAttempt::taken;
}

void DeviceLock::release() noexcept {
    if (!mutex_) return;
    ReleaseMutex(static_cast<HANDLE>(mutex_));
    CloseHandle(static_cast<HANDLE>(mutex_));
    mutex_ = nullptr;
}

Ref DeviceLock::holder_text() const noexcept { return Ref::steal(PyUnicode_FromString("held by another sender")); }

int DeviceLock::cancel_text_entry(PyObject *) const noexcept { return 0; }

int WaitingLines::join(const DeviceLock &) noexcept { return 0; }

void WaitingLines::leave() noexcept {}

int WaitingLines::pause() const noexcept {
    Py_BEGIN_ALLOW_THREADS
    Sleep(pause_milliseconds);
    Py_END_ALLOW_THREADS
    return after_pause();
}

#else

// The paths of one attempt: where the lock files live, the device the name
// leads to, and its lock file.
struct DeviceLock::Paths {
    char folder[PATH_MAX];
    char device[PATH_MAX];
    const char *base;  // the device's own name, inside `device`
    char file[PATH_MAX + 16];
};

DeviceLock::~DeviceLock() {
    release();
    std::free(paths_);
}

LockAttempt DeviceLock::try_lock(PyObject *port, const char *place) noexcept {
    release();
    holder_ = Holder::none;
    Ref encoded;
    const char *path = nullptr;
    int named = device_path(port, encoded, path);
    if (named <= 0) return named < 0 ? LockAttempt::failed : LockAttempt::taken;
    // A name that names nothing (a stand-in, COM3 off Windows) is left to
    // the serial package, as before. The check is quick enough to make with
    // the interpreter lock held, which keeps such names cheap; only a name
    // that exists costs the buffers below.
    if (access(path, F_OK) != 0) return LockAttempt::taken;
    if (!paths_) {
        paths_ = static_cast<Paths *>(std::malloc(sizeof(Paths)));
        if (!paths_) {
            PyErr_NoMemory();
            return LockAttempt::failed;
        }
    }
    lock_folder(paths_->folder);
    LockAttempt result = LockAttempt::taken;
    // `path` may be the text of `port` itself, which our caller keeps alive
    // and no one can change.
    Py_BEGIN_ALLOW_THREADS
    result = lock_device(path, place);
    Py_END_ALLOW_THREADS
    return result;
}

// The steps of an attempt on a device node that exists, without the
// interpreter lock: open, a terminal?, our turn?, flock, lock file.
LockAttempt DeviceLock::lock_device(const char *path, const char *place) noexcept {
    // The lock file and the waiting line are named after the device itself,
    // so that /dev/serial/by-id/... and /dev/ttyUSB0 meet on one file.
    if (!realpath(path, paths_->device)) std::snprintf(paths_->device, sizeof paths_->device, "%s", path);
    const char *slash = std::strrchr(paths_->device, '/');
    paths_->base = slash ? slash + 1 : paths_->device;

    // Non-blocking, so that a line without carrier does not hold the open;
    // no controlling terminal, so that a sender run without one does not
    // acquire the modem as its terminal.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // EBUSY: opened exclusively (TIOCEXCL) by its holder. Any other
        // failure is the serial package's to report when it opens.
        if (errno != EBUSY) return LockAttempt::taken;
        holder_ = Holder::exclusive_open;
        return LockAttempt::busy;
    }
    // Only terminal devices, which every serial port is, are locked: a
    // regular file or another kind of node named as a port (/dev/null) is not.
    if (!isatty(fd)) {
        close(fd);
        return LockAttempt::taken;
    }
    if (waiter_ahead(paths_->folder, paths_->base, place)) {
        close(fd);
        holder_ = Holder::waiters;
        return LockAttempt::busy;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        bool held = errno == EWOULDBLOCK;
        close(fd);
        if (!held) return LockAttempt::taken;
        holder_ = Holder::flock;
        return LockAttempt::busy;
    }
    if (!take_lock_file(paths_->base)) {
        close(fd);
        return LockAttempt::busy;
    }
    fd_ = fd;
    has_settings_ = tcgetattr(fd, &settings_) == 0;
    return LockAttempt::taken;
}

// Our lock file for `device`, unless a live process holds one. True when the
// port is ours (with a file, or without one where none can be written).
bool DeviceLock::take_lock_file(const char *device) noexcept {
    const char *folder = paths_->folder;
    char *file = paths_->file;
    int length = folder[0] ? std::snprintf(file, sizeof paths_->file, "%s/LCK..%s", folder, device) : -1;
    if (length <= 0 || static_cast<size_t>(length) >= sizeof paths_->file) return true;
    pid_t owner = lock_file_pid(file);
    int written = held_by_other(owner) ? -1 : write_lock_file(file, folder, device, owner);
    if (written < 0) {
        holder_ = Holder::lock_file;
        holder_pid_ = owner;
        process_name(owner, holder_name_);
        return false;
    }
    has_lock_file_ = written > 0;
    return true;
}

void DeviceLock::release() noexcept {
    if (fd_ < 0) return;
    // Whatever the session set (speed, raw mode, flow control) goes: a serial
    // console on the line keeps working after a probe.
    if (has_settings_) tcsetattr(fd_, TCSANOW, &settings_);
    // Only our own file: one that names another PID is not ours to remove.
    if (has_lock_file_ && lock_file_pid(paths_->file) == getpid()) unlink(paths_->file);
    has_lock_file_ = false;
    // Closing our descriptor drops the flock.
    close(fd_);
    fd_ = -1;
    has_settings_ = false;
}

Ref DeviceLock::holder_text() const noexcept {
    switch (holder_) {
    case Holder::exclusive_open:
        return Ref::steal(PyUnicode_FromFormat("opened exclusively by another program (%s)", std::strerror(EBUSY)));
    case Holder::flock:
        return Ref::steal(PyUnicode_FromString("locked by another sender or program (flock)"));
    case Holder::waiters:
        return Ref::steal(PyUnicode_FromString("other senders came first and wait for it"));
    case Holder::lock_file: {
        Ref file = Ref::steal(PyUnicode_DecodeFSDefault(paths_->file));
        if (!file) return {};
        if (!holder_name_[0])
            return Ref::steal(PyUnicode_FromFormat("lock file %U names process %ld, which is running", file.get(),
                                                   static_cast<long>(holder_pid_)));
        Ref name = Ref::steal(PyUnicode_DecodeFSDefault(holder_name_));
        if (!name) return {};
        return Ref::steal(PyUnicode_FromFormat("lock file %U names process %ld (%U), which is running", file.get(),
                                               static_cast<long>(holder_pid_), name.get()));
    }
    case Holder::none:
        break;
    }
    return Ref::steal(PyUnicode_FromString("held by another sender or program"));
}

int DeviceLock::cancel_text_entry(PyObject *baudrate) const noexcept {
    if (fd_ < 0 || !PyLong_Check(baudrate)) return 0;
    int overflow = 0;
    long rate = PyLong_AsLongAndOverflow(baudrate, &overflow);
    if (rate == -1 && PyErr_Occurred()) return -1;
    speed_t speed;
    if (overflow || !standard_speed(rate, speed)) return 0;
    int fd = fd_;
    Py_BEGIN_ALLOW_THREADS
    send_escape(fd, speed);
    Py_END_ALLOW_THREADS
    return 0;
}

int WaitingLines::join(const DeviceLock &lock) noexcept {
    const DeviceLock::Paths *paths = lock.paths_;
    if (!paths || !paths->folder[0] || lock.holder_ == Holder::none) return 0;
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
    char temporary[PATH_MAX];
    int length = std::snprintf(ticket, sizeof ticket, "%s/%s%s.%s", paths->folder, ticket_prefix, place_, paths->base);
    int temporary_length =
        std::snprintf(temporary, sizeof temporary, "%s/LWT+%s.%s", paths->folder, place_, paths->base);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof ticket || temporary_length <= 0 ||
        static_cast<size_t>(temporary_length) >= sizeof temporary)
        return 0;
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
    // line, so that no one ever finds it unlocked and takes it for dead.
    int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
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
        if (watch_ >= 0 && inotify_add_watch(watch_, paths->folder, IN_DELETE) < 0) {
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

namespace {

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
        long long until = milliseconds_now() + watched_pause_milliseconds;
        for (;;) {
            long long left = until - milliseconds_now();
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

}  // namespace

int WaitingLines::pause() const noexcept {
    int watch = watch_;
    Py_BEGIN_ALLOW_THREADS
    wait_for_change(watch);
    Py_END_ALLOW_THREADS
    return after_pause();
}

#endif

int lock_timeout(double &seconds) noexcept {
    seconds = 120.0;
    const char *text = std::getenv("PELLORAN_LOCK_TIMEOUT");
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
        PyErr_Format(PyExc_ValueError, "PELLORAN_LOCK_TIMEOUT must be a number of seconds, 0 or more, not %R",
                     shown.get());
    return -1;
}

void end_waits(PyObject *exception_type) noexcept {
    waits_end_with.reset(exception_type ? Ref::borrow(exception_type) : Ref());
}

double monotonic_seconds() noexcept {
    using std::chrono::steady_clock;
    return std::chrono::duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace pelloran
