// Normalises date-times through the local clock, and skips the conversions on days without a clock change.
#include "discovery/local_datetime.h"

#include <ctime>

#include "value/calendar.h"

namespace zor {

namespace {

constexpr int FIRST_YEAR = 1900;
constexpr int LAST_YEAR = 2199;

// Days from the first day of the cache to the date.
std::size_t day_number(int y, int m, int d) {
    return static_cast<std::size_t>(days_from_civil(y, m, d) - days_from_civil(FIRST_YEAR, 1, 1));
}

// Whether every wall-clock time of the local day reads back unchanged through mktime and
// localtime: the UTC offset is the same at every whole hour and at 23:59:59, and the hours are
// 3600 seconds apart. A day with a clock change (skipped or repeated times) is not.
bool steady_day(int y, int m, int d) {
    std::time_t first = 0;
    long first_offset = 0;
    for (int h = 0; h <= 24; ++h) {
        const bool last = h == 24;
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = m - 1;
        tm.tm_mday = d;
        tm.tm_hour = last ? 23 : h;
        tm.tm_min = last ? 59 : 0;
        tm.tm_sec = last ? 59 : 0;
        tm.tm_isdst = -1;
        const std::time_t t = std::mktime(&tm);
        std::tm back{};
        if (localtime_r(&t, &back) == nullptr) return false;
        if (back.tm_year != y - 1900 || back.tm_mon != m - 1 || back.tm_mday != d || back.tm_hour != (last ? 23 : h) ||
            back.tm_min != (last ? 59 : 0) || back.tm_sec != (last ? 59 : 0)) {
            return false;
        }
        if (h == 0) {
            first = t;
            first_offset = back.tm_gmtoff;
            continue;
        }
        if (back.tm_gmtoff != first_offset || t - first != (last ? 86399 : 3600 * h)) return false;
    }
    return true;
}

}  // namespace

DateTime normalise_datetime(const DateTime& dt) {
    std::tm tm{};
    tm.tm_year = dt.year - 1900;
    tm.tm_mon = dt.month - 1;
    tm.tm_mday = dt.day;
    tm.tm_hour = dt.hour;
    tm.tm_min = dt.minute;
    tm.tm_sec = dt.second;
    tm.tm_isdst = -1;  // let the conversion decide daylight saving
    const std::time_t seconds = std::mktime(&tm);
    std::tm back{};
    if (localtime_r(&seconds, &back) == nullptr)
        return DateTime{dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, 0};
    return DateTime{back.tm_year + 1900, back.tm_mon + 1, back.tm_mday, back.tm_hour, back.tm_min, back.tm_sec, 0};
}

DateTime normalise_datetime(const DateTime& dt, DayCache& cache) {
    const bool valid = dt.year >= FIRST_YEAR && dt.year <= LAST_YEAR && dt.month >= 1 && dt.month <= 12 &&
                       dt.day >= 1 && dt.day <= days_in_month(dt.year, dt.month) && dt.hour >= 0 && dt.hour <= 23 &&
                       dt.minute >= 0 && dt.minute <= 59 && dt.second >= 0 && dt.second <= 59;
    if (!valid) return normalise_datetime(dt);
    if (cache.days.empty()) cache.days.resize(day_number(LAST_YEAR + 1, 1, 1));
    unsigned char& day = cache.days[day_number(dt.year, dt.month, dt.day)];
    if (day == 0) day = steady_day(dt.year, dt.month, dt.day) ? 1 : 2;
    if (day == 2) return normalise_datetime(dt);
    return DateTime{dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, 0};
}

}  // namespace zor
