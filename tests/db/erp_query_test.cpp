// Tests the overdue-client fetch against a real ERP database.
//
// The overdue-client fetch against a real ERP database: which titles count, how the aggregates
// come out, how every value is decoded, and that neither the server's own settings nor unusual
// column types nor odd connection settings change the result.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cli/run_config.h"
#include "discovery/overdue_query.h"
#include "pg/connection.h"
#include "pg/error.h"
#include "pg/statement.h"
#include "process_library/deadline.h"
#include "support.h"
#include "value/record_fields.h"
#include "value/value.h"

using namespace zor_test;
using zor::DateTime;
using zor_test::Row;
using zor_test::Value;

namespace {

// The default Value is the null alternative (index 0 in describe), so NUL stands for any SQL NULL
// expected in a row.
const Value NUL{};
Value as_int(std::int64_t v) { return v; }
Value as_real(double v) { return v; }
Value as_text(const char* v) { return std::string(v); }
// The time fields default to zero, so a date-only call gives midnight. The last field is
// microseconds: a fraction of .25 s is written as 250000.
Value as_datetime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
    return DateTime{y, mo, d, h, mi, s, us};
}

// CURRENT_DATE - n of the test server, at midnight (the server decides what "today" is).
Value days_ago(int n) {
    // The server computes the date, so the expectation uses the same "today" as CURRENT_DATE in
    // FIXTURE even when the test machine's clock or time zone disagrees. The 'YYYY-MM-DD' form
    // fixes the offsets read below: "2024-03-05" gives year 2024, month 3, day 5.
    const std::string text =
        query_value("postgres", "SELECT to_char(CURRENT_DATE - " + std::to_string(n) + ", 'YYYY-MM-DD')");
    // Only year, month and day are set here. The value is compared against the midnight values
    // that the fetch returns for due dates.
    DateTime d;
    std::from_chars(text.data(), text.data() + 4, d.year);
    std::from_chars(text.data() + 5, text.data() + 7, d.month);
    std::from_chars(text.data() + 8, text.data() + 10, d.day);
    return d;
}

// Rows are compared through these descriptions rather than as Values. A mismatch then prints the
// kind as well as the text, and an integer 80 and a real 80.0 never compare equal, because their
// prefixes differ.
std::string describe(const Value& v) {
    switch (v.index()) {
        case 0: return "NULL";
        case 1: return "integer " + zor_test::text_form(v);
        case 2: return "real " + zor_test::text_form(v);
        case 3: return "text '" + zor_test::text_form(v) + "'";
        default: return "date-time " + zor_test::text_form(v);
    }
}

// Points the run at the test cluster and the given database. Every test that fetches starts from
// these settings and changes at most the database name, user, password or port.
zor::RunConfig erp_settings(const std::string& db) {
    zor::RunConfig c;
    c.mode = "discovery_clientes";
    c.db_ip = "127.0.0.1";
    c.db_port = cluster().port;
    c.db_name = db;
    c.db_user = cluster().user;
    c.db_password = cluster().password;
    c.zabbix_host = "teste";
    c.full_form = true;
    return c;
}

// The rows of the fetch, ordered by client id (NULL first): the statement itself has no order.
std::vector<Row> fetch(const zor::RunConfig& settings) {
    // The fetch takes no arguments, so the settings must be installed before the call.
    zor::set_run_config(settings);
    std::vector<Row> rows = zor_test::fetch_overdue_clients();
    // A row with a NULL or missing first column gets the lowest int64 key, so it sorts before
    // every real id. stable_sort keeps ties in the order the server returned them. For example,
    // ids NULL, 1, 2, 3, 999 come out in exactly the order of fixture_rows.
    auto key = [](const Row& r) {
        const auto* id = r.empty() ? nullptr : std::get_if<std::int64_t>(&r[0]);
        return id == nullptr ? std::numeric_limits<std::int64_t>::min() : *id;
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return key(a) < key(b); });
    return rows;
}
std::vector<Row> fetch(const std::string& db) { return fetch(erp_settings(db)); }

struct ExpectedRow {
    const char* what;
    Row row;
};

// Checks the row count first, then compares each of the 13 positions by description. Each mismatch
// names the expected row's label and the position, so a failure shows which column of which client
// went wrong.
void expect_rows(const std::vector<Row>& actual, const std::vector<ExpectedRow>& expected) {
    std::string got;
    // The list of fetched ids is built before the count check, so a count mismatch shows which
    // clients were returned.
    for (const Row& r : actual) got += (r.empty() ? "(empty row)" : describe(r[0])) + "\n";
    // ASSERT_EQ in a void helper only returns from the helper. The gtest failure is still
    // recorded, and it prevents indexing past the end of either vector below.
    ASSERT_EQ(actual.size(), expected.size()) << "client ids fetched:\n" << got;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].what);
        // Every expected row in this file lists 13 values, so a row of any other width fails here
        // instead of being read out of bounds.
        ASSERT_EQ(actual[i].size(), 13u);
        for (std::size_t c = 0; c < 13; ++c) {
            EXPECT_EQ(describe(actual[i][c]), describe(expected[i].row[c])) << "row position " << c;
        }
    }
}

