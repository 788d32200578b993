// Validation of an employee as submitted: the rules in their order, with the
// field each failure names, and the normalised values that are stored.
#include <gtest/gtest.h>

#include <functional>

#include "employee/service.h"

namespace kestrelon::employee {
namespace {

constexpr char kDept[] = "7d5b8c1e-3f0a-4c2b-9a1d-2e6f4b8c0d11";

models::Employee Valid() {
  models::Employee e;
  e.EmployeeCode = " E100 ";
  e.FirstName = " Ada ";
  e.LastName = " Lovelace ";
  e.DepartmentID = kDept;
  e.HireDate = std::chrono::sys_days(std::chrono::year{2024} / 3 / 1);
  return e;
}

std::string Outcome(const Result<models::Employee>& r) {
  if (r) return "ok";
  return r.error().field() + ": " + r.error().text();
}

// Each case starts from a fresh Valid() employee and applies one change. The outcome string must
// match exactly, so a case checks both which rule failed and which field it names.
TEST(ValidateEmployee, RulesInOrderWithTheirFields) {
  using Change = std::function<void(models::Employee&)>;
  // Builds a sys_days date from year, month and day. 2024 is a leap year, so day(2024, 2, 29) is
  // the day before the hire date of 2024-03-01.
  const auto day = [](int y, unsigned m, unsigned d) { return std::chrono::sys_days(std::chrono::year{y} / m / d); };
  const struct Case {
    const char* name;
    Change change;
    std::string want;
  } cases[] = {
      {"valid", [](models::Employee&) {}, "ok"},
      {"code blank", [](models::Employee& e) { e.EmployeeCode = " \t"; }, "employee_code: Employee code is required"},
      // The first failing rule wins: everything below is broken too.
      {"all broken",
       [](models::Employee& e) {
         // This change breaks three rules at once: code, first name and status. The expected
         // outcome names only employee_code, because that rule is checked first.
         e.EmployeeCode.clear();
         e.FirstName.clear();
         e.Status = "gone";
       },
       "employee_code: Employee code is required"},
      {"first name", [](models::Employee& e) { e.FirstName = "  "; }, "first_name: First name is required"},
      {"last name", [](models::Employee& e) { e.LastName.clear(); }, "last_name: Last name is required"},
      {"no department", [](models::Employee& e) { e.DepartmentID.clear(); }, "department_id: Department is required"},
      {"nil department", [](models::Employee& e) { e.DepartmentID = "00000000-0000-0000-0000-000000000000"; },
       "department_id: Department is required"},
      {"no hire date", [](models::Employee& e) { e.HireDate = models::kZeroDate; }, "hire_date: Hire date is required"},
      {"terminated before hire", [&](models::Employee& e) { e.TerminationDate = day(2024, 2, 29); },
       "termination_date: Hire date cannot be after termination date"},
      {"terminated on hire day", [&](models::Employee& e) { e.TerminationDate = day(2024, 3, 1); }, "ok"},
      {"e-mail without dot", [](models::Employee& e) { e.WorkEmail = "ada@example"; },
       "work_email: Invalid email format"},
      {"e-mail without at", [](models::Employee& e) { e.WorkEmail = "ada.example.com"; },
       "work_email: Invalid email format"},
      {"e-mail blank", [](models::Employee& e) { e.WorkEmail = "   "; }, "ok"},
      {"unknown type", [](models::Employee& e) { e.EmploymentType = "full_time"; },
       "employment_type: Employment type must be full-time, part-time, casual, or contractor"},
      {"unknown status", [](models::Employee& e) { e.Status = "retired"; },
       "status: Status must be active, inactive, or terminated"},
  };
  // A new copy per case keeps one case's change from leaking into the next.
  for (const auto& c : cases) {
    models::Employee e = Valid();
    c.change(e);
    // The case name is streamed into the failure message, so a failing row of the table can be
    // identified.
    EXPECT_EQ(Outcome(ValidateEmployee(e)), c.want) << c.name;
  }
}

// Blank padding and mixed case in the input must come back trimmed and lower-cased in the returned
// employee.
TEST(ValidateEmployee, StoresTrimmedAndLowerCasedValues) {
  models::Employee in = Valid();
  in.EmploymentType = "  Part-Time ";
  in.Status = " INACTIVE";
  in.WorkEmail = " ada@example.com ";
  in.PreferredName = " Addie ";
  auto e = ValidateEmployee(in);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->EmployeeCode, "E100");
  EXPECT_EQ(e->FirstName, "Ada");
  EXPECT_EQ(e->LastName, "Lovelace");
  EXPECT_EQ(e->EmploymentType, "part-time");
  EXPECT_EQ(e->Status, "inactive");
  EXPECT_EQ(e->WorkEmail, "ada@example.com");
  EXPECT_EQ(e->PreferredName, " Addie ") << "the preferred name is stored as given";

  // Valid() leaves EmploymentType and Status unset. The validated result carries full-time and
  // active in their place.
  auto defaults = ValidateEmployee(Valid());
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->EmploymentType, "full-time");
  EXPECT_EQ(defaults->Status, "active");
}

// Error::Wrap prefixes another message, yet FieldError still finds the field-bearing error inside.
// A caller that wraps the error therefore keeps the field name, here "status".
TEST(ValidateEmployee, FieldSurvivesWrapping) {
  models::Employee e = Valid();
  e.Status = "x";
  auto r = ValidateEmployee(e);
  ASSERT_FALSE(r);
  Error wrapped = Error::Wrap("failed to map clock code: ", r.error());
  ASSERT_NE(FieldError(wrapped), nullptr);
  EXPECT_EQ(FieldError(wrapped)->field(), "status");
}

}  // namespace
}  // namespace kestrelon::employee
