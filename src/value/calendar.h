#pragma once
/// The proleptic Gregorian calendar, the server's own: leap years, month lengths and day numbers.

#include <cstdint>

namespace zor {

/// Whether `year` has a 29 February (year 0 is 1 BC, a leap year).
bool is_leap_year(std::int64_t year);

/// Days in `month` (1 to 12) of `year`.
int days_in_month(std::int64_t year, int month);

/// Days from 1970-01-01 to the date (negative before it).
std::int64_t days_from_civil(std::int64_t year, int month, int day);

/// The date `days` after 1970-01-01 (before it when negative).
struct CivilDate {
    std::int64_t year = 1970;
    int month = 1;
    int day = 1;
};
CivilDate civil_from_days(std::int64_t days);

}  // namespace zor
