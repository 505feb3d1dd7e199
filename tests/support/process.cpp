// Runs processes for tests and collects their exit status and output.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "cluster.h"
#include "process_library/state_folder.h"

namespace zor_test {

namespace {

// The argument and environment vectors of a process to start: the environment is this process's
// plus `extra` ("NAME=value").
struct ExecArgs {
    // args and envs own the strings; argv and envp point into them through data(), so they are
    // filled only after both string vectors are complete.
    std::vector<std::string> args;
    std::vector<std::string> envs;
    std::vector<char*> argv;
    std::vector<char*> envp;
    ExecArgs(std::vector<std::string> a, const std::vector<std::string>& extra) : args(std::move(a)) {
        for (char** e = environ; *e; ++e) envs.emplace_back(*e);
        // Extra entries follow the inherited ones, so a name given in both appears twice.
        envs.insert(envs.end(), extra.begin(), extra.end());
        for (auto& x : args) argv.push_back(x.data());
        argv.push_back(nullptr);
        for (auto& x : envs) envp.push_back(x.data());
        envp.push_back(nullptr);
    }
};

std::string read_all(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, int time_limit_seconds,
                          const std::vector<std::string>& env) {
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the pipes out of other children; dup2 in the child clears that flag on
    // descriptors 1 and 2.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The argument vectors are built before fork, so the child only redirects descriptors and
    // calls execve.
    ExecArgs exec(argv, env);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // Its own process group lets kill(-pid) on timeout reach the child and everything it
        // started.
        setpgid(0, 0);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // execve does not search PATH, so argv[0] must be a path; any failure exits with 127.
        execve(exec.argv[0], exec.argv.data(), exec.envp.data());
        _exit(127);
    }
    // The parent closes the write ends so that reads reach end of file once the child and its
    // descendants close theirs.
    close(out_pipe[1]);
    close(err_pipe[1]);
    ProcessResult result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    // The deadline counts from before fork; with a limit of 60 and 59.5 s gone, poll waits at most
    // 500 ms.
    const auto deadline = start + std::chrono::seconds(time_limit_seconds);
    char buf[65536];
    while (open_fds > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            result.timed_out = true;
            kill(-pid, SIGKILL);
            break;
        }
        int n = poll(fds, 2, static_cast<int>(left));
        if (n < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // Only ready descriptors are read; a read of 0 (end of file) or an error closes that
            // pipe and counts it as done.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
            }
        }
    }
    // Pipes still open after a timeout are drained and closed, so no descriptor outlives the call.
    for (auto& f : fds) {
        if (f.fd >= 0) {
            std::string rest = read_all(f.fd);
            close(f.fd);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A normal exit fills status and a signal fills signal; the other keeps its default.
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

Spawned spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    static std::atomic<int> counter{0};
    Spawned sp;
    // The pid and a per-process counter keep the output file names apart across processes and
    // calls.
    const std::string base = "/tmp/zor-test-out-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    sp.out_path = base + ".out";
    sp.err_path = base + ".err";
    ExecArgs exec(argv, env);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        // The output files are created fresh and readable only by this user.
        int out = open(sp.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(sp.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(exec.argv[0], exec.argv.data(), exec.envp.data());
        _exit(127);
    }
    // The child is not waited for here; finish must be called to reap it and read its output.
    sp.pid = pid;
    return sp;
}

ProcessResult finish(Spawned& sp, int time_limit_seconds) {
    ProcessResult result;
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    for (;;) {
        // The child is polled every 20 ms without blocking; on timeout its group is killed and
        // then reaped with a blocking wait.
        pid_t got = waitpid(sp.pid, &status, WNOHANG);
        if (got == sp.pid) break;
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(time_limit_seconds)) {
            result.timed_out = true;
            kill(-sp.pid, SIGKILL);
            waitpid(sp.pid, &status, 0);
            break;
        }
        usleep(20000);
    }
    // seconds counts from the start of finish, not from the spawn.
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    std::ifstream out(sp.out_path, std::ios::binary), err(sp.err_path, std::ios::binary);
    std::ostringstream o, e;
    o << out.rdbuf();
    e << err.rdbuf();
    result.out = o.str();
    result.err = e.str();
    // The files are removed and pid set to -1 once the output has been read.
    unlink(sp.out_path.c_str());
    unlink(sp.err_path.c_str());
    sp.pid = -1;
    return result;
}

std::vector<std::string> proc_cmdline(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string raw = s.str();
    std::vector<std::string> args;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        // cmdline separates arguments with NUL bytes: "a\0b\0" gives {"a", "b"}, and an empty
        // argument between two NULs is kept as "".
        std::size_t nul = raw.find('\0', pos);
        if (nul == std::string::npos) nul = raw.size();
        args.push_back(raw.substr(pos, nul - pos));
        pos = nul + 1;
    }
    return args;
}

// These values come from compile-time macros.
std::string program() { return ZOR_PROGRAM; }
std::string short_limit_program() { return ZOR_SHORT_LIMIT_PROGRAM; }
int short_limit_seconds() { return ZOR_SHORT_LIMIT_SECONDS; }

std::vector<std::string> discovery_args(const std::string& erp_db, const std::string& store_db,
                                        const std::string& zabbix_host, const std::string& mode,
                                        const std::string& port) {
    const Cluster& c = cluster();
    const std::string& p = port.empty() ? c.port : port;
    // ERP and store both point at the same cluster and credentials; a non-empty `port` replaces
    // the cluster's port in both places.
    return {mode, "host",      "127.0.0.1", p,        erp_db, c.user,     c.password,
            "1",  "127.0.0.1", p,           store_db, c.user, c.password, zabbix_host};
}

std::vector<std::string> with_program(const std::vector<std::string>& params, const std::string& path) {
    // An empty `path` means the program under test.
    std::vector<std::string> argv{path.empty() ? program() : path};
    argv.insert(argv.end(), params.begin(), params.end());
    return argv;
}

std::string job_lock_path(const std::string& identification) {
    // The state folder is opened on each call, and the file name comes from the program's own job
    // naming.
    return zor::open_state_folder().path + "/" + zor::job_file_names(identification).lock;
}

std::string job_log_path(const std::string& identification) {
    return zor::open_state_folder().path + "/" + zor::job_file_names(identification).log;
}

}  // namespace zor_test
