// Turns libpq's failures, of a connection or of a result, into the layer's one error type.
#include "pg/error.h"

#include <libpq-fe.h>

namespace zor {

namespace {

// libpq's message without the line feeds and blanks it ends with.
std::string trimmed(const char* message) {
    std::string text = message == nullptr ? "" : message;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

void throw_connection_error(PGconn* conn) {
    std::string message = trimmed(PQerrorMessage(conn));
    // A server that ends the session says why first ("FATAL: terminating connection due to
    // conflict with recovery"); libpq keeps that report as the pending result of the lost
    // connection, and its SQLSTATE tells such an end from a network failure. On a lost
    // connection PQgetResult returns at once.
    std::string sqlstate;
    if (PQstatus(conn) == CONNECTION_BAD) {
        while (PGresult* result = PQgetResult(conn)) {
            const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
            if (code != nullptr && sqlstate.empty()) sqlstate = code;
            PQclear(result);
        }
    }
    throw DatabaseError(message, sqlstate);
}

DatabaseError result_error(const PGresult* result, PGconn* conn) {
    std::string message = trimmed(PQresultErrorMessage(result));
    if (message.empty()) message = trimmed(PQerrorMessage(conn));
    const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return DatabaseError(message, sqlstate == nullptr ? "" : sqlstate);
}

}  // namespace zor
