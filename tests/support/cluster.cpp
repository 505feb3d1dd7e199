// The throwaway PostgreSQL clusters of the tests: initdb, pg_ctl start and stop, clean-up.
#include "cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "process.h"

namespace zor_test {

namespace {

bool running_as_root() { return geteuid() == 0; }

std::string pg_bindir() {
    // ZOR_PG_BINDIR, when set, wins outright; otherwise the highest-numbered version directory
    // under /usr/lib/postgresql whose bin holds initdb is chosen.
    if (const char* env = std::getenv("ZOR_PG_BINDIR")) return env;
    std::string best;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string bin = entry.path().string() + "/bin";
        if (std::filesystem::exists(bin + "/initdb")) {
            // Versions are compared as numbers: with 9 and 16 installed, stoi gives 16 > 9 and
            // ".../16/bin" is kept, where a string comparison would have picked 9.
            if (best.empty() || std::stoi(entry.path().filename().string()) >
                                    std::stoi(std::filesystem::path(best).parent_path().filename().string())) {
                best = bin;
            }
        }
    }
    // The error_code makes a missing /usr/lib/postgresql an empty iteration, which ends here
    // rather than in a filesystem exception.
    if (best.empty())
        throw std::runtime_error("no PostgreSQL server under /usr/lib/postgresql (run scripts/install-deps)");
    return best;
}

}  // namespace

std::vector<std::string> as_server_user(std::vector<std::string> argv) {
    if (!running_as_root()) return argv;
    // The server tools refuse to run as root, so under root every command is prefixed to run as
    // the postgres user.
    argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    return argv;
}

std::string free_port() {
    // Binding port 0 lets the kernel choose; the socket is closed at once, so the port is only
    // free at that moment and callers retry when another process takes it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return std::to_string(ntohs(addr.sin_port));
}

namespace {

void check(const ProcessResult& r, const std::string& what) {
    if (r.status != 0) throw std::runtime_error(what + " failed (" + std::to_string(r.status) + "): " + r.out + r.err);
}

}  // namespace

void own_by_server_user(const std::string& path) {
    // Under root the cluster files must belong to postgres, since the server tools run as that
    // user through as_server_user.
    if (!running_as_root()) return;
    passwd* pw = getpwnam("postgres");
    if (pw == nullptr) throw std::runtime_error("the tests run as root and need the user postgres");
    if (chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown " + path);
}

namespace {

bool pg_ctl_start(Cluster& c) {
    // -w waits for the server to accept connections (up to the 60 s of -t), the outer 120 s bounds
    // pg_ctl itself, and failure reports only false, leaving the reason in the log file.
    return run_process(as_server_user({pg_bindir() + "/pg_ctl", "-D", c.dir + "/data", "-l", c.dir + "/log", "-w", "-t",
                                       "60", "-o",
                                       "-F -k " + c.dir + " -p " + c.port +
                                           " -c listen_addresses=127.0.0.1 -c max_connections=200 -c fsync=off"
                                           " -c synchronous_commit=off -c full_page_writes=off " +
                                           c.settings,
                                       "start"}),
                       120)
               .status == 0;
}

void pg_ctl_stop(const Cluster& c) {
    // Immediate mode stops without a shutdown checkpoint; the exit status is not checked, so a
    // cluster that is already down is no error.
    run_process(as_server_user({pg_bindir() + "/pg_ctl", "-D", c.dir + "/data", "-m", "immediate", "-w", "stop"}), 60);
}

// A new, empty cluster directory with the test superuser's name and password.
Cluster new_cluster_dir(const std::string& settings) {
    Cluster c;
    char tmpl[] = "/tmp/zor-test-pg-XXXXXX";
    // mkdtemp fills in the XXXXXX of `tmpl` in place, so `tmpl` then holds the created directory's
    // path.
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    c.dir = tmpl;
    c.user = "postgres";
    c.password = "senha de teste";
    c.settings = settings;
    own_by_server_user(c.dir);
    return c;
}

// Starts `c` on a free port, trying a few in case another process takes the one chosen.
void start_on_free_port(Cluster& c) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt takes a new port, up to five, because the port from free_port may be taken
        // before the server binds it.
        c.port = free_port();
        if (pg_ctl_start(c)) return;
    }
    throw std::runtime_error("could not start the test PostgreSQL; see " + c.dir + "/log");
}

