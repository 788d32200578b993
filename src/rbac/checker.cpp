/*
 * Answers department-scope and permission questions for an Actor. The scope CTE collects a user's
 * active departments and their active descendants, and the department and employee checks run it
 * with an EXISTS test. IsRowInScope maps a row of one of three fixed tables to its employee and
 * reuses the employee check. Admins pass every scope and permission test without a query. Allowed
 * derives the required keys from the method and path, and FirstDenied looks for an explicit false
 * override; a key with no override row counts as granted.
 */
#include "rbac/checker.h"

#include <algorithm>
#include <map>

#include "common/text.h"
#include "common/uuid.h"
#include "rbac/permissions.h"

namespace kestrelon::rbac {

namespace {

// An inactive department ends its branch: the recursion only walks active
// children, and UNION keeps the walk finite even over a cycle.
#define KS_SCOPE_CTE                                                                    \
  "WITH RECURSIVE scope(id) AS ("                                                       \
  " SELECT d.id FROM user_departments ud JOIN departments d ON d.id = ud.department_id" \
  " WHERE ud.user_id = $1::uuid AND d.is_active"                                        \
  " UNION"                                                                              \
  " SELECT c.id FROM departments c JOIN scope s ON c.parent_id = s.id WHERE c.is_active) "

// UNION merges a department that is reached twice, so each id is listed once.
constexpr std::string_view kSelectScope = KS_SCOPE_CTE "SELECT id::text FROM scope";
constexpr std::string_view kDepartmentInScope = KS_SCOPE_CTE "SELECT EXISTS (SELECT 1 FROM scope WHERE id = $2::uuid)";
// An employee counts only through its own department_id, so an employee without a department never
// matches.
constexpr std::string_view kEmployeeInScope = KS_SCOPE_CTE
    "SELECT EXISTS (SELECT 1 FROM employees e JOIN scope s ON s.id = e.department_id WHERE e.id = $2::uuid)";
#undef KS_SCOPE_CTE

constexpr std::string_view kEmployeeExists = "SELECT EXISTS (SELECT 1 FROM employees WHERE id = $1::uuid)";

// The fixed statement per scope-checked table: its row's employee.
const std::map<std::string, std::string, std::less<>>& RowEmployeeQueries() {
  // The table name is only looked up here and never spliced into SQL, and only these three tables
  // can be checked.
  static const std::map<std::string, std::string, std::less<>> q = {
      {"attendance_days", "SELECT employee_id::text FROM attendance_days WHERE id = $1::uuid"},
      {"attendance_exceptions", "SELECT employee_id::text FROM attendance_exceptions WHERE id = $1::uuid"},
      {"overtime_flags", "SELECT employee_id::text FROM overtime_flags WHERE id = $1::uuid"},
  };
  return q;
}

constexpr std::string_view kSelectOverrides =
    "SELECT permission, allowed FROM user_permissions WHERE user_id = $1::uuid";

}  // namespace

// Builds a PostgreSQL array literal. Ids that are not UUIDs are dropped silently, so ["bad", U1,
// U2] gives "{U1,U2}" and an empty list gives "{}".
std::string ScopeParam(const std::vector<std::string>& scope) {
  // Only canonical UUIDs are let in, so nothing needs quoting.
  std::string out = "{";
  for (const auto& id : scope) {
    auto canonical = ParseUUID(id);
    if (!canonical) continue;
    // A size above 1 means an id is already written after "{", so commas go only between ids.
    if (out.size() > 1) out += ',';
    out += *canonical;
  }
  return out + "}";
}

Result<std::vector<std::string>> Checker::GetUserDepartmentScope(std::string_view userID) const {
  // A non-UUID user id yields an empty scope without a query, so the $1::uuid cast never fails.
  if (!IsUUID(userID)) return std::vector<std::string>{};
  auto rows = pool_->Exec(kSelectScope, std::string(userID));
  if (!rows) return Fail("failed to read department scope: ", rows.error());
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const auto& row : *rows) ids.emplace_back(row[0].c_str());
  return ids;
}

Result<bool> Checker::IsDepartmentInScope(const Actor& actor, std::string_view departmentID) const {
  if (actor.IsAdmin()) return true;
  // Malformed ids answer false rather than an error.
  if (!IsUUID(departmentID) || !IsUUID(actor.ID)) return false;
  auto rows = pool_->Exec(kDepartmentInScope, actor.ID, std::string(departmentID));
  if (!rows) return Fail("failed to check department scope: ", rows.error());
  // EXISTS always returns exactly one row.
  return (*rows)[0][0].as<bool>();
}

Result<bool> Checker::IsEmployeeInScope(const Actor& actor, std::string_view employeeID) const {
  if (actor.IsAdmin()) return true;
  if (!IsUUID(employeeID) || !IsUUID(actor.ID)) return false;
  auto rows = pool_->Exec(kEmployeeInScope, actor.ID, std::string(employeeID));
  if (!rows) return Fail("failed to check employee scope: ", rows.error());
  return (*rows)[0][0].as<bool>();
}

Result<std::vector<std::string>> Checker::ScopeFor(const Actor& actor) const {
  if (actor.IsAdmin()) return std::vector<std::string>{};
  auto scope = GetUserDepartmentScope(actor.ID);
  if (!scope) return Fail(scope.error());
  // An empty list is returned only for admins; a non-admin with no departments gets one nil UUID
  // instead, so the two cases stay distinguishable.
  if (scope->empty()) return std::vector<std::string>{std::string(kNilUUID)};
  return scope;
}

Result<bool> Checker::IsRowInScope(const Actor& actor, std::string_view table, std::string_view rowID) const {
  const auto& queries = RowEmployeeQueries();
  auto q = queries.find(table);
  // An unknown table is an error, not a denial.
  if (q == queries.end()) return Fail(Error::Plain("table " + Quote(table) + " is not scope-checked"));
  if (!IsUUID(rowID)) return false;
  auto rows = pool_->Exec(q->second, std::string(rowID));
  if (!rows) return Fail("failed to read row for scope check: ", rows.error());
  // A missing row or a null employee is out of scope.
  if (rows->empty() || (*rows)[0][0].is_null()) return false;
  return IsEmployeeInScope(actor, (*rows)[0][0].c_str());
}

Result<std::optional<std::string>> Checker::FirstDenied(std::string_view userID,
                                                        const std::vector<std::string>& keys) const {
  if (keys.empty()) return std::optional<std::string>();
  auto rows = pool_->Exec(kSelectOverrides, std::string(userID));
  if (!rows) return Fail("failed to read permissions: ", rows.error());
  std::map<std::string, bool, std::less<>> overrides;
  // If a permission appears in several rows, the last row read wins.
  for (const auto& row : *rows) overrides[row[0].c_str()] = row[1].as<bool>();
  // Keys are tested in the given order, and the first one overridden to false is returned.
  for (const std::string& key : keys) {
    auto it = overrides.find(key);
    if (it != overrides.end() && !it->second) return std::optional<std::string>(key);
  }
  return std::optional<std::string>();
}

Result<bool> Checker::Allowed(const Actor& actor, std::string_view method,
                              std::span<const std::string> segments) const {
  if (actor.IsAdmin()) return true;
  const auto keys = RequiredPermissions(method, segments);
  // A route that requires no keys is allowed for every actor.
  if (keys.empty()) return true;
  auto denied = FirstDenied(actor.ID, keys);
  if (!denied) return Fail(denied.error());
  return !denied->has_value();
}

}  // namespace kestrelon::rbac
