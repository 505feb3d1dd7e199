#pragma once
/// Reads from an ERP that is a hot-standby replica: a read that the replica's recovery cancels is
/// tried again, a few times, while the run's bound leaves time for the store.

#include <functional>

#include "pg/error.h"
#include "value/deadline.h"

namespace zor {

/// Tries of the ERP statement when a hot-standby ERP's recovery cancels it.
inline constexpr int ERP_READ_TRIES = 4;

/// A new try starts only while at least this much of the run's bound is left, for the store.
inline constexpr int ERP_RETRY_RESERVE_MS = 120000;

/// Whether an error is a read cancelled by a conflict with the recovery of a hot-standby server
/// (or a deadlock with it), which a new try may not meet.
bool is_recovery_conflict(const DatabaseError& e);

/// Runs `read`. When a hot-standby ERP's recovery cancels it, waits a moment (1, 2, then 4 s),
/// calls `restart`, which throws away what the failed try handed on, and runs `read` again; up to
/// ERP_READ_TRIES tries, while `deadline` leaves ERP_RETRY_RESERVE_MS for the store. When
/// every try fails, the last error is raised, its text saying that the ERP is a replica and which
/// settings decide it. Other errors pass through at once.
void read_with_replica_retry(const std::function<void()>& read, const std::function<void()>& restart,
                             const Deadline& deadline);

}  // namespace zor
