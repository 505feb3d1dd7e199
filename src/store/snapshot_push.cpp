// The snapshot push: one run's records upserted page by page in one transaction into zor_clientes, then the retention.
#include "store/snapshot_push.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "cli/console.h"
#include "cli/run_config.h"
#include "messages/messages.h"
#include "pg/connection.h"
#include "pg/literal.h"
#include "pg/statement.h"
#include "process_library/deadline.h"
#include "store/host_figures.h"
#include "store/snapshot_schema.h"
#include "value/digits.h"

namespace zor {

namespace {

// The records of one page in the order they are written: by share of the template
// (abs(idCliente) % 50), then by client id, the records without a client id first; equal keys in
// list order. `rows` records from `it` on, which is left at the record after them. A share's rows of
// the page then fill a few pages of the table, and keep them: a run's update of a row stays on its
// page (heap-only).
std::vector<RecordList::const_iterator> page_in_write_order(RecordList::const_iterator& it, std::size_t rows) {
    struct Key {
        bool client;
        std::uint64_t share;
        std::int64_t id;
        std::size_t at;
    };
    std::vector<RecordList::const_iterator> page;
    std::vector<Key> keys;
    page.reserve(rows);
    keys.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i, ++it) {
        page.push_back(it);
        const auto* id = std::get_if<std::int64_t>(&(*it)[field::CLIENTE_ID]);
        const std::uint64_t magnitude =
            id == nullptr ? 0 : (*id < 0 ? 0 - static_cast<std::uint64_t>(*id) : static_cast<std::uint64_t>(*id));
        keys.push_back({id != nullptr, magnitude % SHARES, id == nullptr ? 0 : *id, i});
    }
    std::ranges::sort(keys, [](const Key& a, const Key& b) {
        return std::tie(a.client, a.share, a.id, a.at) < std::tie(b.client, b.share, b.id, b.at);
    });
    std::vector<RecordList::const_iterator> ordered;
    ordered.reserve(rows);
    for (const Key& key : keys) ordered.push_back(page[key.at]);
    return ordered;
}

// Writes the rows of one page into the upsert statement in place of its "%s". The statement keeps
// its buffer from page to page.
void build_page(pg_conn* conn, Quoting quoting, std::string& statement, std::string_view head, std::string_view tail,
                const std::vector<RecordList::const_iterator>& rows, const std::string& timestamp_literal) {
    statement.clear();
    statement.reserve(head.size() + tail.size() + rows.size() * 400);
    statement += head;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        statement += i == 0 ? "(" : ", (";
        for (const ValueView& value : *rows[i]) {
            append_literal(conn, quoting, statement, value);
            statement += ", ";
        }
        statement += timestamp_literal;
        statement += ')';
    }
    statement += tail;
}

// The values of one identification's clients by the template's share, in the order they are
// written.
using ShareRecords = std::array<std::vector<ShareEntry>, SHARES>;

// What a run stores beside its rows, by identification (as its SQL literal).
struct ByHost {
    FiguresByHost figures;
    std::map<std::string, ShareRecords> shares;
};

// The figures and (with `shares`) the clients' values by share of each identification of the rows,
// the records taken in the order they are written.
ByHost collect_by_host(pg_conn* conn, Quoting quoting, const RecordList& rows, bool figures, bool shares) {
    ByHost by_host;
    std::optional<std::string_view> last;
    bool started = false;
    HostFigures* current = nullptr;
    ShareRecords* current_shares = nullptr;
    RecordList::const_iterator it = rows.begin();
    for (std::size_t start = 0; start < rows.size(); start += PAGE_SIZE) {
        for (const RecordList::const_iterator& record :
             page_in_write_order(it, std::min(rows.size() - start, PAGE_SIZE))) {
            const ValueView& identification = (*record)[RECORD_FIELDS - 1];
            const auto* text = std::get_if<std::string_view>(&identification);
            if (!started || text == nullptr || !last || *last != *text) {
                std::string literal;
                append_literal(conn, quoting, literal, identification);
                if (figures) current = &by_host.figures[literal];
                if (shares) current_shares = &by_host.shares[literal];
                started = true;
                last = text == nullptr ? std::nullopt : std::optional<std::string_view>(*text);
            }
            if (figures) add_to_figures(*current, *record);
            if (shares) {
                if (const auto entry = share_entry(*record)) (*current_shares)[entry->first].push_back(entry->second);
            }
        }
    }
    return by_host;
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
    std::optional<std::string_view> last;
    for (const auto& record : rows) {
        // A run's rows share one identification: quoted once, not once a row.
        const auto* text = std::get_if<std::string_view>(&record[RECORD_FIELDS - 1]);
        if (text != nullptr && last == *text) continue;
        last = text == nullptr ? std::nullopt : std::optional<std::string_view>(*text);
        std::string literal;
        append_literal(conn, quoting, literal, record[RECORD_FIELDS - 1]);
        if (seen.insert(literal).second) quoted.push_back(literal);
    }
    return quoted;
}

