// Tests the Zabbix template's SQL against a store that the program made.
//
// Every statement of the template's ODBC items and discovery rules, as its generator writes it,
// run by a store reader that may only SELECT, on a store that the program made and filled for two
// hosts: a renamed or retyped column, a read that needs more than SELECT, or a share filter that
// loses or doubles a client fails here, before any Zabbix server sees the template.

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "pg/connection.h"
#include "pg/statement.h"
#include "process_library/deadline.h"
#include "support.h"

using namespace zor_test;

namespace {

struct Statement {
    std::string key;
    std::string sql;
};

// The template's statements, from its generator: records of key and SQL.
std::vector<Statement> template_statements() {
    const ProcessResult r =
        run_process({"/usr/bin/env", "python3", source_path("zabbix/make-template.py"), "--statements"}, 120);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Statement> found;
    std::size_t from = 0;
    for (std::size_t end = r.out.find('\x1e'); end != std::string::npos; end = r.out.find('\x1e', from)) {
        const std::string record = r.out.substr(from, end - from);
        const std::size_t split = record.find('\x1f');
        if (split != std::string::npos) found.push_back({record.substr(0, split), record.substr(split + 1)});
        from = end + 1;
    }
    return found;
}

std::string for_host(std::string sql, const std::string& host) {
    const std::string macro = "{HOST.HOST}";
    for (std::size_t at = sql.find(macro); at != std::string::npos; at = sql.find(macro, at + host.size())) {
        sql.replace(at, macro.size(), host);
    }
    return sql;
}

bool has(const std::string& key, const char* part) { return key.find(part) != std::string::npos; }

TEST(TemplateSql, EveryStatementRunsForAReaderAndTheSharesHoldEachClientOnce) {
    const std::vector<Statement> statements = template_statements();
    ASSERT_FALSE(statements.empty());

    // The sample ERP pushed under two hosts, and for the first a client that has since paid: its
    // row keeps an older timestamp until the retention takes it, and is not in the newest snapshot.
    const std::string erp = create_erp_database();
    exec_sql(erp, source_file("samples/erp_sample.sql"));
    const std::string store = create_database("store");
    for (const char* host : {"host-a", "host-b"}) {
        const ProcessResult r = run_process(with_program(discovery_args(erp, store, host)));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    exec_sql(store,
             "INSERT INTO zor_clientes (idCliente, razaoSocial, valorDivida, diasAtraso, dataCadastro, "
             "zorIdentification, timestamp) VALUES (4242, 'Pagou', 10, 3, '2020-01-01', 'host-a', "
             "(SELECT min(timestamp) FROM zor_clientes) - interval '2 hours')");
    const int clients = std::stoi(query_value(
        store,
        "SELECT count(*) FROM zor_clientes WHERE zoridentification = 'host-a' AND idcliente IS NOT NULL AND "
        "timestamp = (SELECT max(timestamp) FROM zor_clientes WHERE zoridentification = 'host-a')"));
    ASSERT_GT(clients, 0);

    // The reader of the operators' guide, made after the program made its tables.
    const std::string reader = store + "_leitor";
    exec_sql(store, "CREATE ROLE " + reader + " LOGIN PASSWORD 'leitura'; GRANT CONNECT ON DATABASE " + store + " TO " +
                        reader + "; GRANT USAGE ON SCHEMA public TO " + reader +
                        "; GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + reader + ";");
    const zor::Connection conn =
        zor::connect({"127.0.0.1", cluster().port, store, reader, "leitura"}, zor::run_deadline());

    int in_value_shares = 0;
    int in_discovery_shares = 0;
    for (const Statement& s : statements) {
        SCOPED_TRACE(s.key);
        int rows = 0;
        try {
            zor::for_each_row(
                conn.get(), for_host(s.sql, "host-a"), [&](std::span<const zor::ValueView>) { ++rows; },
                zor::run_deadline());
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << s.sql;
            continue;
        }
        if (has(s.key, "zor_valores_")) in_value_shares += rows;
        if (has(s.key, "zor_descoberta_")) in_discovery_shares += rows;
        if (has(s.key, "zor_resumo")) {
            EXPECT_EQ(rows, 1);
        }
    }
    EXPECT_EQ(in_value_shares, clients);
    EXPECT_EQ(in_discovery_shares, clients);
}

}  // namespace
