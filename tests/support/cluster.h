#pragma once
// The throwaway PostgreSQL clusters of the tests: the one of this test process, started on first
// use, and clusters of a test's own that it can stop and start again.

#include <functional>
#include <string>
#include <vector>

namespace zor_test {

/// The cluster of this test process: started on first use, stopped and removed at exit.
struct Cluster {
    std::string dir;       // temporary directory holding data, socket and log
    std::string port;      // TCP port on 127.0.0.1
    std::string user;      // superuser name
    std::string password;  // superuser password (host connections need it)
    std::string settings;  // further server settings ("-c name=value ..."), beyond the tests' own
};
const Cluster& cluster();

/// Runs `stop` when the cluster of this test process stops, before the cluster itself stops.
void at_cluster_stop(std::function<void()> stop);

/// A second, independent cluster that a test can stop and start again (for server failures),
/// started with the further server `settings` ("-c name=value ...").
struct OwnCluster {
    Cluster info;
    explicit OwnCluster(const std::string& settings = "");
    /// A hot-standby replica of `primary` (pg_basebackup -R), streaming from it.
    OwnCluster(const Cluster& primary, const std::string& settings);
    ~OwnCluster();
    OwnCluster(const OwnCluster&) = delete;
    OwnCluster& operator=(const OwnCluster&) = delete;
    void stop_immediately();
    void start();
    bool running = false;
};

/// `argv` run as the unprivileged postgres user when the tests run as root.
std::vector<std::string> as_server_user(std::vector<std::string> argv);

/// Gives `path` to the postgres user when the tests run as root.
void own_by_server_user(const std::string& path);

/// A TCP port on 127.0.0.1 that is free right now.
std::string free_port();

}  // namespace zor_test
