#pragma once
/// When a run must end, as a value that is handed to every wait, and the error that says it passed.

#include <chrono>
#include <optional>
#include <string>

namespace zor {

/// The report that the run exceeded its bound. Deliberately not a std::exception, so that
/// handlers of ordinary errors let it through to the top of the program.
struct TimeoutException {
    std::string text;
    const char* what() const noexcept { return text.c_str(); }
};

/// The time-out text for a bound of `limit_seconds`.
std::string timeout_text(int limit_seconds);

/// The end of a run on the steady clock, and the bound in seconds it was set from (for the
/// time-out text). Without `end` it bounds nothing: a wait then lasts as long as it takes.
struct Deadline {
    std::optional<std::chrono::steady_clock::time_point> end;
    int limit_seconds = 0;
};

/// The deadline `limit_seconds` from now.
Deadline deadline_in(int limit_seconds);

/// Whether the deadline bounds something and has passed.
bool has_passed(const Deadline& deadline);

/// Milliseconds left until the deadline (0 once it has passed), or -1 when it bounds nothing.
int milliseconds_left(const Deadline& deadline);

/// Raises the TimeoutException of the deadline's bound.
[[noreturn]] void raise_timeout(const Deadline& deadline);

}  // namespace zor
