// Opens a connection without blocking past the run's deadline, with the settings taken literally.
#include "pg/connection.h"

#include <libpq-fe.h>

#include <cstring>

#include "pg/error.h"
#include "pg/poll.h"
#include "pg/text_encoding.h"

namespace zor {

namespace {

void ignore_notice(void*, const char*) {}

}  // namespace

void ConnectionCloser::operator()(PGconn* conn) const noexcept { PQfinish(conn); }

namespace {

// Opens a connection with the given client encoding.
Connection open_connection(const ConnectParams& p, const char* client_encoding, const Deadline& deadline) {
    // Values are passed as keywords with database-name expansion off, so a password or database
    // name holding spaces, quotes, "=" or a URI is taken literally. Only the encoding is fixed
    // here: connection poolers refuse other startup settings ("options"), and rows are read in
    // binary form, which no server setting changes.
    const char* keywords[] = {"host", "port", "dbname", "user", "password", "client_encoding", nullptr};
    const char* values[] = {p.host.c_str(),     p.port.c_str(),  p.dbname.c_str(), p.user.c_str(),
                            p.password.c_str(), client_encoding, nullptr};
    // libpq reads an empty host as "the local default socket": that would be a connection to
    // some other server than the one the operator named.
    if (p.host.empty()) throw DatabaseError("host vazio: informe o endereço do servidor PostgreSQL");
    Connection conn(PQconnectStartParams(keywords, values, 0));
    if (!conn) throw DatabaseError("sem memória para a conexão");
    if (PQstatus(conn.get()) == CONNECTION_BAD) throw_connection_error(conn.get());
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    for (;;) {
        switch (state) {
            case PGRES_POLLING_OK:
                if (PQsetnonblocking(conn.get(), 1) != 0) throw_connection_error(conn.get());
                // Server notices ("relation already exists, skipping") are not for the operator.
                PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
                return conn;
            case PGRES_POLLING_FAILED: throw_connection_error(conn.get());
            case PGRES_POLLING_READING: wait_for_socket(PQsocket(conn.get()), false, deadline); break;
            default: wait_for_socket(PQsocket(conn.get()), true, deadline); break;
        }
        state = PQconnectPoll(conn.get());
    }
}

}  // namespace

Connection connect(const ConnectParams& p, const Deadline& deadline) {
    Connection conn = open_connection(p, "UTF8", deadline);
    // The server's encoding is known only once connected; a server that must be asked for
    // another client encoding is connected to again, since poolers take it only at startup.
    const char* encoding = client_encoding_for(PQparameterStatus(conn.get(), "server_encoding"));
    if (std::strcmp(encoding, "UTF8") != 0) {
        conn.reset();
        conn = open_connection(p, encoding, deadline);
    }
    return conn;
}

int server_version(PGconn* conn) { return PQserverVersion(conn); }

}  // namespace zor
