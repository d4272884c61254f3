// The device lock: flock() on the device and UUCP lock files, or a named mutex on Windows.
#include "device_lock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#ifdef _WIN32
#include <windows.h>

#include <cwctype>
#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

#include "errors.h"
#include "ref.h"

namespace pelloran {

namespace {

// How long one pause of a wait lasts. A freed port is noticed within this
// time, which is small next to the second or more a modem session takes.
constexpr long pause_milliseconds = 10;

#ifndef _WIN32

// The path of `port` in the file system's encoding. 1 with `path` filled; 0
// when the name cannot be a device node (not text, unencodable, a NUL inside,
// too long), which takes no lock and raises nothing; -1 with an exception
// set (out of memory).
int device_path(PyObject *port, char (&path)[PATH_MAX]) noexcept {
    if (!PyUnicode_Check(port)) return 0;
    Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(port));
    if (!encoded) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) return -1;
        // The serial package will say what it thinks of such a name.
        discard_exception();
        return 0;
    }
    const char *bytes = PyBytes_AS_STRING(encoded.get());
    Py_ssize_t size = PyBytes_GET_SIZE(encoded.get());
    if (size == 0 || size >= PATH_MAX || std::strlen(bytes) != static_cast<size_t>(size)) return 0;
    std::memcpy(path, bytes, static_cast<size_t>(size) + 1);
    return 1;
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
    const char *chosen = std::getenv("PELLORAN_LOCK_DIR");
    if (!chosen || !*chosen) chosen = is_folder("/var/lock") ? "/var/lock" : is_folder("/run/lock") ? "/run/lock" : "";
    int length = std::snprintf(folder, sizeof folder, "%s", chosen);
    if (length < 0 || static_cast<size_t>(length) >= sizeof folder) folder[0] = '\0';
}

// The PID in a UUCP lock file: HDB's ten ASCII digits, or the four binary
// bytes of the older format. 0 when there is no such file or no PID in it.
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

// Puts our own lock file at `file`: written whole under a temporary name and
// linked into place, so that no reader ever sees it half written, and a
// stale one is replaced. 1 when it is in place; 0 when it could not be
// written (the folder is not ours to write in); -1 when a live process
// turned out to hold the device meanwhile.
int write_lock_file(const char *file, const char *folder, const char *device) noexcept {
    char temporary[PATH_MAX + 64];
    int length =
        std::snprintf(temporary, sizeof temporary, "%s/LTMP.%s.%ld", folder, device, static_cast<long>(getpid()));
    if (length < 0 || static_cast<size_t>(length) >= sizeof temporary) return 0;
    int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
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
        if (held_by_other(lock_file_pid(file))) {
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

LockAttempt DeviceLock::try_lock(PyObject *port) noexcept {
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

#else

// The paths one attempt works with. They live on the heap: try_lock is
// called at the top of however deep a stack of native calls its caller sits
// on, and four PATH_MAX arrays there can be the last straw.
namespace {
struct LockPaths {
    char path[PATH_MAX];
    char folder[PATH_MAX];
    char device[PATH_MAX];
    char file[PATH_MAX + 16];
};
}  // namespace

LockAttempt DeviceLock::try_lock(PyObject *port) noexcept {
    release();
    std::unique_ptr<LockPaths, decltype(&std::free)> paths(static_cast<LockPaths *>(std::malloc(sizeof(LockPaths))),
                                                           &std::free);
    if (!paths) {
        PyErr_NoMemory();
        return LockAttempt::failed;
    }
    char (&path)[PATH_MAX] = paths->path;
    int named = device_path(port, path);
    if (named <= 0) return named < 0 ? LockAttempt::failed : LockAttempt::taken;
    // A name that names nothing (a stand-in, COM3 off Windows) is left to
    // the serial package, as before. The check is quick enough to make with
    // the interpreter lock held, which keeps such names cheap.
    if (access(path, F_OK) != 0) return LockAttempt::taken;
    char (&folder)[PATH_MAX] = paths->folder;
    lock_folder(folder);

    LockAttempt result = LockAttempt::taken;
    Py_BEGIN_ALLOW_THREADS
    {
        // Non-blocking, so that a line without carrier does not hold the
        // open; no controlling terminal, so that a sender run without one
        // does not acquire the modem as its terminal.
        int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && (errno == EACCES || errno == EROFS))
            fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // EBUSY: opened exclusively (TIOCEXCL) by its holder. Any other
            // failure is the serial package's to report when it opens.
            if (errno == EBUSY) result = LockAttempt::busy;
        } else if (!isatty(fd)) {
            // Only terminal devices, which every serial port is, are locked:
            // a regular file or another kind of node named as a port is not.
            close(fd);
        } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) result = LockAttempt::busy;
            close(fd);
        } else {
            // The lock file is named after the device itself, so that
            // /dev/serial/by-id/... and /dev/ttyUSB0 meet on one file.
            char (&device)[PATH_MAX] = paths->device;
            if (!realpath(path, device)) std::memcpy(device, path, sizeof device);
            const char *slash = std::strrchr(device, '/');
            const char *base = slash ? slash + 1 : device;
            char (&file)[PATH_MAX + 16] = paths->file;
            int length = folder[0] ? std::snprintf(file, sizeof file, "%s/LCK..%s", folder, base) : -1;
            bool named_file = length > 0 && static_cast<size_t>(length) < sizeof file;
            if (named_file && held_by_other(lock_file_pid(file))) {
                result = LockAttempt::busy;
            } else {
                int written = named_file ? write_lock_file(file, folder, base) : 0;
                if (written < 0) result = LockAttempt::busy;
                // Without room for its path we could not remove the file later:
                // take it back now rather than leave it behind.
                if (written > 0) {
                    lock_file_ = strdup(file);
                    if (!lock_file_) unlink(file);
                }
            }
            if (result == LockAttempt::busy) {
                close(fd);
            } else {
                fd_ = fd;
                has_settings_ = tcgetattr(fd, &settings_) == 0;
            }
        }
    }
    Py_END_ALLOW_THREADS
    return result;
}

void DeviceLock::release() noexcept {
    if (fd_ < 0) return;
    // Whatever the session set (speed, raw mode, flow control) goes: a serial
    // console on the line keeps working after a probe.
    if (has_settings_) tcsetattr(fd_, TCSANOW, &settings_);
    // Only our own file: one that names another PID is not ours to remove.
    if (lock_file_ && lock_file_pid(lock_file_) == getpid()) unlink(lock_file_);
    std::free(lock_file_);
    lock_file_ = nullptr;
    // Closing our descriptor drops the flock.
    close(fd_);
    fd_ = -1;
    has_settings_ = false;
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

double monotonic_seconds() noexcept {
    using std::chrono::steady_clock;
    return std::chrono::duration<double>(steady_clock::now().time_since_epoch()).count();
}

int pause_for_lock() noexcept {
    Py_BEGIN_ALLOW_THREADS
#ifdef _WIN32
    Sleep(pause_milliseconds);
#else
    struct timespec pause = {0, pause_milliseconds * 1000 * 1000};
    // A signal cuts the pause short; its handler runs just below.
    nanosleep(&pause, nullptr);
#endif
    Py_END_ALLOW_THREADS
    return PyErr_CheckSignals();
}

}  // namespace pelloran
