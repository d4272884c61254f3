// ESC before a session: a message body left open at the "> " prompt is ended, and its answer dropped.
#include "text_entry.h"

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

// The answer to ESC: a modem in text entry confirms within a few
// milliseconds; one in command mode says nothing, so the first wait is the
// whole cost on a modem that listens already. After the first byte, reading
// goes on until the line is quiet, within an overall bound.
constexpr int answer_milliseconds = 50;
constexpr int quiet_milliseconds = 20;
constexpr int answer_bound_milliseconds = 500;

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
    long long bound = monotonic_milliseconds() + answer_bound_milliseconds;
    int wait = answer_milliseconds;
    for (;;) {
        struct pollfd readable = {fd, POLLIN, 0};
        if (poll(&readable, 1, wait) <= 0 || !(readable.revents & POLLIN)) break;
        char answer[64];
        if (read(fd, answer, sizeof answer) <= 0) break;
        long long left = bound - monotonic_milliseconds();
        if (left <= 0) break;
        wait = left < quiet_milliseconds ? static_cast<int>(left) : quiet_milliseconds;
    }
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
    Py_BEGIN_ALLOW_THREADS
    send_escape(fd, speed);
    Py_END_ALLOW_THREADS
    return 0;
}

#endif

}  // namespace pelloran
