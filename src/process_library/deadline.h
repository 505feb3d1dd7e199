#pragma once
/// The deadline of the run and the waits that honour it.

#include <string>

namespace zor {

/// The limiter's report that the run exceeded its bound. Deliberately not a std::exception, so
/// that handlers of ordinary errors let it through to the top of the program.
struct TimeoutException {
    std::string text;
    const char* what() const noexcept { return text.c_str(); }
};

/// The time-out text for a bound of `limit_seconds`.
std::string timeout_text(int limit_seconds);

/// Arms the deadline `limit_seconds` from now.
void arm_deadline(int limit_seconds);

/// Disarms the deadline; returns whether it had passed.
bool disarm_deadline();

/// Milliseconds left until the deadline (0 when it has passed), or -1 when no deadline is armed.
int milliseconds_left();

/// Raises TimeoutException when an armed deadline has passed.
void check_deadline();

/// Raises the TimeoutException of the armed bound.
[[noreturn]] void raise_timeout();

/// Waits until `fd` is readable (or writable); raises TimeoutException when the deadline passes.
void wait_for_socket(int fd, bool for_write);

}  // namespace zor
