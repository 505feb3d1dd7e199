#pragma once
/// The run's clock: the current local date and time.

#include "value/datetime.h"

namespace zor {

/// The current local date and time, with microseconds and no zone.
DateTime get_timestamp();

}  // namespace zor
