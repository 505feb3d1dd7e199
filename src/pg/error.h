#pragma once
/// The one error of the libpq layer: libpq's message, and the server's SQLSTATE when it sent one.

#include <stdexcept>
#include <string>

struct pg_conn;
struct pg_result;

namespace zor {

/// Any failure reported by the client library or the server. The text is libpq's, as it comes;
/// `sqlstate` is the server's five-character code ("40001", "23505"), empty when the failure
/// was the client's own (a lost connection, a malformed value).
struct DatabaseError : std::runtime_error {
    std::string sqlstate;

    explicit DatabaseError(const std::string& message, std::string code = {})
        : std::runtime_error(message), sqlstate(std::move(code)) {}
};

/// Raises the connection's last error (PQerrorMessage).
[[noreturn]] void throw_connection_error(pg_conn* conn);

/// The error of a failed result: its message and SQLSTATE, or the connection's message when
/// the result carries none.
DatabaseError result_error(const pg_result* result, pg_conn* conn);

}  // namespace zor
