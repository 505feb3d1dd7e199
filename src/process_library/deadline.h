#pragma once
/// The run's deadline, armed by the run-time limiter. The named entry points of the jobs read it
/// once (run_deadline) and hand it down to every wait as a value.

#include "value/deadline.h"

namespace zor {

/// Arms the run's deadline `limit_seconds` from now.
void arm_deadline(int limit_seconds);

/// Disarms the run's deadline; returns whether it had passed.
bool disarm_deadline();

/// The run's deadline as armed now; it bounds nothing when none is armed.
Deadline run_deadline();

/// Milliseconds left until the run's deadline (0 when it has passed), or -1 when none is armed.
int milliseconds_left();

/// Raises TimeoutException when an armed deadline has passed.
void check_deadline();

/// Raises the TimeoutException of the armed bound.
[[noreturn]] void raise_timeout();

}  // namespace zor
