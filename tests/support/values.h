#pragma once
// Owning values for tests: a value that holds its own text, rows and key/value records of them,
// their text forms, and the server's ISO text read back as a value (the oracle of the decoding
// tests).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "value/value.h"

namespace zor_test {

/// Absent (NULL), integer, real, text (held here) or date-time.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, zor::DateTime>;

/// One row of a statement, its values owned.
using Row = std::vector<Value>;

/// One entry of a record: a key and its value. Keys are static texts (macro names).
struct Entry {
    std::string_view key;
    Value value;
};

/// An ordered map from keys to values, walked in insertion order.
using Record = std::vector<Entry>;

inline bool is_null(const Value& v) { return std::holds_alternative<std::monostate>(v); }

/// The view of a value; a text stays where `v` holds it.
zor::ValueView view_of(const Value& v);

/// The value of a view, its text copied.
Value value_of(const zor::ValueView& v);

/// The text form of a value as the console shows it; a null value gives "None".
std::string text_form(const Value& v);

/// Reads one field in the server's text form (ISO dates, exact floats) of the given type OID as
/// the value the binary reading must give: integers, reals, numeric (an integer when whole),
/// dates and timestamps of the years 1 to 9999; any other text as text.
Value decode_field(unsigned int type_oid, const char* text, std::size_t length);

}  // namespace zor_test
