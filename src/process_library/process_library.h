#pragma once
/// The program's interface to the process library: the run-time limiter with its
/// TimeoutException and the run's deadline, and `launch`.

#include "process_library/deadline.h"
#include "process_library/launcher.h"
#include "process_library/runtime_limiter.h"
