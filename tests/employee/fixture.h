// The assembled API on a database emptied of organisation, clock and
// attendance rows before each test, with helpers to build employees through
// the routes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rbac/checker.h"
#include "support/api_fixture.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::testing {

class EmployeeApiTest : public ::testing::Test {
 protected:
  static void OpenDatabase(const std::string& name) { pool_ = OpenPool(FreshDatabase(name)); }
  static void TearDownTestSuite() { pool_.reset(); }

  void SetUp() override {
    MustExec(*pool_,
             "TRUNCATE audit_events, attendance_sessions, attendance_exceptions, attendance_adjustments, "
             "attendance_days, attendance_recalc_requests, overtime_flags, periods, roster_assignments, punch_events, "
             "clock_raw_punch_state, clock_raw_punches, device_user_mappings, device_user_inventory, devices, "
             "employees, positions, user_departments, departments CASCADE");
    // A fresh server per test: its own sign-in counters.
    api_ = std::make_unique<ApiServer>(pool_);
    admin_ = std::make_unique<HttpClient>(api_->Admin());
  }
  void TearDown() override {
    admin_.reset();
    api_.reset();
  }

  HttpClient& admin() { return *admin_; }

  // Today's date in the site zone of the test server (UTC).
  static std::string Today(int plusDays = 0) {
    return FormatDate(DateOfUTC(SystemNow()) + std::chrono::days(plusDays));
  }
  static std::string Midnight(const std::string& date) { return date + "T00:00:00Z"; }

  // An employee body that passes validation.
  static Json EmployeeBody(const std::string& code, const std::string& dept) {
    return Json{{"employee_code", code},
                {"first_name", "First " + code},
                {"last_name", "Last " + code},
                {"department_id", dept},
                {"hire_date", "2024-01-15T00:00:00Z"}};
  }
  // Creates through POST /employees and returns the id.
  std::string CreateEmployee(Json body) {
    HttpResponse r = admin().PostJSON("/api/v1/employees", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON().value("id", "");
  }
  std::string CreateEmployee(const std::string& code, const std::string& dept) {
    return CreateEmployee(EmployeeBody(code, dept));
  }

  static int64_t Count(const std::string& sql) { return MustExec(*pool_, sql)[0][0].as<int64_t>(); }
  template <class... Args>
  static int64_t Count(const std::string& sql, Args&&... args) {
    return MustExec(*pool_, sql, std::forward<Args>(args)...)[0][0].template as<int64_t>();
  }

  static inline std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<ApiServer> api_;
  std::unique_ptr<HttpClient> admin_;
};

}  // namespace kestrelon::testing
