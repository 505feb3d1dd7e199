// Tests the snapshot push against a real PostgreSQL.
//
// The snapshot push against a real PostgreSQL: paged upsert by row key, one-day retention, the
// messages of every step and what reaches the table.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/run_config.h"
#include "pg/connection.h"
#include "pg/error.h"
#include "pg/statement.h"
#include "process_library/process_library.h"
#include "store/snapshot_push.h"
#include "store/snapshot_schema.h"
#include "support.h"

using namespace zor_test;

namespace {

const std::string CONNECTED = "Conectado ao PostgreSQL com sucesso.";
const std::string DONE = "UPSERT em zor_clientes concluído com sucesso!";
const std::string PURGED = "Registros antigos (mais de 1 dia) apagados.";
const std::string UPSERT_FAILED = "Erro durante UPSERT em zor_clientes: ";
const std::string CONNECT_FAILED = "Erro ao conectar ao PostgreSQL: ";

std::string sending(std::size_t n) { return "Enviando " + std::to_string(n) + " registros (Clientes) com UPSERT..."; }

// The 15 columns as a create statement writes them.
const std::string COLUMNS_SQL =
    "idCliente INT, razaoSocial TEXT, cpfCnpj TEXT, valorDivida DOUBLE PRECISION, titulosDivida INT, "
    "contatoCliente TEXT, primeiroVencimento TIMESTAMP, diasAtraso INT, cidade TEXT, pop TEXT, bairro TEXT, "
    "dataCadastro TIMESTAMP, dataCriacaoTitulo TIMESTAMP, zorIdentification TEXT, timestamp TIMESTAMP";

// The first 14 columns, for reading rows back.
const std::string STORED_COLUMNS =
    "idcliente, razaosocial, cpfcnpj, valordivida, titulosdivida, contatocliente, primeirovencimento, diasatraso, "
    "cidade, pop, bairro, datacadastro, datacriacaotitulo, zoridentification";

void point_store_at(const std::string& db, const std::string& port = "", const std::string& password = "",
                    const std::string& user = "") {
    const Cluster& c = cluster();
    zor::RunConfig cfg;
    cfg.postgres_ip = "127.0.0.1";
    cfg.postgres_port = port.empty() ? c.port : port;
    cfg.pg_db = db;
    cfg.pg_user = user.empty() ? c.user : user;
    cfg.zabbix_host = "loja";
    cfg.pg_password = password.empty() ? c.password : password;
    zor::set_run_config(cfg);
}

// Runs the push against the store set by point_store_at and returns what it printed.
std::string push(const std::vector<zor_test::Record>& records) {
    return captured_stdout([&] { zor_test::sendPostgresClientes(records); });
}

// A fresh store database, pointed at.
std::string new_store() {
    const std::string db = create_database("store");
    point_store_at(db);
    return db;
}

// A fresh store whose table already exists and notes every INSERT statement that reaches it as
// one row of zor_paginas: rows inserted, lowest and highest client id.
std::string store_with_page_log() {
    const std::string db = new_store();
    {
        const Cluster& c = cluster();
        zor::Connection conn = zor::connect({"127.0.0.1", c.port, db, c.user, c.password}, zor::run_deadline());
        zor::ensure_schema(conn.get(), zor::run_deadline());
    }
    exec_sql(db,
             "CREATE TABLE zor_paginas (n SERIAL, linhas BIGINT, primeiro INT, ultimo INT);"
             "CREATE FUNCTION anota_pagina() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
             "INSERT INTO zor_paginas (linhas, primeiro, ultimo) SELECT count(*), min(idcliente), max(idcliente) "
             "FROM novas; RETURN NULL; END $$;"
             "CREATE TRIGGER anota_pagina AFTER INSERT ON zor_clientes REFERENCING NEW TABLE AS novas "
             "FOR EACH STATEMENT EXECUTE FUNCTION anota_pagina();");
    return db;
}

std::vector<TextRow> pages(const std::string& db) {
    return query_sql(db, "SELECT linhas::text, primeiro::text, ultimo::text FROM zor_paginas ORDER BY n");
}

// A complete record of an overdue client.
zor_test::Record client(std::int64_t id, const std::string& identification = "loja") {
    return {
        {"{#CLIENTE_ID}", id},
        {"{#RAZAOSOCIAL}", "Cliente " + std::to_string(id)},
        {"{#CPF_CNPJ}", std::string("123.456.789-09")},
        {"{#VALOR_DIVIDA}", 150.75},
        {"{#TITULOS_EM_ATRASO}", std::int64_t{3}},
        {"{#CONTATO}", std::string("(19) 99999-0000")},
        {"{#PRIMEIRO_VENCIMENTO}", zor::DateTime{2024, 1, 10}},
        {"{#DIAS_ATRASO}", std::int64_t{45}},
        {"{#CIDADE}", std::string("Campinas")},
        {"{#POP}", std::string("POP Centro")},
        {"{#BAIRRO}", std::string("Cambui")},
        {"{#DATA_CADASTRO}", zor::DateTime{2020, 5, 4, 8, 30, 0}},
        {"{#DATA_CRIACAO_TITULO}", zor::DateTime{2023, 12, 1}},
        {"{#ZOR_IDENTIFICATION}", identification},
    };
}

// client(id) as the table holds it, without the timestamp.
TextRow stored_client(std::int64_t id, const std::string& identification = "loja") {
    return {std::to_string(id),
            "Cliente " + std::to_string(id),
            "123.456.789-09",
            "150.75",
            "3",
            "(19) 99999-0000",
            "2024-01-10 00:00:00",
            "45",
            "Campinas",
            "POP Centro",
            "Cambui",
            "2020-05-04 08:30:00",
            "2023-12-01 00:00:00",
            identification};
}

void set(zor_test::Record& record, std::string_view key, zor_test::Value value) {
    for (zor_test::Entry& e : record) {
        if (e.key == key) {
            e.value = std::move(value);
            return;
        }
    }
    ADD_FAILURE() << "no entry " << key;
}

std::vector<TextRow> stored_rows(const std::string& db) {
    return query_sql(db, "SELECT " + STORED_COLUMNS + " FROM zor_clientes ORDER BY idcliente, razaosocial");
}

// The lines that open a message of the push or of the schema step; error texts may continue on
// further lines.
bool opens_message(std::string_view line) {
    for (std::string_view start :
         {"Conectado ", "Enviando ", "UPSERT em ", "Registros antigos ", "Erro ", "Coluna '"}) {
        if (line.substr(0, start.size()) == start) return true;
    }
    return false;
}

void expect_messages(const std::string& out, const std::vector<Expected>& expected) {
    zor_test::expect_messages(out, expected, opens_message);
}

void expect_success(const std::string& out, std::size_t rows) {
    expect_messages(out, {{CONNECTED, ""}, {sending(rows), ""}, {DONE, ""}, {PURGED, ""}});
}

void expect_upsert_failure(const std::string& out, std::size_t rows, const std::string& fragment) {
    expect_messages(out, {{CONNECTED, ""}, {sending(rows), ""}, {UPSERT_FAILED, fragment}, {PURGED, ""}});
}

}  // namespace

