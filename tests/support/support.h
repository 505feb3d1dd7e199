#pragma once
// Test support, linked into every test executable: the throwaway PostgreSQL cluster and PgBouncer,
// SQL helpers and ERP fixtures, the program run as a process, loopback sockets, the local-zone
// fixture, captured output, and owning values and records built through the program's own path.

#include <gtest/gtest.h>

#include "builders.h"
#include "cluster.h"
#include "local_zone.h"
#include "loopback.h"
#include "output.h"
#include "pgbouncer.h"
#include "process.h"
#include "sql.h"
#include "values.h"
