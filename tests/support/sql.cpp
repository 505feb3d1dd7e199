// SQL on the test cluster as its superuser, and the ERP fixtures.
#include "sql.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "cluster.h"

namespace zor_test {

namespace {

using ConnPtr = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

ConnPtr open_db(const Cluster& c, const std::string& db) {
    const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* values[] = {"127.0.0.1", c.port.c_str(), db.c_str(), c.user.c_str(), c.password.c_str(), nullptr};
    ConnPtr conn(PQconnectdbParams(keys, values, 0), &PQfinish);
    // PQconnectdbParams returns an object even when the connection fails, so the status decides,
    // and the message is read while that object still lives.
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error(std::string("connect: ") + PQerrorMessage(conn.get()));
    // Forces UTF8 on the client side so that fixture text such as 'São Paulo' is sent and read
    // back as UTF-8 bytes.
    PQsetClientEncoding(conn.get(), "UTF8");
    return conn;
}

}  // namespace

// Names are prefix_pid_counter, e.g. "erp_4242_0" and then "erp_4242_1". They differ between
// concurrent test processes and between calls, and the counter is atomic for callers on several
// threads. extra_options is appended unquoted, so it must be valid CREATE DATABASE syntax.
std::string create_database(std::string_view prefix, std::string_view extra_options) {
    static std::atomic<int> counter{0};
    const std::string name = std::string(prefix) + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    // The statement needs a connection to some existing database, so it runs on the postgres
    // database.
    exec_sql("postgres", "CREATE DATABASE " + name + " " + std::string(extra_options));
    return name;
}

// Uses the shared cluster, which cluster() starts on its first call.
void exec_sql(const std::string& db, const std::string& sql) { exec_sql(cluster(), db, sql); }

void exec_sql(const Cluster& on, const std::string& db, const std::string& sql) {
    auto conn = open_db(on, db);
    // PQexec sends the whole text as one simple query, so several statements separated by
    // semicolons run in one call as one implicit transaction. An error in any of them stops the
    // rest.
    const ResultPtr r(PQexec(conn.get(), sql.c_str()), &PQclear);
    const auto st = PQresultStatus(r.get());
    // Both statuses count as success, so a SELECT passed here is accepted and its rows are
    // dropped.
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        // Only the first 500 characters of the SQL go into the message, since scripts such as the
        // ERP schema are long.
        throw std::runtime_error("SQL failed: " + std::string(PQresultErrorMessage(r.get())) + "\n" +
                                 sql.substr(0, 500));
    }
}

std::vector<TextRow> query_sql(const std::string& db, const std::string& sql) { return query_sql(cluster(), db, sql); }

std::vector<TextRow> query_sql(const Cluster& on, const std::string& db, const std::string& sql) {
    auto conn = open_db(on, db);
    const ResultPtr r(PQexec(conn.get(), sql.c_str()), &PQclear);
    // Only a row-returning result passes, so an INSERT without RETURNING throws here; such
    // statements belong in exec_sql.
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
                // The length from PQgetlength is used, so the value is not cut at a NUL byte.
                row.emplace_back(
                    std::string(PQgetvalue(r.get(), i, j), static_cast<std::size_t>(PQgetlength(r.get(), i, j))));
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string query_value(const std::string& db, const std::string& sql) { return query_value(cluster(), db, sql); }

std::string query_value(const Cluster& on, const std::string& db, const std::string& sql) {
    auto rows = query_sql(on, db, sql);
    // Zero rows, several rows or several columns all throw. A lone NULL becomes "", so callers
    // cannot tell it from an empty string.
    if (rows.size() != 1 || rows[0].size() != 1) throw std::runtime_error("expected one value from: " + sql);
    return rows[0][0].value_or("");
}

std::string source_path(const std::string& relative_path) { return std::string(ZOR_SOURCE_DIR) + "/" + relative_path; }

// Reads the whole file in binary mode, so its bytes stay unchanged. A missing or unreadable file
// throws.
std::string source_file(const std::string& relative_path) {
    std::ifstream in(source_path(relative_path), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + relative_path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string create_erp_database(std::string_view extra_options) {
    std::string db = create_database("erp", extra_options);
    // The whole schema script runs in one exec_sql call, so a failing statement rolls back the
    // earlier ones.
    exec_sql(db, source_file("samples/erp_schema.sql"));
    return db;
}

// Every table gets ids 1..n from generate_series, so client g uses g in all three cliente columns,
// and each client has contact g and a contract on pop 1. With n = 0 only the pop and cidade rows
// are inserted. Due dates are CURRENT_DATE - 10 - g % 30, so they fall 10 to 39 days back. For
// example, g = 31 is due 11 days ago with a value of 99.90 + 3 = 102.90.
void load_many_clients(const std::string& db, int n) {
    const std::string count = std::to_string(n);
    exec_sql(db,
             "INSERT INTO admcore_pessoa SELECT g, 'Cliente ' || g, lpad(g::text, 11, '0') FROM generate_series(1," +
                 count +
                 ") g;"
                 "INSERT INTO admcore_endereco SELECT g, 'Bairro ' || (g % 50) FROM generate_series(1," +
                 count +
                 ") g;"
                 "INSERT INTO admcore_cliente SELECT g, g, g FROM generate_series(1," +
                 count +
                 ") g;"
                 "INSERT INTO admcore_pop VALUES (1, 3550308, 'São Paulo (Centro)');"
                 "INSERT INTO admcore_cidade VALUES ('3550308', 'São Paulo');"
                 "INSERT INTO admcore_clientecontrato (cliente_id, pop_id, data_cadastro) "
                 "  SELECT g, 1, timestamp '2020-01-01' + g * interval '1 minute' FROM generate_series(1," +
                 count +
                 ") g;"
                 "INSERT INTO admcore_contato SELECT g, '(11) 9' || lpad(g::text, 8, '0') FROM generate_series(1," +
                 count +
                 ") g;"
                 "INSERT INTO admcore_clientecontato (cliente_id, contato_id) SELECT g, g FROM generate_series(1," +
                 count +
                 ") g;"
                 "INSERT INTO financeiro_titulo (cliente_id, valor, status, data_vencimento, data_documento) "
                 "  SELECT g, 99.90 + g % 7, 1, CURRENT_DATE - 10 - g % 30, timestamp '2024-01-01 08:00' FROM "
                 "generate_series(1," +
                 count + ") g;");
}

}  // namespace zor_test