TEST(SnapshotPush, EmptyListSendsNoInsertButStillPurges) {
    const std::string db = store_with_page_log();
    exec_sql(db,
             "INSERT INTO zor_clientes (idCliente, zorIdentification, timestamp) "
             "VALUES (1, 'loja', (NOW() - INTERVAL '2 days')::timestamp)");
    exec_sql(db, "TRUNCATE zor_paginas");

    expect_success(push({}), 0);

    EXPECT_TRUE(pages(db).empty());
    EXPECT_EQ(query_value(db, "SELECT count(*) FROM zor_clientes"), "0");
}

TEST(SnapshotPush, FirstPushCreatesTheTableAndStoresEveryColumn) {
    const std::string db = new_store();
    expect_success(push({client(1), client(2, "filial")}), 2);

    EXPECT_EQ(stored_rows(db), (std::vector<TextRow>{stored_client(1), stored_client(2, "filial")}));
    // Both rows carry the one run timestamp, taken from the clock of this machine.
    EXPECT_EQ(query_value(db, "SELECT count(DISTINCT timestamp) FROM zor_clientes"), "1");
    EXPECT_EQ(query_value(db,
                          "SELECT count(*) FROM zor_clientes "
                          "WHERE timestamp BETWEEN LOCALTIMESTAMP - INTERVAL '10 minutes' AND LOCALTIMESTAMP"),
              "2");
}

TEST(SnapshotPush, RowsGoInPagesOfTenThousandInListOrder) {
    const std::string db = store_with_page_log();
    std::vector<zor_test::Record> records;
    for (std::int64_t id = 1; id <= 25000; ++id) records.push_back(client(id));

    expect_success(push(records), 25000);

    EXPECT_EQ(pages(db),
              (std::vector<TextRow>{{"10000", "1", "10000"}, {"10000", "10001", "20000"}, {"5000", "20001", "25000"}}));
    EXPECT_EQ(query_value(db,
                          "SELECT count(*) || ' ' || count(DISTINCT idcliente) || ' ' || count(DISTINCT timestamp) "
                          "FROM zor_clientes WHERE razaosocial = 'Cliente ' || idcliente"),
              "25000 25000 1");
}

