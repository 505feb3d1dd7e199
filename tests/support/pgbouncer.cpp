// PgBouncer in front of the test cluster: configured, started as a daemon, stopped with the cluster.
#include "pgbouncer.h"

#include <libpq-fe.h>

#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "cluster.h"
#include "process.h"

namespace zor_test {

namespace {

// A PgBouncer started by this process, known by the pid it wrote.
struct Bouncer {
    std::string mode;
    std::string port;
    int pid = -1;
};

// Whether `pid` still runs (a daemon that ended may stay a zombie until its parent reaps it).
bool running(int pid) {
    if (kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

void stop_bouncer(const Bouncer& b) {
    if (b.pid <= 0) return;
    kill(b.pid, SIGTERM);
    if (!wait_until([&] { return !running(b.pid); }, 10)) kill(b.pid, SIGKILL);
}

bool accepts_login(const std::string& port) {
    const Cluster& c = cluster();
    const char* keys[] = {"host", "port", "dbname", "user", "password", "connect_timeout", nullptr};
    const char* values[] = {"127.0.0.1", port.c_str(), "postgres", c.user.c_str(), c.password.c_str(), "5", nullptr};
    const std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(keys, values, 0), &PQfinish);
    return PQstatus(conn.get()) == CONNECTION_OK;
}

Bouncer start_bouncer(const std::string& mode) {
    const Cluster& c = cluster();
    const std::string dir = c.dir + "/pgbouncer-" + mode;
    std::filesystem::create_directories(dir);
    own_by_server_user(dir);
    std::string quoted_password;
    for (char ch : c.password) quoted_password += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    std::ofstream(dir + "/userlist.txt") << '"' << c.user << "\" \"" << quoted_password << "\"\n";
    own_by_server_user(dir + "/userlist.txt");
    for (int attempt = 0; attempt < 5; ++attempt) {
        Bouncer b;
        b.mode = mode;
        b.port = free_port();
        // Round robin over a few server connections: in transaction pooling, consecutive
        // statements of one client then run on different server sessions.
        std::ofstream(dir + "/pgbouncer.ini")
            << "[databases]\n* = host=127.0.0.1 port=" << c.port << "\n\n[pgbouncer]\n"
            << "listen_addr = 127.0.0.1\nlisten_port = " << b.port << "\nunix_socket_dir =\n"
            << "auth_type = scram-sha-256\nauth_file = " << dir << "/userlist.txt\n"
            << "pool_mode = " << mode << "\nserver_round_robin = 1\ndefault_pool_size = 4\n"
            << "max_client_conn = 100\nlogfile = " << dir << "/pgbouncer.log\npidfile = " << dir << "/pgbouncer.pid\n";
        own_by_server_user(dir + "/pgbouncer.ini");
        std::filesystem::remove(dir + "/pgbouncer.pid");
        const ProcessResult r = run_process(as_server_user({"/usr/sbin/pgbouncer", "-d", dir + "/pgbouncer.ini"}), 60);
        if (r.status != 0) continue;
        wait_until([&] { return std::filesystem::exists(dir + "/pgbouncer.pid"); }, 10);
        std::ifstream(dir + "/pgbouncer.pid") >> b.pid;
        if (b.pid > 0 && wait_until([&] { return accepts_login(b.port); }, 20)) return b;
        stop_bouncer(b);
    }
    throw std::runtime_error("could not start pgbouncer (" + mode + "); see " + dir + "/pgbouncer.log");
}

}  // namespace

const std::string& pgbouncer_port(const std::string& pool_mode) {
    cluster();
    // A deque, so that the ports handed out stay where they are; shared with the stop hook, which
    // may run after this function's statics are gone.
    static const auto bouncers = std::make_shared<std::deque<Bouncer>>();
    for (const Bouncer& b : *bouncers) {
        if (b.mode == pool_mode) return b.port;
    }
    if (bouncers->empty()) {
        at_cluster_stop([list = bouncers] {
            for (const Bouncer& b : *list) stop_bouncer(b);
            list->clear();
        });
    }
    bouncers->push_back(start_bouncer(pool_mode));
    return bouncers->back().port;
}

}  // namespace zor_test