// Quoted identifications as the list of an IN (...).
std::string joined(const std::vector<std::string>& identifications) {
    std::string list;
    for (const std::string& identification : identifications) {
        if (!list.empty()) list += ", ";
        list += identification;
    }
    return list;
}

// Notes the run timestamp as the newest snapshot of an identification, with the figures of its
// rows when given (`figures` as figures_values writes them, then `resumo`, the timestamp they are
// of). Pushes of one identification take turns under its lock, so no second entry can appear
// between the update and the insert, and no unique index is needed for it.
std::string newest_snapshot_statement(const std::string& identification, const std::string& timestamp_literal,
                                      const std::optional<std::string>& figures) {
    std::string columns = "timestamp";
    std::string values = timestamp_literal;
    std::string set = "timestamp = " + timestamp_literal;
    if (figures) {
        for (const FigureColumn& column : FIGURE_COLUMNS) {
            columns += ", ";
            columns += column.name;
        }
        columns += ", resumo";
        values += ", " + *figures + timestamp_literal;
        set = "(" + columns + ") = (SELECT " + values + ")";
    }
    return "WITH atual AS (UPDATE zor_clientes_hosts SET " + set + " WHERE zorIdentification = " + identification +
           "::text RETURNING 1) INSERT INTO zor_clientes_hosts (zorIdentification, " + columns + ") SELECT " +
           identification + "::text, " + values + " WHERE NOT EXISTS (SELECT 1 FROM atual)";
}

// The POP and city figures of an identification, in place of those of its previous snapshot.
std::string places_statement(pg_conn* conn, Quoting quoting, const std::string& identification,
                             const HostFigures& figures) {
    std::string sql =
        "WITH antigos AS (DELETE FROM zor_clientes_locais WHERE zorIdentification = " + identification + "::text) ";
    const std::string rows = place_rows(conn, quoting, identification, figures);
    if (rows.empty()) return sql + "SELECT 1";
    return sql +
           "INSERT INTO zor_clientes_locais (zorIdentification, tipo, nome, clientes, valordivida, diasatraso) "
           "VALUES " +
           rows;
}

// Statements of share values are sent once their texts hold about this many bytes.
constexpr std::size_t SHARES_STATEMENT_BYTES = 1 << 20;

// Replaces the share values of an identification with those of its new snapshot: one row per share,
// an empty share too, so that a reader finds each share of the snapshot. Each share's text goes as
// a parameter, which the server takes as it is instead of scanning it as part of the statement.
void send_shares(pg_conn* conn, const std::string& identification, const std::string& timestamp_literal,
                 const ShareRecords& shares, const Deadline& deadline) {
    send_pipelined(conn, "DELETE FROM zor_clientes_partes WHERE zorIdentification = " + identification + "::text",
                   deadline);
    finish_statement(conn, deadline);
    std::string statement;
    std::vector<std::string> texts;
    std::size_t bytes = 0;
    for (std::size_t share = 0; share < SHARES; ++share) {
        statement += statement.empty()
                         ? "INSERT INTO zor_clientes_partes (zorIdentification, parte, timestamp, valores) VALUES ("
                         : ", (";
        statement += identification;
        statement += "::text, ";
        append_integer(statement, static_cast<std::int64_t>(share));
        statement += ", ";
        statement += timestamp_literal;
        statement += ", $";
        append_integer(statement, static_cast<std::int64_t>(texts.size() + 1));
        statement += ')';
        std::string& text = texts.emplace_back("[");
        for (const ShareEntry& entry : shares[share]) {
            if (text.size() > 1) text += ',';
            append_share_values(text, entry);
        }
        text += ']';
        bytes += text.size();
        if (bytes >= SHARES_STATEMENT_BYTES || share + 1 == SHARES) {
            send_pipelined(conn, statement, texts, deadline);
            finish_statement(conn, deadline);
            statement.clear();
            texts.clear();
            bytes = 0;
        }
    }
}

