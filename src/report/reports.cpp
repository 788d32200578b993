// The three attendance reports. Each is one grouped statement over the
// attendance rows, limited to the department scope ($1, a uuid[] literal that
// keeps every row when empty).
#include <algorithm>

#include "common/text.h"
#include "db/scan.h"
#include "report/service.h"

namespace kestrelon::report {

namespace {

// A day is scheduled unless its status says there was nothing to attend; the
// employee is "here" with a first punch in, or on an incomplete day.
#define KS_SCHEDULED "a.day_status NOT IN ('day_off', 'holiday', 'absence_code', 'unscheduled')"
// Both macros are pasted into the SQL text below by literal concatenation and undefined right
// after, so they exist only for these three statements.
#define KS_HERE "(a.first_in IS NOT NULL OR a.day_status = 'incomplete')"

// The columns, in order, are: department name, scheduled days, scheduled days with the employee
// here, late days among those here (late by minutes or by status), absent days and summed late
// minutes. ScanDaily reads them by these positions. The inner join to departments drops employees
// without one. HAVING removes departments with no scheduled day, for example one whose every row
// on that date is a holiday.
constexpr std::string_view kDailySummary = R"sql(
SELECT d.name,
       count(*) FILTER (WHERE )sql" KS_SCHEDULED R"sql(),
       count(*) FILTER (WHERE )sql" KS_SCHEDULED " AND " KS_HERE R"sql(),
       count(*) FILTER (WHERE )sql" KS_HERE R"sql( AND (a.late_minutes > 0 OR a.day_status = 'late')),
       count(*) FILTER (WHERE a.day_status = 'absent'),
       COALESCE(sum(a.late_minutes), 0)
FROM attendance_days a
JOIN employees e ON e.id = a.employee_id
JOIN departments d ON d.id = e.department_id
WHERE a.work_date = $2::date
  AND ($1::uuid[] = '{}' OR e.department_id = ANY($1::uuid[]))
GROUP BY d.name
HAVING count(*) FILTER (WHERE )sql" KS_SCHEDULED R"sql() > 0
ORDER BY d.name)sql";

// Overtime counts only on the employee's days in the range: the approved
// minutes are summed per employee-day first, then joined to the days.
constexpr std::string_view kPeriodSummary = R"sql(
WITH ot AS (
  SELECT f.employee_id, f.work_date, sum(f.approved_minutes) AS minutes
  FROM overtime_flags f
  WHERE f.status IN ('approved', 'auto_approved') AND f.work_date BETWEEN $2::date AND $3::date
  GROUP BY f.employee_id, f.work_date
)
SELECT e.id::text, e.employee_code, e.first_name || ' ' || e.last_name, COALESCE(d.name, ''),
       count(*) FILTER (WHERE )sql" KS_SCHEDULED R"sql(),
       count(*) FILTER (WHERE a.first_in IS NOT NULL OR a.day_status IN ('present', 'late', 'incomplete')),
       count(*) FILTER (WHERE a.late_minutes > 0 OR a.day_status = 'late'),
       count(*) FILTER (WHERE a.day_status = 'absent' OR a.is_absent),
       COALESCE(sum(a.worked_minutes), 0),
       COALESCE(sum(ot.minutes), 0),
       COALESCE(sum(a.late_minutes), 0)
FROM attendance_days a
JOIN employees e ON e.id = a.employee_id
LEFT JOIN departments d ON d.id = e.department_id
LEFT JOIN ot ON ot.employee_id = a.employee_id AND ot.work_date = a.work_date
WHERE a.work_date BETWEEN $2::date AND $3::date
  AND ($1::uuid[] = '{}' OR e.department_id = ANY($1::uuid[]))
  AND ($4::uuid IS NULL OR e.department_id = $4::uuid)
GROUP BY e.id, e.employee_code, e.first_name, e.last_name, d.name
ORDER BY COALESCE(d.name, ''), e.employee_code)sql";

// A NULL $2 or $3 leaves that side of the range open, and $4 narrows the result to one department
// on top of the scope. Resolved counts the statuses resolved and auto_cleared, while the waived
// column reads resolution_type, so one exception can fall in both columns.
constexpr std::string_view kExceptionsSummary = R"sql(
SELECT x.exception_code, x.severity,
       count(*),
       count(*) FILTER (WHERE x.status = 'open'),
       count(*) FILTER (WHERE x.status IN ('resolved', 'auto_cleared')),
       count(*) FILTER (WHERE x.resolution_type IN ('dismissed', 'waived'))