// Every value is exact in binary, so a sum in numeric and in double precision agree.
const char* const FIXTURE = R"SQL(
INSERT INTO admcore_cidade (codigo, cidade) VALUES ('100', 'Alfa'), ('200', 'Beta-Sul');
INSERT INTO admcore_pop (id, codigo, cidade) VALUES
    (1, 100, 'POP Alfa'), (2, 200, 'POP Beta'), (4, 999, 'POP Órfão');
INSERT INTO admcore_endereco (id, bairro) VALUES (501, 'Centro'), (502, '');
INSERT INTO admcore_pessoa (id, nome, cpfcnpj) VALUES
    (201, 'Ana Conceição', '123.456.789-09'),
    (202, 'Bruno Müller', '987.654.321-00'),
    (203, 'Padaria D''Ávila Ltda', '12.345.678/0001-90'),
    (204, 'Carla Simões', '111.444.777-35'),
    (205, 'Davi Sá', '222.555.888-46'),
    (206, 'Elisa Araújo', '333.666.999-57');
INSERT INTO admcore_cliente (id, pessoa_id, endereco_id) VALUES
    (1, 201, 501), (2, 202, 502), (3, 203, NULL), (4, 204, 501), (5, 205, 501), (6, 206, 501);
INSERT INTO admcore_contato (id, contato) VALUES
    (1, '9999-0002'), (2, '9999-0001'), (3, '9999-0002'), (4, 'contato@padaria.example');
INSERT INTO admcore_clientecontato (cliente_id, contato_id) VALUES
    (1, 1), (1, 2), (1, 3), (3, 4), (999, 2);
INSERT INTO admcore_clientecontrato (cliente_id, pop_id, data_cadastro) VALUES
    (1, 2, '2023-05-01 10:00:00'),
    (1, 1, '2022-07-15 09:45:30.25'),
    (2, 4, '2024-03-05 10:20:30.75'),
    (999, 1, '2020-01-01 00:00:00');
INSERT INTO financeiro_titulo (cliente_id, valor, status, data_vencimento, data_documento) VALUES
    (1, 100.25, 1, CURRENT_DATE - 3, '2024-02-01 08:00:00'),
    (1, 50.50, 1, CURRENT_DATE - 5, '2024-02-03 10:00:00'),
    (1, NULL, 1, CURRENT_DATE - 9, '2024-01-20 12:00:00'),
    (1, 1000.00, 2, CURRENT_DATE - 20, '2023-01-01 00:00:00'),
    (1, 500.00, 1, CURRENT_DATE, '2023-01-02 00:00:00'),
    (1, 700.00, 1, CURRENT_DATE + 10, '2023-01-03 00:00:00'),
    (2, 80.00, 1, CURRENT_DATE - 1, '2024-03-01 07:08:09'),
    (3, NULL, 1, CURRENT_DATE - 4, NULL),
    (3, NULL, 1, CURRENT_DATE - 6, NULL),
    (4, 10.00, 1, CURRENT_DATE, NULL),
    (5, 20.00, 2, CURRENT_DATE - 2, NULL),
    (5, 21.00, 0, CURRENT_DATE - 2, NULL),
    (5, 22.00, 3, CURRENT_DATE - 2, NULL),
    (5, 23.00, NULL, CURRENT_DATE - 2, NULL),
    (6, 30.00, 1, CURRENT_DATE + 1, NULL),
    (999, 10.50, 1, CURRENT_DATE - 7, '2024-02-29 23:59:59'),
    (NULL, 5.25, 1, CURRENT_DATE - 2, NULL);
)SQL";

