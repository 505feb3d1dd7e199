// The text forms of date-times: the program's own (console and SQL literals) and the server's ISO text.
#include "value/datetime.h"

#include "value/digits.h"

namespace zor {

// Two paths give the same text. When every field fits its width, the digits go into a stack buffer
// and reach `out` in one append. Otherwise append_padded writes each field and copes with negative
// and over-wide values: year 12345 gives "12345" and year -1 gives "-0001".
void append_datetime_text(std::string& out, const DateTime& dt) {
    // Written by hand rather than with snprintf: the push writes three of these per client.
    auto in = [](int v, int hi) { return v >= 0 && v <= hi; };
    // These bounds guard the fast path, because write_fixed keeps only the last `width` digits of
    // an unsigned value. Without them, year 12345 would come out as "2345" and a negative field as
    // the digits of its wrapped value.
    if (in(dt.year, 9999) && in(dt.month, 99) && in(dt.day, 99) && in(dt.hour, 99) && in(dt.minute, 99) &&
        in(dt.second, 99) && in(dt.microsecond, 999999)) {
        // The usual case, every field within its width: one append of 19 or 26 characters.
        char buf[26];
        auto put = [&](std::size_t pos, int v, int width) {
            write_fixed(buf + pos, static_cast<std::uint64_t>(v), width);
        };
        put(0, dt.year, 4);
        buf[4] = '-';
        put(5, dt.month, 2);
        buf[7] = '-';
        put(8, dt.day, 2);
        buf[10] = ' ';
        put(11, dt.hour, 2);
        buf[13] = ':';
        put(14, dt.minute, 2);
        buf[16] = ':';
        put(17, dt.second, 2);
        if (dt.microsecond == 0) {
            out.append(buf, 19);
            return;
        }
        buf[19] = '.';
        put(20, dt.microsecond, 6);
        out.append(buf, 26);
        return;
    }
    append_padded(out, dt.year, 4);
    out += '-';
    append_padded(out, dt.month, 2);
    out += '-';
    append_padded(out, dt.day, 2);
    out += ' ';
    append_padded(out, dt.hour, 2);
    out += ':';
    append_padded(out, dt.minute, 2);
    out += ':';
    append_padded(out, dt.second, 2);
    if (dt.microsecond != 0) {
        out += '.';
        append_padded(out, dt.microsecond, 6);
    }
}

std::string datetime_text(const DateTime& dt) {
    std::string out;
    out.reserve(26);
    append_datetime_text(out, dt);
    return out;
}

// Hours are the plain quotient, not taken modulo 24. Worked case: 45296500000 gives 12, then 754 %
// 60 = 34, then 45296 % 60 = 56. The fraction 500000 loses five zeros to leave 5 at width 1, so
// the text is "12:34:56.5".
void append_time_of_day(std::string& out, std::int64_t usecs) {
    append_padded(out, usecs / 3600000000, 2);
    out += ':';
    append_padded(out, usecs / 60000000 % 60, 2);
    out += ':';
    append_padded(out, usecs / 1000000 % 60, 2);
    std::int64_t frac = usecs % 1000000;
    if (frac == 0) return;
    int width = 6;
    // The width shrinks with each dropped zero so that leading zeros stay: 1200 becomes 12 at
    // width 4, written ".0012".
    while (frac % 10 == 0) {
        frac /= 10;
        --width;
    }
    out += '.';
    append_padded(out, frac, width);
}

std::string server_date_text(std::int64_t year, int month, int day, bool with_time, std::int64_t usecs_of_day,
                             std::string_view zone) {
    std::string out;
    // Years of 0 and below count back from 1: year 0 is written 0001 and year -43 is written 0044,
    // and " BC" follows the time and zone.
    append_padded(out, year <= 0 ? 1 - year : year, 4);  // year 0 is 1 BC
    out += '-';
    append_padded(out, month, 2);
    out += '-';
    append_padded(out, day, 2);
    if (with_time) {
        out += ' ';
        append_time_of_day(out, usecs_of_day);
        out += zone;
    }
    if (year <= 0) out += " BC";
    return out;
}

}  // namespace zor
