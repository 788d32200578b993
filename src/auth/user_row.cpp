/*
 * Fills a User record from a result row laid out in the order of kUserColumns.
 */
#include "auth/user_row.h"

#include "db/db.h"

namespace kestrelon::auth {

// Column order must match kUserColumns exactly. With first = 3, for example, the user fields are
// read from columns 3 through 14 of a joined row.
models::User ScanUser(const pqxx::row& row, int first) {
  models::User u;
  u.ID = row[first + 0].c_str();
  u.Username = row[first + 1].c_str();
  u.PasswordHash = row[first + 2].c_str();
  u.FullName = row[first + 3].c_str();
  u.Email = row[first + 4].c_str();
  u.Role = row[first + 5].c_str();
  u.Status = row[first + 6].c_str();
  u.FirstLogin = row[first + 7].as<bool>();
  u.FailedLogins = row[first + 8].as<int>();
  u.LockedUntil = db::GetOptTime(row[first + 9]);
  u.CreatedAt = db::GetTime(row[first + 10]);
  u.UpdatedAt = db::GetTime(row[first + 11]);
  return u;
}

}  // namespace kestrelon::auth