// The rows of FIXTURE. Clients 4 (due today only), 5 (overdue but never status 1) and 6 (not yet
// due) have no row.
std::vector<ExpectedRow> fixture_rows() {
    // Positions in each row: client id, name, document, count of overdue titles with a valor,
    // their sum, distinct contacts joined by " | ", earliest overdue due date, days overdue,
    // cities, POP, neighbourhood, contract date, document date. Client 1 traced: its status-1
    // titles due before today are 100.25 (3 days), 50.50 (5) and NULL (9). That gives count 2, sum
    // 150.75, earliest due 9 days ago and days 9. Its contracts reach POPs with codes 200 and 100,
    // giving "Alfa | Beta-Sul".
    return {
        {"titles without client id: one row with a NULL id",
         {NUL, NUL, NUL, as_int(1), as_real(5.25), NUL, days_ago(2), as_int(2), NUL, NUL, NUL, NUL, NUL}},
        {"client 1: NULL valor not counted but its due date is the earliest; paid, due-today and future "
         "titles ignored; duplicate contacts; two contracts in two cities",
         {as_int(1), as_text("Ana Conceição"), as_text("123.456.789-09"), as_int(2), as_real(150.75),
          as_text("9999-0001 | 9999-0002"), days_ago(9), as_int(9), as_text("Alfa | Beta-Sul"), as_text("POP Beta"),
          as_text("Centro"), as_datetime(2022, 7, 15, 9, 45, 30, 250000), as_datetime(2024, 1, 20, 12, 0, 0)}},
        {"client 2: due yesterday, no contact, POP without city, empty neighbourhood, fractional seconds kept",
         {as_int(2), as_text("Bruno Müller"), as_text("987.654.321-00"), as_int(1), as_real(80.0), NUL, days_ago(1),
          as_int(1), NUL, as_text("POP Órfão"), as_text(""), as_datetime(2024, 3, 5, 10, 20, 30, 750000),
          as_datetime(2024, 3, 1, 7, 8, 9)}},
        {"client 3: every valor NULL, no contract, no address, no document date",
         {as_int(3), as_text("Padaria D'Ávila Ltda"), as_text("12.345.678/0001-90"), as_int(0), NUL,
          as_text("contato@padaria.example"), days_ago(6), as_int(6), NUL, NUL, NUL, NUL, NUL}},
        {"client 999: missing from admcore_cliente, its contact and contract links are not reached",
         {as_int(999), NUL, NUL, as_int(1), as_real(10.5), NUL, days_ago(7), as_int(7), NUL, NUL, NUL, NUL,
          as_datetime(2024, 2, 29, 23, 59, 59)}},
    };
}

// A fresh ERP database per test keeps the fixture rows from mixing with those of other tests.
TEST(OverdueQuery, FixtureClientsDecodeToTheirRows) {
    const std::string erp = create_erp_database();
    exec_sql(erp, FIXTURE);
    expect_rows(fetch(erp), fixture_rows());
}

// The statement's columns stand where the table of record fields reads them, under its names.
TEST(OverdueQuery, ColumnsStandWhereTheRecordFieldsReadThem) {
    // Wrapping the statement in a view lets the catalog report its output column names in order
    // without running it against data.
    const std::string db = create_erp_database();
    exec_sql(db, "CREATE VIEW atraso AS " + zor::OVERDUE_CLIENTS_QUERY);
    // attnum > 0 skips the system columns, so position i of the result is the statement's i-th
    // column.
    const std::vector<TextRow> columns = query_sql(
        db, "SELECT attname FROM pg_attribute WHERE attrelid = 'atraso'::regclass AND attnum > 0 ORDER BY attnum");
    // The statement must have exactly ERP_ROW_COLUMNS columns, the same width the record field
    // table assumes.
    ASSERT_EQ(columns.size(), zor::ERP_ROW_COLUMNS);
    for (const zor::RecordField& field : zor::RECORD_FIELD_TABLE) {
        // Fields with NOT_FROM_ERP are filled from elsewhere and have no column to check.
        if (field.erp_position == zor::NOT_FROM_ERP) continue;
        SCOPED_TRACE(field.key);
        ASSERT_LT(field.erp_position, columns.size());
        // A NULL name becomes "" and fails against any non-empty erp_column.
        EXPECT_EQ(columns[field.erp_position][0].value_or(""), field.erp_column);
    }
}

// Two empty cases: no rows at all, then a client whose only titles are due today, due in 30 days,
// or overdue but status 2. The client has NULL pessoa and endereco, so only the title filter can
// exclude it.
TEST(OverdueQuery, NothingOverdueGivesAnEmptyResult) {
    const std::string erp = create_erp_database();
    EXPECT_TRUE(fetch(erp).empty()) << "empty ERP";
    exec_sql(erp, R"SQL(
        INSERT INTO admcore_cliente (id, pessoa_id, endereco_id) VALUES (1, NULL, NULL);
        INSERT INTO financeiro_titulo (cliente_id, valor, status, data_vencimento) VALUES
            (1, 10, 1, CURRENT_DATE), (1, 10, 1, CURRENT_DATE + 30), (1, 10, 2, CURRENT_DATE - 30);
    )SQL");
    EXPECT_TRUE(fetch(erp).empty()) << "titles due today, not yet due, or paid";
}

