// Connect: the one routine every program uses to open its database pool.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "db/db.h"

namespace kestrelon::db {

// Parses the URL, imposes the pool settings (25/5, 30-minute lifetime,
// 15-minute idle) whatever the URL says, creates the pool and pings the
// database once within the timeout. Errors: "unable to parse database url: %w",
// "unable to create connection pool: %w", "unable to ping database: %w".
Result<std::shared_ptr<Pool>> Connect(std::chrono::seconds timeout, std::string_view database_url);

}  // namespace kestrelon::db
