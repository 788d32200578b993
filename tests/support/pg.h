// Test databases: each test program gets its own database, named NAME_test,
// built from the project's migration files on the test cluster.
#pragma once

#include <memory>
#include <string>

#include "db/db.h"

namespace kestrelon::testing {

// The source and build directories (set by CTest).
std::string SourceDir();
std::string BinaryDir();

// Drops and re-creates NAME_test on the test cluster, applies every migration
// and returns its URL. Fails the test (fatal) when no cluster is configured.
std::string FreshDatabase(const std::string& name);
// An empty NAME_test database (no migrations).
std::string EmptyDatabase(const std::string& name);
// A pool on a database URL (fatal on failure).
std::shared_ptr<db::Pool> OpenPool(const std::string& url);

}  // namespace kestrelon::testing