// Rows are read in binary form and text in the client's own encoding, so no setting of the ERP
// database can change what is decoded.
TEST(OverdueQuery, ServerSettingsDoNotChangeTheRows) {
    // Each case pairs options for CREATE DATABASE with a per-database setting. Either may be
    // empty.
    struct Case {
        const char* what;
        const char* create_options;
        const char* setting;
    };
    // The LATIN1 cases need TEMPLATE template0 and the C locale, because PostgreSQL refuses to
    // create a database whose encoding differs from template1's otherwise. Every non-ASCII fixture
    // name (Conceição, Müller, Órfão) exists in LATIN1, so the expected rows do not change.
    const Case cases[] = {
        {"default UTF-8 database", "", ""},
        {"DateStyle SQL, DMY", "", "DateStyle = 'SQL, DMY'"},
        {"DateStyle German", "", "DateStyle = 'German'"},
        {"DateStyle Postgres, MDY", "", "DateStyle = 'Postgres, MDY'"},
        {"floats printed with few digits", "", "extra_float_digits = -15"},
        {"floats printed with 15 digits", "", "extra_float_digits = 0"},
        {"IntervalStyle sql_standard", "", "IntervalStyle = 'sql_standard'"},
        {"LATIN1 encoding", "ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0", ""},
        {"LATIN1 encoding and DateStyle German", "ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0",
         "DateStyle = 'German'"},
    };
    // Computed once: days_ago queries the server, and the expectation is the same for every case.
    const std::vector<ExpectedRow> expected = fixture_rows();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // create_database is used instead of create_erp_database so the encoding options can be
        // passed. The schema is therefore loaded explicitly below.
        const std::string erp = create_database("erp", c.create_options);
        // ALTER DATABASE ... SET only affects sessions opened later. Setting it before the fetch
        // connects makes the fetch's session run under it.
        if (*c.setting != '\0') exec_sql("postgres", "ALTER DATABASE " + erp + " SET " + c.setting);
        exec_sql(erp, source_file("samples/erp_schema.sql"));
        exec_sql(erp, FIXTURE);
        expect_rows(fetch(erp), expected);
    }
}

