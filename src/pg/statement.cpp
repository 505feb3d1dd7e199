// Sends statements, collects their results within a deadline and hands rows on as views.
#include "pg/statement.h"

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <vector>

#include "pg/binary.h"
#include "pg/error.h"
#include "pg/poll.h"
#include "pg/text_encoding.h"
#include "pg/types.h"

namespace zor {

namespace {

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Cancels the statement in flight, so it does not go on running on the server after the run
// gave up on it.
void cancel_running(PGconn* conn) {
    if (PGcancel* cancel = PQgetCancel(conn)) {
        char errbuf[256];
        PQcancel(cancel, errbuf, sizeof errbuf);
        PQfreeCancel(cancel);
    }
}

// Pushes everything queued on the connection to the server, waiting no longer than the deadline;
// a statement in flight at the deadline is cancelled.
void flush_all(PGconn* conn, const Deadline& deadline) {
    try {
        int flushing = 0;
        while ((flushing = PQflush(conn)) == 1) {
            wait_for_socket(PQsocket(conn), true, deadline);
            if (PQconsumeInput(conn) == 0) throw_connection_error(conn);
        }
        if (flushing < 0) throw_connection_error(conn);
    } catch (const TimeoutException&) {
        cancel_running(conn);
        throw;
    }
}

// Queues the statement and pushes all of it to the server, waiting no longer than the deadline.
// Rows are asked for in binary form (one statement, no parameters, same text) or in the simple
// protocol when none are read.
void send_query(PGconn* conn, const std::string& sql, bool rows_wanted, const Deadline& deadline) {
    const int queued = rows_wanted ? PQsendQueryParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1)
                                   : PQsendQuery(conn, sql.c_str());
    if (queued == 0) throw_connection_error(conn);
    if (rows_wanted) PQsetSingleRowMode(conn);
    flush_all(conn, deadline);
}

// Waits for every result of the statement in flight and hands each to `on_result`.
template <typename OnResult>
void collect(PGconn* conn, const Deadline& deadline, OnResult&& on_result) {
    try {
        std::optional<DatabaseError> error;
        for (;;) {
            while (PQisBusy(conn) != 0) {
                wait_for_socket(PQsocket(conn), false, deadline);
                if (PQconsumeInput(conn) == 0) throw_connection_error(conn);
            }
            const Result result(PQgetResult(conn), &PQclear);
            if (!result) break;
            switch (PQresultStatus(result.get())) {
                case PGRES_TUPLES_OK:
                case PGRES_SINGLE_TUPLE:
                case PGRES_COMMAND_OK:
                case PGRES_EMPTY_QUERY:
                    if (!error) on_result(result.get());
                    break;
                default:
                    // Keep the first error but drain the rest, so the connection stays usable.
                    if (!error) {
                        DatabaseError failure = result_error(result.get(), conn);
                        if (*failure.what() != '\0') error = std::move(failure);
                    }
                    break;
            }
        }
        if (error) throw *error;
    } catch (const TimeoutException&) {
        cancel_running(conn);
        throw;
    }
}

// Settles, from the first result, how each column is read. A column of a type not known here is
// looked up in `resolved`; without that list, the types to look up are put in `unknown`. Returns
// the error text of a column that cannot be read, empty when all can.
std::string plan_columns(PGresult* r, const std::vector<ResolvedType>* resolved, std::vector<Kind>& kinds,
                         std::vector<unsigned int>& unknown) {
    const int ncols = PQnfields(r);
    std::string unsupported;
    kinds.resize(static_cast<std::size_t>(ncols));
    for (int c = 0; c < ncols; ++c) {
        const Oid type = PQftype(r, c);
        Kind kind = kind_of(type);
        if (kind == Kind::UNRESOLVED && resolved != nullptr) {
            kind = Kind::UNSUPPORTED;
            std::string name = std::to_string(type);
            for (const ResolvedType& t : *resolved) {
                if (t.oid == type) {
                    kind = t.kind;
                    name = t.name;
                }
            }
            if (kind == Kind::UNSUPPORTED && unsupported.empty()) {
                const char* column = PQfname(r, c);
                unsupported =
                    "coluna \"" + std::string(column == nullptr ? "" : column) + "\" de tipo não suportado: " + name;
            }
        }
        if (kind == Kind::UNRESOLVED) unknown.push_back(type);
        kinds[static_cast<std::size_t>(c)] = kind;
    }
    return unsupported;
}

// Runs the statement with binary results and hands every decoded row to `on_row`. When a column
// has a type to look up and `resolved` is null, the types are put in `unknown` and false is
// returned without handing on a single row (the result is drained).
bool stream_rows(PGconn* conn, const std::string& sql, const std::vector<ResolvedType>* resolved,
                 std::vector<unsigned int>& unknown, const RowHandler& on_row, const Deadline& deadline) {
    // Single-row mode: each row comes in a result of its own, freed once decoded, so a large
    // result is never held whole by libpq.
    send_query(conn, sql, true, deadline);
    std::vector<Kind> kinds;
    std::string unsupported;
    bool planned = false;
    bool skipping = false;
    std::vector<ValueView> row;
    std::vector<std::string> owned;
    const bool as_stored = texts_as_stored(conn);
    collect(conn, deadline, [&](PGresult* r) {
        const int nrows = PQntuples(r);
        if (skipping || nrows == 0) return;
        const int ncols = PQnfields(r);
        if (!planned) {
            // The column types are the same in every row: how to read each is settled once.
            planned = true;
            unsupported = plan_columns(r, resolved, kinds, unknown);
            skipping = !unknown.empty() || !unsupported.empty();
            if (skipping) return;
        }
        row.resize(static_cast<std::size_t>(ncols));
        owned.resize(static_cast<std::size_t>(ncols));
        for (int i = 0; i < nrows; ++i) {
            for (int c = 0; c < ncols; ++c) {
                const auto col = static_cast<std::size_t>(c);
                if (PQgetisnull(r, i, c) != 0) {
                    row[col] = std::monostate{};
                    continue;
                }
                row[col] = binary_view(kinds[col], PQgetvalue(r, i, c), static_cast<std::size_t>(PQgetlength(r, i, c)),
                                       owned[col], as_stored);
            }
            on_row(row);
        }
    });
    if (!unsupported.empty()) throw DatabaseError(unsupported);
    return unknown.empty();
}

}  // namespace

