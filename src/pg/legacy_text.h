#pragma once
/// Texts of databases that store bytes without an encoding (SQL_ASCII): kept when they are UTF-8,
/// else read as Windows-1252, the Latin-1 superset that older Brazilian applications wrote.

#include <string>
#include <string_view>

namespace zor {

/// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_utf8(std::string_view text);

/// Replaces `out` with `text` decoded as Windows-1252 and written as UTF-8. Every byte has a
/// character: the five bytes that Windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D)
/// become the control characters of the same number, as in Latin-1, so the decoding never fails.
void windows1252_to_utf8(std::string_view text, std::string& out);

}  // namespace zor
