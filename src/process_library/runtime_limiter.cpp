// The run-time limiter: the guard around the run, and the backstop alarm behind the deadline.
#include "process_library/runtime_limiter.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>

#include "process_library/deadline.h"

namespace zor {

namespace {

// The backstop writes this from a signal handler, so it is prepared beforehand.
char g_backstop_text[256];
std::size_t g_backstop_length = 0;

extern "C" void backstop_handler(int) {
    // Only async-signal-safe calls here: the main flow is stuck in a wait that cannot poll.
    ssize_t ignored = write(STDOUT_FILENO, g_backstop_text, g_backstop_length);
    (void)ignored;
    _exit(0);
}

bool disarm() {
    alarm(0);
    return disarm_deadline();
}

}  // namespace

RuntimeLimiter::~RuntimeLimiter() {
    if (entered) disarm();
}

RuntimeLimiter runtime_limiter(int limit) { return RuntimeLimiter(limit); }

void enter(RuntimeLimiter& guard) {
    arm_deadline(guard.limit_seconds);
    guard.entered = true;

    std::string text = timeout_text(guard.limit_seconds) + "\n";
    g_backstop_length = std::min(text.size(), sizeof g_backstop_text);
    std::memcpy(g_backstop_text, text.data(), g_backstop_length);
    struct sigaction action = {};
    action.sa_handler = backstop_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(static_cast<unsigned>(guard.limit_seconds + BACKSTOP_GRACE_SECONDS));
}

void leave(RuntimeLimiter& guard) {
    if (!guard.entered) return;
    const bool passed = disarm();
    guard.entered = false;
    if (passed) throw TimeoutException{timeout_text(guard.limit_seconds)};
}

}  // namespace zor
