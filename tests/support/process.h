#pragma once
// Processes for tests: the program (and its short-bound variant) run with its output captured,
// a process started in the background, the arguments /proc shows, and polling until a condition holds.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zor_test {

struct ProcessResult {
    int status = -1;         // exit status, or -1 when killed by a signal
    int signal = 0;          // the signal that ended it, if any
    bool timed_out = false;  // killed by the runner after the time limit
    double seconds = 0;
    std::string out;
    std::string err;
};

/// Runs `argv` (argv[0] is the executable path) with a time limit, capturing both streams.
/// `env` entries ("NAME=value") are added to the environment.
ProcessResult run_process(const std::vector<std::string>& argv, int time_limit_seconds = 180,
                          const std::vector<std::string>& env = {});

/// A process started in the background with its output going to files; `finish` waits for it.
struct Spawned {
    int pid = -1;
    std::string out_path;
    std::string err_path;
};
Spawned spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
/// Waits (at most `time_limit_seconds`, then kills it) and collects what it wrote.
ProcessResult finish(Spawned& sp, int time_limit_seconds = 180);

/// Polls `pred` every 50 ms until it holds or `seconds` have passed; its last answer.
template <typename Pred>
bool wait_until(Pred pred, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

/// The arguments of a process as /proc shows them (empty when it has gone).
std::vector<std::string> proc_cmdline(int pid);

/// Path of the built program, and of its variant with a bound of a few seconds.
std::string program();
std::string short_limit_program();
int short_limit_seconds();

/// The 14 parameters of a discovery against the ERP and store databases of the test cluster.
/// `port` (the cluster's own when empty) is the port of both databases.
std::vector<std::string> discovery_args(const std::string& erp_db, const std::string& store_db,
                                        const std::string& zabbix_host, const std::string& mode = "discovery_clientes",
                                        const std::string& port = "");

/// program() followed by the given parameters.
std::vector<std::string> with_program(const std::vector<std::string>& params, const std::string& path = "");

/// Where this user's background job for `identification` keeps its lock or its log (the names
/// the launcher gives them, in the state folder it uses).
std::string job_lock_path(const std::string& identification);
std::string job_log_path(const std::string& identification);

}  // namespace zor_test
