// Day numbers of the proleptic Gregorian calendar (Howard Hinnant's civil-date algorithms).
#include "value/calendar.h"

namespace zor {

namespace {

constexpr std::int64_t DAYS_PER_ERA = 146097;  // 400 years
constexpr std::int64_t DAYS_FROM_0000_03_01_TO_1970 = 719468;

}  // namespace

bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(std::int64_t year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    // Years counted from March, so that the leap day ends a year.
    year -= month <= 2 ? 1 : 0;
    // Floor division for negative years: year -1 gives (-400) / 400 = -1, so yoe is 399 and stays
    // within 0 to 399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yoe = year - era * 400;
    // Months are counted from March as 0: January is 10, giving (1530 + 2) / 5 = 306. For
    // 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 × 146097 +
    // 135080 − 719468 = 0.
    const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * DAYS_PER_ERA + doe - DAYS_FROM_0000_03_01_TO_1970;
}

CivilDate civil_from_days(std::int64_t days) {
    const std::int64_t z = days + DAYS_FROM_0000_03_01_TO_1970;
    const std::int64_t era = (z >= 0 ? z : z - (DAYS_PER_ERA - 1)) / DAYS_PER_ERA;
    const std::int64_t doe = z - era * DAYS_PER_ERA;
    // Takes out the leap days so that day 1459, the leap day closing a four-year cycle, still
    // falls in year 3.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    CivilDate date;
    date.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    date.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // mp of 10 or 11 is January or February, which belong to the next calendar year.
    date.year = yoe + era * 400 + (date.month <= 2 ? 1 : 0);
    return date;
}

}  // namespace zor
