#pragma once
/// The values that travel from the ERP through the records to the store and the console.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "value/datetime.h"

namespace zor {

/// Absent (NULL), integer, real (double precision), text or date-time; a text is held elsewhere:
/// in a packed record or a result buffer.
using ValueView = std::variant<std::monostate, std::int64_t, double, std::string_view, DateTime>;

inline bool is_null(const ValueView& v) { return std::holds_alternative<std::monostate>(v); }

/// Shortest text that reads back as the same double: fixed notation for 1e-4 <= |x| < 1e16
/// (and zero) with at least one digit after the point, exponent notation otherwise (1e+16, 1.5e-05).
std::string real_text(double x);

/// Appends the text form of the value as the console shows it to `out`; a null value gives "None".
void append_text_form(std::string& out, const ValueView& v);

/// Number of Unicode code points in UTF-8 text (bytes that do not continue a sequence).
std::size_t code_points(std::string_view text);

}  // namespace zor