TEST(SnapshotPush, FailedPageTakesBackTheEarlierPagesAndSkipsLaterOnes) {
    const std::string db = store_with_page_log();
    exec_sql(db,
             "INSERT INTO zor_clientes (idCliente, zorIdentification, timestamp) "
             "VALUES (99999, 'loja', (NOW() - INTERVAL '2 days')::timestamp), (99998, 'loja', LOCALTIMESTAMP)");
    exec_sql(db,
             "TRUNCATE zor_paginas; CREATE SEQUENCE paginas_recebidas;"
             "CREATE FUNCTION conta_pagina() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
             "PERFORM nextval('paginas_recebidas'); RETURN NULL; END $$;"
             "CREATE TRIGGER conta_pagina BEFORE INSERT ON zor_clientes "
             "FOR EACH STATEMENT EXECUTE FUNCTION conta_pagina();");
    std::vector<zor_test::Record> records;
    for (std::int64_t id = 1; id <= 25000; ++id) records.push_back(client(id));
    set(records[14999], "{#DIAS_ATRASO}", std::string("abc"));  // in the second page

    expect_upsert_failure(push(records), 25000, "invalid input syntax for type integer: \"abc\"");

    // The first page reached the server and was taken back with the failed one; the third was
    // never sent. The retention still ran.
    EXPECT_EQ(query_value(db, "SELECT last_value FROM paginas_recebidas"), "1");
    EXPECT_TRUE(pages(db).empty());
    EXPECT_EQ(query_value(db, "SELECT count(*) || ' ' || min(idcliente) FROM zor_clientes"), "1 99998");
}

TEST(SnapshotPush, PageThatCannotBeWrittenOutTakesBackThePagesSentBeforeIt) {
    // Where strings are not standard conforming, libpq quotes the texts, and refuses a text that is
    // not valid in the connection's encoding: the page holding it is never sent.
    const std::string db = store_with_page_log();
    exec_sql(db, "ALTER DATABASE " + db + " SET standard_conforming_strings = off");
    std::vector<zor_test::Record> records;
    for (std::int64_t id = 1; id <= 15000; ++id) records.push_back(client(id));
    set(records[12000], "{#RAZAOSOCIAL}", std::string("Jos\xe9 \xff"));

    expect_upsert_failure(push(records), 15000, "invalid multibyte character");

    EXPECT_TRUE(pages(db).empty());
    EXPECT_EQ(query_value(db, "SELECT count(*) FROM zor_clientes"), "0");
    // With the text mended, the same push stores every row.
    set(records[12000], "{#RAZAOSOCIAL}", std::string("José"));
    expect_success(push(records), 15000);
    EXPECT_EQ(
        query_value(db, "SELECT count(*) FROM zor_clientes WHERE razaosocial IN ('José', 'Cliente ' || idcliente)"),
        "15000");
}

TEST(SnapshotPush, SameRowKeyTwiceInOnePageRejectsThePage) {
    const std::string db = new_store();
    zor_test::Record again = client(7);
    set(again, "{#RAZAOSOCIAL}", std::string("Outro nome"));

    expect_upsert_failure(push({client(6), client(7), again}), 3, "cannot affect row a second time");

    EXPECT_EQ(query_value(db, "SELECT count(*) FROM zor_clientes"), "0");
}

TEST(SnapshotPush, SecondPushUpdatesOrAddsByRowKey) {
    struct Case {
        const char* name;
        void (*adjust)(zor_test::Record& first, zor_test::Record& second);
        const char* rows;  // count of rows after both pushes
    };
    const Case cases[] = {
        {"same client", [](zor_test::Record&, zor_test::Record&) {}, "1"},
        {"client without contract",
         [](zor_test::Record& first, zor_test::Record& second) {
             set(first, "{#DATA_CADASTRO}", {});
             set(second, "{#DATA_CADASTRO}", {});
         },
         "1"},
        {"client without id",
         [](zor_test::Record& first, zor_test::Record& second) {
             set(first, "{#CLIENTE_ID}", {});
             set(second, "{#CLIENTE_ID}", {});
         },
         "1"},
        {"another identification",
         [](zor_test::Record&, zor_test::Record& second) {
             set(second, "{#ZOR_IDENTIFICATION}", std::string("filial"));
         },
         "2"},
        {"another registration date",
         [](zor_test::Record&, zor_test::Record& second) {
             set(second, "{#DATA_CADASTRO}", zor::DateTime{2021, 1, 1});
         },
         "2"},
    };
    // The table as the program makes it, and with the key of a table made before PostgreSQL 15,
    // which lets rows holding a NULL in it repeat: the push deletes those of its host first.
    for (const bool older_key : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (older_key ? ", key letting NULLs repeat" : ""));
            const std::string db = new_store();
            if (older_key) {
                exec_sql(db, "CREATE TABLE zor_clientes (" + COLUMNS_SQL +
                                 ", UNIQUE (idCliente, dataCadastro, zorIdentification));");
            }
            zor_test::Record first = client(5);
            zor_test::Record second = client(5);
            set(second, "{#RAZAOSOCIAL}", std::string("Nome novo"));
            set(second, "{#VALOR_DIVIDA}", 300.5);
            set(second, "{#DIAS_ATRASO}", std::int64_t{46});
            set(second, "{#BAIRRO}", zor_test::Value{});
            c.adjust(first, second);

            expect_success(push({first}), 1);
            const std::string first_timestamp = query_value(db, "SELECT timestamp FROM zor_clientes");
            expect_success(push({second}), 1);

            EXPECT_EQ(query_value(db, "SELECT count(*) FROM zor_clientes"), c.rows);
            EXPECT_EQ(query_value(db,
                                  "SELECT count(*) FROM zor_clientes WHERE razaosocial = 'Nome novo' "
                                  "AND valordivida = 300.5 AND diasatraso = 46 AND bairro IS NULL "
                                  "AND timestamp > '" +
                                      first_timestamp + "'"),
                      "1");
        }
    }
}

