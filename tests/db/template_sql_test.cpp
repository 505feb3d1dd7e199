// Tests the Zabbix template's SQL against a store that the program made.
//
// Every statement of the template's ODBC items and discovery rules, as its generator writes it,
// run by a store reader that may only SELECT, on a store that the program made and filled for two
// hosts: a renamed or retyped column, a read that needs more than SELECT, or a share filter that
// loses or doubles a client fails here, before any Zabbix server sees the template.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "cli/run_config.h"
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

// The template's statement whose key holds `part`.
std::string statement_of(const std::vector<Statement>& statements, const char* part) {
    for (const Statement& s : statements) {
        if (has(s.key, part)) return s.sql;
    }
    ADD_FAILURE() << "no statement " << part;
    return "";
}

// The reads of a whole host as they were before the runs stored its figures, over the host's rows
// of its newest snapshot: what the reads of the figures must give, to the byte.
const std::string ROWS =
    "FROM zor_clientes WHERE zoridentification = '{HOST.HOST}' "
    "AND timestamp = (SELECT max(timestamp) FROM zor_clientes WHERE zoridentification = '{HOST.HOST}')";
const std::string POP_NAME = "coalesce(nullif(pop, ''), 'Sem pop')";

std::string fitted_sql(const std::string& expr, int limit, const std::string& unsafe, const std::string& drop) {
    return "CASE WHEN char_length(" + expr + ") <= " + std::to_string(limit) + " AND " + expr + " !~ " + unsafe +
           " THEN " + expr + " ELSE concat_ws(' ', nullif(rtrim(left(btrim(regexp_replace(" + expr + ", " + drop +
           ", ' ', 'g')), " + std::to_string(limit - 8) + ")), ''), '~' || left(md5(" + expr + "), 6)) END";
}

std::string summary_over_rows() {
    return "SELECT count(idcliente), to_char(max(timestamp), 'YYYY-MM-DD HH24:MI:SS'), "
           "coalesce(sum(valordivida) FILTER (WHERE idcliente IS NOT NULL), 0), "
           "coalesce(sum(titulosdivida) FILTER (WHERE idcliente IS NOT NULL), 0), "
           "coalesce(max(diasatraso) FILTER (WHERE idcliente IS NOT NULL), 0), "
           "coalesce(percentile_cont(0.5) WITHIN GROUP (ORDER BY diasatraso) FILTER (WHERE idcliente IS NOT NULL), 0), "
           "count(idcliente) FILTER (WHERE diasatraso > 30), count(*) - count(idcliente), "
           "coalesce(sum(valordivida) FILTER (WHERE idcliente IS NULL), 0), "
           "coalesce(sum(titulosdivida) FILTER (WHERE idcliente IS NULL), 0), "
           "coalesce(max(diasatraso) FILTER (WHERE idcliente IS NULL), 0), "
           "(SELECT coalesce(string_agg(linha, chr(10) ORDER BY n), '') FROM (SELECT row_number() OVER (ORDER BY "
           "diasatraso DESC, valordivida DESC, idcliente) AS n, diasatraso || ' dias  R$ ' || "
           "to_char(coalesce(valordivida, 0), 'FM999999990.00') || '  ' || idcliente || ' ' || CASE WHEN razaosocial "
           "IS NULL THEN '(no client record)' WHEN char_length(razaosocial) <= 120 THEN "
           "btrim(regexp_replace(razaosocial, '[[:cntrl:]]+', ' ', 'g')) ELSE "
           "rtrim(left(btrim(regexp_replace(razaosocial, '[[:cntrl:]]+', ' ', 'g')), 119)) || chr(8230) END || ' (' "
           "|| " +
           fitted_sql(POP_NAME, 80, R"('^\s|\s$|[[:cntrl:]]')", R"('(\s|[[:cntrl:]])+')") + " || ')' AS linha " + ROWS +
           " AND idcliente IS NOT NULL ORDER BY diasatraso DESC, valordivida DESC, idcliente LIMIT 10) AS mais), "
           "(SELECT coalesce(sum(n - 9999), 0) FROM (SELECT count(*) AS n " +
           ROWS + " AND idcliente IS NOT NULL GROUP BY abs(idcliente % 50)) AS partes WHERE n > 9999) " + ROWS;
}

