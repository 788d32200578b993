// Department scope and permission overrides against PostgreSQL.
#include "rbac/checker.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "http/app.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::rbac {
namespace {

// Turns a raw path into the segments the router matches, which is the form `Allowed` and
// `RequiredPermissions` take.
std::vector<std::string> Routed(std::string_view path) { return http::RouteSegments(path); }

// The fixture opens one fresh database per suite and builds the department tree once, so every
// test shares the same pool and the six department ids.
class CheckerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The tree is inserted parent first, because each child's insert needs the id its parent's
    // insert returned.
    pool_ = testing::OpenPool(testing::FreshDatabase("rbac_checker"));
    // a (active) -> b (inactive) -> c (active); a -> d -> e (both active);
    // f (inactive, assigned directly).
    a_ = Dept("A", std::nullopt, true);
    b_ = Dept("B", a_, false);
    c_ = Dept("C", b_, true);
    d_ = Dept("D", a_, true);
    e_ = Dept("E", d_, true);
    f_ = Dept("F", std::nullopt, false);
  }
  static void TearDownTestSuite() { pool_.reset(); }

  // Inserts a department whose code also serves as its name. A `nullopt` parent binds as NULL,
  // which makes it a root. Returns the new row's id as text.
  static std::string Dept(const std::string& code, const std::optional<std::string>& parent, bool active) {
    auto r = pool_->Exec(
        "INSERT INTO departments (code, name, parent_id, is_active) VALUES ($1, $1, $2::uuid, $3) RETURNING id", code,
        parent, active);
    EXPECT_TRUE(r) << r.error().text();
    return (*r)[0][0].c_str();
  }
  // Creates a user with `first_login` off and links it to each listed department; an empty list
  // leaves the user with no department at all.
  static std::string User(const std::string& name, const std::string& role, const std::vector<std::string>& depts) {
    const std::string id = testing::InsertUser(*pool_, {.username = name, .role = role, .first_login = false});
    for (const auto& d : depts) {
      EXPECT_TRUE(pool_->Exec("INSERT INTO user_departments (user_id, department_id) VALUES ($1, $2)", id, d));
    }
    return id;
  }
  // Inserts an active full-time employee with fixed names and hire date; only the code and the
  // department vary.
  static std::string Employee(const std::string& code, const std::string& dept) {
    auto r = pool_->Exec(
        "INSERT INTO employees (employee_code, first_name, last_name, department_id, employment_type, hire_date, "
        "status) "
        "VALUES ($1, 'F', 'L', $2, 'full_time', '2024-01-01', 'active') RETURNING id",
        code, dept);
    EXPECT_TRUE(r) << r.error().text();
    return (*r)[0][0].c_str();
  }
  // Sorts a copy so that id lists are compared as sets, whatever order the checker returns them
  // in.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  static inline std::shared_ptr<db::Pool> pool_;
  static inline std::string a_, b_, c_, d_, e_, f_;
};

// The scope is built from the assigned departments plus their active descendants. An inactive
// department is not walked past, and an inactive assignment yields nothing.
TEST_F(CheckerTest, ScopeWalksActiveDescendantsOnly) {
  Checker chk(pool_);
  struct Case {
    std::string name;
    std::vector<std::string> assigned;
    std::vector<std::string> want;
  };
  // Assigning a gives a, d and e; b is inactive, so neither b nor c is reached. Assigning c
  // directly still yields c, even though its parent b is inactive. Assigning both a and d still
  // yields e only once.
  const Case cases[] = {
      {"top", {a_}, {a_, d_, e_}},
      {"below-inactive", {c_}, {c_}},
      {"overlap", {a_, d_}, {a_, d_, e_}},
      {"inactive-assignment", {f_}, {}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    // A separate user per case, with a name that differs per case, keeps one case's assignments
    // out of the next.
    const std::string id = User("scope-" + c.name, "manager", c.assigned);
    auto scope = chk.GetUserDepartmentScope(id);
    ASSERT_TRUE(scope) << scope.error().text();
    EXPECT_EQ(Sorted(*scope), Sorted(c.want)) << c.name;
  }
}

TEST_F(CheckerTest, EmployeesRowsAndScopeLists) {
  Checker chk(pool_);
  const Actor manager{User("mgr-rows", "manager", {a_}), "", "manager"};
  const Actor empty{User("mgr-empty", "manager", {}), "", "manager"};
  const Actor admin{User("admin-rows", "admin", {}), "", "admin"};
  const std::string inE = Employee("E1", e_);
  const std::string inC = Employee("C1", c_);
  const std::string missing = "6f1c2d4e-0000-4000-8000-000000000000";

  // The manager's scope is a, d and e, so an employee in e is in scope. One in c, or an id with no
  // employees row, is not.
  EXPECT_TRUE(*chk.IsEmployeeInScope(manager, inE));
  EXPECT_FALSE(*chk.IsEmployeeInScope(manager, inC));  // below an inactive department
  EXPECT_FALSE(*chk.IsEmployeeInScope(manager, missing));
  EXPECT_FALSE(*chk.IsEmployeeInScope(empty, inE));
  // The admin passes scope checks even for c and for the inactive f, which no manager scope
  // reaches.
  EXPECT_TRUE(*chk.IsEmployeeInScope(admin, inC));
  EXPECT_TRUE(*chk.IsDepartmentInScope(manager, e_));
  EXPECT_FALSE(*chk.IsDepartmentInScope(manager, b_));
  EXPECT_TRUE(*chk.IsDepartmentInScope(admin, f_));

  // `ScopeFor` gives the admin an empty list, meaning no restriction. A manager with no
  // departments gets a single nil UUID instead, so the filter below matches no row.
  EXPECT_EQ(*chk.ScopeFor(admin), std::vector<std::string>{});
  EXPECT_EQ(*chk.ScopeFor(empty), std::vector<std::string>{std::string(kNilUUID)});
  EXPECT_EQ(Sorted(*chk.ScopeFor(manager)), Sorted({a_, d_, e_}));

  // The list as a query parameter: empty keeps every row, the nil UUID none.
  const std::string listSql =
      "SELECT count(*) FROM employees e WHERE e.id IN ($2::uuid, $3::uuid) "
      "AND ($1::uuid[] = '{}' OR e.department_id = ANY($1::uuid[]))";
  // With `inE` and `inC` as the only candidates, admin counts 2, manager counts 1 (only e is in
  // scope) and the empty manager counts 0.
  for (const auto& [actor, want] : {std::pair{admin, 2}, std::pair{manager, 1}, std::pair{empty, 0}}) {
    auto n = pool_->Exec(listSql, ScopeParam(*chk.ScopeFor(actor)), inE, inC);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ((*n)[0][0].as<int>(), want) << actor.ID;
  }

  // Both employees get a day on the same date, so the scope result can only depend on which
  // employee owns the row.
  auto day = pool_->Exec(
      "INSERT INTO attendance_days (employee_id, work_date, day_status) VALUES ($1, '2025-03-03', 'present') RETURNING "
      "id",
      inE);
  ASSERT_TRUE(day) << day.error().text();
  const std::string dayID = (*day)[0][0].c_str();
  auto otherDay = pool_->Exec(
      "INSERT INTO attendance_days (employee_id, work_date, day_status) VALUES ($1, '2025-03-03', 'present') RETURNING "
      "id",
      inC);
  ASSERT_TRUE(otherDay);
  // Each attendance row is judged through the department of the employee it belongs to.
  EXPECT_TRUE(*chk.IsRowInScope(manager, "attendance_days", dayID));
  EXPECT_FALSE(*chk.IsRowInScope(manager, "attendance_days", (*otherDay)[0][0].c_str()));
  // Even the admin gets false when the row id does not exist in the named table.
  EXPECT_FALSE(*chk.IsRowInScope(admin, "attendance_days", missing));
  // A real `attendance_days` id that is looked up in `overtime_flags` finds no row there, so the
  // result is false.
  EXPECT_FALSE(*chk.IsRowInScope(manager, "overtime_flags", dayID));
  // A table that the checker does not map is reported as an error, not as a false result.
  auto bad = chk.IsRowInScope(admin, "employees", inE);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "table \"employees\" is not scope-checked");
}

