// The one writer of decimal digits, for integers and the zero-padded fields of dates and times.
#include "value/digits.h"

#include <charconv>

namespace zor {

void write_fixed(char* at, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}

void append_integer(std::string& out, std::int64_t i) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, res.ptr);
}

void append_padded(std::string& out, std::int64_t v, int width) {
    // The magnitude as unsigned, so that the most negative value has one too.
    const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, magnitude);
    const int digits = static_cast<int>(res.ptr - buf);
    if (v < 0) out += '-';
    if (digits < width) out.append(static_cast<std::size_t>(width - digits), '0');
    out.append(buf, res.ptr);
}

}  // namespace zor
