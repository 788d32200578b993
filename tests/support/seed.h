// Small row builders for database tests: users, departments, employees,
// devices, raw punches, mappings, shifts and published roster days; counts and
// table resets.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "common/time.h"
#include "db/db.h"
#include "support/time.h"

namespace kestrelon::testing {

// Runs one statement and fails the test (fatal) on error.
template <class... Args>
pqxx::result MustExec(db::Pool& pool, std::string_view sql, Args&&... args) {
  auto r = pool.Exec(sql, std::forward<Args>(args)...);
  if (!r) {
    std::fprintf(stderr, "test SQL failed: %s\n%.*s\n", r.error().text().c_str(), static_cast<int>(sql.size()),
                 sql.data());
    std::abort();
  }
  return *r;
}

// The first column of the first row as a number; a failed query fails the
// test (not fatally) and answers -1.
template <class... Args>
int64_t CountRows(db::Pool& pool, std::string_view sql, Args&&... args) {
  auto r = pool.Exec(sql, std::forward<Args>(args)...);
  EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().text();
  return r && !r->empty() ? (*r)[0][0].template as<int64_t>() : -1;
}

// Empties the tables (and, through CASCADE, those that refer to them).
void ResetTables(db::Pool& pool, std::initializer_list<std::string_view> tables);

struct UserRow {
  std::string username;
  std::string role = "admin";
  std::string password_hash = "x";
  std::string full_name = "";  // the user name when empty
  std::string status = "active";
  bool first_login = true;
};
std::string InsertUser(db::Pool& pool, const UserRow& u);

std::string InsertDepartment(db::Pool& pool, const std::string& code);
std::string InsertEmployee(db::Pool& pool, const std::string& department_id, const std::string& code,
                           std::optional<std::string> termination_date = std::nullopt);
struct DeviceRow {
  std::string name;
  std::string ip = "127.0.0.1";
  int port = 5010;
  int device_code = 1;
  bool active = true;
};
std::string InsertDevice(db::Pool& pool, const DeviceRow& d);
// The same by position: name, port, device code.
std::string InsertDevice(db::Pool& pool, const char* name, int port = 5010, int device_code = 1);
// A raw punch with its "pending" state row.
int64_t InsertRawPunch(db::Pool& pool, const std::string& device_id, const std::string& user_code, Instant at,
                       int punch_type = 0);
std::string InsertMapping(db::Pool& pool, const std::string& user_code, const std::string& employee_id,
                          std::optional<std::string> device_id, const std::string& valid_from,
                          std::optional<std::string> valid_to = std::nullopt);
// A shift template "HH:MM".."HH:MM" with allowances of 120/240 minutes.
std::string InsertShift(db::Pool& pool, const std::string& code, const std::string& start, const std::string& end,
                        int unpaid_break = 0, int grace = 5);
// A published roster day (the snapshot is taken by the database).
std::string PublishRoster(db::Pool& pool, const std::string& employee_id, const std::string& work_date,
                          std::optional<std::string> shift_id, bool day_off = false);

}  // namespace kestrelon::testing