TEST_F(CheckerTest, PermissionOverrides) {
  Checker chk(pool_);
  const Actor manager{User("mgr-perm", "manager", {a_}), "", "manager"};
  const Actor admin{User("admin-perm", "admin", {}), "", "admin"};
  // Writes the same override for both users. The upsert lets a later call for the same key replace
  // the earlier `allowed` value.
  auto deny = [&](const std::string& key, bool allowed) {
    ASSERT_TRUE(
        pool_->Exec("INSERT INTO user_permissions (user_id, permission, allowed) VALUES ($1, $2, $3) "
                    "ON CONFLICT (user_id, permission) DO UPDATE SET allowed = EXCLUDED.allowed",
                    manager.ID, key, allowed));
    ASSERT_TRUE(
        pool_->Exec("INSERT INTO user_permissions (user_id, permission, allowed) VALUES ($1, $2, $3) "
                    "ON CONFLICT (user_id, permission) DO UPDATE SET allowed = EXCLUDED.allowed",
                    admin.ID, key, allowed));
  };
  // With no overrides stored, the manager role already grants `employees.read`.
  EXPECT_TRUE(*chk.Allowed(manager, "GET", Routed("/api/v1/employees")));
  deny("attendance.read", false);
  // An override with `allowed` true leaves the grant as it was; the POST check at the end relies
  // on it.
  deny("employees.write", true);
  EXPECT_TRUE(*chk.Allowed(manager, "GET", Routed("/api/v1/employees")));
  // The stats route needs both `employees.read` and `attendance.read`, and the second is now
  // denied.
  EXPECT_FALSE(*chk.Allowed(manager, "GET", Routed("/api/v1/employees/x/stats")));
  // The admin passes even though it holds the same deny override.
  EXPECT_TRUE(*chk.Allowed(admin, "GET", Routed("/api/v1/employees/x/stats")));
  // `FirstDenied` walks the keys in the order given and returns the first one denied. With only
  // `attendance.read` denied, that is the second key.
  EXPECT_EQ(**chk.FirstDenied(manager.ID, {"employees.read", "attendance.read"}), "attendance.read");
  deny("employees.read", false);
  // Once `employees.read` is denied too, it comes first in the list, so it is the one returned.
  EXPECT_EQ(**chk.FirstDenied(manager.ID, {"employees.read", "attendance.read"}), "employees.read");
  // Case and a trailing slash do not change the key the path maps to, so all three spellings are
  // denied.
  for (const char* path : {"/api/v1/employees", "/api/v1/EMPLOYEES", "/api/v1/employees/"}) {
    EXPECT_FALSE(*chk.Allowed(manager, "GET", Routed(path))) << path;
  }
  // `auth/me` needs no key, and the POST needs `employees.write`, which is still granted.
  EXPECT_TRUE(*chk.Allowed(manager, "GET", Routed("/api/v1/auth/me")));
  EXPECT_TRUE(*chk.Allowed(manager, "POST", Routed("/api/v1/employees")));
}

}  // namespace
}  // namespace kestrelon::rbac