TEST(SnapshotPush, RetentionDropsRowsUnwrittenForADay) {
    // Rows of three hosts besides the pushing one ("loja"): "outra" ran 23 hours ago, "parada"
    // two days ago, "antiga" has no entry among the newest snapshots.
    const std::string rows_sql =
        "INSERT INTO zor_clientes (idCliente, dataCadastro, zorIdentification, timestamp) VALUES "
        "(1, NULL, 'outra', (NOW() - INTERVAL '2 days')::timestamp),"
        "(2, NULL, 'outra', (NOW() - INTERVAL '23 hours')::timestamp),"
        "(3, NULL, 'loja', (NOW() - INTERVAL '2 days')::timestamp),"
        "(4, '2020-05-04 08:30:00', 'loja', (NOW() - INTERVAL '2 days')::timestamp),"
        "(5, NULL, 'parada', (NOW() - INTERVAL '2 days')::timestamp),"
        "(6, NULL, 'antiga', (NOW() - INTERVAL '2 days')::timestamp);";
    const std::string hosts_sql =
        "CREATE TABLE zor_clientes_hosts (zorIdentification TEXT PRIMARY KEY, timestamp TIMESTAMP NOT NULL);"
        "INSERT INTO zor_clientes_hosts VALUES ('outra', (NOW() - INTERVAL '23 hours')::timestamp),"
        "('parada', (NOW() - INTERVAL '2 days')::timestamp), ('loja', (NOW() - INTERVAL '2 days')::timestamp);";
    struct Case {
        const char* name;
        std::string setup;  // after the table and its rows; $papel stands for the test's role
        bool as_role;
        std::string rows;          // left in zor_clientes
        std::string hosts;         // left in zor_clientes_hosts
        std::string places;        // hosts left in zor_clientes_locais
        std::string shares = "-";  // hosts left in zor_clientes_partes
    };
    const Case cases[] = {
        // Without it (a store user that may not create it), every row older than a day goes.
        {"no table of newest snapshots",
         "GRANT SELECT, INSERT, UPDATE, DELETE ON zor_clientes TO $papel; REVOKE CREATE ON SCHEMA public FROM PUBLIC;",
         true, "2 outra, 4 loja, 10 loja", "-", "-"},
        // With it, the run's own rows go, and those of hosts whose newest snapshot is a day old;
        // a host that ran within the day keeps its older rows until then.
        {"table of newest snapshots", hosts_sql, false, "1 outra, 2 outra, 4 loja, 6 antiga, 10 loja", "loja, outra",
         "loja", "loja"},
        {"table of newest snapshots, rights on it",
         hosts_sql + "GRANT SELECT, INSERT, UPDATE, DELETE ON zor_clientes, zor_clientes_hosts TO $papel;", true,
         "1 outra, 2 outra, 4 loja, 6 antiga, 10 loja", "loja, outra", "-"},
        // A store user that may only read it leaves it alone.
        {"table of newest snapshots, read-only to the store user",
         hosts_sql + "GRANT SELECT, INSERT, UPDATE, DELETE ON zor_clientes TO $papel;"
                     "GRANT SELECT ON zor_clientes_hosts TO $papel;",
         true, "2 outra, 4 loja, 10 loja", "loja, outra, parada", "-"},
        // The POP and city figures of a host go with its entry.
        {"tables of the figures",
         hosts_sql + zor::hosts_figures_statement() + zor::PLACES_TABLE_STATEMENT +
             "INSERT INTO zor_clientes_locais VALUES ('parada', 'pop', 'P', 1, 1, 1), ('outra', 'pop', 'P', 1, 1, 1);"
             "GRANT SELECT, INSERT, UPDATE, DELETE ON zor_clientes, zor_clientes_hosts TO $papel;"
             "GRANT SELECT, INSERT, DELETE ON zor_clientes_locais TO $papel;",
         true, "1 outra, 2 outra, 4 loja, 6 antiga, 10 loja", "loja, outra", "loja, outra"},
        // So do its share values.
        {"table of share values",
         hosts_sql + zor::SHARES_TABLE_STATEMENT +
             "INSERT INTO zor_clientes_partes VALUES ('parada', 0, NOW() - INTERVAL '2 days', '[]'), "
             "('outra', 0, NOW() - INTERVAL '23 hours', '[]');"
             "GRANT SELECT, INSERT, UPDATE, DELETE ON zor_clientes, zor_clientes_hosts TO $papel;"
             "GRANT SELECT, INSERT, DELETE ON zor_clientes_partes TO $papel;",
         true, "1 outra, 2 outra, 4 loja, 6 antiga, 10 loja", "loja, outra", "-", "loja, outra"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string db = new_store();
        const std::string role = "papel_" + db;
        exec_sql("postgres", "CREATE ROLE " + role + " LOGIN PASSWORD 'senha'");
        std::string setup = c.setup;
        for (std::size_t at; (at = setup.find("$papel")) != std::string::npos;) setup.replace(at, 6, role);
        exec_sql(db, "CREATE TABLE zor_clientes (" + COLUMNS_SQL +
                         ", UNIQUE NULLS NOT DISTINCT (idCliente, dataCadastro, zorIdentification));" + rows_sql +
                         setup);
        if (c.as_role) point_store_at(db, "", "senha", role);

        // Client 4 is seen again and so refreshed before the purge.
        expect_success(push({client(4), client(10)}), 2);

        EXPECT_EQ(query_value(db,
                              "SELECT string_agg(idcliente || ' ' || zoridentification, ', ' ORDER BY idcliente) "
                              "FROM zor_clientes"),
                  c.rows);
        // The hosts a table holds, "-" where the table is not there.
        const auto hosts_in = [&](const std::string& table) {
            if (query_value(db, "SELECT to_regclass('" + table + "') IS NOT NULL") != "t") return std::string("-");
            return query_value(
                db, "SELECT string_agg(DISTINCT zoridentification, ', ' ORDER BY zoridentification) FROM " + table);
        };
        EXPECT_EQ(hosts_in("zor_clientes_hosts"), c.hosts);
        EXPECT_EQ(hosts_in("zor_clientes_locais"), c.places);
        EXPECT_EQ(hosts_in("zor_clientes_partes"), c.shares);
    }
}

TEST(SnapshotPush, EachPageGoesInShareOrder) {
    // The records of a page sorted by the template's share (abs(id) % 50), then by id, the title
    // without a client first: a share's rows of the page lie side by side in the table. The pages
    // keep the records of the list that they held (see RowsGoInPagesOfTenThousandInListOrder).
    const std::string db = new_store();
    std::vector<zor_test::Record> records;
    for (const std::int64_t id : {101, 3, -52, 50, 1, 151, 2, 100, 0, -1}) records.push_back(client(id));
    records.push_back(client(0));
    set(records.back(), "{#CLIENTE_ID}", zor_test::Value{});
    expect_success(push(records), records.size());
    EXPECT_EQ(query_value(db, "SELECT string_agg(coalesce(idcliente::text, '-'), ' ' ORDER BY ctid) FROM zor_clientes"),
              "- 0 50 100 -1 1 101 151 -52 2 3");
}

TEST(SnapshotPush, EachPushNotesItsTimestampAsTheHostsNewestSnapshot) {
    const std::string db = new_store();
    expect_success(push({client(1), client(2)}), 2);
    const std::string newest =
        "SELECT h.timestamp = (SELECT max(timestamp) FROM zor_clientes) FROM zor_clientes_hosts h";
    EXPECT_EQ(query_sql(db, newest), (std::vector<TextRow>{{"t"}}));
    expect_success(push({client(2), client(3)}), 2);
    EXPECT_EQ(query_sql(db, newest), (std::vector<TextRow>{{"t"}}));
    // A push that fails leaves the previous entry, as it leaves the previous rows.
    const std::string before = query_value(db, "SELECT timestamp FROM zor_clientes_hosts");
    exec_sql(db, "ALTER TABLE zor_clientes ADD CONSTRAINT poucos CHECK (idCliente < 5)");
    const std::string out = push({client(4), client(5)});
    EXPECT_NE(out.find("Erro durante UPSERT"), std::string::npos) << out;
    EXPECT_EQ(query_value(db, "SELECT timestamp FROM zor_clientes_hosts"), before);
}

TEST(SnapshotPush, RepeatedPushesRewriteNoIndex) {
    // Pushes of the same clients with new values: every update stays on its page and writes no
    // index entry, also once the pages hold the dead versions of the push before. Two hosts, so
    // that the pages of the table are shared as in a store of many providers.
    const std::string db = new_store();
    std::vector<zor_test::Record> records;
    for (std::int64_t id = 1; id <= 3000; ++id) records.push_back(client(id));
    expect_success(push(records), records.size());
    std::vector<zor_test::Record> others;
    for (std::int64_t id = 1; id <= 500; ++id) others.push_back(client(id, "filial"));
    expect_success(push(others), others.size());
    const std::string counters =
        "SELECT n_tup_upd || ' ' || n_tup_hot_upd FROM pg_stat_user_tables WHERE relname = 'zor_clientes'";
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (zor_test::Record& record : records) set(record, "{#DIAS_ATRASO}", std::int64_t{45 + round});
        expect_success(push(records), records.size());
        const std::string want = std::to_string(3000 * round) + " " + std::to_string(3000 * round);
        // The counters reach the shared statistics a moment after the run's session ends.
        EXPECT_TRUE(wait_until([&] { return query_value(db, counters) == want; }, 30))
            << query_value(db, counters) << ", want " << want;
    }
    EXPECT_EQ(query_value(db,
                          "SELECT count(*) || ' ' || count(DISTINCT diasatraso) FROM zor_clientes "
                          "WHERE zoridentification = 'loja'"),
              "3000 1");
}

