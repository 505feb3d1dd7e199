// The schema step: creates zor_clientes when missing, adds the columns and indexes it lacks.
#include "store/snapshot_schema.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "cli/console.h"
#include "pg/connection.h"
#include "pg/statement.h"
#include "store/host_figures.h"

namespace zor {

namespace {

// The columns of the figures and `resumo`, as a text array literal of their lower-case names.
std::string figure_names() {
    std::string names = "'{";
    for (const FigureColumn& column : FIGURE_COLUMNS) {
        names += column.name;
        names += ',';
    }
    return names + "resumo}'";
}

// The indexes of the table that the unqualified statements reach, one row per index (one row of
// NULLs when it has none): its name, whether it counts for the check of the indexes below (a valid
// btree without a predicate) and its keys joined by "," as the server writes them back (a column by
// its lower-case name, in double quotes when a keyword; an expression in brackets). Then, the same
// on every row, about the table: whether the store user owns it (what ALTER TABLE, CREATE INDEX and
// DROP INDEX need) and whether it may also create in its schema, where an index goes; whether the
// table has its own fillfactor; whether the table of newest snapshots is there; whether the user
// may read, add, change and delete its rows; whether it may create in the schema that
// unqualified CREATE TABLE reaches; whether it owns the table of newest snapshots, and whether
// that has every column of the figures; whether the table of POP and city figures is there, and
// whether the user may read, add and delete its rows; the same for the table of share values. No
// row when there is no such table.
std::string indexes_query() {
    return "SELECT k.nome, k.conta, k.colunas, pg_has_role(c.relowner, 'USAGE'), "
           "pg_has_role(c.relowner, 'USAGE') AND has_schema_privilege(c.relnamespace, 'CREATE'), "
           "coalesce(array_to_string(c.reloptions, ','), '') LIKE '%fillfactor=%', "
           "to_regclass('zor_clientes_hosts') IS NOT NULL, "
           "coalesce(has_table_privilege(to_regclass('zor_clientes_hosts'), 'SELECT') "
           "AND has_table_privilege(to_regclass('zor_clientes_hosts'), 'INSERT') "
           "AND has_table_privilege(to_regclass('zor_clientes_hosts'), 'UPDATE') "
           "AND has_table_privilege(to_regclass('zor_clientes_hosts'), 'DELETE'), false), "
           "coalesce(has_schema_privilege(current_schema(), 'CREATE'), false), "
           "coalesce((SELECT pg_has_role(h.relowner, 'USAGE') FROM pg_class h "
           "WHERE h.oid = to_regclass('zor_clientes_hosts')), false), "
           "(SELECT count(*) FROM pg_attribute a WHERE a.attrelid = to_regclass('zor_clientes_hosts') "
           "AND NOT a.attisdropped AND a.attname = ANY (" +
           figure_names() + "::text[])) = " + std::to_string(FIGURE_COLUMNS.size() + 1) +
           ", "
           "to_regclass('zor_clientes_locais') IS NOT NULL, "
           "coalesce(has_table_privilege(to_regclass('zor_clientes_locais'), 'SELECT') "
           "AND has_table_privilege(to_regclass('zor_clientes_locais'), 'INSERT') "
           "AND has_table_privilege(to_regclass('zor_clientes_locais'), 'DELETE'), false), "
           "to_regclass('zor_clientes_partes') IS NOT NULL, "
           "coalesce(has_table_privilege(to_regclass('zor_clientes_partes'), 'SELECT') "
           "AND has_table_privilege(to_regclass('zor_clientes_partes'), 'INSERT') "
           "AND has_table_privilege(to_regclass('zor_clientes_partes'), 'DELETE'), false) "
           "FROM pg_class c "
           "LEFT JOIN LATERAL (SELECT ic.oid::regclass::text AS nome, "
           "i.indisvalid AND i.indpred IS NULL AND am.amname = 'btree' AS conta, "
           "(SELECT string_agg(pg_get_indexdef(i.indexrelid, n, true), ',' ORDER BY n) "
           "FROM generate_series(1, i.indnatts) AS n) AS colunas "
           "FROM pg_index i JOIN pg_class ic ON ic.oid = i.indexrelid JOIN pg_am am ON am.oid = ic.relam "
           "WHERE i.indrelid = c.oid) AS k ON true "
           "WHERE c.oid = to_regclass('zor_clientes') AND c.relkind = 'r';";
}

struct IndexState {
    bool table = false;
    bool owns = false;
    bool may_create = false;
    bool fillfactor = false;
    bool hosts_table = false;
    bool hosts_rights = false;
    bool may_create_table = false;
    bool owns_hosts = false;
    bool hosts_figures = false;
    bool places_table = false;
    bool places_rights = false;
    bool shares_table = false;
    bool shares_rights = false;
    std::vector<std::string> key_columns;  // of each index that counts, normalised by key_text
    std::vector<std::string> names;        // of every index, as a reference to it
};

// A boolean column's value, which arrives as the server's text "t" or "f".
bool is_true(const ValueView& v) {
    const auto* text = std::get_if<std::string_view>(&v);
    return text != nullptr && *text == "t";
}

std::string lower_case(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return lower;
}

// Keys as compared: lower case, without blanks and double quotes, so that "zorIdentification,
// (idCliente % 50)" as written here matches "zoridentification,(idcliente % 50)" as the server
// writes it back.
std::string key_text(std::string_view keys) {
    std::string text;
    for (char ch : lower_case(keys)) {
        if (ch != ' ' && ch != '"') text += ch;
    }
    return text;
}

// What the catalogue says about the table and its indexes; nothing when it cannot be read.
std::optional<IndexState> read_indexes(pg_conn* conn, const Deadline& deadline) {
    try {
        IndexState state;
        for_each_row(
            conn, indexes_query(),
            [&](std::span<const ValueView> row) {
                state.table = true;
                state.owns = is_true(row[3]);
                state.may_create = is_true(row[4]);
                state.fillfactor = is_true(row[5]);
                state.hosts_table = is_true(row[6]);
                state.hosts_rights = is_true(row[7]);
                state.may_create_table = is_true(row[8]);
                state.owns_hosts = is_true(row[9]);
                state.hosts_figures = is_true(row[10]);
                state.places_table = is_true(row[11]);
                state.places_rights = is_true(row[12]);
                state.shares_table = is_true(row[13]);
                state.shares_rights = is_true(row[14]);
                if (const auto* name = std::get_if<std::string_view>(&row[0])) state.names.emplace_back(*name);
                const auto* columns = std::get_if<std::string_view>(&row[2]);
                if (columns != nullptr && is_true(row[1])) state.key_columns.push_back(key_text(*columns));
            },
            deadline);
        return state;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// True when some index of the table has the keys of `index`, or begins with them where that
// serves the same statements.
bool served(const IndexState& state, const Index& index) {
    const std::string wanted = key_text(index.columns);
    return std::ranges::any_of(state.key_columns, [&](const std::string& columns) {
        return columns == wanted || (!index.exact && columns.starts_with(wanted + ","));
    });
}

// Gives the table the indexes it lacks, room for heap-only updates, and drops the indexes of
// earlier versions that every update had to write into. A table that the store user may not
// change (another role owns it, or the user may not create in its schema) is left as it is,
// without a message and without a statement that would fail on every run: the runs go on as
// before, only slower.
void ensure_indexes(pg_conn* conn, bool created, const Deadline& deadline) {
    std::optional<IndexState> state = read_indexes(conn, deadline);
    if (!state) {
        if (!created) return;
        state =
            IndexState{true, true, true, true, false, false, false, false, false, false, false, false, false, {}, {}};
    }
    if (!state->table || !state->owns) return;
    if (!state->fillfactor) {
        try {
            execute(conn, fillfactor_statement(), deadline);
        } catch (const std::exception& e) {
            say("Erro ao ajustar o fillfactor da tabela zor_clientes: " + std::string(e.what()));
        }
    }
    if (!state->may_create) return;
    bool all_served = true;
    for (const Index& index : indices_tabela) {
        if (served(*state, index)) continue;
        try {
            execute(conn, create_index_statement(index), deadline);
        } catch (const std::exception& e) {
            // Runs that share the store may create the same index at the same moment: the one
            // that loses the race gets a duplicate-name error although the index is there.
            const std::optional<IndexState> now = read_indexes(conn, deadline);
            if (now && served(*now, index)) continue;
            all_served = false;
            say("Erro ao criar índice " + std::string(index.name) + ": " + e.what());
        }
    }
    // Only once the reads have the new index to go to; CONCURRENTLY, so that reads and runs go on
    // meanwhile. Another run dropping the same index at once is no failure.
    if (!all_served) return;
    for (const std::string& name : state->names) {
        const auto dot = name.rfind('.');
        const std::string bare = dot == std::string::npos ? name : name.substr(dot + 1);
        if (std::ranges::find(RETIRED_INDEXES, std::string_view(bare)) == RETIRED_INDEXES.end()) continue;
        try {
            execute(conn, "DROP INDEX CONCURRENTLY IF EXISTS " + name + ";", deadline);
        } catch (const std::exception& e) {
            say("Erro ao remover índice " + bare + ": " + e.what());
        }
    }
}

// Creates the table of newest snapshots when missing and the user may, filled from the rows
// already stored; tells whether the runs may use it.
bool ensure_hosts_table(pg_conn* conn, const Deadline& deadline) {
    std::optional<IndexState> state = read_indexes(conn, deadline);
    if (!state || !state->table) return false;
    if (state->hosts_table) return state->hosts_rights;
    if (!state->may_create_table) return false;
    try {
        // One statement string: the table appears filled, or not at all.
        execute(conn, HOSTS_TABLE_STATEMENT + HOSTS_FILL_STATEMENT, deadline);
    } catch (const std::exception& e) {
        // Another run may have created it at the same moment.
        const std::optional<IndexState> now = read_indexes(conn, deadline);
        if (now && now->hosts_table) return now->hosts_rights;
        say("Erro ao criar tabela zor_clientes_hosts: " + std::string(e.what()));
        return false;
    }
    const std::optional<IndexState> now = read_indexes(conn, deadline);
    return now && now->hosts_rights;
}

// What the catalogue says of one of the tables beside zor_clientes: whether it is there.
using TableThere = bool (*)(const IndexState&);
bool places_there(const IndexState& state) { return state.places_table; }
bool shares_there(const IndexState& state) { return state.shares_table; }

// Creates a table beside zor_clientes with `sql`, and prints why it could not, unless another run
// created it at the same moment (`there`: what the catalogue then says of it).
void create_table(pg_conn* conn, const std::string& sql, std::string_view name, TableThere there,
                  const Deadline& deadline) {
    try {
        execute(conn, sql, deadline);
    } catch (const std::exception& e) {
        const std::optional<IndexState> now = read_indexes(conn, deadline);
        if (!now || !there(*now)) say("Erro ao criar tabela " + std::string(name) + ": " + e.what());
    }
}

// Gives the table of newest snapshots the columns of the figures when it lacks them and the user
// owns it, and creates the table of POP and city figures when missing and the user may; tells
// whether the runs may write the figures. A store whose tables another role made is left as it
// is, without a message: the runs go on without the figures.
bool ensure_figures(pg_conn* conn, const Deadline& deadline) {
    std::optional<IndexState> state = read_indexes(conn, deadline);
    if (!state || !state->hosts_table || !state->hosts_rights) return false;
    if (!state->hosts_figures && state->owns_hosts) {
        try {
            execute(conn, hosts_figures_statement(), deadline);
        } catch (const std::exception& e) {
            say("Erro ao adicionar as colunas dos totais à tabela zor_clientes_hosts: " + std::string(e.what()));
        }
    }
    if (!state->places_table && state->may_create_table) {
        create_table(conn, PLACES_TABLE_STATEMENT, "zor_clientes_locais", places_there, deadline);
    }
    const std::optional<IndexState> now = read_indexes(conn, deadline);
    return now && now->hosts_figures && now->places_table && now->places_rights;
}

// Creates the table of each host's share values when missing and the user may; tells whether the
// runs may write them. Without it, or without the rights on it, the runs go on without them, as
// the template's reads then take the values from the rows.
bool ensure_shares(pg_conn* conn, const Deadline& deadline) {
    std::optional<IndexState> state = read_indexes(conn, deadline);
    if (!state || !state->hosts_table || !state->hosts_rights) return false;
    if (!state->shares_table && state->may_create_table) {
        create_table(conn, SHARES_TABLE_STATEMENT, "zor_clientes_partes", shares_there, deadline);
        state = read_indexes(conn, deadline);
    }
    return state && state->shares_table && state->shares_rights;
}

}  // namespace

std::string hosts_figures_statement() {
    std::string sql = "ALTER TABLE zor_clientes_hosts";
    for (const FigureColumn& column : FIGURE_COLUMNS) {
        sql += " ADD COLUMN IF NOT EXISTS " + std::string(column.name) + " " + std::string(column.type) + ",";
    }
    return sql + " ADD COLUMN IF NOT EXISTS resumo TIMESTAMP;";
}

const std::string PLACES_TABLE_STATEMENT =
    "CREATE TABLE IF NOT EXISTS zor_clientes_locais (zorIdentification TEXT NOT NULL, tipo TEXT NOT NULL, "
    "nome TEXT NOT NULL, clientes BIGINT NOT NULL, valordivida DOUBLE PRECISION, diasatraso INT); "
    "CREATE INDEX IF NOT EXISTS zor_clientes_locais_idx ON zor_clientes_locais (zorIdentification);";

// The storage is set only by the run that creates the table, in the transaction that creates it:
// on a table in use, ALTER TABLE would wait for every push in progress, and every push after it
// would wait for it.
const std::string SHARES_TABLE_STATEMENT =
    "DO $$ BEGIN IF to_regclass('zor_clientes_partes') IS NULL THEN "
    "CREATE TABLE zor_clientes_partes (zorIdentification TEXT NOT NULL, parte INT NOT NULL, "
    "timestamp TIMESTAMP NOT NULL, valores TEXT NOT NULL, PRIMARY KEY (zorIdentification, parte)); "
    "ALTER TABLE zor_clientes_partes ALTER COLUMN valores SET STORAGE EXTERNAL; END IF; END $$;";

std::string row_key_columns() {
    std::string columns;
    for (const RecordField& field : RECORD_FIELD_TABLE) {
        if (!field.row_key) continue;
        if (!columns.empty()) columns += ", ";
        columns += field.column;
    }
    return columns;
}

std::string create_index_statement(const Index& index) {
    return "CREATE INDEX IF NOT EXISTS " + std::string(index.name) + " ON zor_clientes (" + std::string(index.columns) +
           ");";
}

std::string fillfactor_statement() {
    return "ALTER TABLE zor_clientes SET (fillfactor = " + std::to_string(FILLFACTOR) + ");";
}

const std::string HOSTS_TABLE_STATEMENT =
    "CREATE TABLE IF NOT EXISTS zor_clientes_hosts (zorIdentification TEXT PRIMARY KEY, timestamp TIMESTAMP NOT NULL);";

const std::string HOSTS_FILL_STATEMENT =
    "INSERT INTO zor_clientes_hosts (zorIdentification, timestamp) SELECT zorIdentification, max(timestamp) "
    "FROM zor_clientes WHERE zorIdentification IS NOT NULL GROUP BY zorIdentification "
    "HAVING max(timestamp) IS NOT NULL ON CONFLICT (zorIdentification) DO NOTHING;";

const std::string COLUMNS_QUERY =
    "\n            SELECT column_name FROM information_schema.columns WHERE table_name = 'zor_clientes';\n        ";

std::string create_table_statement(bool nulls_not_distinct) {
    std::string colunas_sql;
    for (const Column& c : colunas_tabela) {
        if (!colunas_sql.empty()) colunas_sql += ", ";
        colunas_sql += c.name;
        colunas_sql += ' ';
        colunas_sql += c.type;
    }
    return "\n            CREATE TABLE IF NOT EXISTS zor_clientes (\n                " + colunas_sql +
           ",\n                UNIQUE " + (nulls_not_distinct ? "NULLS NOT DISTINCT " : "") + "(" + row_key_columns() +
           ")\n            ) WITH (fillfactor = " + std::to_string(FILLFACTOR) + ");\n        ";
}

namespace {

// Whether the row key lets a row holding a NULL in it repeat, run after run (every unique index of
// the key treats NULLs as distinct, as all did before PostgreSQL 15), and the user may delete rows.
// False when it cannot tell: the push then writes as before.
bool null_keys_repeat(pg_conn* conn, const Deadline& deadline) {
    std::string query = "SELECT coalesce(has_table_privilege(to_regclass('zor_clientes'), 'DELETE'), false)";
    if (server_version(conn) >= 150000) {
        query +=
            " AND NOT EXISTS (SELECT 1 FROM pg_index i WHERE i.indrelid = to_regclass('zor_clientes') "
            "AND i.indisunique AND i.indnullsnotdistinct AND i.indpred IS NULL AND i.indexprs IS NULL "
            "AND (SELECT array_agg(a.attname::text ORDER BY a.attname::text) FROM pg_attribute a "
            "WHERE a.attrelid = i.indrelid AND a.attnum = ANY (i.indkey)) = "
            "ARRAY['datacadastro', 'idcliente', 'zoridentification'])";
    }
    bool repeat = false;
    try {
        for_each_row(
            conn, query + ";", [&](std::span<const ValueView> row) { repeat = row.size() == 1 && is_true(row[0]); },
            deadline);
    } catch (const std::exception&) {
        repeat = false;
    }
    return repeat;
}

}  // namespace

StoreShape ensure_schema(pg_conn* conn, const Deadline& deadline) {
    // Each operation is guarded on its own: ordinary errors are printed and the step goes on.
    // A TimeoutException is not one of them and ends the run.
    // CREATE TABLE IF NOT EXISTS needs the CREATE right on the schema even when the table is
    // there, so a store user with rights on the table alone would see an error on every run: the
    // statement is only sent when the table is missing (or when that cannot be told).
    bool exists = false;
    try {
        std::size_t rows = 0;
        for_each_row(
            conn, "SELECT to_regclass('zor_clientes') IS NOT NULL;",
            [&](std::span<const ValueView> row) {
                ++rows;
                exists = row.size() == 1 && is_true(row[0]);
            },
            deadline);
        exists = exists && rows == 1;
    } catch (const std::exception&) {
        exists = false;
    }
    bool created = false;
    if (!exists) {
        try {
            execute(conn, create_table_statement(server_version(conn) >= 150000), deadline);
            created = true;
        } catch (const std::exception& e) {
            say(std::string("Erro ao criar tabela zor_clientes: ") + e.what());
        }
    }

    std::set<std::string> colunas_existentes;
    try {
        for_each_row(
            conn, COLUMNS_QUERY,
            [&](std::span<const ValueView> row) {
                if (const auto* name = std::get_if<std::string_view>(&row[0])) colunas_existentes.emplace(*name);
            },
            deadline);
    } catch (const std::exception& e) {
        say(std::string("Erro ao consultar colunas da tabela zor_clientes: ") + e.what());
        colunas_existentes.clear();
    }

    for (const Column& c : colunas_tabela) {
        if (colunas_existentes.contains(lower_case(c.name))) continue;
        const std::string name(c.name);
        try {
            execute(conn, "ALTER TABLE zor_clientes ADD COLUMN " + name + " " + std::string(c.type) + ";", deadline);
            say("Coluna '" + name + "' adicionada à tabela zor_clientes.");
        } catch (const std::exception& e) {
            say("Erro ao adicionar coluna '" + name + "': " + e.what());
        }
    }

    // After the migration, so that the indexed columns exist on an older table.
    ensure_indexes(conn, created, deadline);
    const bool hosts = ensure_hosts_table(conn, deadline);
    const bool figures = hosts && ensure_figures(conn, deadline);
    const bool shares = hosts && ensure_shares(conn, deadline);
    return StoreShape{hosts, figures, null_keys_repeat(conn, deadline), shares};
}

}  // namespace zor