void for_each_row(PGconn* conn, const std::string& sql, const RowHandler& on_row, const Deadline& deadline) {
    std::vector<unsigned int> unknown;
    if (stream_rows(conn, sql, nullptr, unknown, on_row, deadline)) return;
    // Some column has a type of no fixed OID (an extension's): it is looked up and the statement
    // runs again. Domains need no look-up: the server describes their columns by the base type.
    const std::vector<ResolvedType> resolved = resolve_types(conn, unknown, deadline);
    std::vector<unsigned int> none;
    stream_rows(conn, sql, &resolved, none, on_row, deadline);
}

void execute(PGconn* conn, const std::string& sql, const Deadline& deadline) {
    send_statement(conn, sql, deadline);
    finish_statement(conn, deadline);
}

void send_statement(PGconn* conn, const std::string& sql, const Deadline& deadline) {
    send_query(conn, sql, false, deadline);
}

void finish_statement(PGconn* conn, const Deadline& deadline) {
    collect(conn, deadline, [](PGresult*) {});
}

void begin_pipeline(PGconn* conn) {
    if (PQenterPipelineMode(conn) == 0) throw_connection_error(conn);
}

void send_pipelined(PGconn* conn, const std::string& sql, const Deadline& deadline) {
    send_pipelined(conn, sql, {}, deadline);
}

void send_pipelined(PGconn* conn, const std::string& sql, std::span<const std::string> params,
                    const Deadline& deadline) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const std::string& param : params) values.push_back(param.c_str());
    if (PQsendQueryParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                          values.empty() ? nullptr : values.data(), nullptr, nullptr, 0) == 0) {
        throw_connection_error(conn);
    }
    // Without a flush request the server holds the statement's result back until the pipeline's
    // end, and finish_statement would wait for it in vain.
    if (PQsendFlushRequest(conn) == 0) throw_connection_error(conn);
    flush_all(conn, deadline);
}

void end_pipeline(PGconn* conn, bool commit, const Deadline& deadline) {
    // In the pipeline's implicit transaction, ROLLBACK undoes every statement sent so far (the
    // server only warns that no BEGIN opened it). After a failed statement the server skips it.
    if (!commit && PQsendQueryParams(conn, "ROLLBACK", 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
        throw_connection_error(conn);
    }
    if (PQpipelineSync(conn) == 0) throw_connection_error(conn);
    flush_all(conn, deadline);
    std::optional<DatabaseError> error;
    try {
        for (;;) {
            while (PQisBusy(conn) != 0) {
                wait_for_socket(PQsocket(conn), false, deadline);
                if (PQconsumeInput(conn) == 0) throw_connection_error(conn);
            }
            const Result result(PQgetResult(conn), &PQclear);
            if (!result) {
                if (PQstatus(conn) == CONNECTION_BAD) throw_connection_error(conn);
                continue;  // the end of one statement's results
            }
            const ExecStatusType status = PQresultStatus(result.get());
            if (status == PGRES_PIPELINE_SYNC) break;
            if (status == PGRES_FATAL_ERROR && !error) {
                DatabaseError failure = result_error(result.get(), conn);
                if (*failure.what() != '\0') error = std::move(failure);
            }
        }
    } catch (const TimeoutException&) {
        cancel_running(conn);
        throw;
    }
    if (PQexitPipelineMode(conn) == 0) throw_connection_error(conn);
    // A commit refused at the end (the transaction failed while the results were not yet read).
    if (commit && error) throw *error;
}

}  // namespace zor
