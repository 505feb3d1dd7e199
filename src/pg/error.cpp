// Turns libpq's failures, of a connection or of a result, into the layer's one error type.
#include "pg/error.h"

#include <libpq-fe.h>

namespace zor {

std::string trimmed(const char* message) {
    std::string text = message == nullptr ? "" : message;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

void throw_connection_error(PGconn* conn) { throw DatabaseError(trimmed(PQerrorMessage(conn))); }

DatabaseError result_error(const PGresult* result, PGconn* conn) {
    std::string message = trimmed(PQresultErrorMessage(result));
    if (message.empty()) message = trimmed(PQerrorMessage(conn));
    const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return DatabaseError(message, sqlstate == nullptr ? "" : sqlstate);
}

}  // namespace zor