FROM attendance_exceptions x
JOIN employees e ON e.id = x.employee_id
WHERE ($2::date IS NULL OR x.work_date >= $2::date)
  AND ($3::date IS NULL OR x.work_date <= $3::date)
  AND ($1::uuid[] = '{}' OR e.department_id = ANY($1::uuid[]))
  AND ($4::uuid IS NULL OR e.department_id = $4::uuid)
GROUP BY x.exception_code, x.severity
ORDER BY x.exception_code, x.severity)sql";

#undef KS_SCHEDULED
#undef KS_HERE

// Reads the six columns of kDailySummary by position; PendingCount has no column of its own and is
// derived from three of them.
DailySummaryReportItem ScanDaily(const pqxx::row& r) {
  DailySummaryReportItem item;
  item.DepartmentName = r[0].c_str();
  item.TotalScheduled = r[1].as<int64_t>();
  item.PresentCount = r[2].as<int64_t>();
  item.LateCount = r[3].as<int64_t>();
  item.AbsentCount = r[4].as<int64_t>();
  item.TotalLateMins = r[5].as<int64_t>();
  // Absent days need not be scheduled ones, so the difference can go below 0.
  item.PendingCount = std::max<int64_t>(0, item.TotalScheduled - item.PresentCount - item.AbsentCount);
  return item;
}

// Column 2 is the first and last name joined by a space, and it is trimmed so that an empty first
// or last name leaves no edge space.
PeriodAttendanceSummaryItem ScanPeriod(const pqxx::row& r) {
  PeriodAttendanceSummaryItem item;
  item.EmployeeID = r[0].c_str();
  item.EmployeeCode = r[1].c_str();
  item.FullName = std::string(TrimSpace(r[2].c_str()));
  item.DepartmentName = r[3].c_str();
  item.ScheduledDays = r[4].as<int64_t>();
  item.DaysWorked = r[5].as<int64_t>();
  item.LateDays = r[6].as<int64_t>();
  item.AbsentDays = r[7].as<int64_t>();
  item.TotalWorkMinutes = r[8].as<int64_t>();
  item.TotalOvertimeMinutes = r[9].as<int64_t>();
  item.TotalLateMinutes = r[10].as<int64_t>();
  return item;
}

ExceptionsSummaryItem ScanExceptions(const pqxx::row& r) {
  ExceptionsSummaryItem item;
  item.ExceptionType = r[0].c_str();
  item.Severity = r[1].c_str();
  item.TotalCount = r[2].as<int64_t>();
  item.OpenCount = r[3].as<int64_t>();
  item.ResolvedCount = r[4].as<int64_t>();
  item.WaivedCount = r[5].as<int64_t>();
  return item;
}

}  // namespace

Result<std::vector<DailySummaryReportItem>> Service::GetDailyAttendanceSummary(const Scope& scope, Date date) const {
  // The scope binds as $1 and the date as $2, matching kDailySummary. A failed read is wrapped
  // with a message naming the report, and the rows keep the statement's order.
  auto items = db::ScanAll(*pool_, kDailySummary, ScanDaily, rbac::ScopeParam(scope), db::DateParam(date));
  if (!items) return Fail("failed to read daily summary: ", items.error());
  return items;
}

Result<std::vector<PeriodAttendanceSummaryItem>> Service::GetPeriodAttendanceSummary(
    const Scope& scope, Date from, Date to, const std::optional<std::string>& department) const {
  // Parameters bind in placeholder order: scope, from, to, then department as $4, whose NULL test
  // in the statement skips the department filter.
  auto items = db::ScanAll(*pool_, kPeriodSummary, ScanPeriod, rbac::ScopeParam(scope), db::DateParam(from),
                           db::DateParam(to), department);
  if (!items) return Fail("failed to read attendance summary: ", items.error());
  return items;
}

Result<std::vector<ExceptionsSummaryItem>> Service::GetExceptionsSummary(
    const Scope& scope, std::optional<Date> from, std::optional<Date> to,
    const std::optional<std::string>& department) const {
  // Unlike the period report, both dates are optional and are passed through, so either bound of
  // the range can stay open.
  auto items = db::ScanAll(*pool_, kExceptionsSummary, ScanExceptions, rbac::ScopeParam(scope), db::DateParam(from),
                           db::DateParam(to), department);
  if (!items) return Fail("failed to read exceptions summary: ", items.error());
  return items;
}

}  // namespace kestrelon::report
