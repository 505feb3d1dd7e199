#pragma once
/// The overdue-client statement and the fetch that reads it from the ERP database, tried again
/// when a hot-standby ERP's recovery cancels it (discovery/replica_retry.h).

#include <functional>
#include <span>
#include <string>

#include "pg/statement.h"

namespace zor {

/// One row per client with overdue open titles; 13 positional columns.
extern const std::string OVERDUE_CLIENTS_QUERY;

/// Reads every overdue client of the ERP named by the run settings, handing each row to `on_row`
/// as it arrives. A read cancelled by a recovery conflict is tried again on a new connection,
/// after a short pause and after `restart`, which throws away what the failed try handed on; up to
/// ERP_READ_TRIES tries, while the run's bound leaves time for the store. When every try fails, the
/// last error is raised, its text saying that the ERP is a replica and which settings decide it.
void read_overdue_clients(const std::function<void()>& restart, const RowHandler& on_row);

}  // namespace zor
