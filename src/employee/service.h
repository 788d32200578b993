// The employee register: employees with their validation, creation (with a
// clock user code), editing, status changes, lists, profile and figures;
// their clock identities (dated mappings of clock user codes) and manual
// punches and voids. Every change runs in one transaction with its audit
// event (and, for punches, the recalculation request of the day).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "db/db.h"
#include "employee/records.h"
#include "models/attendance.h"
#include "models/devices.h"
#include "models/org.h"
#include "models/users.h"
#include "rbac/checker.h"

namespace kestrelon::employee {

const Error& ErrNotFound();   // "employee not found"
const Error& ErrCodeTaken();  // "employee code is already taken"

// A validation failure of the employee area: a plain error with the message
// as its text that names the offending field (found through any wrapping
// with FieldError).
Error ValidationError(std::string field, std::string message);

// The validated and normalised copy of an employee as submitted (codes and
// names trimmed, e-mail trimmed, employment type and status trimmed,
// lower-cased and defaulted), or the ValidationError of the first rule that
// fails, in this order: employee_code, first_name, last_name, department_id,
// hire_date, termination_date, work_email, employment_type, status.
[[nodiscard]] Result<models::Employee> ValidateEmployee(models::Employee e);

// "full-time", "part-time", "casual" or "contractor".
bool ValidEmploymentType(std::string_view type);
// "active", "inactive" or "terminated".
bool ValidEmployeeStatus(std::string_view status);

using Actor = models::Actor;

// The filters of the unpaged list; each applies when not empty.
struct ListFilter {
  // Departments of the acting user's scope (ScopeFor); empty: no restriction.
  std::vector<std::string> Scope;
  std::string Search;          // substring of code, names or e-mail, any letter case
  std::string DepartmentID;    // ignored unless a UUID
  std::string PositionID;      // ignored unless a UUID
  std::string EmploymentType;  // exact
  std::string Status;          // exact
  std::string ClockMapped;     // "yes" or "no"; anything else is ignored
};

// The mapping step: maps clock user code `code` (as given) to `employee` on
// `device` (none: every device) as of `today`, inside the caller's
// transaction. Ends the code's open mappings in the same device scope the day
// before, starts the new one today (or on 1970-01-01 for a code never mapped
// in that scope), releases the code's unmapped punches for compilation and
// writes "device.mapping.create". Nothing happens when the employee already
// holds the code in that scope today. Every failure is a wrapped error.
[[nodiscard]] Status MapClockCodeTx(db::Tx& tx, const Actor& actor, const std::optional<std::string>& device,
                                    std::string_view code, std::string_view employee, Date today);

class Service {
 public:
  // The zone is the site zone; `now` the time source.
  Service(std::shared_ptr<db::Pool> pool, Zone zone, TimeSource now = SystemNow);

  db::Pool& pool() const { return *pool_; }
  // The current date in the site zone.
  Date Today() const;

  // Department scope of the acting user (see rbac::Checker).
  [[nodiscard]] Result<std::vector<std::string>> ScopeFor(const Actor& actor) const;
  // False when the employee does not exist or is outside the scope.
  [[nodiscard]] Result<bool> IsEmployeeInScope(const Actor& actor, std::string_view employeeID) const;

  // Employees.
  [[nodiscard]] Result<std::vector<models::Employee>> List(const ListFilter& f) const;
  [[nodiscard]] Result<models::Employee> GetByID(std::string_view id) const;
  [[nodiscard]] Result<EmployeeProfile> GetProfile(std::string_view id) const;
  // clockUserCode may be empty (no mapping); it is trimmed.
  [[nodiscard]] Result<models::Employee> Create(const Actor& actor, std::string_view clockUserCode,
                                                models::Employee e) const;
  // The status is validated but not stored (see SetStatus).
  [[nodiscard]] Result<models::Employee> Update(const Actor& actor, std::string_view id, models::Employee e) const;
  [[nodiscard]] Result<models::Employee> SetStatus(const Actor& actor, std::string_view status,
                                                   std::optional<Date> terminationDate, std::string_view reason,
                                                   std::string_view id) const;
  [[nodiscard]] Result<EmployeeStats> GetStats(std::string_view id) const;
  // Days from start to end (each defaulting to 30 days back and one day ahead
  // of now, in the site zone), newest first.
  [[nodiscard]] Result<std::vector<models::AttendanceDay>> ListAttendance(std::optional<Date> start,
                                                                          std::optional<Date> end,
                                                                          std::string_view id) const;

  // Clock identities.
  // Opens a transaction, runs the mapping step with today's site date, commits.
  // ErrNotFound when there is no such employee.
  [[nodiscard]] Status MapClockUserCode(const Actor& actor, const std::optional<std::string>& device,
                                        std::string_view code, std::string_view employee) const;
  [[nodiscard]] Result<std::vector<EmployeeMappingItem>> ListMappings(std::string_view employee) const;
  // ErrNotFound when the employee has no such mapping.
  [[nodiscard]] Status EndMapping(const Actor& actor, Date end, std::string_view employee,
                                  std::string_view mapping) const;

  // Punches.
  [[nodiscard]] Result<std::vector<EmployeePunchItem>> ListPunches(std::string_view employee) const;
  [[nodiscard]] Result<models::PunchEvent> AddManualPunch(const Actor& actor, Instant punchTime,
                                                          std::string_view direction, std::string_view employee,
                                                          std::string_view reason) const;
  // ErrNotFound when there is no such punch.
  [[nodiscard]] Status VoidPunch(const Actor& actor, std::string_view reason, std::string_view punch) const;

  // The 50 newest audit events that concern the employee.
  [[nodiscard]] Result<std::vector<models::AuditEvent>> ListActivity(std::string_view employee) const;

 private:
  std::shared_ptr<db::Pool> pool_;
  Zone zone_;
  TimeSource now_;
  rbac::Checker checker_;
};

}  // namespace kestrelon::employee
