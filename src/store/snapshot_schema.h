#pragma once
/// The shape of the snapshot table zor_clientes: its columns, creation and column migration.

#include <array>
#include <string>
#include <string_view>

#include "value/deadline.h"
#include "value/record_fields.h"

struct pg_conn;

namespace zor {

struct Column {
    std::string_view name;
    std::string_view type;
};

/// The columns of zor_clientes in their fixed order, with their SQL types: the record's fields
/// (RECORD_FIELD_TABLE), then the run timestamp.
inline constexpr std::array<Column, RECORD_FIELDS + 1> colunas_tabela = [] {
    std::array<Column, RECORD_FIELDS + 1> columns{};
    for (std::size_t i = 0; i < RECORD_FIELDS; ++i) {
        columns[i] = {RECORD_FIELD_TABLE[i].column, RECORD_FIELD_TABLE[i].type};
    }
    columns[RECORD_FIELDS] = {"timestamp", "TIMESTAMP"};
    return columns;
}();

/// The store's row key, its columns as the statements write them: "idCliente, dataCadastro,
/// zorIdentification".
std::string row_key_columns();

/// Share of each page that new rows may fill. A run rewrites every row of its host with a new
/// timestamp; with the rest of the page free, the new version of a row goes into the same page and,
/// as no index holds a column that changes, into no index (a heap-only update). Full pages would
/// send every new version elsewhere and write an entry into every index for it.
inline constexpr int FILLFACTOR = 45;

/// The create statement. Servers from 15 on get a row key whose NULLs match each other, so a
/// client without contract keeps one row instead of gaining a copy on every push.
std::string create_table_statement(bool nulls_not_distinct);

/// Gives an existing table room for heap-only updates on the pages it fills from then on.
std::string fillfactor_statement();

/// The catalogue read that lists the columns of every table named zor_clientes.
extern const std::string COLUMNS_QUERY;

struct Index {
    std::string_view name;
    std::string_view columns;  // as written in the statement, in key order; an expression in brackets
    bool exact;                // only an index of these keys serves, not one that goes on with more
};

/// The indexes besides the row key, on columns that a run never changes, so that its updates stay
/// heap-only (no index holds `timestamp`):
/// - one host's rows by share of the template (`idCliente % 50`, as its reads filter), for the reads
///   of one share;
/// - one host's rows alone, which the index keeps in the order of the table's pages, for the reads
///   of a whole host and each run's retention of its own rows. An index that goes on with more keys
///   (as the one above) visits the host's pages out of order, once per row.
inline constexpr std::array<Index, 2> indices_tabela{{
    {"zor_clientes_zoridentification_share_idx", "zorIdentification, (idCliente % 50)", false},
    {"zor_clientes_zoridentification_idx", "zorIdentification", true},
}};

/// The indexes that earlier versions created on `timestamp`. Every run's update of every row
/// wrote an entry into each of them; the job drops them, by these names, once the index above is
/// there.
inline constexpr std::array<std::string_view, 2> RETIRED_INDEXES{
    "zor_clientes_timestamp_idx",
    "zor_clientes_zoridentification_timestamp_idx",
};

/// CREATE INDEX IF NOT EXISTS for one of the indexes.
std::string create_index_statement(const Index& index);

/// The table of each host's newest snapshot: its run timestamp, written by the run in the
/// transaction of its rows, so that readers find it by the key instead of by the largest
/// timestamp among the host's rows.
extern const std::string HOSTS_TABLE_STATEMENT;

/// Fills the table of newest snapshots from the rows already stored, as the table is created.
extern const std::string HOSTS_FILL_STATEMENT;

/// Adds the columns of each host's figures (FIGURE_COLUMNS and `resumo`) to a table of newest
/// snapshots that lacks them.
std::string hosts_figures_statement();

/// The table of each host's POP and city figures (what the template groups the host's rows by),
/// replaced by each run of the host in the transaction of its rows, and its index of hosts.
extern const std::string PLACES_TABLE_STATEMENT;

/// The table of each host's share values: for each of the template's shares of the host's newest
/// snapshot, the text that its values item reads (the JSON array of the share's rows), with the run
/// timestamp it is of. Replaced by each run of the host in the transaction of its rows, so that a
/// share's read is one row instead of the share's rows. Its texts are stored as they are, not
/// compressed: each is written once and read whole every few minutes.
extern const std::string SHARES_TABLE_STATEMENT;

/// What the runs may rely on in the store once the schema step is over.
struct StoreShape {
    /// zor_clientes_hosts is there and this user may read, add, change and delete its rows.
    bool hosts = false;
    /// zor_clientes_hosts has the columns of the figures, and zor_clientes_locais is there, and
    /// this user may read, add and delete its rows.
    bool figures = false;
    /// The row key lets rows that hold a NULL in it repeat (no unique index of it treats NULLs as
    /// equal, as before PostgreSQL 15), and this user may delete rows: such rows of the run's
    /// identifications are deleted before its pages, which write them anew.
    bool null_keys_repeat = false;
    /// zor_clientes_partes is there (with zor_clientes_hosts), and this user may read, add and
    /// delete its rows.
    bool shares = false;
};

/// Creates the table if missing, adds the columns it lacks and gives it the indexes it lacks when
/// the store user may create them, printing each failure and going on. Creates the table of
/// newest snapshots, that of the POP and city figures and that of the share values when missing and
/// the user may, and adds the columns of the figures to the table of newest snapshots when the user
/// owns it.
StoreShape ensure_schema(pg_conn* conn, const Deadline& deadline);

}  // namespace zor
