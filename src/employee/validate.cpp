// Validation of an employee as submitted, shared by every writer of employees.
#include "common/text.h"
#include "employee/service.h"
#include "rbac/checker.h"

namespace kestrelon::employee {

// The field name travels with the error, so callers can find which input failed even after the
// error is wrapped.
Error ValidationError(std::string field, std::string message) {
  return Error::Field(std::move(field), std::move(message));
}

bool ValidEmploymentType(std::string_view type) {
  return type == "full-time" || type == "part-time" || type == "casual" || type == "contractor";
}

bool ValidEmployeeStatus(std::string_view status) {
  return status == "active" || status == "inactive" || status == "terminated";
}

// The checks stop at the first failure, in the order written. DepartmentID is not trimmed, and the
// nil UUID counts as missing. A termination date equal to the hire date passes. The e-mail only
// has to contain an '@' and a '.' anywhere, so "a.b@c" passes. An empty employment type becomes
// "full-time" and an empty status becomes "active" before they are checked.
Result<models::Employee> ValidateEmployee(models::Employee e) {
  e.EmployeeCode = std::string(TrimSpace(e.EmployeeCode));
  if (e.EmployeeCode.empty()) return Fail(ValidationError("employee_code", "Employee code is required"));
  e.FirstName = std::string(TrimSpace(e.FirstName));
  if (e.FirstName.empty()) return Fail(ValidationError("first_name", "First name is required"));
  e.LastName = std::string(TrimSpace(e.LastName));
  if (e.LastName.empty()) return Fail(ValidationError("last_name", "Last name is required"));
  if (e.DepartmentID.empty() || e.DepartmentID == rbac::kNilUUID) {
    return Fail(ValidationError("department_id", "Department is required"));
  }
  if (e.HireDate == models::kZeroDate) return Fail(ValidationError("hire_date", "Hire date is required"));
  if (e.TerminationDate && e.HireDate > *e.TerminationDate) {
    return Fail(ValidationError("termination_date", "Hire date cannot be after termination date"));
  }
  e.WorkEmail = std::string(TrimSpace(e.WorkEmail));
  if (!e.WorkEmail.empty() &&
      (e.WorkEmail.find('@') == std::string::npos || e.WorkEmail.find('.') == std::string::npos)) {
    return Fail(ValidationError("work_email", "Invalid email format"));
  }
  e.EmploymentType = ToLower(TrimSpace(e.EmploymentType));
  if (e.EmploymentType.empty()) e.EmploymentType = "full-time";
  if (!ValidEmploymentType(e.EmploymentType)) {
    return Fail(ValidationError("employment_type",
                                "Employment type must be full-time, part-time, casual, or contractor"));
  }
  e.Status = ToLower(TrimSpace(e.Status));
  if (e.Status.empty()) e.Status = "active";
  if (!ValidEmployeeStatus(e.Status)) {
    return Fail(ValidationError("status", "Status must be active, inactive, or terminated"));
  }
  return e;
}

}  // namespace kestrelon::employee
