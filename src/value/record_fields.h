#pragma once
/// The fields of a discovery record, in one table: for each, the column of the overdue-client
/// statement its value comes from, its key (a Zabbix low-level-discovery macro), and the column of
/// zor_clientes that stores it, with its SQL type. The ERP row, the record, the store's schema
/// and its upsert all read this table; the Zabbix template reads the store columns by these names.

#include <array>
#include <cstddef>
#include <string_view>

namespace zor {

struct RecordField {
    std::string_view erp_column;  // the statement's column as the server names it; empty when not read
    std::size_t erp_position;     // where that column stands in the statement's row
    std::string_view key;         // the record's key
    std::string_view column;      // the store column
    std::string_view type;        // its SQL type
    bool row_key;                 // part of the store's row key
};

/// Number of entries of a discovery record.
inline constexpr std::size_t RECORD_FIELDS = 14;

/// The position of a field that the overdue-client statement does not give.
inline constexpr std::size_t NOT_FROM_ERP = static_cast<std::size_t>(-1);

/// The fields in the order of a record's entries, which is the order of the store's first 14
/// columns. The statement gives the titles before the debt, the record the debt first.
inline constexpr std::array<RecordField, RECORD_FIELDS> RECORD_FIELD_TABLE{{
    {"idcliente", 0, "{#CLIENTE_ID}", "idCliente", "INT", true},
    {"razaosocial", 1, "{#RAZAOSOCIAL}", "razaoSocial", "TEXT", false},
    {"cpjcnpj", 2, "{#CPF_CNPJ}", "cpfCnpj", "TEXT", false},
    {"valoratraso", 4, "{#VALOR_DIVIDA}", "valorDivida", "DOUBLE PRECISION", false},
    {"titulosatraso", 3, "{#TITULOS_EM_ATRASO}", "titulosDivida", "INT", false},
    {"contatocliente", 5, "{#CONTATO}", "contatoCliente", "TEXT", false},
    {"primeiro_vencimento", 6, "{#PRIMEIRO_VENCIMENTO}", "primeiroVencimento", "TIMESTAMP", false},
    {"dias_em_atraso", 7, "{#DIAS_ATRASO}", "diasAtraso", "INT", false},
    {"cidadecontrato", 8, "{#CIDADE}", "cidade", "TEXT", false},
    {"pop", 9, "{#POP}", "pop", "TEXT", false},
    {"bairro", 10, "{#BAIRRO}", "bairro", "TEXT", false},
    {"datacadastro", 11, "{#DATA_CADASTRO}", "dataCadastro", "TIMESTAMP", true},
    {"datacriacaotitulo", 12, "{#DATA_CRIACAO_TITULO}", "dataCriacaoTitulo", "TIMESTAMP", false},
    {"", NOT_FROM_ERP, "{#ZOR_IDENTIFICATION}", "zorIdentification", "TEXT", true},
}};

/// The keys of a discovery record, in the order of its entries.
inline constexpr std::array<std::string_view, RECORD_FIELDS> RECORD_KEYS = [] {
    std::array<std::string_view, RECORD_FIELDS> keys{};
    for (std::size_t i = 0; i < RECORD_FIELDS; ++i) keys[i] = RECORD_FIELD_TABLE[i].key;
    return keys;
}();

/// The position in a record of the field with key `key`; a key not in the table does not compile.
consteval std::size_t field_of(std::string_view key) {
    for (std::size_t i = 0; i < RECORD_FIELDS; ++i) {
        if (RECORD_FIELD_TABLE[i].key == key) return i;
    }
    throw "no record field has this key";
}

/// The positions of the fields that the record's build, the store's figures and the push read by
/// name.
namespace field {
inline constexpr std::size_t CLIENTE_ID = field_of("{#CLIENTE_ID}");
inline constexpr std::size_t RAZAOSOCIAL = field_of("{#RAZAOSOCIAL}");
inline constexpr std::size_t VALOR_DIVIDA = field_of("{#VALOR_DIVIDA}");
inline constexpr std::size_t TITULOS_EM_ATRASO = field_of("{#TITULOS_EM_ATRASO}");
inline constexpr std::size_t DIAS_ATRASO = field_of("{#DIAS_ATRASO}");
inline constexpr std::size_t CIDADE = field_of("{#CIDADE}");
inline constexpr std::size_t POP = field_of("{#POP}");
inline constexpr std::size_t BAIRRO = field_of("{#BAIRRO}");
inline constexpr std::size_t ZOR_IDENTIFICATION = field_of("{#ZOR_IDENTIFICATION}");
}  // namespace field

/// The number of columns of the overdue-client statement's row.
inline constexpr std::size_t ERP_ROW_COLUMNS = [] {
    std::size_t columns = 0;
    for (const RecordField& f : RECORD_FIELD_TABLE) {
        if (f.erp_position != NOT_FROM_ERP && f.erp_position + 1 > columns) columns = f.erp_position + 1;
    }
    return columns;
}();

}  // namespace zor
