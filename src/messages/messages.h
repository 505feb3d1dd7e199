#pragma once
/// The operator-visible texts that more than one part of the program writes or reads: the push's
/// messages, which a background job writes and the next launch reads back.

#include <string>
#include <string_view>

namespace zor::messages {

/// The last line of a completed discovery.
inline constexpr std::string_view DONE = "OK";

/// The push opened its connection to the store.
inline constexpr std::string_view STORE_CONNECTED = "Conectado ao PostgreSQL com sucesso.";
/// The push could not connect to the store; the error text follows.
inline constexpr std::string_view STORE_CONNECT_FAILED = "Erro ao conectar ao PostgreSQL: ";

/// The upsert of a push is about to start: SENDING_HEAD, the record count, SENDING_TAIL.
inline constexpr std::string_view SENDING_HEAD = "Enviando ";
inline constexpr std::string_view SENDING_TAIL = " registros (Clientes) com UPSERT...";
/// The line announcing the upsert of `count` records.
inline std::string sending(std::size_t count) {
    return std::string(SENDING_HEAD) + std::to_string(count) + std::string(SENDING_TAIL);
}

/// Every page of the upsert was written.
inline constexpr std::string_view UPSERT_DONE = "UPSERT em zor_clientes concluído com sucesso!";
/// A page of the upsert failed; the error text follows.
inline constexpr std::string_view UPSERT_FAILED = "Erro durante UPSERT em zor_clientes: ";

/// The retention deleted the rows older than a day.
inline constexpr std::string_view RETENTION_DONE = "Registros antigos (mais de 1 dia) apagados.";
/// The retention failed; the error text follows.
inline constexpr std::string_view RETENTION_FAILED = "Erro ao apagar registros antigos: ";

/// What the next launch says of a background job whose log ends without DONE.
inline constexpr std::string_view UNFINISHED_JOB =
    "A execução anterior em segundo plano terminou sem concluir (sem \"OK\").";

}  // namespace zor::messages
