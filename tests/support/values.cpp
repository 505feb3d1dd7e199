// Owning values for tests, their views and text forms, and the ISO-text oracle of the decoding tests.
#include "values.h"

#include <charconv>

namespace zor_test {

namespace {

// Type OIDs of the server's built-in types that decode_field reads as numbers or dates; any other
// OID falls to the text case at the end.
constexpr unsigned int INT8OID = 20, INT2OID = 21, INT4OID = 23, OIDOID = 26, FLOAT4OID = 700, FLOAT8OID = 701,
                       DATEOID = 1082, TIMESTAMPOID = 1114, NUMERICOID = 1700;

// Parses "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS[.ffffff]" (ISO date style); false for anything else
// (BC dates, infinity), which then stays text.
bool parse_datetime(std::string_view s, bool with_time, zor::DateTime& dt) {
    // Reads exactly len characters at pos as a decimal number. Every character is checked to be a
    // digit first, so from_chars never meets a sign or stops early. A field reaching past the end
    // of s fails instead of reading outside it.
    auto number = [&](std::size_t pos, std::size_t len, int& out) {
        if (pos + len > s.size()) return false;
        for (std::size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
        }
        std::from_chars(s.data() + pos, s.data() + pos + len, out);
        return true;
    };
    // The date part must have hyphens at the fixed offsets 4 and 7. "infinity" (8 characters)
    // fails here on length, and a BC suffix fails on the length checks below.
    if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
    if (!number(0, 4, dt.year) || !number(5, 2, dt.month) || !number(8, 2, dt.day)) return false;
    // A date must be exactly ten characters. The time fields keep whatever dt already held, so
    // callers pass a default DateTime.
    if (!with_time) return s.size() == 10;
    if (s.size() < 19 || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
    if (!number(11, 2, dt.hour) || !number(14, 2, dt.minute) || !number(17, 2, dt.second)) return false;
    if (s.size() == 19) return true;
    // A fraction needs the dot and one to six digits, which gives a total length of 21 to 26.
    if (s[19] != '.' || s.size() > 26 || s.size() < 21) return false;
    std::string frac(s.substr(20));
    // Pads the fraction on the right to six digits: ".5" becomes "500000", or 500000 microseconds,
    // while ".000005" stays 5.
    frac.resize(6, '0');
    return frac.find_first_not_of("0123456789") == std::string::npos &&
           std::from_chars(frac.data(), frac.data() + 6, dt.microsecond).ec == std::errc{};
}

// Succeeds only if the whole text parses. "12abc" or an out-of-range number fails, and
// decode_field then tries the next reading or keeps the text.
template <typename Number>
bool parse_whole(std::string_view s, Number& v) {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc{} && ptr == s.data() + s.size();
}

}  // namespace

// A text alternative becomes a string_view into v's own string, so the view lives only as long as
// v is alive and unchanged.
zor::ValueView view_of(const Value& v) {
    struct Visitor {
        zor::ValueView operator()(std::monostate) const { return std::monostate{}; }
        zor::ValueView operator()(std::int64_t i) const { return i; }
        zor::ValueView operator()(double d) const { return d; }
        zor::ValueView operator()(const std::string& s) const { return std::string_view(s); }
        zor::ValueView operator()(const zor::DateTime& dt) const { return dt; }
    };
    return std::visit(Visitor{}, v);
}

Value value_of(const zor::ValueView& v) {
    struct Visitor {
        Value operator()(std::monostate) const { return std::monostate{}; }
        Value operator()(std::int64_t i) const { return i; }
        Value operator()(double d) const { return d; }
        Value operator()(std::string_view s) const { return std::string(s); }
        Value operator()(const zor::DateTime& dt) const { return dt; }
    };
    return std::visit(Visitor{}, v);
}

// Goes through the program's own append_text_form, so tests compare against exactly what the
// console prints.
std::string text_form(const Value& v) {
    std::string out;
    zor::append_text_form(out, view_of(v));
    return out;
}

Value decode_field(unsigned int type, const char* text, std::size_t length) {
    const std::string_view s(text, length);
    switch (type) {
        case INT8OID:
        case INT2OID:
        case INT4OID:
        case OIDOID: {
            std::int64_t v = 0;
            if (parse_whole(s, v)) return v;
            break;
        }
        // A numeric made only of digits and minus signs reads as an integer: "150" gives 150.
        // "150.00" has a dot and reaches the real parse as 150.0. A whole number too large for
        // int64 also falls through and becomes a real.
        case NUMERICOID:
            if (s.find_first_not_of("-0123456789") == std::string_view::npos) {
                std::int64_t v = 0;
                if (parse_whole(s, v)) return v;
            }
            // Falls through on purpose: a numeric that is not a whole int64 gets the real parse.
            [[fallthrough]];
        case FLOAT4OID:
        case FLOAT8OID: {
            double v = 0;
            if (parse_whole(s, v)) return v;
            break;
        }
        case DATEOID:
        case TIMESTAMPOID: {
            zor::DateTime dt;
            // Only a timestamp may carry a time part. Date text must be exactly "YYYY-MM-DD".
            if (parse_datetime(s, type == TIMESTAMPOID, dt)) return dt;
            break;
        }
        default: break;
    }
    // Unknown types and any text that failed its parse come back as text, unchanged.
    return std::string(s);
}

}  // namespace zor_test