Cluster make_standby(const Cluster& primary, const std::string& settings) {
    Cluster c = new_cluster_dir(settings);
    // -R writes the standby settings so the copy starts as a streaming replica; the password goes
    // in PGPASSWORD because host logins to the primary use scram-sha-256.
    check(run_process(as_server_user({pg_bindir() + "/pg_basebackup", "-h", "127.0.0.1", "-p", primary.port, "-U",
                                      primary.user, "-D", c.dir + "/data", "-R", "-X", "stream", "-c", "fast"}),
                      300, {"PGPASSWORD=" + primary.password}),
          "pg_basebackup");
    start_on_free_port(c);
    return c;
}

Cluster make_cluster(const std::string& settings = "") {
    Cluster c = new_cluster_dir(settings);
    // The password file is written and given to postgres before initdb, which reads it as that
    // user.
    std::ofstream(c.dir + "/pwfile") << c.password << '\n';
    own_by_server_user(c.dir + "/pwfile");
    // Socket logins are trusted, TCP logins need the password, and -N skips syncing to disk for
    // speed.
    check(run_process(as_server_user({pg_bindir() + "/initdb", "-D", c.dir + "/data", "-U", c.user, "-E", "UTF8",
                                      "--locale=C.UTF-8", "--auth-local=trust", "--auth-host=scram-sha-256",
                                      "--pwfile=" + c.dir + "/pwfile", "-N"}),
                      120),
          "initdb");
    start_on_free_port(c);
    return c;
}

void remove_cluster(Cluster& c) {
    // An empty dir marks a cluster already removed, so calling this twice does nothing.
    if (c.dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(c.dir, ec);
    c.dir.clear();
}

struct ClusterHolder {
    Cluster c;
    bool started = false;
    std::vector<std::function<void()>> stop_hooks;

    // stop runs from both the destructor and the atexit hook; after the first run the hooks are
    // gone, started is false and dir is empty, so the second does nothing.
    ~ClusterHolder() { stop(); }

    void stop() {
        // Hooks run while the server is still up, so helpers in front of it, such as the PgBouncer
        // daemons, stop before it does.
        for (const auto& hook : stop_hooks) hook();
        stop_hooks.clear();
        if (started) pg_ctl_stop(c);
        started = false;
        remove_cluster(c);
    }
};

ClusterHolder& holder() {
    static ClusterHolder h;
    return h;
}

}  // namespace

const Cluster& cluster() {
    ClusterHolder& h = holder();
    if (!h.started) {
        // started is set only after make_cluster returns, so a failed start leaves nothing marked
        // running and the next call tries again.
        h.c = make_cluster();
        h.started = true;
        // Also stop the cluster when a test ends the process early.
        std::atexit([] { holder().stop(); });
    }
    return h.c;
}

void at_cluster_stop(std::function<void()> stop) { holder().stop_hooks.push_back(std::move(stop)); }

// make_cluster has already started the server, so the cluster begins running.
OwnCluster::OwnCluster(const std::string& settings) : info(make_cluster(settings)), running(true) {}

OwnCluster::OwnCluster(const Cluster& primary, const std::string& settings)
    : info(make_standby(primary, settings)), running(true) {}

OwnCluster::~OwnCluster() {
    // The server is stopped only while running, but the directory is removed either way.
    if (running) pg_ctl_stop(info);
    remove_cluster(info);
}

void OwnCluster::stop_immediately() {
    pg_ctl_stop(info);
    // running becomes false even if pg_ctl failed, since pg_ctl_stop reports nothing.
    running = false;
}

void OwnCluster::start() {
    if (!pg_ctl_start(info)) throw std::runtime_error("could not restart the cluster; see " + info.dir + "/log");
    running = true;
}

}  // namespace zor_test