TEST(SnapshotPush, PushOfAHostWhoseEntryAnotherRunsRetentionDeletesWaitsForIt) {
    // Another run's retention takes the entry of a host that had stopped, then that host's old
    // rows, while the host pushes again: the push waits, then writes its whole snapshot anew.
    const std::string db = new_store();
    expect_success(push({client(1), client(2)}), 2);
    exec_sql(db,
             "UPDATE zor_clientes SET timestamp = (NOW() - INTERVAL '2 days')::timestamp;"
             "UPDATE zor_clientes_hosts SET timestamp = (NOW() - INTERVAL '2 days')::timestamp;");
    const Cluster& c = cluster();
    zor::Connection retention = zor::connect({"127.0.0.1", c.port, db, c.user, c.password}, zor::run_deadline());
    zor::execute(retention.get(), "BEGIN; DELETE FROM zor_clientes_hosts WHERE zoridentification = 'loja';",
                 zor::run_deadline());

    std::string out;
    std::thread pusher([&] { out = push({client(1), client(2), client(3)}); });
    const bool waits = wait_until(
        [&] {
            return query_value(db, "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db +
                                       "' AND wait_event_type = 'Lock'") == "1";
        },
        60);
    // The retention goes on to the host's rows; a push that held them would now deadlock with it.
    std::string retention_error;
    try {
        zor::execute(retention.get(), "DELETE FROM zor_clientes WHERE zoridentification = 'loja'; COMMIT;",
                     zor::run_deadline());
    } catch (const std::exception& e) {
        retention_error = e.what();
    }
    pusher.join();
    EXPECT_TRUE(waits);
    EXPECT_EQ(retention_error, "");
    expect_success(out, 3);
    EXPECT_EQ(query_value(db, "SELECT count(*) || ' ' || count(DISTINCT timestamp) FROM zor_clientes"), "3 1");
    EXPECT_EQ(query_value(db,
                          "SELECT count(*) FROM zor_clientes c JOIN zor_clientes_hosts h USING (zoridentification, "
                          "timestamp)"),
              "3");
}

