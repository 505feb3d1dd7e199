// The run's deadline: armed and disarmed by the limiter, read by the jobs' entry points.
#include "process_library/deadline.h"

namespace zor {

namespace {

Deadline g_deadline;

}  // namespace

void arm_deadline(int limit_seconds) { g_deadline = deadline_in(limit_seconds); }

bool disarm_deadline() {
    const bool passed = has_passed(g_deadline);
    g_deadline.end.reset();
    return passed;
}

Deadline run_deadline() { return g_deadline; }

int milliseconds_left() { return milliseconds_left(g_deadline); }

void raise_timeout() { raise_timeout(g_deadline); }

void check_deadline() {
    if (has_passed(g_deadline)) raise_timeout(g_deadline);
}

}  // namespace zor
