/*
 * Provides the test infrastructure: a PostgreSQL cluster created on first use and shared by the
 * whole process, PgBouncer instances in front of it, SQL helpers, and child processes run with
 * captured output and time limits. cluster() builds the cluster lazily and keeps it in a static
 * ClusterHolder, which also owns the bouncers that pgbouncer_port starts for each pool mode; the
 * holder's stop tears both down at exit. Each SQL helper opens its own connection per call to a
 * given Cluster, so OwnCluster instances (a separate cluster or a standby of one) work with them
 * too. run_process and spawn_process fork each child into its own process group, so a timeout
 * kills the whole group. SilentServer, LocalZone and run_with_bound support tests of unanswered
 * connections, time zones and the runtime bound.
 */
#include "support.h"

#include "process_library/process_library.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zor_test {

namespace {

// Only the effective uid is checked. Under root, server commands go through runuser and the files
// the server reads are chowned to postgres.
bool running_as_root() { return geteuid() == 0; }

// ZOR_PG_BINDIR overrides the search. Otherwise the highest numbered version directory that has an
// initdb wins: with 14/bin and 16/bin both present, the result is /usr/lib/postgresql/16/bin.
std::string pg_bindir() {
    if (const char* env = std::getenv("ZOR_PG_BINDIR")) return env;
    std::string best;
    std::error_code ec;
    // The error_code form turns a missing /usr/lib/postgresql into an empty listing instead of an
    // exception, which leaves best empty for the error below.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string bin = entry.path().string() + "/bin";
        if (std::filesystem::exists(bin + "/initdb")) {
            // best holds ".../N/bin", so the name of its parent directory is the version N that
            // this entry's name is compared against.
            if (best.empty() || std::stoi(entry.path().filename().string()) > std::stoi(std::filesystem::path(best).parent_path().filename().string())) {
                best = bin;
            }
        }
    }
    if (best.empty()) throw std::runtime_error("no PostgreSQL server under /usr/lib/postgresql (run scripts/install-deps)");
    return best;
}

// Server commands run as the unprivileged postgres user when the tests run as root.
std::vector<std::string> as_server_user(std::vector<std::string> argv) {
    // PostgreSQL server tools refuse to run as root, so under root each command gets runuser -u
    // postgres in front of it.
    if (!running_as_root()) return argv;
    argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    return argv;
}

