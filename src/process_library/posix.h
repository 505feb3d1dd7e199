#pragma once
/// The POSIX helpers of the process library: an owned file descriptor, errno in messages, reading to the end.

#include <cerrno>
#include <string>
#include <utility>

namespace zor {

/// An open file descriptor, closed when it goes out of scope.
struct Descriptor {
    int fd = -1;

    Descriptor() = default;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
};

/// Calls `call` again as long as it fails with EINTR (a signal cut it short); returns its last
/// result. For the calls that report failure by a negative result and errno.
template <typename Call>
auto retry_on_eintr(Call call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

/// `what`, a colon and the text of the current errno.
std::string system_error(const std::string& what);

/// Everything that can be read from `fd` until its end (or an error), reads cut short by a
/// signal taken up again.
std::string read_all(int fd);

}  // namespace zor
