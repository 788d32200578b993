/*
 * These tests check the fixed catalogue of permission keys and the rule that maps an HTTP method
 * and routed path to the keys a request needs. The catalogue is checked for its size, its ordering
 * and exact-case lookup. The mapping is fed the same segments the router produces, so the cases
 * show how case, trailing slashes, nested sub-resources and escaped characters change the result.
 * Routes that map to no key are listed alongside the ones that do.
 */
#include "rbac/permissions.h"

#include <gtest/gtest.h>

#include "http/app.h"

namespace kestrelon::rbac {
namespace {

// Uses the same segmenting as the router, so the rule sees exactly the pieces a real request would
// have.
std::vector<std::string> Routed(std::string_view path) { return http::RouteSegments(path); }

// There are fourteen keys, led by the two employee keys and ending with `reference.write`. Lookup
// is exact: `devices` is not a key, and a capitalised resource name is rejected.
TEST(PermissionKeys, FourteenInResourceOrder) {
  const auto& keys = PermissionKeys();
  ASSERT_EQ(keys.size(), 14u);
  EXPECT_EQ(keys.front(), "employees.read");
  EXPECT_EQ(keys[1], "employees.write");
  EXPECT_EQ(keys.back(), "reference.write");
  EXPECT_TRUE(IsPermissionKey("notifications.write"));
  EXPECT_FALSE(IsPermissionKey("devices.read"));
  EXPECT_FALSE(IsPermissionKey("Employees.read"));
}

// GET and HEAD map to `.read`; POST, PUT and DELETE map to `.write`. Segment matching ignores case
// and a trailing slash.
TEST(RequiredPermissions, PathToKeys) {
  using Keys = std::vector<std::string>;
  struct Case {
    std::string method, path;
    Keys want;
  };
  // Certain employee sub-resources add a second key for their own area, such as stats and punches
  // for attendance or schedule for rosters. Mappings and import add none.
  const Case cases[] = {
      {"GET", "/api/v1/employees", {"employees.read"}},
      {"GET", "/API/V1/Employees", {"employees.read"}},
      {"GET", "/api/v1/employees/", {"employees.read"}},
      {"HEAD", "/api/v1/employees", {"employees.read"}},
      {"POST", "/api/v1/employees", {"employees.write"}},
      {"GET", "/api/v1/employees/1/stats", {"employees.read", "attendance.read"}},
      {"GET", "/api/v1/employees/1/punches", {"employees.read", "attendance.read"}},
      {"POST", "/api/v1/employees/1/punches", {"employees.write", "attendance.write"}},
      {"GET", "/api/v1/employees/1/attendance", {"employees.read", "attendance.read"}},
      {"GET", "/api/v1/employees/1/schedule", {"employees.read", "rosters.read"}},
      {"PUT", "/api/v1/employees/1/schedule/pattern", {"employees.write", "rosters.write"}},
      {"POST", "/api/v1/employees/1/Schedule/apply/", {"employees.write", "rosters.write"}},
      {"GET", "/api/v1/employees/1/mappings", {"employees.read"}},
      {"POST", "/api/v1/employees/import/preview", {"employees.write"}},
      {"POST", "/api/v1/periods", {"reference.write"}},
      {"GET", "/api/v1/periods/1/readiness", {"reference.read"}},
      {"DELETE", "/api/v1/holidays/1", {"reference.write"}},
      {"PUT", "/api/v1/absence-codes/1/active", {"reference.write"}},
      {"GET", "/api/v1/shifts", {"reference.read"}},
      {"GET", "/api/v1/departments", {"reference.read"}},
      {"PUT", "/api/v1/positions/1", {"reference.write"}},
      {"POST", "/api/v1/rosters/publish", {"rosters.write"}},
      {"POST", "/api/v1/attendance/exceptions/1/resolve", {"attendance.write"}},
      {"POST", "/api/v1/overtime/flags/1/decision", {"overtime.write"}},
      {"GET", "/api/v1/reports/daily", {"reports.read"}},
      {"GET", "/api/v1/notifications", {"notifications.read"}},
      // No key: sign-in routes, status, and administrator-only areas.
      {"GET", "/api/v1/auth/me", {}},
      {"POST", "/api/v1/AUTH/change-password", {}},
      {"GET", "/api/v1/status", {}},
      {"GET", "/api/v1/users", {}},
      {"POST", "/api/v1/devices/1/collect", {}},
      {"GET", "/api/v1/export/batches", {}},
      {"GET", "/api/v1/audit", {}},
      {"GET", "/api/v1/punches/unmapped", {}},
      {"GET", "/api/v1/nonexistent", {}},
      // The rule reads the pieces the router matches, escapes undecoded: an
      // escaped slash inside an id does not move the third piece, and an
      // escaped letter or a doubled slash names no resource because no
      // route matches such a path either (it is answered 404).
      {"GET", "/api/v1/employees/x%2Fy/stats", {"employees.read", "attendance.read"}},
      {"GET", "/api/v1/employees/x%2F/schedule", {"employees.read", "rosters.read"}},
      {"GET", "/api/v1/%65mployees", {}},
      {"GET", "/api/v1//employees", {}},
      {"GET", "/api/v1/employees/1//stats", {"employees.read"}},
  };
  // The method and path are streamed with each failure, so the failing case can be named.
  for (const Case& c : cases) {
    EXPECT_EQ(RequiredPermissions(c.method, Routed(c.path)), c.want) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace kestrelon::rbac
