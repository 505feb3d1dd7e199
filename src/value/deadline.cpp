// The run's end as a value: what is left of it, and the time-out it raises.
#include "value/deadline.h"

#include <cstdint>

namespace zor {

std::string timeout_text(int limit) {
    return "Tempo limite de execução excedido: a execução passou de " + std::to_string(limit) + " segundos.";
}

Deadline deadline_in(int limit_seconds) {
    return {std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds), limit_seconds};
}

bool has_passed(const Deadline& deadline) { return deadline.end && std::chrono::steady_clock::now() >= *deadline.end; }

int milliseconds_left(const Deadline& deadline) {
    if (!deadline.end) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline.end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

void raise_timeout(const Deadline& deadline) { throw TimeoutException{timeout_text(deadline.limit_seconds)}; }

}  // namespace zor
