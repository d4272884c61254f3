// The device lock: flock() on the device and UUCP lock files, or a named mutex on Windows.
#include "device_lock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include <cwctype>
#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "errors.h"
#include "glibc_versions.h"
#include "lock_folder.h"
#include "ref.h"
#include "waiting_lines.h"

namespace pelloran {

namespace {

#ifndef _WIN32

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

// The PID in a UUCP lock file: HDB's ten ASCII digits, or the four binary
// bytes of the older format. 0 when there is no such file or no PID in it: a
// number that is no PID, or what the folder's rules refuse (open_trusted): a
// link, a FIFO, a folder, or a file of a user who may not use the device,
// which no one may use to hold it. `device` null: any owner will do.
pid_t lock_file_pid(const char *file, const struct stat *device) noexcept {
    int fd = open_trusted(AT_FDCWD, file, device);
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
// stale one (or a name the folder's rules refuse) is replaced. The temporary
// name ends in random characters and is created, never opened, so no one can
// place a link there beforehand to have us write our PID into its target, or
// take every name we might use. 1 when it is in place; 0 when it could not be
// written; -1 when a live process turned out to hold the device meanwhile,
// its PID in `owner`.
int write_lock_file(const char *file, const char *folder, const char *device, const struct stat &device_stat,
                    pid_t &owner) noexcept {
    char prefix[NAME_MAX + 1];
    int length = std::snprintf(prefix, sizeof prefix, "LTMP.%s.", device);
    if (length < 0 || static_cast<size_t>(length) >= sizeof prefix) return 0;
    char temporary[PATH_MAX];
    int fd = create_unpredictable(folder, prefix, temporary);
    if (fd < 0) return 0;
    char text[16];
    int size = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
    bool complete = write(fd, text, static_cast<size_t>(size)) == size;
    complete = close(fd) == 0 && complete;
    int result = 0;
    for (int round = 0; complete && round < 2; ++round) {
        if (link(temporary, file) == 0) {
            result = 1;
            break;
        }
        if (errno != EEXIST) break;
        owner = lock_file_pid(file, &device_stat);
        if (held_by_other(owner)) {
            result = -1;
            break;
        }
        unlink(file);
    }
    unlink(temporary);
    return result;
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

int DeviceLock::descriptor() const noexcept { return -1; }

bool DeviceLock::holder_died() const noexcept { return false; }

bool DeviceLock::line(const char *&, const char *&) const noexcept { return false; }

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
    holder_died_ = false;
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
    struct stat device{};
    if (!isatty(fd) || file_status(fd, &device) != 0) {
        close(fd);
        return LockAttempt::taken;
    }
    if (waiter_ahead(paths_->folder, paths_->base, place, device)) {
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
    if (!take_lock_file(paths_->base, device)) {
        close(fd);
        return LockAttempt::busy;
    }
    fd_ = fd;
    has_settings_ = tcgetattr(fd, &settings_) == 0;
    return LockAttempt::taken;
}

// Our lock file for `device`, unless a live process holds one. True when the
// port is ours (with a file, or without one where none can be written).
bool DeviceLock::take_lock_file(const char *device, const struct stat &device_stat) noexcept {
    const char *folder = paths_->folder;
    char *file = paths_->file;
    int length = folder[0] ? std::snprintf(file, sizeof paths_->file, "%s/LCK..%s", folder, device) : -1;
    if (length <= 0 || static_cast<size_t>(length) >= sizeof paths_->file) return true;
    pid_t owner = lock_file_pid(file, &device_stat);
    // A lock file whose process is gone: its holder ended without letting go,
    // maybe in the middle of a dialogue with the modem.
    holder_died_ = owner > 0 && owner != getpid() && !pid_lives(owner);
    int written = held_by_other(owner) ? -1 : write_lock_file(file, folder, device, device_stat, owner);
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
    if (has_lock_file_ && lock_file_pid(paths_->file, nullptr) == getpid()) unlink(paths_->file);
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

int DeviceLock::descriptor() const noexcept { return fd_; }

bool DeviceLock::holder_died() const noexcept { return fd_ >= 0 && holder_died_; }

bool DeviceLock::line(const char *&folder, const char *&device) const noexcept {
    if (!paths_ || !paths_->folder[0] || holder_ == Holder::none) return false;
    folder = paths_->folder;
    device = paths_->base;
    return true;
}

#endif

}  // namespace pelloran
