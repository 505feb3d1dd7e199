#pragma once
/// The libpq layer's one wait: for its socket, never past the deadline it is given.

#include "value/deadline.h"

namespace zor {

/// Waits until `fd` is readable (or writable); raises TimeoutException when `deadline` passes
/// first. A deadline that bounds nothing waits as long as it takes.
void wait_for_socket(int fd, bool for_write, const Deadline& deadline);

}  // namespace zor
