// The clock that waits and time limits read: monotonic, so that a change of the wall clock moves no deadline.
#pragma once

#include <chrono>

namespace pelloran {

// Seconds on a clock that only goes forward.
inline double monotonic_seconds() noexcept {
    using std::chrono::steady_clock;
    return std::chrono::duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The same clock in whole milliseconds, for the bounds of poll().
inline long long monotonic_milliseconds() noexcept {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    return std::chrono::duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace pelloran
