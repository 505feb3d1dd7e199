// The snapshot push: one run's records upserted page by page in one transaction into zor_clientes, then the retention.
#include "store/snapshot_push.h"

#include <algorithm>
#include <exception>
#include <set>
#include <vector>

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

// The distinct identifications of the rows, quoted, in first-seen order; a run writes one.
std::vector<std::string> quoted_identifications(pg_conn* conn, Quoting quoting, const RecordList& rows) {
    std::vector<std::string> quoted;
    std::set<std::string> seen;
    for (const auto& record : rows) {
        std::string literal;
        append_literal(conn, quoting, literal, record[RECORD_FIELDS - 1]);
        if (seen.insert(literal).second) quoted.push_back(literal);
    }
    return quoted;
}

// Notes the run timestamp as the newest snapshot of an identification. Pushes of one
// identification take turns under its lock, so no second entry can appear between the update and
// the insert, and no unique index is needed for it.
std::string newest_snapshot_statement(const std::string& identification, const std::string& timestamp_literal) {
    return "WITH atual AS (UPDATE zor_clientes_hosts SET timestamp = " + timestamp_literal +
           " WHERE zorIdentification = " + identification +
           "::text RETURNING 1) INSERT INTO zor_clientes_hosts (zorIdentification, timestamp) SELECT " +
           identification + "::text, " + timestamp_literal + " WHERE NOT EXISTS (SELECT 1 FROM atual)";
}

// One INSERT ... ON CONFLICT statement per page, sent in list order, each after the previous one
// has succeeded; the next page's text is built while the server works on the current one (libpq
// holds its own copy of a statement once sent). All pages run in one transaction, committed after
// the last, so readers of the table see either the previous snapshot or the whole new one. An
// error rolls every page back; the pages after it are not sent. With `hosts`, the run timestamp
// becomes the newest snapshot of the rows' identification in the same transaction.
void batch_upsert(pg_conn* conn, const std::string& insert_query, const RecordList& rows, bool hosts,
                  const Deadline& deadline) {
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
        // Before the rows, so that the push locks its entry, then its rows, in the order of the
        // retention of another run that deletes the entry and the rows of a host that had stopped:
        // the two wait for each other instead of ending in a deadlock.
        if (hosts) {
            for (const std::string& identification : quoted_identifications(conn, quoting, rows)) {
                send_pipelined(conn, newest_snapshot_statement(identification, timestamp_literal), deadline);
                finish_statement(conn, deadline);
            }
        }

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

// The retention that fits the store: through the index of hosts for the run's identifications
// and the hosts that stopped, when there is the table of newest snapshots.
std::string retention_statement(pg_conn* conn, bool hosts, const RecordList& rows) {
    if (!hosts) return std::string(RETENTION_STATEMENT);
    const Quoting quoting = text_quoting(conn);
    std::vector<std::string> identifications = quoted_identifications(conn, quoting, rows);
    std::string own;
    append_literal(conn, quoting, own, ValueView{std::string_view(run_config().zabbix_host)});
    if (std::ranges::find(identifications, own) == identifications.end()) identifications.push_back(own);
    std::string list;
    for (const std::string& identification : identifications) {
        if (!list.empty()) list += ", ";
        list += identification;
    }
    std::string statement = HOSTS_RETENTION_STATEMENT;
    statement.replace(statement.find("%s"), 2, list);
    return statement;
}

}  // namespace

// The run's identifications as constants, so that the server weighs each by its own share of the
// table and goes through the index; the stopped hosts joined by key, few as they are.
const std::string HOSTS_RETENTION_STATEMENT =
    "WITH parados AS (DELETE FROM zor_clientes_hosts WHERE timestamp < NOW() - INTERVAL '1 day' "
    "RETURNING zorIdentification), "
    "de_parados AS (DELETE FROM zor_clientes z USING parados p WHERE z.zorIdentification = p.zorIdentification "
    "AND z.timestamp < NOW() - INTERVAL '1 day') "
    "DELETE FROM zor_clientes WHERE zorIdentification IN (%s) AND timestamp < NOW() - INTERVAL '1 day';";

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

    const StoreShape shape = ensure_schema(conn.get(), deadline);

    say(messages::sending(descoberta.size()));
    const std::string insert_query = build_insert_query();
    try {
        batch_upsert(conn.get(), insert_query, descoberta, shape.hosts, deadline);
        say(messages::UPSERT_DONE);
    } catch (const std::exception& e) {
        say(std::string(messages::UPSERT_FAILED) + e.what());
    }

    try {
        execute(conn.get(), retention_statement(conn.get(), shape.hosts, descoberta), deadline);
        say(messages::RETENTION_DONE);
    } catch (const std::exception& e) {
        say(std::string(messages::RETENTION_FAILED) + e.what());
    }
}

}  // namespace zor
