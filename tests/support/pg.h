// Test databases: each test program gets its own database, named NAME_test,
// cloned from a template that holds the project's migrations (built once per
// cluster and rebuilt when the migration files change).
#pragma once

#include <memory>
#include <string>

#include "db/db.h"

namespace kestrelon::testing {

// The source and build directories (set by CTest).
std::string SourceDir();
std::string BinaryDir();

// The test cluster's maintenance URL (KS_TEST_DATABASE_URL), and the URL of
// another database on the same cluster.
std::string ClusterURL();
std::string DatabaseURL(const std::string& db);

// Drops and re-creates NAME_test on the test cluster as a copy of the
// migrated template and returns its URL. Fails the test (fatal) when no
// cluster is configured or the template cannot be built.
std::string FreshDatabase(const std::string& name);
// An empty NAME_test database (no migrations).
std::string EmptyDatabase(const std::string& name);
// A pool on a database URL (fatal on failure).
std::shared_ptr<db::Pool> OpenPool(const std::string& url);

}  // namespace kestrelon::testing
