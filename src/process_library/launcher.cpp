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

// The first child's side of the start: leaves the caller's session and process group, so that
// Zabbix's kill of the check's group does not reach the job, and forks again so that the job is an
// orphan that init reaps. The job gets /dev/null as its input, the log as its output and error, and
// its secrets and lock on their fixed numbers; nothing else of this process is handed on. A failure
// before the exec sends errno back through `report_write`.
[[noreturn]] void become_job(const std::vector<char*>& argv, const std::vector<char*>& envp, int report_write,
                             const JobFiles& files) {
    const int report = move_high(report_write);
    const int secrets = move_high(files.secrets.fd);
    const int lock = move_high(files.lock.fd);
    const int log = move_high(files.log.fd);
    if (report < 0 || secrets < 0 || lock < 0 || log < 0) _exit(127);
    if (setsid() < 0) fail_child(report);
    const pid_t second = fork();
    if (second < 0) fail_child(report);
    if (second > 0) _exit(0);
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull < 0) fail_child(report);
    if (dup2(devnull, STDIN_FILENO) < 0 || dup2(log, STDOUT_FILENO) < 0 || dup2(log, STDERR_FILENO) < 0 ||
        dup2(secrets, SECRETS_FD) < 0 || dup2(lock, LOCK_FD) < 0) {
        fail_child(report);
    }
    for (int fd = LOCK_FD + 1; fd < 1024; ++fd) {
        if (fd != report) close(fd);
    }
    execve("/proc/self/exe", argv.data(), envp.data());
    fail_child(report);
}

// The caller's side: reaps the first child, which ends as soon as the job is on its own, and
// raises the error that the child sent back, if any. The report pipe closes on the job's exec, so
// reading it waits only until the job has started.
void await_job_start(pid_t first, int report_read) {
    int status = 0;
    retry_on_eintr([&] { return waitpid(first, &status, 0); });
    int child_errno = 0;
    const ssize_t got = retry_on_eintr([&] { return read(report_read, &child_errno, sizeof child_errno); });
    if (got > 0) {
        errno = child_errno;
        throw std::runtime_error(system_error("launch: falha ao iniciar o job em segundo plano"));
    }
}

// Starts the job detached from this process's session and waits only until it has started.
void spawn_detached(JobCommand& command, std::vector<std::string>& env, JobFiles files) {
    const std::vector<char*> argv = pointers(command.args);
    const std::vector<char*> envp = pointers(env);
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error(system_error("launch: pipe"));
    const Descriptor report_read(pipe_ends[0]);
    Descriptor report_write(pipe_ends[1]);

    std::fflush(nullptr);
    const pid_t first = fork();
    if (first < 0) throw std::runtime_error(system_error("launch: fork"));
    if (first == 0) become_job(argv, envp, report_write.fd, files);
    files = JobFiles();
    report_write = Descriptor();
    await_job_start(first, report_read.fd);
}

void start_background_discovery() {
    const LaunchContext& ctx = g_launch;
    if (ctx.params.size() < 2) throw std::runtime_error("launch: parâmetros insuficientes para o job em segundo plano");

    const StateFolder folder = open_state_folder();
    const JobFileNames names = job_file_names(ctx.params.back());

    // One background job per identification: it holds this lock until it ends or dies.
    const std::string& lock_name = names.lock;
    const std::string lock_path = folder.path + "/" + lock_name;
    JobFiles files;
    files.lock = Descriptor(openat(folder.dir.fd, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (files.lock.fd < 0) throw std::runtime_error(system_error("launch: não foi possível abrir " + lock_path));
    if (flock(files.lock.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return;  // the previous job is still running: nothing new is started
        throw std::runtime_error(system_error("launch: não foi possível travar " + lock_path));
    }

    const std::string& log_name = names.log;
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
