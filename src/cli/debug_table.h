#pragma once
/// The debug output's key/value table: each record as aligned lines of key and value.

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "value/record_list.h"
#include "value/value.h"

namespace zor {

/// One entry of a table record: a key and the view of its value.
struct EntryView {
    std::string_view key;
    ValueView value;
};

/// Scratch space of the table, kept from one record to the next.
struct TableBuffers {
    std::string texts;              // the text forms of the record's values, one after the other
    std::vector<std::size_t> ends;  // where each text form ends in `texts`
    std::vector<bool> printable;    // false for a null value and for one that could not be composed
    std::string lines;              // the record's lines
};

/// Writes one record as its aligned lines (keys and values each filled to the longest of the
/// record, in code points) and the empty line after them. Raises std::invalid_argument for a
/// record without entries, whose widths are undefined.
void print_record(std::span<const EntryView> record, TableBuffers& buffers, std::ostream& out);

/// Writes every packed record as an aligned key/value table followed by an empty line.
void print_dict_list(const RecordList& dict_list, std::ostream& out);

}  // namespace zor
