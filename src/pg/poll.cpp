// Waits for a connection's socket within a deadline.
#include "pg/poll.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zor {

void wait_for_socket(int fd, bool for_write, const Deadline& deadline) {
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    for (;;) {
        // Checked before every poll, so a wait resumed after a signal still ends at the deadline.
        if (has_passed(deadline)) raise_timeout(deadline);
        const int ready = poll(&p, 1, milliseconds_left(deadline));
        if (ready > 0) return;
        // No descriptor ready means the time left ran out while waiting.
        if (ready == 0) raise_timeout(deadline);
        // An interrupting signal (EINTR) just retries, with the time left computed again.
        if (errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
}

}  // namespace zor
