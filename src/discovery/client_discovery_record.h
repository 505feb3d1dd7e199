#pragma once
/// The discovery record of one overdue client, keyed by Zabbix low-level-discovery macros: built
/// from one row of the overdue-client statement straight into the run's packed list.

#include <span>
#include <string>
#include <string_view>

#include "discovery/local_datetime.h"
#include "value/record_list.h"
#include "value/value.h"

namespace zor {

/// The 14 values of one record, in the order of the keys "{#CLIENTE_ID}" ... "{#ZOR_IDENTIFICATION}"
/// (RECORD_KEYS); a run's records are kept packed in a RecordList, its `discovery_qdb`.
using ClientDiscoveryRecord = RecordValues;

/// Appends the text to `out` without its "(", ")", "[", "]", "'", "-" and ".".
void append_clean_text(std::string& out, std::string_view text);

/// What building records keeps from one row to the next, so that a row costs no allocation.
struct RecordBuilder {
    std::string texts;  // the row's cleaned texts and placeholders
    DayCache days;
};

/// Appends the record of one overdue-client row, for the given identification, to the list.
void append_client_record(RecordList& list, std::span<const ValueView> row, std::string_view identification,
                          RecordBuilder& builder);

}  // namespace zor
