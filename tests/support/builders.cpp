// Owning rows and records for tests, built and read through the program's own functions.
#include "builders.h"

#include <array>
#include <ostream>
#include <span>

#include "cli/console.h"
#include "discovery/client_discovery_record.h"
#include "discovery/overdue_query.h"
#include "pg/statement.h"
#include "process_library/deadline.h"
#include "store/snapshot_push.h"

namespace zor_test {

namespace {

// A row handler that copies every row into `rows`.
zor::RowHandler into(std::vector<Row>& rows) {
    // Each call appends a fresh row and copies every view through value_of, so the returned rows
    // stay usable after the reader's views are gone.
    return [&rows](std::span<const zor::ValueView> views) {
        Row& row = rows.emplace_back();
        for (const zor::ValueView& v : views) row.push_back(value_of(v));
    };
}

}  // namespace

void append_entries(zor::RecordList& list, const Record& record) {
    zor::RecordValues values{};
    // Walks the columns in RECORD_KEYS order and takes, for each, the first entry whose key
    // matches; later entries with the same key are ignored, and a column with no matching entry
    // keeps its value-initialised slot.
    for (std::size_t column = 0; column < zor::RECORD_FIELDS; ++column) {
        for (const Entry& e : record) {
            if (e.key == zor::RECORD_KEYS[column]) {
                values[column] = view_of(e.value);
                break;
            }
        }
    }
    zor::append_record(list, values);
}

Record entries_of(const zor::RecordValues& values) {
    Record record;
    record.reserve(zor::RECORD_FIELDS);
    // One entry per field, in RECORD_KEYS order, so entries_of of a packed record gives the same
    // keys in the same order every time.
    for (std::size_t i = 0; i < zor::RECORD_FIELDS; ++i) record.push_back({zor::RECORD_KEYS[i], value_of(values[i])});
    return record;
}

Record make_record(Row&& row, const std::string& identification) {
    // The views point into `row`, which must stay alive until append_client_record has copied them
    // into `list`.
    std::vector<zor::ValueView> views;
    views.reserve(row.size());
    for (const Value& v : row) views.push_back(view_of(v));
    zor::RecordList list;
    zor::RecordBuilder builder;
    zor::append_client_record(list, views, identification, builder);
    // The result is read back from the first record of the local list, after the builder has run
    // the program's own conversion.
    return entries_of(*list.begin());
}

void print_dict_list(const std::vector<Record>& dict_list, std::ostream& out) {
    zor::TableBuffers buffers;
    std::vector<zor::EntryView> entries;
    for (const Record& record : dict_list) {
        // `entries` and `buffers` are reused across records; only the entry list is cleared, so
        // each record is printed from its own entries alone.
        entries.clear();
        for (const Entry& e : record) entries.push_back({e.key, view_of(e.value)});
        zor::print_record(entries, buffers, out);
    }
    out.flush();
}

void sendPostgresClientes(const std::vector<Record>& descoberta) {
    zor::RecordList packed;
    // Packing goes through append_entries, so entries whose keys are not among RECORD_KEYS are
    // dropped before the push.
    for (const Record& record : descoberta) append_entries(packed, record);
    zor::sendPostgresClientes(packed);
}

std::vector<Row> query(pg_conn* conn, const std::string& sql) {
    std::vector<Row> rows;
    zor::for_each_row(conn, sql, into(rows), zor::run_deadline());
    return rows;
}

std::vector<Row> fetch_overdue_clients() {
    std::vector<Row> rows;
    // The first callback empties `rows`, so rows handed over before it runs are dropped and only
    // those delivered afterwards are returned.
    zor::read_overdue_clients([&] { rows.clear(); }, into(rows));
    return rows;
}

}  // namespace zor_test
