#pragma once
/// The scoped guard that bounds the run: it arms the deadline and a backstop, and checks on leaving.

namespace zor {

/// Scoped guard of the run-time bound. Entering it arms the deadline; leaving it checks it.
struct RuntimeLimiter {
    int limit_seconds = 0;
    bool entered = false;

    explicit RuntimeLimiter(int limit) : limit_seconds(limit) {}
    RuntimeLimiter(const RuntimeLimiter&) = delete;
    RuntimeLimiter& operator=(const RuntimeLimiter&) = delete;
    /// Disarms the deadline and the backstop; never throws.
    ~RuntimeLimiter();
};

/// Creates the guard for a bound of `limit` seconds.
RuntimeLimiter runtime_limiter(int limit);

/// Arms the deadline, and a backstop that ends the process a few seconds after it whatever
/// the program is waiting on.
void enter(RuntimeLimiter& guard);

/// Leaves the guard normally: raises TimeoutException when the deadline has passed.
void leave(RuntimeLimiter& guard);

/// Seconds past the deadline after which the backstop writes the time-out text and exits 0.
inline constexpr int BACKSTOP_GRACE_SECONDS = 5;

}  // namespace zor
