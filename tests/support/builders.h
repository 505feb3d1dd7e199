#pragma once
// Builders that give tests owning rows and records, each going through the program's own path:
// rows read with zor::for_each_row, records built by zor::append_client_record and packed into a
// zor::RecordList, the table written by zor::print_record, the push by zor::sendPostgresClientes.

#include <iosfwd>
#include <string>
#include <vector>

#include "value/record_list.h"
#include "values.h"

struct pg_conn;

namespace zor_test {

/// Appends one record given as key/value entries: each of the 14 keys takes the value of the entry
/// with that key, null when there is none; entries with other keys are left out.
void append_entries(zor::RecordList& list, const Record& record);

/// The record as key/value entries, in key order, the values copied.
Record entries_of(const zor::RecordValues& values);

/// The discovery record of one overdue-client row for the given identification.
Record make_record(Row&& row, const std::string& identification);

/// Writes every record as the debug table writes it.
void print_dict_list(const std::vector<Record>& dict_list, std::ostream& out);

/// Packs the records and pushes them to the store named by the run settings.
void sendPostgresClientes(const std::vector<Record>& descoberta);

/// Runs one statement and returns all its rows, their values copied.
std::vector<Row> query(pg_conn* conn, const std::string& sql);

/// The overdue-client rows of the ERP named by the run settings, their values copied.
std::vector<Row> fetch_overdue_clients();

}  // namespace zor_test
