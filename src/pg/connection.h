#pragma once
/// A connection to a PostgreSQL server: its settings, opening it within a deadline, and its handle.

#include <memory>
#include <string>

#include "value/deadline.h"

struct pg_conn;

namespace zor {

/// Closes a connection handle (PQfinish).
struct ConnectionCloser {
    void operator()(pg_conn* conn) const noexcept;
};

/// An open connection, closed when it goes out of scope.
using Connection = std::unique_ptr<pg_conn, ConnectionCloser>;

/// The five settings of a connection, each passed to libpq as a literal keyword value.
struct ConnectParams {
    std::string host;
    std::string port;
    std::string dbname;
    std::string user;
    std::string password;
};

/// Opens a connection (client encoding UTF-8, no other startup setting, so poolers such as
/// PgBouncer accept it), waiting no longer than `deadline`. A server whose encoding is
/// SQL_ASCII is asked for its texts as they are stored instead: rows read from it then give texts
/// that are valid UTF-8 as they are, and the others decoded as Windows-1252. Raises
/// DatabaseError, or TimeoutException when the deadline passes.
Connection connect(const ConnectParams& params, const Deadline& deadline);

/// The server's version number as libpq reports it (150004 for 15.4).
int server_version(pg_conn* conn);

}  // namespace zor