// The ERP owns its column types; the statement and the decoding must cope with the usual variants.
TEST(OverdueQuery, UnusualColumnTypesStillDecode) {
    // Marks which expected date-time column must lose its time of day when its column is turned
    // into a date.
    enum Adjust { NONE, CADASTRO_AT_MIDNIGHT, DOCUMENTO_AT_MIDNIGHT };
    struct Case {
        const char* what;
        const char* alter;
        Adjust adjust;
    };
    // The real and double precision cases still match because every fixture valor is exact in
    // binary, so the sums come out the same.
    const Case cases[] = {
        {"client ids bigint",
         "ALTER TABLE financeiro_titulo ALTER COLUMN cliente_id TYPE bigint;"
         "ALTER TABLE admcore_cliente ALTER COLUMN id TYPE bigint;"
         "ALTER TABLE admcore_clientecontato ALTER COLUMN cliente_id TYPE bigint;"
         "ALTER TABLE admcore_clientecontrato ALTER COLUMN cliente_id TYPE bigint;",
         NONE},
        {"valor double precision", "ALTER TABLE financeiro_titulo ALTER COLUMN valor TYPE double precision;", NONE},
        {"valor numeric(30,10)", "ALTER TABLE financeiro_titulo ALTER COLUMN valor TYPE numeric(30,10);", NONE},
        {"valor real", "ALTER TABLE financeiro_titulo ALTER COLUMN valor TYPE real;", NONE},
        {"data_cadastro date", "ALTER TABLE admcore_clientecontrato ALTER COLUMN data_cadastro TYPE date;",
         CADASTRO_AT_MIDNIGHT},
        {"data_cadastro and data_documento timestamptz",
         "ALTER TABLE admcore_clientecontrato ALTER COLUMN data_cadastro TYPE timestamptz;"
         "ALTER TABLE financeiro_titulo ALTER COLUMN data_documento TYPE timestamptz;",
         NONE},
        {"data_documento date", "ALTER TABLE financeiro_titulo ALTER COLUMN data_documento TYPE date;",
         DOCUMENTO_AT_MIDNIGHT},
        {"status smallint, POP code bigint, texts varchar",
         "ALTER TABLE financeiro_titulo ALTER COLUMN status TYPE smallint;"
         "ALTER TABLE admcore_pop ALTER COLUMN codigo TYPE bigint;"
         "ALTER TABLE admcore_pop ALTER COLUMN cidade TYPE varchar(80);"
         "ALTER TABLE admcore_cidade ALTER COLUMN cidade TYPE varchar(80);"
         "ALTER TABLE admcore_cidade ALTER COLUMN codigo TYPE varchar(10);"
         "ALTER TABLE admcore_pessoa ALTER COLUMN nome TYPE varchar(200);"
         "ALTER TABLE admcore_pessoa ALTER COLUMN cpfcnpj TYPE varchar(20);"
         "ALTER TABLE admcore_contato ALTER COLUMN contato TYPE varchar(60);"
         "ALTER TABLE admcore_endereco ALTER COLUMN bairro TYPE varchar(80);",
         NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string erp = create_erp_database();
        // The ALTERs run before FIXTURE is inserted, so the fixture values are converted on
        // insert. Casting a timestamp literal to date drops its time.
        exec_sql(erp, c.alter);
        exec_sql(erp, FIXTURE);
        std::vector<ExpectedRow> expected = fixture_rows();
        // Position 11 is the contract date and 12 the document date. For NONE the position does
        // not matter, because the loop below changes nothing when adjust is NONE.
        const std::size_t position = c.adjust == CADASTRO_AT_MIDNIGHT ? 11 : 12;
        for (ExpectedRow& e : expected) {
            // Only rows that actually have a date-time there are truncated. NULLs stay NULL.
            // Example: 2022-07-15 09:45:30.25 becomes 2022-07-15 00:00:00.
            if (auto* dt = std::get_if<DateTime>(&e.row[position]); dt != nullptr && c.adjust != NONE) {
                *dt = DateTime{dt->year, dt->month, dt->day};
            }
        }
        expect_rows(fetch(erp), expected);
    }
}

// A sum of doubles keeps every bit, whatever the server would print: 0.1 + 0.2 is not 0.3.
TEST(OverdueQuery, SumOfRealsIsTheExactDouble) {
    // The empty setting is the server default. The other two change only how the server would
    // print floats, which must not affect a binary read.
    for (const char* setting : {"", "extra_float_digits = 0", "extra_float_digits = -15"}) {
        SCOPED_TRACE(setting);
        const std::string erp = create_erp_database();
        if (*setting != '\0') exec_sql("postgres", "ALTER DATABASE " + erp + " SET " + setting);
        // Two titles for client 7, due 2 and 3 days ago, give count 2, earliest due 3 days ago and
        // the double sum 0.1 + 0.2. Client 7 has no admcore_cliente row, so name, document and the
        // joined columns are NULL.
        exec_sql(erp, R"SQL(
            ALTER TABLE financeiro_titulo ALTER COLUMN valor TYPE double precision;
            INSERT INTO financeiro_titulo (cliente_id, valor, status, data_vencimento) VALUES
                (7, 0.1, 1, CURRENT_DATE - 2), (7, 0.2, 1, CURRENT_DATE - 3);
        )SQL");
        expect_rows(fetch(erp), {{"client 7",
                                  {as_int(7), NUL, NUL, as_int(2), as_real(0.30000000000000004), NUL, days_ago(3),
                                   as_int(3), NUL, NUL, NUL, NUL, NUL}}});
    }
}

// Every type a result column may have, read on a database whose settings change every text form
// (dates, reals, bytea, time zone): each value must be what its ISO text reads as, and a type
// that cannot be read must say so and leave the connection usable.
TEST(ColumnDecoding, EveryTypeReadsAsItsIsoText) {
    const std::string db = create_database("tipos");
    // Each of these settings changes the text form of some type tested below. The reading
    // connection opened later inherits them all, while the oracle query overrides them in its own
    // session.
    exec_sql("postgres", "ALTER DATABASE " + db + " SET DateStyle = 'German'; ALTER DATABASE " + db +
                             " SET extra_float_digits = 0; ALTER DATABASE " + db +
                             " SET IntervalStyle = 'sql_standard'; ALTER DATABASE " + db +
                             " SET bytea_output = 'escape'; ALTER DATABASE " + db +
                             " SET TimeZone = 'America/Sao_Paulo'");
    // Creates an extension type, nested domains (quantia_positiva over quantia over numeric) and
    // an enum. The cases below then cover values whose type is not a built-in base type.
    exec_sql(db, R"SQL(
        CREATE EXTENSION citext;
        CREATE DOMAIN nome_curto AS varchar(40);
        CREATE DOMAIN quantia AS numeric(12, 2);
        CREATE DOMAIN quantia_positiva AS quantia CHECK (VALUE > 0);
        CREATE DOMAIN contagem AS int4;
        CREATE DOMAIN prazo AS interval;
        CREATE TYPE situacao AS ENUM ('aberto', 'pago');
    )SQL");
    // expected is empty when agreeing with the ISO text is the only check, for example for NaN,
    // infinities and values with no exact form.
    struct Case {
        const char* expression;
        std::optional<Value> expected;  // besides what the ISO text reads as
    };
    const Case cases[] = {
        {"1::int2", as_int(1)},
        {"(-32768)::int2", as_int(-32768)},
        {"2147483647", as_int(2147483647)},
        {"(-9223372036854775808)::int8", as_int(std::numeric_limits<std::int64_t>::min())},
        {"4294967295::oid", as_int(4294967295)},
        {"0.1::float4", as_real(0.1)},
        {"'-Infinity'::float4", {}},
        {"3.4028235e38::float4", {}},
        {"0.1::float8 + 0.2::float8", as_real(0.30000000000000004)},
        {"5e-324::float8", {}},
        {"1.7976931348623157e308::float8", {}},
        {"'NaN'::float8", {}},
        {"0::numeric", as_int(0)},
        {"(-123)::numeric", as_int(-123)},
        {"10000::numeric", as_int(10000)},
        {"150.75::numeric", as_real(150.75)},
        {"5.00::numeric", as_real(5.0)},
        {"0.1::numeric + 0.2::numeric", as_real(0.3)},
        {"(-0.5)::numeric", as_real(-0.5)},
        {"0.00001234::numeric", as_real(0.00001234)},
        {"1e-30::numeric", as_real(1e-30)},
        {"100000000.0001::numeric", as_real(100000000.0001)},
        {"9223372036854775807::numeric", as_int(std::numeric_limits<std::int64_t>::max())},
        {"9223372036854775808::numeric", as_real(9223372036854775808.0)},
        {"123456789012345678901234567890.123456789::numeric", {}},
        {"1e19::numeric(30, 10)", as_real(1e19)},
        {"'NaN'::numeric", {}},
        {"'Infinity'::numeric", {}},
        {"'-Infinity'::numeric", {}},
        {"12.5::quantia_positiva", as_real(12.5)},
        {"'2024-02-29'::date", as_datetime(2024, 2, 29)},
        {"'2000-01-01'::date", as_datetime(2000, 1, 1)},
        {"'1999-12-31'::date", as_datetime(1999, 12, 31)},
        {"'0001-01-01'::date", as_datetime(1, 1, 1)},
        {"'0044-03-15 BC'::date", as_text("0044-03-15 BC")},
        {"'4713-01-01 BC'::date", {}},
        {"'10000-01-01'::date", as_text("10000-01-01")},
        {"'infinity'::date", as_text("infinity")},
        {"'-infinity'::date", as_text("-infinity")},
        {"'2022-07-15 09:45:30.25'::timestamp", as_datetime(2022, 7, 15, 9, 45, 30, 250000)},
        {"'1999-12-31 23:59:59.999999'::timestamp", as_datetime(1999, 12, 31, 23, 59, 59, 999999)},
        {"'1900-03-01 00:00:01'::timestamp", as_datetime(1900, 3, 1, 0, 0, 1)},
        {"'0044-03-15 10:00:00.5 BC'::timestamp", as_text("0044-03-15 10:00:00.5 BC")},
        {"'294276-12-31 23:59:59.999999'::timestamp", {}},
        {"'infinity'::timestamp", as_text("infinity")},
        {"'-infinity'::timestamp", as_text("-infinity")},
        {"'2024-03-01 10:00:00-03'::timestamptz", as_text("2024-03-01 13:00:00+00")},
        {"'1999-12-31 23:59:59.5+00'::timestamptz", {}},
        {"'infinity'::timestamptz", as_text("infinity")},
        {"'09:45:30.25'::time", as_text("09:45:30.25")},
        {"'24:00:00'::time", {}},
        {"true", as_text("t")},
        {"false", as_text("f")},
        {"'Ação ½'::text", as_text("Ação ½")},
        {"'Müller'::varchar(10)", {}},
        {"'ab'::char(4)", as_text("ab  ")},
        {"'zor_clientes'::name", {}},
        {"'x'::\"char\"", {}},
        {"'{\"a\": [1, \"é\"]}'::json", {}},
        {"'{\"a\": [1, \"é\"]}'::jsonb", {}},
        {"'\\x00ff10'::bytea", as_text("\\x00ff10")},
        {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", {}},
        {"'Conceição'::nome_curto", as_text("Conceição")},
        {"'Ção'::citext", as_text("Ção")},
        {"'pago'::situacao", as_text("pago")},
        {"7::contagem", as_int(7)},
        {"'zor_clientes'::information_schema.sql_identifier", as_text("zor_clientes")},
        {"NULL::quantia", NUL},
    };
    // The text the server writes with ISO dates, exact reals and hex bytea, and the base type of
    // each value's type (through two levels of domains), all in one query.
    std::string oracle =
        "SET DateStyle = ISO; SET extra_float_digits = 3; SET bytea_output = hex; "
        "SET TimeZone = UTC; SELECT ";
    // Each case adds two columns: the value itself and its base type's oid. The oid is resolved
    // through at most two domain levels, which is enough for quantia_positiva. Value text is
    // therefore at 2*i and the oid at 2*i + 1.
    for (const Case& c : cases) {
        // Comparing the element's address with the array's start adds the comma before every case
        // except the first.
        if (&c != cases) oracle += ", ";
        const std::string e = std::string("(") + c.expression + ")";
        oracle += e +
                  ", (SELECT CASE WHEN b.typbasetype = 0 THEN b.oid ELSE b.typbasetype END FROM pg_type b "
                  "WHERE b.oid = (SELECT CASE WHEN t.typbasetype = 0 THEN t.oid ELSE t.typbasetype END "
                  "FROM pg_type t WHERE t.oid = pg_typeof(" +
                  e + ")))::int8";
    }
    // at(0) throws if the oracle returned no row, instead of reading an empty vector.
    const TextRow texts = query_sql(db, oracle).at(0);

    // This connection uses the database's altered settings, unlike the oracle, so the binary read
    // is tested under the confusing text forms.
    zor::Connection conn =
        zor::connect({"127.0.0.1", cluster().port, db, cluster().user, cluster().password}, zor::run_deadline());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.expression);
        const std::vector<Row> rows = zor_test::query(conn.get(), std::string("SELECT ") + c.expression);
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_EQ(rows[0].size(), 1u);
        const std::optional<std::string>& text = texts[2 * i];
        // Left as NULL when the server's text is NULL, which is what NULL::quantia must decode to.
        Value from_text;
        if (text) {
            // The value's text is decoded as its base type, so a domain is read the way its
            // underlying type would be.
            from_text = zor_test::decode_field(static_cast<unsigned int>(std::stoul(texts[2 * i + 1].value())),
                                               text->data(), text->size());
        }
        EXPECT_EQ(describe(rows[0][0]), describe(from_text)) << "ISO text: " << text.value_or("NULL");
        if (c.expected) {
            EXPECT_EQ(describe(rows[0][0]), describe(*c.expected));
        }
    }

    // Each of these has a type the reader must reject: interval and a domain over it, an integer
    // array, a point and money.
    const char* const unreadable[] = {"'1 day 02:03:04'::interval", "'2 days'::prazo", "ARRAY[1, 2]", "point(1, 2)",
                                      "'1.5'::money"};
    for (const char* expression : unreadable) {
        SCOPED_TRACE(expression);
        try {
            // The first column is readable, so the error must come from the second column, named
            // "valor" in the expected message.
            zor_test::query(conn.get(), std::string("SELECT 1 AS um, ") + expression + " AS valor");
            ADD_FAILURE() << "read";
        } catch (const zor::DatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find("coluna \"valor\" de tipo não suportado: "), std::string::npos)
                << e.what();
        }
        // After each rejected query the same connection must still answer a plain query with
        // integer 2.
        EXPECT_EQ(zor_test::query(conn.get(), "SELECT 2").at(0).at(0), as_int(2)) << "connection left usable";
    }
}