// Binding to port 0 makes the kernel pick a free loopback port, which getsockname reads back. The
// socket is closed before the server binds that port.
std::string free_port() {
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

// Only exit status 0 passes. A child killed by a signal keeps status -1 and also throws, with both
// of its streams in the message.
void check(const ProcessResult& r, const std::string& what) {
    if (r.status != 0) throw std::runtime_error(what + " failed (" + std::to_string(r.status) + "): " + r.out + r.err);
}

void own_by_server_user(const std::string& path) {
    if (!running_as_root()) return;
    passwd* pw = getpwnam("postgres");
    if (pw == nullptr) throw std::runtime_error("the tests run as root and need the user postgres");
    if (chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown " + path);
}

// -w and -t 60 make pg_ctl wait up to 60 s for the server to accept connections, inside the 120 s
// run limit. -k puts the Unix socket in the cluster directory, durability is turned off, and
// c.settings is appended after these defaults.
bool pg_ctl_start(Cluster& c) {
    return run_process(as_server_user({pg_bindir() + "/pg_ctl", "-D", c.dir + "/data", "-l", c.dir + "/log", "-w", "-t",
                                       "60", "-o",
                                       "-F -k " + c.dir + " -p " + c.port +
                                           " -c listen_addresses=127.0.0.1 -c max_connections=200 -c fsync=off"
                                           " -c synchronous_commit=off -c full_page_writes=off " + c.settings,
                                       "start"}),
                       120)
               .status == 0;
}

// Immediate mode stops the server without a checkpoint. The result is ignored, so a server that is
// already down raises no error.
void pg_ctl_stop(const Cluster& c) {
    run_process(as_server_user({pg_bindir() + "/pg_ctl", "-D", c.dir + "/data", "-m", "immediate", "-w", "stop"}), 60);
}

// A new, empty cluster directory with the test superuser's name and password.
Cluster new_cluster_dir(const std::string& settings) {
    Cluster c;
    // mkdtemp fills in the XXXXXX in place, giving a unique directory that will hold data, log,
    // pwfile and the socket.
    char tmpl[] = "/tmp/zor-test-pg-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    c.dir = tmpl;
    c.user = "postgres";
    c.password = "senha de teste";
    c.settings = settings;
    // Ownership passes to postgres before initdb or pg_basebackup, running as that user, write
    // into the directory.
    own_by_server_user(c.dir);
    return c;
}

// Starts `c` on a free port, trying a few in case another process takes the one chosen.
void start_on_free_port(Cluster& c) {
    // Up to five ports are tried. Each failed start leaves its reason in c.dir/log.
    for (int attempt = 0; attempt < 5; ++attempt) {
        c.port = free_port();
        if (pg_ctl_start(c)) return;
    }
    throw std::runtime_error("could not start the test PostgreSQL; see " + c.dir + "/log");
}

Cluster make_standby(const Cluster& primary, const std::string& settings) {
    Cluster c = new_cluster_dir(settings);
    // -R writes the settings that make the copy run as a standby of the primary, -X stream copies
    // the WAL produced during the copy, and -c fast asks for an immediate checkpoint. The password
    // goes through PGPASSWORD because TCP logins need scram-sha-256.
    check(run_process(as_server_user({pg_bindir() + "/pg_basebackup", "-h", "127.0.0.1", "-p", primary.port, "-U",
                                      primary.user, "-D", c.dir + "/data", "-R", "-X", "stream", "-c", "fast"}),
                      300, {"PGPASSWORD=" + primary.password}),
          "pg_basebackup");
    start_on_free_port(c);
    return c;
}

Cluster make_cluster(const std::string& settings = "") {
    Cluster c = new_cluster_dir(settings);
    // initdb reads the superuser password from this file through --pwfile. The temporary ofstream
    // is flushed and closed at the end of this statement, before initdb runs.
    std::ofstream(c.dir + "/pwfile") << c.password << '\n';
    own_by_server_user(c.dir + "/pwfile");
    // Local socket logins are trusted and TCP logins need the password. -N skips syncing the new
    // files to disk.
    check(run_process(as_server_user({pg_bindir() + "/initdb", "-D", c.dir + "/data", "-U", c.user, "-E", "UTF8",
                                      "--locale=C.UTF-8", "--auth-local=trust", "--auth-host=scram-sha-256",
                                      "--pwfile=" + c.dir + "/pwfile", "-N"}),
                      120),
          "initdb");
    start_on_free_port(c);
    return c;
}

// Errors are ignored so that destructors and exit handlers never throw here. dir is cleared, so a
// second call does nothing.
void remove_cluster(Cluster& c) {
    if (c.dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(c.dir, ec);
    c.dir.clear();
}

// A PgBouncer started by this process, known by the pid it wrote.
struct Bouncer {
    std::string mode;
    std::string port;
    // Read from the pidfile after startup; it stays -1 until then.
    int pid = -1;
};

// Whether `pid` still runs (a daemon that ended may stay a zombie until its parent reaps it).
bool running(int pid) {
    // kill with signal 0 only checks that the pid exists, and a zombie passes that check. So the
    // state letter in /proc/pid/stat, two characters after the last ')', is tested; the last ')'
    // is used because the command name may itself contain parentheses.
    if (kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

void stop_bouncer(const Bouncer& b) {
    // A pid that was never read (-1 or 0) is skipped, so kill never gets 0 or -1, which would
    // signal process groups.
    if (b.pid <= 0) return;
    kill(b.pid, SIGTERM);
    // SIGKILL follows only if the process still runs 10 s after SIGTERM.
    if (!wait_until([&] { return !running(b.pid); }, 10)) kill(b.pid, SIGKILL);
}

struct ClusterHolder {
    Cluster c;
    bool started = false;
    std::vector<Bouncer> bouncers;

    ~ClusterHolder() { stop(); }

    // Bouncers stop first because they connect to the cluster. stop runs both from the atexit
    // handler and from the destructor; after the first call, started is false and dir is empty, so
    // the second call does nothing.
    void stop() {
        for (const Bouncer& b : bouncers) stop_bouncer(b);
        bouncers.clear();
        if (started) pg_ctl_stop(c);
        started = false;
        remove_cluster(c);
    }
};

ClusterHolder& holder() {
    // A function-local static, constructed on the first call and destroyed at exit.
    static ClusterHolder h;
    return h;
}

struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};

std::unique_ptr<PGconn, ConnDeleter> open_db(const Cluster& c, const std::string& db) {
    const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* values[] = {"127.0.0.1", c.port.c_str(), db.c_str(), c.user.c_str(), c.password.c_str(), nullptr};
    std::unique_ptr<PGconn, ConnDeleter> conn(PQconnectdbParams(keys, values, 0));
    // libpq returns an object even on failure, so the status is checked, and ConnDeleter still
    // frees the object when this throws.
    if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(std::string("connect: ") + PQerrorMessage(conn.get()));
    PQsetClientEncoding(conn.get(), "UTF8");
    return conn;
}

// The argument and environment vectors of a process to start: the environment is this process's
// plus `extra` ("NAME=value").
struct ExecArgs {
    std::vector<std::string> args;
    std::vector<std::string> envs;
    std::vector<char*> argv;
    std::vector<char*> envp;
    // The strings are copied into args and envs first, and the char* vectors point into those
    // copies, so they stay valid while this ExecArgs lives. Building them before fork leaves the
    // child only dup2 and execve. Extra entries follow the inherited ones, so a name given again
    // appears twice in envp.
    ExecArgs(const std::vector<std::string>& a, const std::vector<std::string>& extra) : args(a) {
        for (char** e = environ; *e; ++e) envs.emplace_back(*e);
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

const Cluster& cluster() {
    ClusterHolder& h = holder();
    // The first call creates and starts the cluster, which can take many seconds. Every later call
    // returns the same Cluster.
    if (!h.started) {
        h.c = make_cluster();
        h.started = true;
        // Also stop the cluster when a test ends the process early.
        std::atexit([] { holder().stop(); });
    }
    return h.c;
}

namespace {

bool accepts_login(const std::string& port) {
    const Cluster& c = cluster();
    // The 5 s connect timeout keeps each check inside wait_until short.
    const char* keys[] = {"host", "port", "dbname", "user", "password", "connect_timeout", nullptr};
    const char* values[] = {"127.0.0.1", port.c_str(), "postgres", c.user.c_str(), c.password.c_str(), "5", nullptr};
    std::unique_ptr<PGconn, ConnDeleter> conn(PQconnectdbParams(keys, values, 0));
    return PQstatus(conn.get()) == CONNECTION_OK;
}

Bouncer start_bouncer(const std::string& mode) {
    const Cluster& c = cluster();
    // Each mode gets its own directory under the cluster's. Its ini maps every database name (*)
    // to the cluster over TCP.
    const std::string dir = c.dir + "/pgbouncer-" + mode;
    std::filesystem::create_directories(dir);
    own_by_server_user(dir);
    std::string quoted_password;
    // Double quotes inside the password are doubled, as pgbouncer's userlist format requires: a"b
    // is written as "a""b".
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
            << "max_client_conn = 100\nlogfile = " << dir << "/pgbouncer.log\npidfile = " << dir
            << "/pgbouncer.pid\n";
        own_by_server_user(dir + "/pgbouncer.ini");
        // The old pidfile is removed so that the wait below only sees the one written by this
        // attempt.
        std::filesystem::remove(dir + "/pgbouncer.pid");
        // -d daemonizes, so run_process returns when the parent exits. A nonzero status means
        // startup failed, for example on a taken port, and the next attempt uses a new port.
        const ProcessResult r = run_process(as_server_user({"/usr/sbin/pgbouncer", "-d", dir + "/pgbouncer.ini"}), 60);
        if (r.status != 0) continue;
        wait_until([&] { return std::filesystem::exists(dir + "/pgbouncer.pid"); }, 10);
        std::ifstream(dir + "/pgbouncer.pid") >> b.pid;
        // The daemon writes its pidfile after detaching. If the file never appears, b.pid is not
        // positive and the attempt fails. A bouncer only counts as started once a real login
        // through it succeeds within 20 s; otherwise it is stopped and another port is tried.
        if (b.pid > 0 && wait_until([&] { return accepts_login(b.port); }, 20)) return b;
        stop_bouncer(b);
    }
    throw std::runtime_error("could not start pgbouncer (" + mode + "); see " + dir + "/pgbouncer.log");
}

}  // namespace

const std::string& pgbouncer_port(const std::string& pool_mode) {
    // The shared cluster must be running before any bouncer can point at its port.
    cluster();
    ClusterHolder& h = holder();
    for (const Bouncer& b : h.bouncers) {
        if (b.mode == pool_mode) return b.port;
    }
    // At most one bouncer runs per pool mode; later calls find it in the loop above.
    h.bouncers.push_back(start_bouncer(pool_mode));
    return h.bouncers.back().port;
}

std::string create_database(std::string_view prefix, std::string_view extra_options) {
    static std::atomic<int> counter{0};
    const std::string name = std::string(prefix) + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    // The database is created while connected to the postgres database, the only one known to
    // exist.
    exec_sql("postgres", "CREATE DATABASE " + name + " " + std::string(extra_options));
    return name;
}

void exec_sql(const std::string& db, const std::string& sql) { exec_sql(cluster(), db, sql); }

void exec_sql(const Cluster& on, const std::string& db, const std::string& sql) {
    auto conn = open_db(on, db);
    // All statements in sql run in one PQexec batch, and the first error ends it.
    std::unique_ptr<PGresult, ResDeleter> r(PQexec(conn.get(), sql.c_str()));
    const auto st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        throw std::runtime_error("SQL failed: " + std::string(PQresultErrorMessage(r.get())) + "\n" + sql.substr(0, 500));
    }
}

std::vector<TextRow> query_sql(const std::string& db, const std::string& sql) { return query_sql(cluster(), db, sql); }

std::vector<TextRow> query_sql(const Cluster& on, const std::string& db, const std::string& sql) {
    auto conn = open_db(on, db);
    std::unique_ptr<PGresult, ResDeleter> r(PQexec(conn.get(), sql.c_str()));
    // Statements that return no rows fail this check, so they belong in exec_sql.
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        throw std::runtime_error("query failed: " + std::string(PQresultErrorMessage(r.get())) + "\n" + sql);
    }
    std::vector<TextRow> rows;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        TextRow row;
        for (int j = 0; j < PQnfields(r.get()); ++j) {
            if (PQgetisnull(r.get(), i, j)) {
                row.emplace_back(std::nullopt);
            } else {
                row.emplace_back(std::string(PQgetvalue(r.get(), i, j), static_cast<std::size_t>(PQgetlength(r.get(), i, j))));
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string query_value(const std::string& db, const std::string& sql) { return query_value(cluster(), db, sql); }

std::string query_value(const Cluster& on, const std::string& db, const std::string& sql) {
    auto rows = query_sql(on, db, sql);
    if (rows.size() != 1 || rows[0].size() != 1) throw std::runtime_error("expected one value from: " + sql);
    // NULL and an empty string both come back as "".
    return rows[0][0].value_or("");
}

std::string source_file(const std::string& relative_path) {
    std::ifstream in(std::string(ZOR_SOURCE_DIR) + "/" + relative_path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + relative_path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string create_erp_database(std::string_view extra_options) {
    std::string db = create_database("erp", extra_options);
    exec_sql(db, source_file("samples/erp_schema.sql"));
    return db;
}

// With n = 0 the generate_series inserts add nothing, and only the single pop and cidade rows are
// written.
void load_many_clients(const std::string& db, int n) {
    const std::string N = std::to_string(n);
    exec_sql(db, "INSERT INTO admcore_pessoa SELECT g, 'Cliente ' || g, lpad(g::text, 11, '0') FROM generate_series(1," + N + ") g;"
                 "INSERT INTO admcore_endereco SELECT g, 'Bairro ' || (g % 50) FROM generate_series(1," + N + ") g;"
                 "INSERT INTO admcore_cliente SELECT g, g, g FROM generate_series(1," + N + ") g;"
                 "INSERT INTO admcore_pop VALUES (1, 3550308, 'São Paulo (Centro)');"
                 "INSERT INTO admcore_cidade VALUES ('3550308', 'São Paulo');"
                 "INSERT INTO admcore_clientecontrato (cliente_id, pop_id, data_cadastro) "
                 "  SELECT g, 1, timestamp '2020-01-01' + g * interval '1 minute' FROM generate_series(1," + N + ") g;"
                 "INSERT INTO admcore_contato SELECT g, '(11) 9' || lpad(g::text, 8, '0') FROM generate_series(1," + N + ") g;"
                 "INSERT INTO admcore_clientecontato (cliente_id, contato_id) SELECT g, g FROM generate_series(1," + N + ") g;"
                 "INSERT INTO financeiro_titulo (cliente_id, valor, status, data_vencimento, data_documento) "
                 "  SELECT g, 99.90 + g % 7, 1, CURRENT_DATE - 10 - g % 30, timestamp '2024-01-01 08:00' FROM generate_series(1," + N + ") g;");
}

ProcessResult run_process(const std::vector<std::string>& argv, int time_limit_seconds, const std::vector<std::string>& env) {
    int out_pipe[2], err_pipe[2];
    // Both pipes are close-on-exec, so only the copies placed on fds 1 and 2 survive execve, and
    // the read ends see end of file once the child and its descendants exit.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ExecArgs exec(argv, env);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // The child leads its own process group, so kill(-pid) on timeout also ends anything it
        // started.
        setpgid(0, 0);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // execve does not search PATH, so argv[0] must be a path. If execve fails, the child exits
        // with 127.
        execve(exec.argv[0], exec.argv.data(), exec.envp.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    ProcessResult result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    // Each stream counts as open until read returns 0 or fails. Reading both streams at once keeps
    // a child that fills one pipe from blocking while the other is waited on.
    int open_fds = 2;
    const auto deadline = start + std::chrono::seconds(time_limit_seconds);
    char buf[65536];
    while (open_fds > 0) {
        // Time left before the deadline, in ms. With a 180 s limit and 179.9 s already spent, poll
        // waits at most 100 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            result.timed_out = true;
            // The whole group is killed; output collected so far stays in result.
            kill(-pid, SIGKILL);
            break;
        }
        int n = poll(fds, 2, static_cast<int>(left));
        // A failed poll, such as one interrupted by a signal, recomputes the time left and polls
        // again.
        if (n < 0) continue;
        for (int i = 0; i < 2; ++i) {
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
    for (auto& f : fds) {
        if (f.fd >= 0) {
            std::string rest = read_all(f.fd);
            close(f.fd);
        }
    }
    int status = 0;
    // Blocks until the child is reaped. After a signal kill, status stays -1 and signal records
    // the signal number.
    waitpid(pid, &status, 0);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

Spawned spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    static std::atomic<int> counter{0};
    Spawned sp;
    // Output goes to files named by pid and a counter rather than to pipes, so the child can write
    // any amount while nobody reads.
    const std::string base = "/tmp/zor-test-out-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    sp.out_path = base + ".out";
    sp.err_path = base + ".err";
    ExecArgs exec(argv, env);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        // The child creates or truncates both files with mode 0600.
        int out = open(sp.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(sp.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(exec.argv[0], exec.argv.data(), exec.envp.data());
        _exit(127);
    }
    sp.pid = pid;
    return sp;
}

ProcessResult finish(Spawned& sp, int time_limit_seconds) {
    ProcessResult result;
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    // Checks every 20 ms without blocking. Past the limit it kills the child's group and then
    // reaps it with a blocking wait.
    for (;;) {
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
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    std::ifstream out(sp.out_path, std::ios::binary), err(sp.err_path, std::ios::binary);
    std::ostringstream o, e;
    o << out.rdbuf();
    e << err.rdbuf();
    result.out = o.str();
    result.err = e.str();
    // The files are deleted once read, and pid becomes -1, so each Spawned is finished once.
    unlink(sp.out_path.c_str());
    unlink(sp.err_path.c_str());
    sp.pid = -1;
    return result;
}

// make_cluster leaves the server started, so running starts out true.
OwnCluster::OwnCluster(const std::string& settings) : info(make_cluster(settings)), running(true) {}

OwnCluster::OwnCluster(const Cluster& primary, const std::string& settings)
    : info(make_standby(primary, settings)), running(true) {}

// Stops the server only if it still runs, so no second stop follows stop_immediately.
OwnCluster::~OwnCluster() {
    if (running) pg_ctl_stop(info);
    remove_cluster(info);
}

void OwnCluster::stop_immediately() {
    pg_ctl_stop(info);
    running = false;
}

// Restarts on the port used before. If that port was taken in the meantime, the start fails and
// this throws.
void OwnCluster::start() {
    if (!pg_ctl_start(info)) throw std::runtime_error("could not restart the cluster; see " + info.dir + "/log");
    running = true;
}

// Listens on a kernel-chosen loopback port. It accepts connections but never reads or answers, for
// tests of clients facing a server that does not reply. The stop pipe lets stop wake the serving
// thread.
SilentServer::SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0) {
        throw std::runtime_error("silent server: bind/listen");
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = std::to_string(ntohs(addr.sin_port));
    if (pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("silent server: pipe");
    thread_ = std::thread([this] { serve(); });
}

SilentServer::~SilentServer() { stop(); }

void SilentServer::serve() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
        // Blocks with no timeout. A byte on the stop pipe is checked before new connections, so
        // once it arrives the loop ends.
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) != 0) {
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                // Only this thread touches connections_ until stop has joined it.
                connections_.push_back(c);  // held open, never answered
                ++accepted_;
            }
        }
    }
}

void SilentServer::stop() {
    if (!thread_.joinable()) return;
    // The byte only wakes serve, which then returns. The sockets are closed after join, so serve
    // never uses a closed fd. The joinable check turns the destructor's call into a no-op after an
    // explicit stop.
    ssize_t ignored = write(stop_[1], "x", 1);
    (void)ignored;
    thread_.join();
    for (int c : connections_) close(c);
    connections_.clear();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
}

// The kernel completes the TCP handshake, and serve's accept4 then holds the connection. The
// caller owns the returned fd and must close it.
int SilentServer::connect_client() const {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<unsigned short>(std::stoi(port_)));
    if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("silent server: connect");
    }
    return c;
}

void LocalZone::SetUp() {
    // The saved TZ lets TearDown restore it, or unset it when it was absent.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
}

void LocalZone::TearDown() {
    if (saved_) {
        setenv("TZ", saved_->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // tzset makes the C library reread TZ, so later localtime and mktime calls use the restored
    // zone.
    tzset();
}

void LocalZone::use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

// /proc/pid/cmdline holds the arguments, each ended by a NUL byte, so "a\0b\0" gives {"a","b"}
// with no trailing empty entry. A pid that has gone yields an empty read and no arguments.
std::vector<std::string> proc_cmdline(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string raw = s.str();
    std::vector<std::string> args;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        std::size_t nul = raw.find('\0', pos);
        if (nul == std::string::npos) nul = raw.size();
        args.push_back(raw.substr(pos, nul - pos));
        pos = nul + 1;
    }
    return args;
}

std::string captured_stdout(const std::function<void()>& work) {
    testing::internal::CaptureStdout();
    try {
        work();
    } catch (...) {
        // Ends the capture, discarding its text, before rethrowing, so the capture is not left
        // active for later code.
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

BoundedRun run_with_bound(int seconds, const std::function<void()>& work) {
    BoundedRun run;
    run.out = captured_stdout([&] {
        try {
            // Only work runs after zor::enter(guard). Only zor::TimeoutException is caught and
            // recorded; any other exception propagates, and output printed before the timeout is
            // still returned in out.
            zor::RuntimeLimiter guard = zor::runtime_limiter(seconds);
            zor::enter(guard);
            work();
        } catch (const zor::TimeoutException&) {
            run.timed_out = true;
        }
    });
    return run;
}

std::string program() { return ZOR_PROGRAM; }
std::string short_limit_program() { return ZOR_SHORT_LIMIT_PROGRAM; }
int short_limit_seconds() { return ZOR_SHORT_LIMIT_SECONDS; }

std::vector<std::string> discovery_args(const std::string& erp_db, const std::string& store_db,
                                        const std::string& zabbix_host, const std::string& mode,
                                        const std::string& port) {
    const Cluster& c = cluster();
    // Both databases use the same host, port and superuser. The 14 entries are, in order: mode,
    // "host", then host, port, ERP database, user, password, "1", then host, port, store database,
    // user, password, and the zabbix host.
    const std::string& p = port.empty() ? c.port : port;
    return {mode, "host", "127.0.0.1", p, erp_db, c.user, c.password, "1",
            "127.0.0.1", p, store_db, c.user, c.password, zabbix_host};
}

std::vector<std::string> with_program(const std::vector<std::string>& params, const std::string& path) {
    // An empty path selects program(); the parameters follow unchanged.
    std::vector<std::string> argv{path.empty() ? program() : path};
    argv.insert(argv.end(), params.begin(), params.end());
    return argv;
}

}  // namespace zor_test
