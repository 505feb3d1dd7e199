// Loopback sockets for tests: the silent server and the closed port.
#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zor_test {

namespace {

// A socket bound to a free loopback port; its port in `port`.
int bound_loopback_socket(std::string& port) {
    // Leaving the port 0 lets the kernel choose; SOCK_CLOEXEC keeps the socket out of processes
    // the tests start.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = std::to_string(ntohs(addr.sin_port));
    return fd;
}

}  // namespace

SilentServer::SilentServer() {
    fd_ = bound_loopback_socket(port_);
    if (listen(fd_, 64) != 0) throw std::runtime_error("silent server: listen");
    // The pipe wakes the serving thread, which otherwise blocks in poll with no timeout.
    if (pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("silent server: pipe");
    // The thread starts last, once fd_, port_ and the pipe are all in place.
    thread_ = std::thread([this] { serve(); });
}

SilentServer::~SilentServer() { stop(); }

void SilentServer::serve() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
        // Failed polls, such as those interrupted by a signal, are simply retried.
        if (poll(fds, 2, -1) < 0) continue;
        // The stop pipe is checked before accepting, so once stop writes, no further connection is
        // taken.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) != 0) {
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                connections_.push_back(c);  // held open, never answered
                ++accepted_;
            }
        }
    }
}

void SilentServer::stop() {
    // After the first stop the thread is no longer joinable, so the destructor after an explicit
    // stop does nothing.
    if (!thread_.joinable()) return;
    ssize_t ignored = write(stop_[1], "x", 1);
    (void)ignored;
    thread_.join();
    // The held connections are closed only after the join, since the serving thread touches
    // connections_ until then.
    for (int c : connections_) close(c);
    connections_.clear();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
}

int SilentServer::connect_client() const {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // port_ holds the decimal port that bound_loopback_socket wrote.
    addr.sin_port = htons(static_cast<unsigned short>(std::stoi(port_)));
    if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("silent server: connect");
    }
    return c;
}

// The socket is bound but never listens, so connections are refused, and keeping it open stops the
// port from being handed out again.
ClosedPort::ClosedPort() { fd_ = bound_loopback_socket(port_); }

ClosedPort::~ClosedPort() { close(fd_); }

}  // namespace zor_test
