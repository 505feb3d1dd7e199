#pragma once
/// The keys of a discovery record: Zabbix low-level-discovery macro names, in their fixed order.

#include <array>
#include <cstddef>
#include <string_view>

namespace zor {

/// Number of entries of a discovery record.
inline constexpr std::size_t RECORD_FIELDS = 14;

/// The keys of a discovery record, in the order of its entries; the store's first 14 columns are
/// filled from them in this same order.
inline constexpr std::array<std::string_view, RECORD_FIELDS> RECORD_KEYS = {
    "{#CLIENTE_ID}",
    "{#RAZAOSOCIAL}",
    "{#CPF_CNPJ}",
    "{#VALOR_DIVIDA}",
    "{#TITULOS_EM_ATRASO}",
    "{#CONTATO}",
    "{#PRIMEIRO_VENCIMENTO}",
    "{#DIAS_ATRASO}",
    "{#CIDADE}",
    "{#POP}",
    "{#BAIRRO}",
    "{#DATA_CADASTRO}",
    "{#DATA_CRIACAO_TITULO}",
    "{#ZOR_IDENTIFICATION}",
};

}  // namespace zor
