// ERPs as providers run them: SQL_ASCII databases holding legacy bytes, hot-standby replicas whose
// recovery cancels the read, and servers reached only over verified TLS.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "process_library/launcher.h"
#include "process_library/state_folder.h"
#include "support.h"

using namespace zor_test;

namespace {

const std::string SUCCESS_TAIL =
    "UPSERT em zor_clientes concluído com sucesso!\nRegistros antigos (mais de 1 dia) apagados.\nOK\n";

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Clients whose texts hold what legacy applications wrote: accents, the quotes, dashes and euro
// sign of Windows-1252, and the punctuation that the clean-up removes.
const char* const TEXTS_FIXTURE = R"SQL(
INSERT INTO admcore_cidade (codigo, cidade) VALUES ('1', 'São José dos Campos'), ('2', 'Brasília'), ('3', 'Ibiúna');
INSERT INTO admcore_pop (id, codigo, cidade) VALUES (1, 1, 'POP “Centro” – Sé'), (2, 2, 'POP Águas Claras'),
                                                  (3, 3, 'POP Ibiúna • Sul');
INSERT INTO admcore_endereco (id, bairro) VALUES (1, 'Jardim América'), (2, 'Vila D’Ávila'), (3, 'Conceição');
INSERT INTO admcore_pessoa (id, nome, cpfcnpj) VALUES
    (1, 'José da Silva', '123.456.789-09'), (2, 'Ação & Cia. Ltda. – €5', '12.345.678/0001-90'),
    (3, 'Antônio Müller', '987.654.321-00');
INSERT INTO admcore_cliente (id, pessoa_id, endereco_id) VALUES (1, 1, 1), (2, 2, 2), (3, 3, 3);
INSERT INTO admcore_contato (id, contato) VALUES (1, 'josé@exemplo.com.br'), (2, '(11) 9999-0002');
INSERT INTO admcore_clientecontato (cliente_id, contato_id) VALUES (1, 1), (1, 2), (2, 2);
INSERT INTO admcore_clientecontrato (cliente_id, pop_id, data_cadastro) VALUES
    (1, 1, '2021-03-04 10:00:00'), (2, 2, '2022-05-06 11:30:00'), (3, 3, '2023-07-08 12:45:00'), (3, 1, '2023-09-10 08:00:00');
INSERT INTO financeiro_titulo (cliente_id, valor, status, data_vencimento, data_documento) VALUES
    (1, 100.50, 1, CURRENT_DATE - 10, '2024-01-01 08:00:00'),
    (2, 200.00, 1, CURRENT_DATE - 20, '2024-02-01 08:00:00'),
    (3, 300.25, 1, CURRENT_DATE - 30, '2024-03-01 08:00:00');
)SQL";

// Rewrites texts of a SQL_ASCII database as an older Windows-1252 (or Latin-1) application wrote
// them; the others stay UTF-8, as a newer application beside it writes them.
const char* const TO_LEGACY_BYTES = R"SQL(
CREATE FUNCTION legado(t text) RETURNS text LANGUAGE sql AS
    $$ SELECT convert_from(convert(convert_to(t, 'UTF8'), 'UTF8', 'WIN1252'), 'SQL_ASCII') $$;
UPDATE admcore_pessoa SET nome = legado(nome) WHERE id IN (1, 2);
UPDATE admcore_cidade SET cidade = legado(cidade) WHERE codigo IN ('1', '3');
UPDATE admcore_pop SET cidade = legado(cidade) WHERE id IN (1, 3);
UPDATE admcore_endereco SET bairro = legado(bairro) WHERE id IN (1, 2);
UPDATE admcore_contato SET contato = legado(contato);
)SQL";

// Every stored value but the run timestamp, one row per line.
std::string stored_rows(const std::string& store) {
    std::string text;
    for (const TextRow& row : query_sql(store,
                                        "SELECT ROW(idcliente, razaosocial, cpfcnpj, valordivida, titulosdivida, "
                                        "contatocliente, primeirovencimento, diasatraso, cidade, pop, bairro, "
                                        "datacadastro, datacriacaotitulo, zoridentification)::text "
                                        "FROM zor_clientes ORDER BY idcliente, datacadastro")) {
        text += row[0].value_or("NULL") + "\n";
    }
    return text;
}

std::string new_erp_with_texts(const std::string& options) {
    const std::string erp = create_database("erp", options);
    exec_sql(erp, source_file("samples/erp_schema.sql"));
    exec_sql(erp, TEXTS_FIXTURE);
    return erp;
}

}  // namespace