// 9000000000 exceeds both the int32 and uint32 ranges, so any 32-bit step in reading ids would
// change it.
TEST(OverdueQuery, ClientIdBeyond32BitsDecodesWhole) {
    const std::string erp = create_erp_database();
    exec_sql(erp, R"SQL(
        ALTER TABLE financeiro_titulo ALTER COLUMN cliente_id TYPE bigint;
        ALTER TABLE admcore_cliente ALTER COLUMN id TYPE bigint;
        INSERT INTO admcore_pessoa (id, nome, cpfcnpj) VALUES (1, 'Grande', '1');
        INSERT INTO admcore_cliente (id, pessoa_id, endereco_id) VALUES (9000000000, 1, NULL);
        INSERT INTO financeiro_titulo (cliente_id, valor, status, data_vencimento) VALUES
            (9000000000, 1.5, 1, CURRENT_DATE - 2);
    )SQL");
    expect_rows(fetch(erp), {{"client 9000000000",
                              {as_int(9000000000), as_text("Grande"), as_text("1"), as_int(1), as_real(1.5), NUL,
                               days_ago(2), as_int(2), NUL, NUL, NUL, NUL, NUL}}});
}

// Database names and passwords reach the server as they are: never parsed as a connection string.
TEST(OverdueQuery, ConnectionSettingsAreTakenLiterally) {
    // Spaces, both kinds of quote, '=' and a backslash are all characters a key=value connection
    // string would split or interpret.
    const std::string odd_name = "zor erp 'aspas' \"duplas\" = sim \\ fim";
    {
        std::string quoted;
        // Inside a quoted identifier a double quote is written twice, so the database is created
        // under exactly this name.
        for (char ch : odd_name) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        exec_sql("postgres", "CREATE DATABASE \"" + quoted + "\"");
    }
    exec_sql(odd_name, source_file("samples/erp_schema.sql"));
    exec_sql(odd_name, FIXTURE);
    expect_rows(fetch(odd_name), fixture_rows());

    const std::string odd_password = "a b'c\"d=e\\f postgresql://x host=y";
    // The single quote is doubled for the SQL literal, so the role's password matches odd_password
    // character for character.
    exec_sql("postgres", "CREATE ROLE zor_leitor LOGIN PASSWORD 'a b''c\"d=e\\f postgresql://x host=y'");
    // Without this grant the new role could connect but not read the ERP tables.
    exec_sql(odd_name, "GRANT SELECT ON ALL TABLES IN SCHEMA public TO zor_leitor");
    zor::RunConfig reader = erp_settings(odd_name);
    reader.db_user = "zor_leitor";
    reader.db_password = odd_password;
    expect_rows(fetch(reader), fixture_rows());

    // This is the real password cut before " host=y". Rejecting it shows the full string, blank
    // included, reached the server as one password.
    reader.db_password = "a b'c\"d=e\\f postgresql://x";
    EXPECT_THROW(fetch(reader), zor::DatabaseError) << "a password cut at a blank must not connect";
}

