// The migration runner: every *.sql file of a directory, in byte order, each
// executed whole; a file must be safe to run again.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "db/db.h"

namespace kestrelon::migrate {

// The *.sql files directly inside dir, sorted in byte order; empty when the
// directory cannot be listed.
std::vector<std::string> ListMigrations(const std::string& dir);

struct Failure {
  std::string message;  // the fatal message ("read migration", "apply migration")
  std::string file;     // the failing path
  Error error;
};

// Applies the files in order, calling applied(base_name) after each; stops at
// the first failure.
[[nodiscard]] std::expected<void, Failure> Apply(db::Pool& pool, const std::vector<std::string>& files,
                                                 const std::function<void(const std::string&)>& applied);

}  // namespace kestrelon::migrate
