// Reads the server's binary form of each supported type into a value view.
#include "pg/binary.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

#include "pg/error.h"
#include "pg/text_encoding.h"
#include "value/calendar.h"
#include "value/digits.h"

// Rows arrive in the server's binary format, which no session setting (DateStyle, IntervalStyle,
// extra_float_digits, bytea_output) changes; text arrives as bytes in the client encoding.

namespace zor {

namespace {

// Type OIDs of the built-in types whose binary form is read.
constexpr unsigned int BOOLOID = 16, BYTEAOID = 17, CHAROID = 18, NAMEOID = 19, INT8OID = 20, INT2OID = 21,
                       INT4OID = 23, TEXTOID = 25, OIDOID = 26, JSONOID = 114, FLOAT4OID = 700, FLOAT8OID = 701,
                       UNKNOWNOID = 705, BPCHAROID = 1042, VARCHAROID = 1043, DATEOID = 1082, TIMEOID = 1083,
                       TIMESTAMPOID = 1114, TIMESTAMPTZOID = 1184, NUMERICOID = 1700, UUIDOID = 2950, JSONBOID = 3802;

constexpr std::int64_t USECS_PER_DAY = 86400000000;
constexpr std::int64_t DAYS_FROM_1970_TO_2000 = 10957;

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// NUMERIC's sign word.
constexpr std::uint16_t NUMERIC_POS = 0x0000, NUMERIC_NEG = 0x4000, NUMERIC_NAN = 0xC000, NUMERIC_PINF = 0xD000,
                        NUMERIC_NINF = 0xF000;

[[noreturn]] void malformed(std::string_view type) {
    throw DatabaseError("valor binário malformado do tipo " + std::string(type));
}

std::uint64_t read_be(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}
std::int16_t read_i16(const char* p) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(read_be(p, 2))); }
std::int32_t read_i32(const char* p) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(read_be(p, 4))); }
std::int64_t read_i64(const char* p) { return static_cast<std::int64_t>(read_be(p, 8)); }

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

ValueView owned_text(std::string& owned, std::string text) {
    owned = std::move(text);
    return std::string_view(owned);
}

// Days (and microseconds of the day) since 2000-01-01: a date-time for the years 1 to 9999, the
// server's ISO text for any other (BC, five-digit years), so no date is ever shifted or clipped.
ValueView date_view(std::int64_t days, bool with_time, std::int64_t usecs_of_day, std::string& owned) {
    const CivilDate date = civil_from_days(days + DAYS_FROM_1970_TO_2000);
    if (date.year < 1 || date.year > 9999) {
        return owned_text(owned, server_date_text(date.year, date.month, date.day, with_time, usecs_of_day, ""));
    }
    const auto us = static_cast<int>(usecs_of_day % 1000000);
    const auto secs = static_cast<int>(usecs_of_day / 1000000);
    return DateTime{static_cast<int>(date.year), date.month, date.day, secs / 3600, secs / 60 % 60, secs % 60, us};
}

// The base-10000 digits of a NUMERIC, checked.
struct NumericDigits {
    const char* p;
    int count;
    int operator()(int i) const {
        if (i < 0 || i >= count) return 0;
        const int v = read_i16(p + 2 * static_cast<std::ptrdiff_t>(i));
        if (v < 0 || v > 9999) malformed("numeric");
        return v;
    }
};

// The server's text of a NUMERIC: for a value beyond the range of a double, which travels as text.
std::string numeric_text(bool negative, int weight, int dscale, const NumericDigits& digit) {
    std::string text;
    if (negative) text += '-';
    if (weight < 0) text += '0';
    for (int i = 0; i <= weight; ++i) append_padded(text, digit(i), i == 0 ? 1 : 4);
    if (dscale > 0) {
        text += '.';
        const std::size_t point = text.size();
        for (int i = weight + 1; text.size() - point < static_cast<std::size_t>(dscale); ++i) {
            append_padded(text, digit(i), 4);
        }
        text.resize(point + static_cast<std::size_t>(dscale));
    }
    return text;
}