// One INSERT ... ON CONFLICT statement per page, sent in list order, each after the previous one
// has succeeded; the next page's text is built while the server works on the current one (libpq
// holds its own copy of a statement once sent). All pages run in one transaction, committed after
// the last, so readers of the table see either the previous snapshot or the whole new one. An
// error rolls every page back; the pages after it are not sent. With `shape.hosts`, the run
// timestamp becomes the newest snapshot of the rows' identification in the same transaction, and
// with `shape.figures` so do the figures of its rows, and with `shape.shares` its share values;
// with `shape.null_keys_repeat`, the rows of its identifications whose key holds a NULL go before
// the pages write them again.
void batch_upsert(pg_conn* conn, const std::string& insert_query, const RecordList& rows,
                  const std::vector<std::string>& identifications, const StoreShape& shape, const Deadline& deadline) {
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
        if (shape.hosts) {
            ByHost by_host;
            if (shape.figures || shape.shares) {
                by_host = collect_by_host(conn, quoting, rows, shape.figures, shape.shares);
            }
            for (const std::string& identification : identifications) {
                std::optional<std::string> values;
                const auto found = by_host.figures.find(identification);
                if (found != by_host.figures.end()) values = figures_values(conn, quoting, found->second);
                send_pipelined(conn, newest_snapshot_statement(identification, timestamp_literal, values), deadline);
                finish_statement(conn, deadline);
                if (found != by_host.figures.end()) {
                    send_pipelined(conn, places_statement(conn, quoting, identification, found->second), deadline);
                    finish_statement(conn, deadline);
                }
                const auto shares = by_host.shares.find(identification);
                if (shares != by_host.shares.end()) {
                    send_shares(conn, identification, timestamp_literal, shares->second, deadline);
                }
            }
        }

        // A row whose key holds a NULL never meets its earlier self on a key that lets NULLs
        // repeat: without this, every run would add one more of it.
        if (shape.null_keys_repeat) {
            send_pipelined(conn,
                           "DELETE FROM zor_clientes WHERE zorIdentification IN (" + joined(identifications) +
                               ") AND (idCliente IS NULL OR dataCadastro IS NULL)",
                           deadline);
            finish_statement(conn, deadline);
        }

        std::string page;
        RecordList::const_iterator it = rows.begin();
        build_page(conn, quoting, page, head, tail, page_in_write_order(it, std::min(rows.size(), PAGE_SIZE)),
                   timestamp_literal);
        for (std::size_t start = 0; start < rows.size(); start += PAGE_SIZE) {
            send_pipelined(conn, page, deadline);
            const std::size_t next_start = start + PAGE_SIZE;
            std::exception_ptr build_error;
            if (next_start < rows.size()) {
                try {
                    build_page(conn, quoting, page, head, tail,
                               page_in_write_order(it, std::min(rows.size() - next_start, PAGE_SIZE)),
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
std::string retention_statement(pg_conn* conn, const StoreShape& shape, std::vector<std::string> identifications) {
    if (!shape.hosts) return std::string(RETENTION_STATEMENT);
    const Quoting quoting = text_quoting(conn);
    std::string own;
    append_literal(conn, quoting, own, ValueView{std::string_view(run_config().zabbix_host)});
    if (std::ranges::find(identifications, own) == identifications.end()) identifications.push_back(own);
    std::string statement = hosts_retention_statement(shape.figures, shape.shares);
    statement.replace(statement.find("%s"), 2, joined(identifications));
    return statement;
}

}  // namespace

// The run's identifications as constants, so that the server weighs each by its own share of the
// table and goes through the index; the stopped hosts joined by key, few as they are.
std::string hosts_retention_statement(bool places, bool shares) {
    std::string statement =
        "WITH parados AS (DELETE FROM zor_clientes_hosts WHERE timestamp < NOW() - INTERVAL '1 day' "
        "RETURNING zorIdentification), "
        "de_parados AS (DELETE FROM zor_clientes z USING parados p WHERE z.zorIdentification = p.zorIdentification "
        "AND z.timestamp < NOW() - INTERVAL '1 day'), ";
    if (places) {
        statement +=
            "locais_parados AS (DELETE FROM zor_clientes_locais l USING parados p "
            "WHERE l.zorIdentification = p.zorIdentification), ";
    }
    if (shares) {
        statement +=
            "partes_paradas AS (DELETE FROM zor_clientes_partes s USING parados p "
            "WHERE s.zorIdentification = p.zorIdentification), ";
    }
    statement.resize(statement.size() - 2);
    return statement +
           " DELETE FROM zor_clientes WHERE zorIdentification IN (%s) AND timestamp < NOW() - INTERVAL '1 day';";
}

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
    // The rows' identifications, quoted once for the push and the retention.
    std::vector<std::string> identifications;
    try {
        identifications = quoted_identifications(conn.get(), text_quoting(conn.get()), descoberta);
        batch_upsert(conn.get(), insert_query, descoberta, identifications, shape, deadline);
        say(messages::UPSERT_DONE);
    } catch (const std::exception& e) {
        say(std::string(messages::UPSERT_FAILED) + e.what());
    }

    try {
        execute(conn.get(), retention_statement(conn.get(), shape, identifications), deadline);
        say(messages::RETENTION_DONE);
    } catch (const std::exception& e) {
        say(std::string(messages::RETENTION_FAILED) + e.what());
    }
}

}  // namespace zor
