// Reading User records from the users table: the column list and its scanner,
// shared by sign-in, session validation and user administration.
#pragma once

#include <pqxx/pqxx>
#include <string_view>

#include "models/users.h"

namespace kestrelon::auth {

// The columns ScanUser reads, for a users table aliased "u".
inline constexpr std::string_view kUserColumns =
    "u.id, u.username, u.password_hash, u.full_name, COALESCE(u.email, ''), u.role, u.status, "
    "u.first_login, u.failed_logins, u.locked_until, u.created_at, u.updated_at";
inline constexpr int kUserColumnCount = 12;

// Reads kUserColumns starting at column `first` of the row.
models::User ScanUser(const pqxx::row& row, int first = 0);

}  // namespace kestrelon::auth