// NUMERIC: base-10000 digits with a weight, a sign and a display scale. A whole number (no
// display scale) is an integer when it fits; anything else is the double nearest to the exact
// decimal value, read from its digits and power of ten (the server's text only when no double
// holds it).
ValueView numeric_view(const char* p, std::size_t n, std::string& owned) {
    if (n < 8) malformed("numeric");
    const int ndigits = read_i16(p);
    const int weight = read_i16(p + 2);
    const auto sign = static_cast<std::uint16_t>(read_be(p + 4, 2));
    const int dscale = read_i16(p + 6);
    if (ndigits < 0 || dscale < 0 || n != 8 + 2 * static_cast<std::size_t>(ndigits)) malformed("numeric");
    switch (sign) {
        case NUMERIC_NAN: return std::numeric_limits<double>::quiet_NaN();
        case NUMERIC_PINF: return std::numeric_limits<double>::infinity();
        case NUMERIC_NINF: return -std::numeric_limits<double>::infinity();
        case NUMERIC_POS:
        case NUMERIC_NEG: break;
        default: malformed("numeric");
    }
    const bool negative = sign == NUMERIC_NEG;
    const NumericDigits digit{p + 8, ndigits};
    for (int i = 0; i < ndigits; ++i) (void)digit(i);

    if (dscale == 0) {
        std::uint64_t magnitude = 0;
        bool fits = true;
        for (int i = 0; i <= weight && fits; ++i) {
            const auto d = static_cast<std::uint64_t>(digit(i));
            fits = magnitude <= (std::numeric_limits<std::uint64_t>::max() - d) / 10000;
            if (fits) magnitude = magnitude * 10000 + d;
        }
        const std::uint64_t limit =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
        if (fits && magnitude <= limit) {
            return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
        }
    }

    // The digits as one decimal significand and a power of ten: "-01500750e-8" for -150.0750.
    owned.clear();
    if (negative) owned += '-';
    if (ndigits == 0) owned += '0';
    for (int i = 0; i < ndigits; ++i) {
        const std::size_t at = owned.size();
        owned.resize(at + 4);
        write_fixed(owned.data() + at, static_cast<std::uint64_t>(digit(i)), 4);
    }
    owned += 'e';
    append_integer(owned, 4 * (static_cast<std::int64_t>(weight) - ndigits + 1));
    double v = 0;
    const auto [ptr, ec] = std::from_chars(owned.data(), owned.data() + owned.size(), v);
    if (ec == std::errc{} && ptr == owned.data() + owned.size()) return v;
    return owned_text(owned, numeric_text(negative, weight, dscale, digit));
}

// Hex digits of `n` bytes, with a "-" before the bytes that `dash_before` names.
template <typename DashBefore>
void append_hex(std::string& out, const char* p, std::size_t n, DashBefore dash_before) {
    for (std::size_t i = 0; i < n; ++i) {
        if (dash_before(i)) out += '-';
        const auto b = static_cast<unsigned char>(p[i]);
        out += HEX_DIGITS[b >> 4];
        out += HEX_DIGITS[b & 15];
    }
}

}  // namespace

Kind kind_of(unsigned int type) {
    switch (type) {
        case INT2OID: return Kind::INT2;
        case INT4OID: return Kind::INT4;
        case INT8OID: return Kind::INT8;
        case OIDOID: return Kind::OID;
        case FLOAT4OID: return Kind::FLOAT4;
        case FLOAT8OID: return Kind::FLOAT8;
        case NUMERICOID: return Kind::NUMERIC;
        case DATEOID: return Kind::DATE;
        case TIMESTAMPOID: return Kind::TIMESTAMP;
        case TIMESTAMPTZOID: return Kind::TIMESTAMPTZ;
        case TIMEOID: return Kind::TIME;
        case BOOLOID: return Kind::BOOLEAN;
        case CHAROID:
        case NAMEOID:
        case TEXTOID:
        case JSONOID:
        case UNKNOWNOID:
        case BPCHAROID:
        case VARCHAROID: return Kind::TEXT;
        case JSONBOID: return Kind::JSONB;
        case BYTEAOID: return Kind::BYTEA;
        case UUIDOID: return Kind::UUID;
        default: return Kind::UNRESOLVED;
    }
}

