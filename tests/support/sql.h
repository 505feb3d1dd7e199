#pragma once
// SQL on the test cluster as its superuser: databases, statements, texts of query results, and
// the ERP fixtures.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster.h"

namespace zor_test {

/// Creates a new database with a unique name built from `prefix`; returns its name.
std::string create_database(std::string_view prefix, std::string_view extra_options = "");

/// Runs SQL (one or more statements) on a database as the superuser; throws on error.
void exec_sql(const std::string& db, const std::string& sql);

/// Runs a query and returns every row as texts (nullopt for NULL).
using TextRow = std::vector<std::optional<std::string>>;
std::vector<TextRow> query_sql(const std::string& db, const std::string& sql);

/// The one value of a query returning one row and one column ("" for NULL).
std::string query_value(const std::string& db, const std::string& sql);

/// The same three on a database of another cluster (an OwnCluster's).
void exec_sql(const Cluster& on, const std::string& db, const std::string& sql);
std::vector<TextRow> query_sql(const Cluster& on, const std::string& db, const std::string& sql);
std::string query_value(const Cluster& on, const std::string& db, const std::string& sql);

/// Path of a file of the source tree, by its path relative to the repository root.
std::string source_path(const std::string& relative_path);

/// Contents of a file of the source tree, by its path relative to the repository root.
std::string source_file(const std::string& relative_path);

/// Creates a database with the ERP tables (empty); returns its name.
std::string create_erp_database(std::string_view extra_options = "");

/// Fills an ERP database with `n` overdue clients (ids 1..n), each with one contract and address.
void load_many_clients(const std::string& db, int n);

}  // namespace zor_test
