// The department-scope checker: a manager sees the departments assigned to
// them and every active department below those; administrators see all. It
// also reads the per-user permission overrides for the permission check.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/db.h"
#include "models/users.h"

namespace kestrelon::rbac {

// The acting user as far as access decisions go (its ID and Role).
using Actor = models::Actor;

// The nil UUID: a scope that matches nothing.
inline constexpr std::string_view kNilUUID = "00000000-0000-0000-0000-000000000000";

// The result of ScopeFor as one text parameter (a PostgreSQL uuid[] literal),
// for listing queries written as
//   ($1::uuid[] = '{}' OR e.department_id = ANY($1::uuid[]))
// so that the empty list of an administrator keeps every row.
std::string ScopeParam(const std::vector<std::string>& scope);

class Checker {
 public:
  explicit Checker(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  // The ids of the departments in the user's scope, in no particular order:
  // the assigned active departments and, repeatedly, their active children.
  [[nodiscard]] Result<std::vector<std::string>> GetUserDepartmentScope(std::string_view userID) const;
  [[nodiscard]] Result<bool> IsDepartmentInScope(const Actor& actor, std::string_view departmentID) const;
  // False when the employee does not exist.
  [[nodiscard]] Result<bool> IsEmployeeInScope(const Actor& actor, std::string_view employeeID) const;
  // Empty for administrators (no restriction); for a manager the scope, or
  // just the nil UUID when it is empty, so that it matches nothing.
  [[nodiscard]] Result<std::vector<std::string>> ScopeFor(const Actor& actor) const;
  // For "attendance_days", "attendance_exceptions" and "overtime_flags": the
  // row's employee is in scope; false when the row does not exist. Any other
  // table is an error.
  [[nodiscard]] Result<bool> IsRowInScope(const Actor& actor, std::string_view table, std::string_view rowID) const;

  // The first of keys that an override row of the user denies, or nullopt
  // when all are allowed (a missing row allows).
  [[nodiscard]] Result<std::optional<std::string>> FirstDenied(std::string_view userID,
                                                               const std::vector<std::string>& keys) const;
  // The permission check of one request: administrators pass; otherwise every
  // key that RequiredPermissions names for the routed path segments must be
  // allowed.
  [[nodiscard]] Result<bool> Allowed(const Actor& actor, std::string_view method,
                                     std::span<const std::string> segments) const;

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace kestrelon::rbac