TEST(SnapshotPush, ColumnsAreFilledByKeyWhateverTheEntryOrder) {
    const std::string db = new_store();
    const zor_test::Record full = client(8);
    const zor_test::Record shuffled(full.rbegin(), full.rend());
    zor_test::Record partial;
    for (const zor_test::Entry& e : client(9)) {
        if (e.key != "{#CONTATO}" && e.key != "{#DATA_CRIACAO_TITULO}") partial.push_back(e);
    }

    expect_success(push({shuffled, partial}), 2);

    TextRow without_keys = stored_client(9);
    without_keys[5] = std::nullopt;
    without_keys[12] = std::nullopt;
    EXPECT_EQ(stored_rows(db), (std::vector<TextRow>{stored_client(8), without_keys}));
}

TEST(SnapshotPush, ValuesReachTheTableInTheirOwnKind) {
    struct Case {
        const char* name;
        zor_test::Value debt;
        const char* stored_debt;  // a float8 literal the stored value must equal
        zor_test::Value first_due;
        const char* stored_first_due;
    };
    const Case cases[] = {
        {"large real", 1e16, "1e16", zor::DateTime{2024, 2, 29, 23, 59, 58, 123456}, "2024-02-29 23:59:58.123456"},
        {"real without exact binary form", 0.1, "0.1", zor::DateTime{1999, 12, 31, 0, 0, 0, 1},
         "1999-12-31 00:00:00.000001"},
        {"integer zero", std::int64_t{0}, "0", zor::DateTime{2024, 1, 1}, "2024-01-01 00:00:00"},
        {"negative real", -1234.5678, "-1234.5678", zor_test::Value{}, ""},
    };
    const std::string db = new_store();
    std::vector<zor_test::Record> records;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        records.push_back(client(static_cast<std::int64_t>(i)));
        set(records.back(), "{#VALOR_DIVIDA}", cases[i].debt);
        set(records.back(), "{#PRIMEIRO_VENCIMENTO}", cases[i].first_due);
    }
    expect_success(push(records), records.size());

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string where = " FROM zor_clientes WHERE idcliente = " + std::to_string(i);
        EXPECT_EQ(query_value(db, "SELECT valordivida = " + std::string(cases[i].stored_debt) + "::float8" + where),
                  "t");
        EXPECT_EQ(query_value(db, "SELECT primeirovencimento" + where), cases[i].stored_first_due);
    }
}

