// The snapshot push: one run's records upserted page by page in one transaction into zor_clientes, then the retention.
#include "store/snapshot_push.h"

#include <algorithm>
#include <exception>

#include "cli/console.h"
#include "cli/run_config.h"
#include "messages/messages.h"
#include "pg/connection.h"
#include "pg/literal.h"
#include "pg/statement.h"
#include "process_library/deadline.h"
#include "store/snapshot_schema.h"

namespace zor {

namespace {

// Writes the rows of one page into the upsert statement in place of its "%s": `rows` records from
// `it` on, which is left at the record after them. The statement keeps its buffer from page to page.
void build_page(pg_conn* conn, Quoting quoting, std::string& statement, std::string_view head, std::string_view tail,
                RecordList::const_iterator& it, std::size_t rows, const std::string& timestamp_literal) {
    statement.clear();
    statement.reserve(head.size() + tail.size() + rows * 400);
    statement += head;
    for (std::size_t i = 0; i < rows; ++i, ++it) {
        statement += i == 0 ? "(" : ", (";
        for (const ValueView& value : *it) {
            append_literal(conn, quoting, statement, value);
            statement += ", ";
        }
        statement += timestamp_literal;
        statement += ')';
    }
    statement += tail;
}

// The lock that keeps pushes of one identification apart: taken in the push's transaction, held
// until it ends. A push that starts while another of its identification is still writing waits
// for it, and only then takes its run timestamp, so the later push's rows are always the newest.
std::string identification_lock(pg_conn* conn, Quoting quoting, const RecordList& rows) {
    std::string sql = "SELECT pg_advisory_xact_lock(hashtext('zor_clientes'), hashtext(";
    append_literal(conn, quoting, sql, (*rows.begin())[RECORD_FIELDS - 1]);
    sql += "::text))";
    return sql;
}

// One INSERT ... ON CONFLICT statement per page, sent in list order, each after the previous one
// has succeeded; the next page's text is built while the server works on the current one (libpq
// holds its own copy of a statement once sent). All pages run in one transaction, committed after
// the last, so readers of the table see either the previous snapshot or the whole new one. An
// error rolls every page back; the pages after it are not sent.
void batch_upsert(pg_conn* conn, const std::string& insert_query, const RecordList& rows, const Deadline& deadline) {
    const auto placeholder = insert_query.find("%s");
    const std::string_view head(insert_query.data(), placeholder);
    const std::string_view tail(insert_query.data() + placeholder + 2, insert_query.size() - placeholder - 2);
    if (rows.empty()) return;
    const Quoting quoting = text_quoting(conn);
    begin_pipeline(conn);
    try {
        send_pipelined(conn, identification_lock(conn, quoting, rows), deadline);
        finish_statement(conn, deadline);
        // The run timestamp, taken once the lock is held.
        const DateTime timestamp_now = get_timestamp();
        std::string timestamp_literal;
        append_literal(conn, quoting, timestamp_literal, timestamp_now);

        std::string page;
        RecordList::const_iterator it = rows.begin();
        build_page(conn, quoting, page, head, tail, it, std::min(rows.size(), PAGE_SIZE), timestamp_literal);
        for (std::size_t start = 0; start < rows.size(); start += PAGE_SIZE) {
            send_pipelined(conn, page, deadline);
            const std::size_t next_start = start + PAGE_SIZE;
            std::exception_ptr build_error;
            if (next_start < rows.size()) {
                try {
                    build_page(conn, quoting, page, head, tail, it, std::min(rows.size() - next_start, PAGE_SIZE),
                               timestamp_literal);
                } catch (const std::exception&) {
                    build_error = std::current_exception();  // reported after the page in flight ends
                }
            }
            finish_statement(conn, deadline);
            if (build_error) std::rethrow_exception(build_error);
        }
    } catch (const std::exception&) {
        try {
            end_pipeline(conn, false, deadline);
        } catch (const std::exception&) {
            // The connection is gone: the server has rolled the transaction back with it.
        }
        throw;
    }
    end_pipeline(conn, true, deadline);
}

}  // namespace

std::string build_insert_query() {
    std::string columns;
    std::string updates;
    for (std::size_t i = 0; i < colunas_tabela.size(); ++i) {
        const std::string_view name = colunas_tabela[i].name;
        if (!columns.empty()) columns += ", ";
        columns += name;
        // The row key stays; every other column, the run timestamp too, takes the new value.
        if (i < RECORD_FIELDS && RECORD_FIELD_TABLE[i].row_key) continue;
        if (!updates.empty()) updates += ", ";
        updates += std::string(name) + " = EXCLUDED." + std::string(name);
    }
    return "\n        INSERT INTO zor_clientes (" + columns + ")\n        VALUES %s\n        ON CONFLICT (" +
           row_key_columns() + ")\n        DO UPDATE SET\n        " + updates + ";\n    ";
}

void sendPostgresClientes(const RecordList& descoberta) {
    const RunConfig& cfg = run_config();
    const Deadline deadline = run_deadline();
    Connection conn;
    try {
        conn = connect({cfg.postgres_ip, cfg.postgres_port, cfg.pg_db, cfg.pg_user, cfg.pg_password}, deadline);
        say(messages::STORE_CONNECTED);
    } catch (const std::exception& e) {
        say(std::string(messages::STORE_CONNECT_FAILED) + e.what());
        return;
    }

    ensure_schema(conn.get(), deadline);

    say(messages::sending(descoberta.size()));
    const std::string insert_query = build_insert_query();
    try {
        batch_upsert(conn.get(), insert_query, descoberta, deadline);
        say(messages::UPSERT_DONE);
    } catch (const std::exception& e) {
        say(std::string(messages::UPSERT_FAILED) + e.what());
    }

    try {
        execute(conn.get(), std::string(RETENTION_STATEMENT), deadline);
        say(messages::RETENTION_DONE);
    } catch (const std::exception& e) {
        say(std::string(messages::RETENTION_FAILED) + e.what());
    }
}

}  // namespace zor
