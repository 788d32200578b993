// The answers of the employee area that are not shared records: the profile
// with the department's managers, the figures, clock identities and punches
// as listed for one employee.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/codec.h"
#include "models/devices.h"
#include "models/org.h"

namespace kestrelon::employee {

// An active manager directly assigned to the employee's department.
struct DepartmentManager {
  std::string ID;
  std::string FullName;
  std::string Email;  // empty when the user has none
};

struct EmployeeProfile {
  models::Employee Employee;
  std::vector<DepartmentManager> Managers;  // ordered by full name
};

// Figures of the last 14 days (open exceptions of any date).
struct EmployeeStats {
  int64_t WorkedMinutes = 0;
  int64_t LateCount = 0;
  int64_t AbsentCount = 0;
  int64_t OpenExceptionsCount = 0;
};

// One clock identity of an employee.
struct EmployeeMappingItem {
  std::string ID;
  std::optional<std::string> DeviceID;  // none: every device
  std::string DeviceName;               // "All Devices" for an any-device mapping
  std::string ClockUserCode;
  std::string EmployeeID;
  Date ValidFrom = models::kZeroDate;
  std::optional<Date> ValidTo;  // none: open-ended
  std::string NameOnClock;      // device-specific mappings only
  bool IsCurrent = false;
  Instant CreatedAt = ZeroInstant();
};

// A punch event of an employee with the clock it came from.
struct EmployeePunchItem {
  models::PunchEvent Punch;
  std::string DeviceName;  // empty for manual punches
};

Json ToJson(const DepartmentManager& m);
// The Employee members followed by "managers" (null when none).
Json ToJson(const EmployeeProfile& p);
Json ToJson(const EmployeeStats& s);
Json ToJson(const EmployeeMappingItem& m);
Json ToJson(const EmployeePunchItem& p);

}  // namespace kestrelon::employee