TEST(SnapshotPush, HostileTextsAreStoredByteForByte) {
    std::string megabyte;
    while (megabyte.size() < (1u << 20)) megabyte += "x'y\\z$$%s;--\n\t\"";
    const std::vector<std::string> texts = {
        "O'Brien & Filhos",
        "''",
        "\\",
        "\\'",
        "$$",
        "$tag$ corpo $tag$",
        "E'\\\\'",
        "a'); DROP TABLE zor_clientes; --",
        "-- comentário",
        "/* aberto",
        "%s",
        "%% 100%",
        "tab\tnova\nlinha\r\nfim",
        "\x01\x02\x1b[31m\x7f",
        "😀 👍🏽 🇧🇷",
        "e\u0301 a\u0303 \u200b",
        "São João ÇÃÕ",
        "",
        megabyte,
    };
    const std::string db = new_store();
    std::vector<zor_test::Record> records;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        records.push_back(client(static_cast<std::int64_t>(i)));
        set(records.back(), "{#RAZAOSOCIAL}", texts[i]);
        set(records.back(), "{#BAIRRO}", texts[i]);
        // Short enough for the row key's index.
        if (texts[i].size() < 1000) set(records.back(), "{#ZOR_IDENTIFICATION}", texts[i]);
    }

    expect_success(push(records), texts.size());

    const std::vector<TextRow> rows =
        query_sql(db, "SELECT razaosocial, bairro, zoridentification FROM zor_clientes ORDER BY idcliente");
    ASSERT_EQ(rows.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE("text " + std::to_string(i));
        EXPECT_TRUE(rows[i][0] == texts[i]) << "razaosocial differs";
        EXPECT_TRUE(rows[i][1] == texts[i]) << "bairro differs";
        if (texts[i].size() < 1000) {
            EXPECT_TRUE(rows[i][2] == texts[i]) << "zoridentification differs";
        }
    }
}

