#pragma once
/// The date-time value and its two text forms: the program's own and the server's ISO text.

#include <cstdint>
#include <string>
#include <string_view>

namespace zor {

/// A calendar date and wall-clock time with no zone attached (a timestamp without time zone).
struct DateTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

/// 2024-03-01 00:00:00, with .ffffff only when the microsecond part is not zero.
std::string datetime_text(const DateTime& dt);

/// Appends datetime_text(dt) to `out`.
void append_datetime_text(std::string& out, const DateTime& dt);

/// Appends a time of day given in microseconds as the server writes it: HH:MM:SS and the
/// fraction of a second with its trailing zeros dropped.
void append_time_of_day(std::string& out, std::int64_t usecs);

/// The server's ISO text of a date, or of a date-time when `with_time`, for any year of its
/// range: "0044-03-15 BC", "10000-01-01 00:00:00". `zone` follows the time ("+00").
std::string server_date_text(std::int64_t year, int month, int day, bool with_time, std::int64_t usecs_of_day,
                             std::string_view zone);

}  // namespace zor
