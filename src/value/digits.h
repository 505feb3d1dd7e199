#pragma once
/// The one writer of decimal digits: integers as they are, and zero-padded fields of dates and times.

#include <cstdint>
#include <string>

namespace zor {

/// Writes the last `width` decimal digits of `v` at `at`, zero-padded on the left.
void write_fixed(char* at, std::uint64_t v, int width);

/// Appends the decimal digits of `i` (a "-" first when negative).
void append_integer(std::string& out, std::int64_t i);

/// Appends `v` with at least `width` digits, zero-padded, a "-" first when negative (printf's %0*lld).
void append_padded(std::string& out, std::int64_t v, int width);

}  // namespace zor