TEST(LegacyBytes, SqlAsciiErpGivesWhatItsUtf8TwinGives) {
    const std::string utf8_erp = new_erp_with_texts("");
    const std::string legacy_erp =
        new_erp_with_texts("ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
    exec_sql(legacy_erp, TO_LEGACY_BYTES);
    // The legacy database now holds bytes that are not UTF-8, beside texts that are.
    ASSERT_EQ(
        query_value(legacy_erp, "SELECT encode(convert_to(nome, 'SQL_ASCII'), 'hex') FROM admcore_pessoa WHERE id = 1"),
        "4a6f73e92064612053696c7661");
    ASSERT_EQ(query_value(legacy_erp, "SELECT nome FROM admcore_pessoa WHERE id = 3"), "Antônio Müller");

    const std::string twin_store = create_database("store");
    ProcessResult twin = run_process(with_program(discovery_args(utf8_erp, twin_store, "debug")));
    ASSERT_EQ(twin.status, 0) << twin.out << twin.err;
    ASSERT_TRUE(ends_with(twin.out, SUCCESS_TAIL)) << twin.out;
    const std::string twin_rows = stored_rows(twin_store);
    ASSERT_NE(twin_rows.find("José da Silva"), std::string::npos) << twin_rows;

    for (const char* pool_mode : {"", "transaction"}) {
        SCOPED_TRACE(*pool_mode == '\0' ? "direct" : "PgBouncer, transaction pooling");
        const std::string store = create_database("store");
        ProcessResult legacy = run_process(with_program(discovery_args(
            legacy_erp, store, "debug", "discovery_clientes", *pool_mode == '\0' ? "" : pgbouncer_port(pool_mode))));
        EXPECT_EQ(legacy.status, 0) << legacy.err;
        EXPECT_EQ(legacy.err, "");
        // The debug table and the stored rows are those of the UTF-8 twin, to the byte.
        EXPECT_TRUE(legacy.out == twin.out) << "SQL_ASCII ERP:\n" << legacy.out << "\nUTF-8 ERP:\n" << twin.out;
        EXPECT_EQ(stored_rows(store), twin_rows);
    }
}

namespace {

// A primary with the sample's three overdue clients, whose statement takes a few seconds on the
// replica (one of its tables is a view that waits), so that cleanup replayed meanwhile conflicts
// with it; and its hot-standby replica, which cancels a conflicting query at once.
struct ReplicatedErp {
    OwnCluster primary;
    OwnCluster replica;

    ReplicatedErp() : replica(make_replica(primary)) {}

    static OwnCluster make_replica(OwnCluster& primary) {
        exec_sql(primary.info, "postgres", source_file("samples/erp_schema.sql"));
        exec_sql(primary.info, "postgres", TEXTS_FIXTURE);
        exec_sql(
            primary.info, "postgres",
            "ALTER TABLE admcore_cidade RENAME TO cidade_dados;"
            "CREATE VIEW admcore_cidade AS SELECT codigo, cidade FROM cidade_dados, (SELECT pg_sleep(2)) AS espera;"
            "CREATE TABLE limpeza (n int);");
        return {primary.info, "-c hot_standby=on -c max_standby_streaming_delay=0 -c hot_standby_feedback=off"};
    }

    // Leaves dead rows on the primary and vacuums them away: the replica replays a cleanup that
    // conflicts with any query whose snapshot is older.
    void cleanup() const {
        // Inserted and deleted by two transactions: a row that its own transaction deleted
        // conflicts with no snapshot.
        exec_sql(primary.info, "postgres", "INSERT INTO limpeza VALUES (1)");
        exec_sql(primary.info, "postgres", "DELETE FROM limpeza");
        exec_sql(primary.info, "postgres", "VACUUM limpeza");
    }

    // Whether the ERP statement runs on the replica now.
    bool reading() const {
        return query_value(replica.info, "postgres",
                           "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                           "AND query LIKE '%financeiro_titulo%' AND pid <> pg_backend_pid()") != "0";
    }

    std::vector<std::string> discovery(const std::string& store) const {
        std::vector<std::string> p = discovery_args("postgres", store, "replica");
        p[3] = replica.info.port;
        return p;
    }
};

}  // namespace

TEST(ReadReplica, ReadCancelledByRecoveryIsTriedAgainAndNamedWhenItPersists) {
    ReplicatedErp erp;
    ASSERT_TRUE(wait_until(
        [&] {
            return query_value(erp.replica.info, "postgres",
                               "SELECT count(*) FROM pg_class WHERE relname = 'limpeza'") == "1";
        },
        60));
    {
        SCOPED_TRACE("one cleanup during the first read");
        const std::string store = create_database("store");
        Spawned run = spawn_process(with_program(erp.discovery(store)));
        ASSERT_TRUE(wait_until([&] { return erp.reading(); }, 60));
        erp.cleanup();
        ProcessResult r = finish(run, 120);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "Conectado ao PostgreSQL com sucesso.\nEnviando 3 registros (Clientes) com UPSERT...\n" +
                             SUCCESS_TAIL);
        EXPECT_EQ(query_value(store, "SELECT count(*) FROM zor_clientes"), "3");
        // The retry did happen: the replica cancelled the first read.
        EXPECT_NE(query_value(erp.replica.info, "postgres",
                              "SELECT confl_snapshot FROM pg_stat_database_conflicts WHERE datname = 'postgres'"),
                  "0");
    }
    {
        SCOPED_TRACE("cleanup all the time");
        const std::string store = create_database("store");
        std::atomic<bool> done{false};
        std::thread writer([&] {
            while (!done) {
                erp.cleanup();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        });
        ProcessResult r = run_process(with_program(erp.discovery(store)), 180);
        done = true;
        writer.join();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("conflict with recovery"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("réplica em hot standby"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("4 tentativas"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("hot_standby_feedback"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("max_standby_streaming_delay"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(query_value(store, "SELECT count(*) FROM pg_class WHERE relname = 'zor_clientes'"), "0");
    }
}

namespace {

// A certificate authority, a server certificate it signed for 127.0.0.1, and another authority
// that signed nothing of this server's; made with openssl in a folder of their own.
struct Certificates {
    std::string dir;

    Certificates() {
        char tmpl[] = "/tmp/zor-test-tls-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        std::ofstream(dir + "/san.ext") << "subjectAltName=IP:127.0.0.1\n";
        const std::vector<std::vector<std::string>> steps = {
            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key", "-out", dir + "/ca.crt",
             "-days", "2", "-subj", "/CN=zor test CA"},
            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/other.key", "-out", dir + "/other.crt",
             "-days", "2", "-subj", "/CN=zor other CA"},
            {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/server.key", "-out", dir + "/server.csr",
             "-subj", "/CN=127.0.0.1"},
            {"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
             "-CAcreateserial", "-out", dir + "/server.crt", "-days", "2", "-extfile", dir + "/san.ext"},
        };
        for (const auto& step : steps) {
            std::vector<std::string> argv{"/usr/bin/openssl"};
            argv.insert(argv.end(), step.begin(), step.end());
            ProcessResult r = run_process(argv, 60);
            if (r.status != 0) throw std::runtime_error("openssl " + step[0] + ": " + r.err);
        }
        // The server reads its key as the postgres user, and refuses a key that others can read.
        chmod((dir + "/server.key").c_str(), 0600);
        chmod((dir + "/server.crt").c_str(), 0644);
        if (geteuid() == 0) {
            run_process({"/bin/chown", "postgres", dir + "/server.key", dir + "/server.crt"}, 30);
        }
    }
    ~Certificates() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    Certificates(const Certificates&) = delete;
    Certificates& operator=(const Certificates&) = delete;

    std::string server_settings() const {
        return "-c ssl=on -c ssl_cert_file=" + dir + "/server.crt -c ssl_key_file=" + dir + "/server.key";
    }
};

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(Tls, VerifiedTlsFromTheEnvironmentStoresAndAWrongAuthorityIsRefused) {
    Certificates certs;
    OwnCluster server(certs.server_settings());
    exec_sql(server.info, "postgres", source_file("samples/erp_schema.sql"));
    exec_sql(server.info, "postgres", source_file("samples/erp_sample.sql"));
    exec_sql(server.info, "postgres", "CREATE DATABASE store");
    std::vector<std::string> params = discovery_args("postgres", "store", "tls-" + std::to_string(getpid()));
    params[3] = params[9] = server.info.port;
    const std::string ident = params.back();

    ProcessResult verified =
        run_process(with_program(params), 120, {"PGSSLMODE=verify-full", "PGSSLROOTCERT=" + certs.dir + "/ca.crt"});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_TRUE(ends_with(verified.out, SUCCESS_TAIL)) << verified.out;
    EXPECT_EQ(query_value(server.info, "store", "SELECT count(*) FROM zor_clientes"), "10");

    const std::vector<std::string> wrong_ca = {"PGSSLMODE=verify-full", "PGSSLROOTCERT=" + certs.dir + "/other.crt"};
    ProcessResult refused = run_process(with_program(params), 120, wrong_ca);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("zor_clientes_postgres: erro: "), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("certificate verify failed"), std::string::npos) << refused.err;

    // The background job verifies the same way; the next launch shows its error line.
    params[0] = "launch_discovery_clientes";
    ProcessResult launched = run_process(with_program(params), 60, wrong_ca);
    EXPECT_EQ(launched.status, 0) << launched.err;
    EXPECT_EQ(launched.out + launched.err, "");
    const std::string log = job_log_path(ident);
    ASSERT_TRUE(wait_until([&] { return file_text(log).find("erro:") != std::string::npos; }, 60)) << file_text(log);
    // A launch while the job still ends prints nothing and starts nothing.
    ProcessResult next;
    ASSERT_TRUE(wait_until(
        [&] {
            next = run_process(with_program(params), 60, wrong_ca);
            return !(next.out + next.err).empty();
        },
        30));
    EXPECT_NE((next.out + next.err).find("certificate verify failed"), std::string::npos) << next.out << next.err;
    // The job that launch started fails the same way.
    ASSERT_TRUE(wait_until([&] { return file_text(log).find("erro:") != std::string::npos; }, 60));
}