TEST(SnapshotPush, FailedConnectionPrintsOneMessageAndReturns) {
    ClosedPort closed;
    struct Case {
        const char* name;
        std::string port;
        std::string password;
        std::string database;
        std::string fragment;
    };
    const Case cases[] = {
        {"nothing listening", closed.port(), "", "postgres", "Connection refused"},
        {"wrong password", "", "senha errada", "postgres", "password authentication failed for user \"postgres\""},
        {"missing database", "", "", "nao_existe_h3", "database \"nao_existe_h3\" does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        point_store_at(c.database, c.port, c.password);
        std::string out;
        EXPECT_NO_THROW(out = push({client(1)}));
        expect_messages(out, {{CONNECT_FAILED, c.fragment}});
    }
}

TEST(SnapshotPush, TableNotMatchingTheUpsertFailsItButRetentionStillRuns) {
    struct Case {
        const char* name;
        std::string columns;
        std::string fragment;
    };
    const Case cases[] = {
        {"no unique row key", COLUMNS_SQL, "there is no unique or exclusion constraint matching the ON CONFLICT"},
        {"cidade stored as integer",
         std::string(COLUMNS_SQL).replace(COLUMNS_SQL.find("cidade TEXT"), 11, "cidade INT") +
             ", UNIQUE (idCliente, dataCadastro, zorIdentification)",
         "invalid input syntax for type integer: \"Campinas\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string db = new_store();
        exec_sql(db, "CREATE TABLE zor_clientes (" + c.columns +
                         ");"
                         "INSERT INTO zor_clientes (idCliente, zorIdentification, timestamp) VALUES "
                         "(1, 'velha', (NOW() - INTERVAL '2 days')::timestamp), (2, 'recente', LOCALTIMESTAMP);");

        expect_upsert_failure(push({client(10), client(11)}), 2, c.fragment);

        EXPECT_EQ(query_value(db, "SELECT string_agg(idcliente::text, ',') FROM zor_clientes"), "2");
    }
}

TEST(SnapshotPush, TimeoutDuringTheUpsertIsNotTakenForAnOrdinaryFailure) {
    const std::string db = store_with_page_log();
    // Another session holds a lock that makes the insert wait.
    const Cluster& c = cluster();
    zor::Connection locker = zor::connect({"127.0.0.1", c.port, db, c.user, c.password}, zor::run_deadline());
    zor::execute(locker.get(), "BEGIN; LOCK TABLE zor_clientes IN SHARE MODE;", zor::run_deadline());

    const BoundedRun run = run_with_bound(2, [&] { zor_test::sendPostgresClientes({client(1)}); });
    const std::string& out = run.out;
    EXPECT_TRUE(run.timed_out);
    // Neither the upsert's failure message nor the retention follow.
    EXPECT_EQ(out, CONNECTED + "\n" + sending(1) + "\n");
    locker.reset();
    EXPECT_EQ(query_value(db, "SELECT count(*) FROM zor_clientes"), "0");
}

namespace {

// The ways to the store: straight to the server, and through PgBouncer, whose transaction and
// statement pooling may hand each transaction or statement of a session to another server
// connection.
struct Route {
    const char* name;
    std::string pool_mode;  // empty: straight to the server
};
const Route ROUTES[] = {
    {"direct", ""}, {"PgBouncer, transaction pooling", "transaction"}, {"PgBouncer, statement pooling", "statement"}};

// A fresh store reached by `route`, holding a first snapshot of 25,000 clients (three pages) of
// the identification "loja".
std::string store_with_snapshot(const Route& route, std::vector<zor_test::Record>& records) {
    const std::string db = create_database("store");
    point_store_at(db, route.pool_mode.empty() ? "" : pgbouncer_port(route.pool_mode));
    records.clear();
    for (std::int64_t id = 1; id <= 25000; ++id) records.push_back(client(id));
    expect_success(push(records), 25000);
    return db;
}

// The newest snapshot of "loja" as the template reads it, the rows of the identification's latest
// timestamp: their count and that timestamp.
std::string newest_snapshot(const std::string& db) {
    return query_value(db,
                       "SELECT count(*) || ' rows at ' || max(timestamp) FROM zor_clientes "
                       "WHERE zoridentification = 'loja' AND timestamp = "
                       "(SELECT max(timestamp) FROM zor_clientes WHERE zoridentification = 'loja')");
}

// Makes every INSERT that reaches the table count itself in the sequence paginas_recebidas first,
// and run `action` when its count is `page`.
void on_page(const std::string& db, int page, const std::string& action) {
    exec_sql(db,
             "CREATE SEQUENCE paginas_recebidas;"
             "CREATE FUNCTION na_pagina() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
             "IF nextval('paginas_recebidas') = " +
                 std::to_string(page) + " THEN " + action +
                 "; END IF; RETURN NULL; END $$;"
                 "CREATE TRIGGER na_pagina BEFORE INSERT ON zor_clientes "
                 "FOR EACH STATEMENT EXECUTE FUNCTION na_pagina();");
}

std::string pages_received(const std::string& db) {
    return query_value(db, "SELECT last_value FROM paginas_recebidas");
}

}  // namespace

TEST(WholeSnapshot, ReaderSeesThePreviousOrTheWholeNewSnapshotWhileAPushRuns) {
    for (const Route& route : ROUTES) {
        SCOPED_TRACE(route.name);
        std::vector<zor_test::Record> records;
        const std::string db = store_with_snapshot(route, records);
        const std::string before = newest_snapshot(db);
        // Each page now takes a while, so that the reader reads many times inside the push.
        exec_sql(db,
                 "CREATE FUNCTION devagar() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                 "PERFORM pg_sleep(0.4); RETURN NULL; END $$;"
                 "CREATE TRIGGER devagar AFTER INSERT ON zor_clientes FOR EACH STATEMENT EXECUTE FUNCTION devagar();");

        std::atomic<bool> pushed{false};
        std::vector<std::string> seen;
        std::thread reader([&] {
            while (!pushed) seen.push_back(newest_snapshot(db));
        });
        const std::string out = push(records);
        pushed = true;
        reader.join();
        expect_success(out, 25000);

        const std::string after = newest_snapshot(db);
        EXPECT_NE(after, before);
        EXPECT_EQ(after.substr(0, 15), "25000 rows at 2");
        std::size_t previous = 0;
        for (const std::string& read : seen) {
            if (read == before) {
                ++previous;
            } else if (read != after) {
                ADD_FAILURE() << "a read saw part of a push: " << read << " (before: " << before << ", after: " << after
                              << ")";
                break;
            }
        }
        EXPECT_GT(previous, 5U) << "the reader should have read while the pages were written";
    }
}

TEST(WholeSnapshot, FailedThirdPageLeavesThePreviousSnapshotWhole) {
    for (const Route& route : ROUTES) {
        SCOPED_TRACE(route.name);
        std::vector<zor_test::Record> records;
        const std::string db = store_with_snapshot(route, records);
        const std::string before = newest_snapshot(db);
        on_page(db, 3, "RAISE EXCEPTION 'terceira página recusada'");

        expect_upsert_failure(push(records), 25000, "terceira página recusada");

        EXPECT_EQ(pages_received(db), "3");
        EXPECT_EQ(newest_snapshot(db), before);
        EXPECT_EQ(query_value(db, "SELECT count(*) || ' ' || count(DISTINCT timestamp) FROM zor_clientes"), "25000 1");
    }
}

TEST(WholeSnapshot, DeadlineInTheSecondPageLeavesThePreviousSnapshotAndNoTransactionOpen) {
    for (const Route& route : ROUTES) {
        SCOPED_TRACE(route.name);
        std::vector<zor_test::Record> records;
        const std::string db = store_with_snapshot(route, records);
        const std::string before = newest_snapshot(db);
        on_page(db, 2, "PERFORM pg_sleep(120)");

        const BoundedRun run = run_with_bound(8, [&] { zor_test::sendPostgresClientes(records); });

        EXPECT_TRUE(run.timed_out);
        EXPECT_EQ(run.out, CONNECTED + "\n" + sending(25000) + "\n");
        EXPECT_EQ(pages_received(db), "2");
        // The statement was cancelled and the connection closed: no session of the store is left
        // inside a transaction, holding the push's rows or locks.
        EXPECT_TRUE(wait_until(
            [&] {
                return query_value(db, "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db +
                                           "' AND xact_start IS NOT NULL AND pid <> pg_backend_pid()") == "0";
            },
            30));
        EXPECT_EQ(newest_snapshot(db), before);
        EXPECT_EQ(query_value(db, "SELECT count(*) || ' ' || count(DISTINCT timestamp) FROM zor_clientes"), "25000 1");
    }
}
