#pragma once
/// The snapshot push: one run's records upserted into zor_clientes, then the one-day retention.

#include <cstddef>
#include <string>
#include <string_view>

#include "value/record_list.h"

namespace zor {

/// Rows per INSERT statement of the batch upsert.
inline constexpr std::size_t PAGE_SIZE = 10000;

/// The upsert statement; its single "%s" stands for the rows of one page.
std::string build_insert_query();

/// The retention statement of a store without the table of newest snapshots: it reads the whole
/// table, as no index holds `timestamp`.
inline constexpr std::string_view RETENTION_STATEMENT =
    "DELETE FROM zor_clientes WHERE timestamp < NOW() - INTERVAL '1 day';";

/// The retention of a store with the table of newest snapshots. Its "%s" stands for the quoted
/// identifications of the run, whose rows older than a day go, through the index of hosts; so do
/// those of every host whose newest snapshot is older than a day, and that host's entry, with its
/// POP and city figures when `places` and its share values when `shares`. A host that stops running
/// keeps its last rows until its newest snapshot is a day old.
std::string hosts_retention_statement(bool places, bool shares);

/// Stores the records in zor_clientes of the store database named by the run settings: the values
/// of a record fill the first 14 columns in the order of RECORD_KEYS, the run timestamp the 15th.
void sendPostgresClientes(const RecordList& descoberta);

}  // namespace zor