TEST(OverdueQuery, ConnectionStringsAsDatabaseNameAreMissingDatabases) {
    // The targets exist and hold overdue clients: read as connection strings, these names would work.
    const std::string erp = create_erp_database();
    exec_sql(erp, FIXTURE);
    // Every name is a URI or key=value string that would reach an existing database holding
    // overdue rows if it were parsed. The fetch must instead ask for a database literally named
    // so.
    const std::string names[] = {
        "postgresql://postgres@127.0.0.1/postgres",
        "postgresql://" + cluster().user + "@127.0.0.1:" + cluster().port + "/" + erp,
        "postgres://127.0.0.1:" + cluster().port + "/" + erp,
        "dbname=postgres",
        "dbname=" + erp,
        "host=127.0.0.1 dbname=" + erp,
        "dbname='" + erp + "'",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        try {
            fetch(erp_settings(name));
            ADD_FAILURE() << "connected";
        } catch (const zor::DatabaseError& e) {
            // The text is the server's own error for an unknown database, quoting the name exactly
            // as sent.
            EXPECT_NE(std::string(e.what()).find("database \"" + name + "\" does not exist"), std::string::npos)
                << e.what();
        }
    }
}

TEST(OverdueQuery, FailuresRaiseDatabaseErrors) {
    struct Case {
        const char* what;
        const char* sql;
        // Each case edits a copy of the default settings. The cases that break the schema leave
        // them unchanged.
        std::function<void(zor::RunConfig&)> change;
        const char* message_part;
    };
    const Case cases[] = {
        {"wrong password", "", [](zor::RunConfig& c) { c.db_password = "errada"; }, "password authentication failed"},
        {"unknown user", "", [](zor::RunConfig& c) { c.db_user = "ninguem"; }, "ninguem"},
        {"port not a number", "", [](zor::RunConfig& c) { c.db_port = "cinco"; }, "cinco"},
        {"nothing listens on the port", "", [](zor::RunConfig& c) { c.db_port = "1"; }, ""},
        {"missing table", "DROP TABLE admcore_endereco;", [](zor::RunConfig&) {}, "admcore_endereco"},
        {"missing column", "ALTER TABLE admcore_pessoa DROP COLUMN cpfcnpj;", [](zor::RunConfig&) {}, "cpfcnpj"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string erp = create_erp_database();
        exec_sql(erp, FIXTURE);
        // The schema is broken after the fixture is inserted, since FIXTURE itself writes to
        // admcore_endereco and to cpfcnpj.
        if (*c.sql != '\0') exec_sql(erp, c.sql);
        zor::RunConfig settings = erp_settings(erp);
        c.change(settings);
        try {
            fetch(settings);
            ADD_FAILURE() << "no error";
        } catch (const zor::DatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
            // Whatever the failure, the error text must not contain the cluster's password.
            EXPECT_EQ(std::string(e.what()).find(cluster().password), std::string::npos) << e.what();
        }
    }
}

}  // namespace
