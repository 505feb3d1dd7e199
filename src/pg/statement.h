#pragma once
/// Statements on an open connection: sending (one at a time or pipelined in one transaction),
/// collecting the results within a deadline (cancelling what still runs when it passes),
/// and the rows as views of their values.

#include <functional>
#include <span>
#include <string>

#include "value/deadline.h"
#include "value/value.h"

struct pg_conn;

namespace zor {

/// What receives the rows of a statement, one at a time.
using RowHandler = std::function<void(std::span<const ValueView>)>;

/// Runs one statement without parameters and hands every row, decoded by column type, to
/// `on_row` as soon as it arrives: no more than one row is held at a time. A text points into
/// libpq's result, which lives only for the call. Rows are read in binary form, so no server or
/// session setting changes the values; no session state is used. Integers, reals, numeric, date,
/// timestamp (BC, five-digit years and infinity as the server's ISO text), timestamptz (UTC
/// text), time, boolean ("t"/"f"), bytea (hex text), uuid and every text-like type are read; a
/// column of any other type raises DatabaseError naming it. A query still running at the
/// deadline is cancelled before TimeoutException is raised. Every call below that waits for the
/// server waits no longer than its `deadline`.
void for_each_row(pg_conn* conn, const std::string& sql, const RowHandler& on_row, const Deadline& deadline);

/// Runs one statement without parameters and discards whatever rows it returns.
void execute(pg_conn* conn, const std::string& sql, const Deadline& deadline);

/// Sends one statement without parameters and returns without waiting for its result.
void send_statement(pg_conn* conn, const std::string& sql, const Deadline& deadline);

/// Waits for the statement sent last, discarding its rows; raises its error.
void finish_statement(pg_conn* conn, const Deadline& deadline);

/// Opens a pipeline on the connection: the statements sent with send_pipelined until end_pipeline
/// run in one transaction of the server, so what they write becomes visible to others all at once
/// or not at all. The transaction needs no BEGIN and ends with the pipeline, so a pooler in any
/// mode keeps it on one server connection.
void begin_pipeline(pg_conn* conn);

/// Sends one statement into the open pipeline and returns without waiting; finish_statement then
/// waits for its result and raises its error (after which the server skips the rest of the
/// pipeline and rolls it back).
void send_pipelined(pg_conn* conn, const std::string& sql, const Deadline& deadline);

/// The same with text parameters ($1, $2, ...): a long text goes to the server as it is, which it
/// neither scans as part of the statement nor unquotes.
void send_pipelined(pg_conn* conn, const std::string& sql, std::span<const std::string> params,
                    const Deadline& deadline);

/// Ends the open pipeline: with `commit`, the transaction commits (raises the error if it cannot);
/// without, it is rolled back, whatever was sent. Leaves the connection out of pipeline mode. A
/// deadline reached meanwhile cancels it and raises TimeoutException; closing the connection then
/// rolls the transaction back on the server.
void end_pipeline(pg_conn* conn, bool commit, const Deadline& deadline);

}  // namespace zor