std::string places_over_rows() {
    return "WITH ultimo AS (SELECT idcliente, valordivida, diasatraso, pop, cidade " + ROWS +
           " AND idcliente IS NOT NULL), locais AS (SELECT 'pop' AS tipo, " + POP_NAME +
           " AS nome, valordivida, diasatraso FROM ultimo UNION ALL SELECT 'cidade', coalesce(nullif(c, ''), "
           "'Sem cidade'), valordivida, diasatraso FROM ultimo, unnest(string_to_array(coalesce(cidade, ''), ' | ')) "
           "AS c), somas AS (SELECT tipo, nome, count(*) AS clientes, coalesce(sum(valordivida), 0) AS valordivida, "
           "coalesce(max(diasatraso), 0) AS diasatraso, row_number() OVER (PARTITION BY tipo ORDER BY "
           "sum(valordivida) DESC NULLS LAST, nome) AS posicao, count(*) OVER (PARTITION BY tipo) AS total FROM "
           "locais GROUP BY tipo, nome), nomes AS (SELECT tipo, " +
           fitted_sql("nome", 80, R"('^\s|\s$|[[:cntrl:]]')", R"('(\s|[[:cntrl:]])+')") + " AS nome, " +
           fitted_sql("nome", 80, R"('^\s|\s$|[][:cntrl:]\\"[]')", R"('(\s|[][:cntrl:]\\"[])+')") +
           " AS chave, clientes, valordivida, diasatraso, posicao, total FROM somas WHERE posicao <= 500) "
           "SELECT tipo, nome, chave, CASE WHEN tipo = 'pop' AND nome !~* '^pop\\M' THEN 'POP ' || nome ELSE nome "
           "END AS rotulo, clientes, valordivida, diasatraso, total FROM nomes ORDER BY tipo, posicao";
}

// An element of a share's values as compared: as jsonb writes it. Before PostgreSQL 12 the server
// wrote a real with 15 digits where the run writes the shortest digits that read back as the same
// value; there the debt is compared as the server writes that value.
const std::string ELEMENT =
    "CASE WHEN current_setting('server_version_num')::int >= 120000 THEN e::text ELSE "
    "jsonb_set(e, '{valordivida}', coalesce(to_jsonb((e->>'valordivida')::float8::text), 'null'))::text END";

// Every share's values as the template reads them (the text stored by the run, or made from the
// rows), one line per share: its number and the elements of its JSON array, sorted. The elements'
// order is not the template's concern: its items pick a client by id.
std::string shares_read(const std::vector<Statement>& statements, const std::string& host) {
    std::string sql;
    for (int k = 0; k < 50; ++k) {
        char part[32];
        std::snprintf(part, sizeof part, "zor_valores_%02d", k);
        if (!sql.empty()) sql += " UNION ALL ";
        sql += "SELECT " + std::to_string(k) + ", array_to_string(ARRAY(SELECT " + ELEMENT +
               " FROM jsonb_array_elements(v::jsonb) AS e ORDER BY 1), ' ') "
               "FROM (" +
               for_host(statement_of(statements, part), host) + ") AS s(v)";
    }
    return sql + " ORDER BY 1";
}

// The same over the rows of the newest snapshot, each row as an ODBC read of it gives it: every value
// as the server writes it in its column.
std::string shares_over_rows(const std::string& host) {
    return for_host(
        "SELECT k, coalesce(array_to_string(ARRAY(SELECT " + ELEMENT +
            " FROM (SELECT jsonb_build_object('idcliente', idcliente::text, 'valordivida', valordivida::text, "
            "'titulosdivida', titulosdivida::text, 'diasatraso', diasatraso::text) AS e " +
            ROWS +
            " AND abs(idcliente % 50) = k) AS r ORDER BY 1), ' '), '') FROM generate_series(0, 49) AS k ORDER BY 1",
        host);
}

// A client of the fixture: id (none for a title without a client), days, debt, invoices, name,
// POP and cities; the record's other fields fixed.
struct Client {
    zor_test::Value id;
    zor_test::Value days;
    zor_test::Value debt;
    zor_test::Value invoices;
    zor_test::Value name;
    zor_test::Value pop;
    zor_test::Value city;
};

zor_test::Record record_of(const Client& c, const std::string& host, int n) {
    return {{"{#CLIENTE_ID}", c.id},
            {"{#RAZAOSOCIAL}", c.name},
            {"{#VALOR_DIVIDA}", c.debt},
            {"{#TITULOS_EM_ATRASO}", c.invoices},
            {"{#DIAS_ATRASO}", c.days},
            {"{#CIDADE}", c.city},
            {"{#POP}", c.pop},
            {"{#DATA_CADASTRO}", zor::DateTime{2020, 1, 1 + n % 28, n % 24, n % 60, 0}},
            {"{#ZOR_IDENTIFICATION}", host}};
}

TEST(TemplateSql, EveryStatementRunsForAReaderAndTheSharesHoldEachClientOnce) {
    const std::vector<Statement> statements = template_statements();
    ASSERT_FALSE(statements.empty());

    // The sample ERP pushed under two hosts, and for each a client that has since paid: its row
    // keeps an older timestamp until the retention takes it, and is not in the newest snapshot.
    const std::string erp = create_erp_database();
    exec_sql(erp, source_file("samples/erp_sample.sql"));
    const std::string store = create_database("store");
    for (const char* host : {"host-a", "host-b"}) {
        const ProcessResult r = run_process(with_program(discovery_args(erp, store, host)));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    for (const char* host : {"host-a", "host-b"}) {
        exec_sql(store,
                 std::string("INSERT INTO zor_clientes (idCliente, razaoSocial, valorDivida, diasAtraso, dataCadastro, "
                             "zorIdentification, timestamp) VALUES (4242, 'Pagou', 10, 3, '2020-01-01', '") +
                     host + "', (SELECT min(timestamp) FROM zor_clientes) - interval '2 hours')");
    }

    // The reader of the operators' guide, made after the program made its tables.
    const std::string reader = store + "_leitor";
    exec_sql(store, "CREATE ROLE " + reader + " LOGIN PASSWORD 'leitura'; GRANT CONNECT ON DATABASE " + store + " TO " +
                        reader + "; GRANT USAGE ON SCHEMA public TO " + reader +
                        "; GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + reader + ";");
    const zor::Connection conn =
        zor::connect({"127.0.0.1", cluster().port, store, reader, "leitura"}, zor::run_deadline());

    // host-a's shares as its run stored them; host-b's as a run of an earlier version leaves them,
    // which the template reads from the rows.
    exec_sql(store, "DELETE FROM zor_clientes_partes WHERE zoridentification = 'host-b'");
    for (const std::string host : {"host-a", "host-b"}) {
        SCOPED_TRACE(host);
        const int clients = std::stoi(query_value(
            store, "SELECT count(*) FROM zor_clientes WHERE zoridentification = '" + host +
                       "' AND idcliente IS NOT NULL AND timestamp = (SELECT max(timestamp) FROM zor_clientes WHERE "
                       "zoridentification = '" +
                       host + "')"));
        ASSERT_GT(clients, 0);
        int in_value_shares = 0;
        int in_discovery_shares = 0;
        for (const Statement& s : statements) {
            SCOPED_TRACE(s.key);
            // A share's values are one text, the JSON array of its clients: counted by its elements.
            const bool values = has(s.key, "zor_valores_");
            const std::string sql =
                values ? "SELECT json_array_length(v::json) FROM (" + for_host(s.sql, host) + ") AS s(v)"
                       : for_host(s.sql, host);
            int rows = 0;
            try {
                zor::for_each_row(
                    conn.get(), sql,
                    [&](std::span<const zor::ValueView> row) {
                        const auto* n = std::get_if<std::int64_t>(&row[0]);
                        rows += values ? (n == nullptr ? -1000000 : static_cast<int>(*n)) : 1;
                    },
                    zor::run_deadline());
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what() << "\n" << s.sql;
                continue;
            }
            if (values) in_value_shares += rows;
            if (has(s.key, "zor_descoberta_")) in_discovery_shares += rows;
            if (has(s.key, "zor_resumo")) {
                EXPECT_EQ(rows, 1);
            }
        }
        EXPECT_EQ(in_value_shares, clients);
        EXPECT_EQ(in_discovery_shares, clients);
    }
}

}  // namespace

namespace {

using zor_test::Value;
using I = std::int64_t;

// Clients with every case where a figure could go wrong: NULL and empty POPs and a POP named as the
// placeholder, cities with empty pieces, repeated or none, titles without a client, NULL days and
// debts (first in the list's order), reals whose sum depends on their order, a tie broken by id,
// negative ids, long and hostile names.
std::vector<Client> hard_clients(const std::string& odd_bytes, std::size_t long_name_size) {
    const std::string long_name(long_name_size, 'n');
    std::vector<Client> c = {
        {I{1}, I{40}, 0.1, I{2}, std::string("Ana"), Value{}, Value{}},
        {I{2}, I{40}, 0.2, I{1}, std::string("Bia"), std::string(""), std::string("")},
        {I{3}, I{40}, 0.2, I{1}, Value{}, std::string("Sem pop"), std::string("Campinas | ")},
        {I{-53}, I{12}, 1e16, I{4}, long_name, std::string(" Centro "), std::string("Campinas |  | Sumaré")},
        {I{5}, Value{}, 7.35, I{3}, std::string("Sem dias"), std::string("POP Norte"), std::string(" | Campinas")},
        {I{6}, I{90}, Value{}, Value{}, std::string("Sem dívida"), std::string("pop norte"),
         std::string("Campinas | Campinas")},
        {I{7}, I{31}, 33.33, I{1}, std::string("tab\tnome\n"), std::string("[a] \"b\" \\c"),
         std::string("Valinhos|Vinhedo")},
        {I{8}, I{30}, 1.1, I{1}, odd_bytes, odd_bytes, odd_bytes + " | Sumaré"},
        {Value{}, I{200}, 99.99, I{5}, Value{}, std::string("POP Norte"), std::string("Campinas")},
        {Value{}, I{100}, 0.01, I{1}, Value{}, Value{}, Value{}},
        // Reals that the server writes positionally and in its exponent notation, at the edges.
        {I{9}, I{1}, 0.000015, I{1}, std::string("Centavos"), Value{}, Value{}},
        {I{10}, I{1}, 0.0001, I{1}, std::string("Décimos"), Value{}, Value{}},
        {I{11}, I{1}, 123456789012345.67, I{1}, std::string("Grande"), Value{}, Value{}},
        {I{12}, I{1}, 999999999999999.9, I{1}, std::string("Maior"), Value{}, Value{}},
        {I{13}, I{1}, -2.5e-7, I{1}, std::string("Crédito"), Value{}, Value{}},
    };
    for (int i = 0; i < 12; ++i) {
        c.push_back({I{100 + i * 50}, I{i * 7 % 50}, 10.07 * i, I{i}, "Cliente " + std::to_string(i),
                     std::string(i % 2 ? "POP Sul" : "POP Norte"),
                     std::string(i % 3 ? "Campinas" : "Sumaré | Hortolândia")});
    }
    return c;
}

}  // namespace

// The figures and share values that the runs store, read by the template, give what the template's
// reads gave over the rows: on a UTF-8 store and on one that keeps any bytes, for an even and an odd number of
// clients (the median), for a share past the clients it can carry, and for a host without rows.
TEST(TemplateSql, StoredFiguresGiveWhatTheReadsOverTheRowsGave) {
    const std::vector<Statement> statements = template_statements();
    const std::string summary = statement_of(statements, "zor_resumo");
    const std::string places = statement_of(statements, "zor_locais");
    struct Case {
        const char* name;
        const char* database_options;
        std::string odd_bytes;
        std::size_t long_name;  // a name past 120 characters ends in chr(8230), which SQL_ASCII has not
    };
    const Case cases[] = {
        {"UTF-8", "", "São João 😀 \x01", 130},
        {"SQL_ASCII", "ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0", "Jo\xe3o \xff\xfe | x",
         100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string store = create_database("figures", c.database_options);
        zor::RunConfig cfg;
        cfg.postgres_ip = "127.0.0.1";
        cfg.postgres_port = cluster().port;
        cfg.pg_db = store;
        cfg.pg_user = cluster().user;
        cfg.pg_password = cluster().password;
        cfg.zabbix_host = "uma";
        zor::set_run_config(cfg);

        std::vector<zor_test::Record> records;
        const std::vector<Client> clients = hard_clients(c.odd_bytes, c.long_name);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            records.push_back(record_of(clients[i], "uma", static_cast<int>(i)));
        }
        // The same and one client more: the other parity of the clients with days.
        std::vector<zor_test::Record> odd = records;
        for (zor_test::Record& r : odd) r.back().value = std::string("outra");
        odd.push_back(record_of({I{999}, I{3}, 2.5, I{1}, std::string("Último"), Value{}, Value{}}, "outra", 99));
        // One share (7) past the 9,999 clients it carries.
        std::vector<zor_test::Record> full;
        for (int i = 0; i < 10002; ++i) {
            full.push_back(record_of({I{7 + 50 * i}, I{i % 400}, 0.5 * (i % 7), I{1}, std::string("C"),
                                      std::string("P") + std::to_string(i % 3), std::string("Cidade")},
                                     "cheia", i));
        }
        zor_test::sendPostgresClientes(records);
        zor_test::sendPostgresClientes(odd);
        cfg.zabbix_host = "cheia";
        zor::set_run_config(cfg);
        zor_test::sendPostgresClientes(full);

        for (const char* host : {"uma", "outra", "cheia", "sem-linhas"}) {
            SCOPED_TRACE(host);
            auto read = [&](const std::string& sql) {
                std::string text = for_host(sql, host);
                // The server folds chr(8230) while it plans, and a single-byte encoding has no such
                // character: the summary fails there whatever the name (see the report's notes).
                if (c.long_name <= 120) {
                    for (std::size_t at = text.find("chr(8230)"); at != std::string::npos;
                         at = text.find("chr(8230)")) {
                        text.replace(at, 9, "'~'");
                    }
                }
                // Bytes as stored: a UTF-8 client would refuse those that are not UTF-8.
                return query_sql(store, "SET client_encoding = 'SQL_ASCII'; " + text);
            };
            EXPECT_EQ(read(summary), read(summary_over_rows()));
            EXPECT_EQ(read(places), read(places_over_rows()));
            EXPECT_EQ(read(shares_read(statements, host)), read(shares_over_rows(host)));
        }
        EXPECT_EQ(query_value(store, "SELECT clientes_sem_itens FROM (" + for_host(summary, "cheia") + ") AS r"), "3");
        // A host whose run stored no share values (an earlier version): the template makes them
        // from the rows, to the same values.
        exec_sql(store, "DELETE FROM zor_clientes_partes WHERE zoridentification = 'uma'");
        EXPECT_EQ(query_sql(store, "SET client_encoding = 'SQL_ASCII'; " + shares_read(statements, "uma")),
                  query_sql(store, "SET client_encoding = 'SQL_ASCII'; " + shares_over_rows("uma")));
    }
}
