// Starts the background discovery: one job per identification, detached, its output in a log.
#include "process_library/launcher.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "process_library/job_report.h"
#include "process_library/posix.h"
#include "process_library/secrets_pipe.h"
#include "process_library/state_folder.h"

namespace zor {

namespace {

LaunchContext g_launch;

constexpr int LOCK_FD = 4;

// The background job's argument vector: the program, "discovery_clientes" and the parameters,
// each secret replaced by an empty argument and handed on in `secrets` instead.
struct JobCommand {
    std::vector<std::string> args;
    std::vector<std::string> secrets;
};

JobCommand job_command(const LaunchContext& ctx) {
    JobCommand command;
    command.args.push_back(ctx.program_path);
    command.args.emplace_back("discovery_clientes");
    for (std::size_t i = 1; i < ctx.params.size(); ++i) {
        bool secret = false;
        for (std::size_t s : ctx.secret_positions) secret = secret || s == i;
        if (secret) {
            command.secrets.push_back(ctx.params[i]);
            command.args.emplace_back();
        } else {
            command.args.push_back(ctx.params[i]);
        }
    }
    return command;
}

// Null-terminated pointers into `strings`, for execve.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// This process's environment, with the variable that names the secrets pipe set to its number.
std::vector<std::string> job_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, SECRETS_FD_VARIABLE, std::strlen(SECRETS_FD_VARIABLE)) != 0) env.emplace_back(*e);
    }
    env.push_back(std::string(SECRETS_FD_VARIABLE) + "=" + std::to_string(SECRETS_FD));
    return env;
}

// Moves a descriptor out of the low range so that dup2 onto 3 and 4 cannot clobber it.
int move_high(int fd) {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (high < 0) return -1;
    close(fd);
    return high;
}

[[noreturn]] void fail_child(int report_fd) {
    int err = errno;
    ssize_t ignored = write(report_fd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

// The descriptors that the background job inherits: its secrets on SECRETS_FD, its lock on
// LOCK_FD, its log as standard output and error.
struct JobFiles {
    Descriptor secrets;
    Descriptor lock;
    Descriptor log;
};

// Starts the job detached from this process's session and waits only until it has started: the
// exec's failure, if any, comes back through a pipe and is raised here.
void spawn_detached(JobCommand& command, std::vector<std::string>& env, JobFiles files) {
    std::vector<char*> argv = pointers(command.args);
    std::vector<char*> envp = pointers(env);
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error(system_error("launch: pipe"));
    const Descriptor report_read(pipe_ends[0]);
    Descriptor report_write(pipe_ends[1]);

    std::fflush(nullptr);
    const pid_t first = fork();
    if (first < 0) throw std::runtime_error(system_error("launch: fork"));
    if (first == 0) {
        // Leave the caller's session and process group, so Zabbix's kill of the check's group
        // does not reach the job; the second fork makes it an orphan that init reaps.
        int report = move_high(report_write.fd);
        int secret_high = move_high(files.secrets.fd);
        int lock_high = move_high(files.lock.fd);
        int log_high = move_high(files.log.fd);
        if (report < 0 || secret_high < 0 || lock_high < 0 || log_high < 0) _exit(127);
        if (setsid() < 0) fail_child(report);
        pid_t second = fork();
        if (second < 0) fail_child(report);
        if (second > 0) _exit(0);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull < 0) fail_child(report);
        if (dup2(devnull, STDIN_FILENO) < 0 || dup2(log_high, STDOUT_FILENO) < 0 || dup2(log_high, STDERR_FILENO) < 0 ||
            dup2(secret_high, SECRETS_FD) < 0 || dup2(lock_high, LOCK_FD) < 0) {
            fail_child(report);
        }
        // Nothing else of this process is handed on to the job.
        for (int fd = LOCK_FD + 1; fd < 1024; ++fd) {
            if (fd != report) close(fd);
        }
        execve("/proc/self/exe", argv.data(), envp.data());
        fail_child(report);
    }
    files = JobFiles();
    report_write = Descriptor();
    int status = 0;
    while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    int child_errno = 0;
    ssize_t got = 0;
    while ((got = read(report_read.fd, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    if (got > 0) {
        errno = child_errno;
        throw std::runtime_error(system_error("launch: falha ao iniciar o job em segundo plano"));
    }
}

void start_background_discovery() {
    const LaunchContext& ctx = g_launch;
    if (ctx.params.size() < 2) throw std::runtime_error("launch: parâmetros insuficientes para o job em segundo plano");

    const StateFolder folder = open_state_folder();
    const std::string stem = job_file_stem(ctx.params.back());

    // One background job per identification: it holds this lock until it ends or dies.
    const std::string lock_name = stem + ".lock";
    const std::string lock_path = folder.path + "/" + lock_name;
    JobFiles files;
    files.lock = Descriptor(openat(folder.dir.fd, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (files.lock.fd < 0) throw std::runtime_error(system_error("launch: não foi possível abrir " + lock_path));
    if (flock(files.lock.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return;  // the previous job is still running: nothing new is started
        throw std::runtime_error(system_error("launch: não foi possível travar " + lock_path));
    }

    const std::string log_name = stem + ".log";
    const std::string previous = previous_job_report(folder.dir.fd, log_name);
    if (!previous.empty()) {
        std::fwrite(previous.data(), 1, previous.size(), stdout);
        std::fflush(stdout);
    }
    unlinkat(folder.dir.fd, log_name.c_str(), 0);  // a fresh file for the new job
    files.log =
        Descriptor(openat(folder.dir.fd, log_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (files.log.fd < 0) {
        throw std::runtime_error(system_error("launch: não foi possível criar " + folder.path + "/" + log_name));
    }

    JobCommand command = job_command(ctx);
    std::vector<std::string> env = job_environment();
    files.secrets = secrets_pipe(command.secrets);
    spawn_detached(command, env, std::move(files));
}

}  // namespace

void set_launch_context(LaunchContext context) { g_launch = std::move(context); }

void launch(std::string_view mode) {
    constexpr std::string_view marker = "launch_";
    const auto at = mode.find(marker);
    const std::string_view job = at == std::string_view::npos ? mode : mode.substr(at + marker.size());
    if (job == "discovery_clientes") {
        start_background_discovery();
        return;
    }
    throw std::runtime_error("launch: job desconhecido '" + std::string(job) + "'");
}

}  // namespace zor
