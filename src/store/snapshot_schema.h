#pragma once
/// The shape of the snapshot table zor_clientes: its columns, creation and column migration.

#include <array>
#include <string>
#include <string_view>

#include "value/record_fields.h"

#include "value/deadline.h"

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

/// The create statement. Servers from 15 on get a row key whose NULLs match each other, so a
/// client without contract keeps one row instead of gaining a copy on every push.
std::string create_table_statement(bool nulls_not_distinct);

/// The catalogue read that lists the columns of every table named zor_clientes.
extern const std::string COLUMNS_QUERY;

struct Index {
    std::string_view name;
    std::string_view columns;  // as written in the statement, in key order
};

/// The indexes besides the row key: `timestamp` for the retention, which would otherwise read the
/// whole shared table on every push, and (`zorIdentification`, `timestamp`) for the read of one
/// host's latest snapshot.
inline constexpr std::array<Index, 2> indices_tabela{{
    {"zor_clientes_timestamp_idx", "timestamp"},
    {"zor_clientes_zoridentification_timestamp_idx", "zorIdentification, timestamp"},
}};

/// CREATE INDEX IF NOT EXISTS for one of the indexes.
std::string create_index_statement(const Index& index);

/// Creates the table if missing, adds the columns it lacks and gives it the indexes it lacks when
/// the store user may create them, printing each failure and going on. No wait lasts past
/// `deadline`.
void ensure_schema(pg_conn* conn, const Deadline& deadline);

}  // namespace zor
