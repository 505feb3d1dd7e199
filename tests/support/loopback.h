#pragma once
// Loopback sockets for tests: a server that never answers, and a port that refuses connections.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zor_test {

/// A loopback TCP listener that accepts every connection and never answers, until stopped; then
/// it closes the connections it holds, so their clients see the server go away.
class SilentServer {
  public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    const std::string& port() const { return port_; }
    /// Connections accepted so far.
    int accepted() const { return accepted_.load(); }
    /// A client socket connected to this server.
    int connect_client() const;
    void stop();

  private:
    void serve();
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::string port_;
    std::thread thread_;
    std::vector<int> connections_;  // touched by the serving thread until it is joined
    std::atomic<int> accepted_{0};
};

/// A loopback port that is bound but not listening: every connection to it is refused at once.
class ClosedPort {
  public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    const std::string& port() const { return port_; }

  private:
    int fd_ = -1;
    std::string port_;
};

}  // namespace zor_test
