// The rows of the reports, the audit browser's filter and facets, and the
// notifications of a signed-in user, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"

namespace kestrelon::report {

// One department's attendance on one date.
struct DailySummaryReportItem {
  std::string DepartmentName;
  int64_t TotalScheduled = 0;
  int64_t PresentCount = 0;
  int64_t LateCount = 0;
  int64_t AbsentCount = 0;
  int64_t PendingCount = 0;
  int64_t TotalLateMins = 0;
};

// One employee's attendance over a date range.
struct PeriodAttendanceSummaryItem {
  std::string EmployeeID;
  std::string EmployeeCode;
  std::string FullName;
  std::string DepartmentName;  // empty when the employee has no department row
  int64_t ScheduledDays = 0;
  int64_t DaysWorked = 0;
  int64_t LateDays = 0;
  int64_t AbsentDays = 0;
  int64_t TotalWorkMinutes = 0;
  int64_t TotalOvertimeMinutes = 0;
  int64_t TotalLateMinutes = 0;
};

// The exceptions of one code and severity.
struct ExceptionsSummaryItem {
  std::string ExceptionType;
  std::string Severity;
  int64_t TotalCount = 0;
  int64_t OpenCount = 0;
  int64_t ResolvedCount = 0;
  int64_t WaivedCount = 0;
};

// The filter of the audit listing; empty texts and absent bounds do not
// filter. From is inclusive, To exclusive.
struct AuditFilter {
  std::string Action;
  std::string EntityType;
  std::string Actor;   // the actor's user name, exactly
  std::string Search;  // a substring of action, entity id, actor or reason, any letter case
  std::optional<Instant> From;
  std::optional<Instant> To;
  int64_t Limit = 200;  // 0 or less, or above 1000, lists 200
  int64_t Offset = 0;   // a negative offset counts as 0
};

// The distinct values of three audit columns, ascending, at most 500 each.
struct AuditFacets {
  std::vector<std::string> Actions;
  std::vector<std::string> EntityTypes;
  std::vector<std::string> Actors;
};

struct Notification {
  std::string ID;
  std::string Title;
  std::string Href;
};

Json ToJson(const DailySummaryReportItem& item);
Json ToJson(const PeriodAttendanceSummaryItem& item);
Json ToJson(const ExceptionsSummaryItem& item);
Json ToJson(const AuditFacets& facets);
Json ToJson(const Notification& n);

// A list as a JSON array: [] when empty (these answers are never null).
template <class T>
Json ToJsonArray(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(ToJson(item));
  return out;
}

}  // namespace kestrelon::report
