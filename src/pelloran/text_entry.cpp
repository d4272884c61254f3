// The line reset before a session: a message body left open at the "> " prompt is ended, and the answer dropped.
#include "text_entry.h"

#include <cstring>

#ifndef _WIN32
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "clock.h"

namespace pelloran {

#ifdef _WIN32

// No ESC on Windows: the named mutex gives us no handle on the device.
int cancel_text_entry(const DeviceLock &, PyObject *) noexcept { return 0; }

#else

namespace {

// What the reset writes: "AT" and CR, then ESC. A modem that listens
// answers the AT with one final result code and takes the ESC for nothing; a
// modem left reading a message body takes "AT" and CR for more of the body
// and ends it at the ESC, which it answers with one final result code too
// (the plain OK of a message given up). Either way one final result code
// comes, so the reset reads up to it and no further: a modem that listens
// costs one exchange at its own pace, and no wait for an answer that it never
// gives. ESC first would leave the count open (OK for the ESC and OK for the
// AT from a modem at the prompt, one OK from one that listens), and only a
// wait could tell whether a second one is coming. The body is never sent:
// only Ctrl-Z sends it.
constexpr char reset_bytes[] = {'A', 'T', '\r', '\x1b'};

// A line that answers nothing (no modem, or a modem that cancels a body
// without a word) is left after this long, well past any modem's answer to
// AT; the driver's first command then finds it silent or listening.
constexpr int answer_bound_milliseconds = 500;

// A line whose last session was cut off (its holder died, or something it
// said was never read) may still have answers on their way, and one of them
// would pass for the answer to our AT. There the reset is ESC alone, and
// what comes back is read until the line is quiet: a modem in text entry
// confirms within a few milliseconds, one in command mode says nothing, so
// the first wait is the whole cost on a modem that listens. That wait must
// outlast the answer the dead holder was waiting for, which a slow modem (or
// a busy machine) gives well after 50 ms: the driver would take it for the
// answer to its own first command. Only a line whose holder died pays it.
constexpr int first_byte_milliseconds = 250;
constexpr int quiet_milliseconds = 20;

// The final result codes of V.250 and 27.007/27.005 that can end an answer to
// AT or to ESC at the prompt.
bool is_final_result(const char *line, size_t length) noexcept {
    auto is = [line, length](const char *code) {
        size_t size = std::strlen(code);
        return length == size && std::memcmp(line, code, size) == 0;
    };
    auto starts = [line, length](const char *prefix) {
        size_t size = std::strlen(prefix);
        return length >= size && std::memcmp(line, prefix, size) == 0;
    };
    return is("OK") || is("ERROR") || starts("+CME ERROR:") || starts("+CMS ERROR:");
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

// Reads and drops what the line says until it has been quiet for
// `quiet` milliseconds after its first byte (`first` for the first byte),
// within `bound` on the monotonic clock.
void drain_until_quiet(int fd, int first, int quiet, long long bound) noexcept {
    int wait = first;
    for (;;) {
        struct pollfd readable = {fd, POLLIN, 0};
        if (poll(&readable, 1, wait) <= 0 || !(readable.revents & POLLIN)) return;
        char answer[64];
        if (read(fd, answer, sizeof answer) <= 0) return;
        long long left = bound - monotonic_milliseconds();
        if (left <= 0) return;
        wait = left < quiet ? static_cast<int>(left) : quiet;
    }
}

// Reads up to the first final result code, within `bound`, and drops it.
void read_to_final_result(int fd, long long bound) noexcept {
    // The line being read: long enough for any final result code; the
    // start of a longer line is all that is kept of it.
    char text[64];
    size_t used = 0;
    for (;;) {
        long long left = bound - monotonic_milliseconds();
        if (left <= 0) return;
        struct pollfd readable = {fd, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(left)) <= 0 || !(readable.revents & POLLIN)) return;
        char answer[64];
        ssize_t size = read(fd, answer, sizeof answer);
        if (size <= 0) return;
        for (ssize_t at = 0; at < size; ++at) {
            char byte = answer[at];
            if (byte == '\r' || byte == '\n') {
                if (is_final_result(text, used)) return;
                used = 0;
            } else if (used < sizeof text) {
                text[used++] = byte;
            }
        }
    }
}

// The reset at `speed` on the open device `fd`, and its answer dropped.
// `cut_off`: the last session on the line was cut off. Raw and without flow
// control, so that nothing the line is set to translates or holds back a
// byte; the driver's open sets the line as it wants it afterwards, and
// release() puts back what we found.
void reset_line(int fd, speed_t speed, bool cut_off) noexcept {
    struct termios line{};
    if (tcgetattr(fd, &line) != 0) return;
    cfmakeraw(&line);
    line.c_cflag |= CLOCAL | CREAD;
    line.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    if (cfsetispeed(&line, speed) != 0 || cfsetospeed(&line, speed) != 0) return;
    if (tcsetattr(fd, TCSANOW, &line) != 0) return;
    // Something said that no one read: the last session was cut off too.
    struct pollfd waiting = {fd, POLLIN, 0};
    if (poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN)) cut_off = true;
    // Whatever came in before is no answer to the reset.
    tcflush(fd, TCIFLUSH);
    long long bound = monotonic_milliseconds() + answer_bound_milliseconds;
    if (cut_off) {
        const char escape = 0x1b;
        if (write(fd, &escape, 1) == 1) drain_until_quiet(fd, first_byte_milliseconds, quiet_milliseconds, bound);
    } else if (write(fd, reset_bytes, sizeof reset_bytes) == static_cast<ssize_t>(sizeof reset_bytes)) {
        read_to_final_result(fd, bound);
    }
    // An echo of the ESC may follow the answer; it is no part of the session.
    tcflush(fd, TCIFLUSH);
}

}  // namespace

int cancel_text_entry(const DeviceLock &lock, PyObject *baudrate) noexcept {
    int fd = lock.descriptor();
    if (fd < 0 || !PyLong_Check(baudrate)) return 0;
    int overflow = 0;
    long rate = PyLong_AsLongAndOverflow(baudrate, &overflow);
    if (rate == -1 && PyErr_Occurred()) return -1;
    speed_t speed;
    if (overflow || !standard_speed(rate, speed)) return 0;
    bool cut_off = lock.holder_died();
    Py_BEGIN_ALLOW_THREADS
    reset_line(fd, speed, cut_off);
    Py_END_ALLOW_THREADS
    return 0;
}

#endif

}  // namespace pelloran