ValueView binary_view(Kind kind, const char* p, std::size_t n, std::string& owned, bool as_stored) {
    switch (kind) {
        case Kind::TEXT: {
            const std::string_view text(p, n);
            // From a SQL_ASCII server: UTF-8 as it is, anything else as Windows-1252.
            if (!as_stored || is_utf8(text)) return text;
            windows1252_to_utf8(text, owned);
            return std::string_view(owned);
        }
        case Kind::INT2:
            if (n != 2) malformed("smallint");
            return std::int64_t{read_i16(p)};
        case Kind::INT4:
            if (n != 4) malformed("integer");
            return std::int64_t{read_i32(p)};
        case Kind::INT8:
            if (n != 8) malformed("bigint");
            return read_i64(p);
        case Kind::OID:
            if (n != 4) malformed("oid");
            return static_cast<std::int64_t>(read_be(p, 4));
        case Kind::FLOAT4: {
            if (n != 4) malformed("real");
            // Read through its shortest text, as a real written by the server reads back.
            const auto f = std::bit_cast<float>(static_cast<std::uint32_t>(read_be(p, 4)));
            char buf[32];
            auto res = std::to_chars(buf, buf + sizeof buf, f);
            double v = 0;
            std::from_chars(buf, res.ptr, v);
            return v;
        }
        case Kind::FLOAT8:
            if (n != 8) malformed("double precision");
            return std::bit_cast<double>(read_be(p, 8));
        case Kind::NUMERIC: return numeric_view(p, n, owned);
        case Kind::DATE: {
            if (n != 4) malformed("date");
            const std::int32_t days = read_i32(p);
            if (days == std::numeric_limits<std::int32_t>::max()) return std::string_view("infinity");
            if (days == std::numeric_limits<std::int32_t>::min()) return std::string_view("-infinity");
            return date_view(days, false, 0, owned);
        }
        case Kind::TIMESTAMP:
        case Kind::TIMESTAMPTZ: {
            if (n != 8) malformed("timestamp");
            const std::int64_t usecs = read_i64(p);
            if (usecs == std::numeric_limits<std::int64_t>::max()) return std::string_view("infinity");
            if (usecs == std::numeric_limits<std::int64_t>::min()) return std::string_view("-infinity");
            const std::int64_t days = floor_div(usecs, USECS_PER_DAY);
            const std::int64_t of_day = usecs - days * USECS_PER_DAY;
            if (kind == Kind::TIMESTAMP) return date_view(days, true, of_day, owned);
            // With a zone: the instant in UTC, as text that says so.
            const CivilDate date = civil_from_days(days + DAYS_FROM_1970_TO_2000);
            return owned_text(owned, server_date_text(date.year, date.month, date.day, true, of_day, "+00"));
        }
        case Kind::TIME: {
            if (n != 8) malformed("time");
            const std::int64_t usecs = read_i64(p);
            if (usecs < 0 || usecs > USECS_PER_DAY) malformed("time");
            owned.clear();
            append_time_of_day(owned, usecs);
            return std::string_view(owned);
        }
        case Kind::BOOLEAN:
            // The five value kinds have no boolean of their own: true and false travel as the
            // server's own texts.
            if (n != 1) malformed("boolean");
            return std::string_view(*p != 0 ? "t" : "f");
        case Kind::JSONB:
            if (n < 1 || *p != 1) malformed("jsonb");
            return std::string_view(p + 1, n - 1);
        case Kind::BYTEA:
            owned.assign("\\x");
            owned.reserve(2 + 2 * n);
            append_hex(owned, p, n, [](std::size_t) { return false; });
            return std::string_view(owned);
        case Kind::UUID:
            if (n != 16) malformed("uuid");
            owned.clear();
            append_hex(owned, p, n, [](std::size_t i) { return i == 4 || i == 6 || i == 8 || i == 10; });
            return std::string_view(owned);
        case Kind::UNRESOLVED:
        case Kind::UNSUPPORTED: break;
    }
    malformed("desconhecido");
}

}  // namespace zor
