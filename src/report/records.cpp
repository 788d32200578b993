/*
 * Turns each report row, the audit facets and a notification into a JSON object keyed by the
 * snake_case names of its fields. The header's ToJsonArray calls these overloads once per item to
 * build the list answers. Each function builds a JsonObject, sets every member in a fixed order
 * and ends with Take to hand back the finished Json.
 */
#include "report/records.h"

namespace kestrelon::report {

// The counts go out as they were scanned, except PendingCount, which is the clamped value
// ScanDaily derived and not a database column.
Json ToJson(const DailySummaryReportItem& item) {
  return JsonObject()
      .Set("department_name", item.DepartmentName)
      .Set("total_scheduled", item.TotalScheduled)
      .Set("present_count", item.PresentCount)
      .Set("late_count", item.LateCount)
      .Set("absent_count", item.AbsentCount)
      .Set("pending_count", item.PendingCount)
      .Set("total_late_mins", item.TotalLateMins)
      .Take();
}

Json ToJson(const PeriodAttendanceSummaryItem& item) {
  return JsonObject()
      .Set("employee_id", item.EmployeeID)
      .Set("employee_code", item.EmployeeCode)
      .Set("full_name", item.FullName)
      .Set("department_name", item.DepartmentName)
      .Set("scheduled_days", item.ScheduledDays)
      .Set("days_worked", item.DaysWorked)
      .Set("late_days", item.LateDays)
      .Set("absent_days", item.AbsentDays)
      .Set("total_work_minutes", item.TotalWorkMinutes)
      .Set("total_overtime_minutes", item.TotalOvertimeMinutes)
      .Set("total_late_minutes", item.TotalLateMinutes)
      .Take();
}

Json ToJson(const ExceptionsSummaryItem& item) {
  return JsonObject()
      .Set("exception_type", item.ExceptionType)
      .Set("severity", item.Severity)
      .Set("total_count", item.TotalCount)
      .Set("open_count", item.OpenCount)
      .Set("resolved_count", item.ResolvedCount)
      .Set("waived_count", item.WaivedCount)
      .Take();
}

Json ToJson(const AuditFacets& facets) {
  return JsonObject()
      .Set("actions", Json(facets.Actions))
      .Set("entity_types", Json(facets.EntityTypes))
      .Set("actors", Json(facets.Actors))
      .Take();
}

Json ToJson(const Notification& n) {
  return JsonObject().Set("id", n.ID).Set("title", n.Title).Set("href", n.Href).Take();
}

}  // namespace kestrelon::report
