// The names of the events the package's log records report, in one place: the program sorts its records by them.
#pragma once

namespace pelloran {

// Every record that the functions make about a port carries one of these
// names in its `event` field. The program's report (and anyone's handler)
// keys on the names, so they are part of what the package promises: change
// one here and the program's own table, which a test holds to these, must
// follow. X(identifier, name).
// clang-format off
#define PELLORAN_EVENTS(X)                                                                     \
    X(trying, "trying") X(chosen, "chosen") X(given_up, "given-up")                            \
    X(pin_rejected, "pin-rejected") X(sent, "sent") X(send_failed, "send-failed")              \
    X(probe_opened, "probe-opened") X(probe_held, "probe-held") X(probe_failed, "probe-failed")
// clang-format on

enum class Event : unsigned char {
#define PELLORAN_EVENT_ENUMERATOR(identifier, name) identifier,
    PELLORAN_EVENTS(PELLORAN_EVENT_ENUMERATOR)
#undef PELLORAN_EVENT_ENUMERATOR
};

#define PELLORAN_EVENT_COUNT(identifier, name) +1
constexpr int event_count = 0 PELLORAN_EVENTS(PELLORAN_EVENT_COUNT);
#undef PELLORAN_EVENT_COUNT

}  // namespace pelloran
