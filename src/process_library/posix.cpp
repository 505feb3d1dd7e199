// The POSIX helpers of the process library: descriptors, errno texts, reading to the end.
#include "process_library/posix.h"

#include <unistd.h>

#include <cstring>

namespace zor {

Descriptor::~Descriptor() {
    if (fd >= 0) close(fd);
}

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string read_all(int fd) {
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = retry_on_eintr([&] { return read(fd, buf, sizeof buf); });
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

}  // namespace zor
