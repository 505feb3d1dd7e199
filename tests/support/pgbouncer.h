#pragma once
// PgBouncer in front of the cluster of this test process, in each pool mode a test asks for.

#include <string>

namespace zor_test {

/// PgBouncer in front of the cluster of this test process, listening on a free loopback port with
/// `pool_mode` "transaction", "session" or "statement" and otherwise the package's defaults (no startup
/// parameter ignored); the cluster's superuser logs in with its password. Started on first use
/// for each mode, stopped with the cluster. Returns its port.
const std::string& pgbouncer_port(const std::string& pool_mode);

}  // namespace zor_test
