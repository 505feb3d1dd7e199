#pragma once
/// The normalisation of the records' date-times through the local clock (mktime and localtime).

#include <vector>

#include "value/datetime.h"

namespace zor {

/// Reads the date or timestamp as local time, drops the fraction of a second and reads it back
/// through the platform's conversions (mktime and localtime).
DateTime normalise_datetime(const DateTime& dt);

/// The local days already looked at, from 1900 to 2199: whether the clock keeps one UTC offset
/// all day (1), does not (2), or has not been looked at (0). Valid for one time zone.
struct DayCache {
    std::vector<unsigned char> days;
};

/// normalise_datetime, answered without the platform's conversions for a valid date-time on a
/// local day that has no clock change (where the conversions give back the same wall-clock time).
DateTime normalise_datetime(const DateTime& dt, DayCache& cache);

}  // namespace zor
