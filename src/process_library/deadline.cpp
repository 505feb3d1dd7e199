// The run's deadline on the steady clock, and the socket wait that gives up when it passes.
#include "process_library/deadline.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "process_library/posix.h"

namespace zor {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<Clock::time_point> g_deadline;
int g_limit_seconds = 0;

}  // namespace

std::string timeout_text(int limit) {
    return "Tempo limite de execução excedido: a execução passou de " + std::to_string(limit) + " segundos.";
}

void arm_deadline(int limit_seconds) {
    g_limit_seconds = limit_seconds;
    g_deadline = Clock::now() + std::chrono::seconds(limit_seconds);
}

bool disarm_deadline() {
    const bool passed = g_deadline && Clock::now() >= *g_deadline;
    g_deadline.reset();
    return passed;
}

int milliseconds_left() {
    if (!g_deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*g_deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

void raise_timeout() { throw TimeoutException{timeout_text(g_limit_seconds)}; }

void check_deadline() {
    if (g_deadline && Clock::now() >= *g_deadline) raise_timeout();
}

void wait_for_socket(int fd, bool for_write) {
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    for (;;) {
        check_deadline();
        int ready = poll(&p, 1, milliseconds_left());
        if (ready > 0) return;
        if (ready == 0) raise_timeout();
        if (errno != EINTR) throw std::runtime_error(system_error("poll"));
    }
}

}  // namespace zor
