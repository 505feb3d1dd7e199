// The values of the program: views, their text forms, and the shortest text of a real.
#include "value/value.h"

#include "value/digits.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zor {

// Takes the shortest scientific digits from to_chars, strips the sign and the point, then places
// the point again. For example, 1234.5 gives "1.2345e+03", digits 12345 and point 4, so "1234.5".
// 100 gives digits "1" and point 3, padded to "100.0". 0.0001 gives point -3, so "0.0001".
std::string real_text(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";

    // Shortest round-trip digits in scientific form, e.g. "-1.2345e+17".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

    const bool negative = !sci.empty() && sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const auto epos = sci.find('e');
    std::string_view mantissa = sci.substr(0, epos);
    const int exponent = std::atoi(std::string(sci.substr(epos + 1)).c_str());

    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }

    std::string out = negative ? "-" : "";
    if (x == 0.0 || (exponent >= -4 && exponent < 16)) {
        const int point = exponent + 1;  // digits before the decimal point
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            out += digits;
            out.append(static_cast<std::size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
        return out;
    }
    // Outside the fixed range: 1e16 gives "1e+16", with no point when there is only one digit.
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    // The exponent always has at least two digits, as in 1.5e-05.
    append_padded(out, std::abs(exponent), 2);
    return out;
}

// Each alternative gets its own text form, and texts go out unquoted.
void append_text_form(std::string& out, const ValueView& v) {
    struct Visitor {
        std::string& out;
        void operator()(std::monostate) const { out += "None"; }
        void operator()(std::int64_t i) const { append_integer(out, i); }
        void operator()(double d) const { out += real_text(d); }
        void operator()(std::string_view s) const { out += s; }
        void operator()(const DateTime& dt) const { append_datetime_text(out, dt); }
    };
    std::visit(Visitor{out}, v);
}

// Counts the bytes that are not of the form 10xxxxxx, so a two-byte letter counts once.
std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

}  // namespace zor
