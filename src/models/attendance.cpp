/*
 * Converts attendance records into JSON objects, one ToJson overload per record type. Each
 * overload uses Set for keys that are always written and OmitEmpty for keys dropped when their
 * value counts as empty, then returns the object with Take. The day overload nests lists of
 * sessions, exceptions, punches, adjustments, overtime flags and audit events through ToJsonList,
 * so a single AttendanceDay can carry its full detail.
 */
#include "models/attendance.h"

namespace kestrelon::models {

// in_time is always written, but out_time is left out when its TimeValue is empty, so consumers
// must accept a session with no out_time key.
Json ToJson(const AttendanceSession& s) {
  return JsonObject()
      .Set("id", s.ID)
      .Set("attendance_day_id", s.AttendanceDayID)
      .Set("in_time", TimeValue(s.InTime))
      .OmitEmpty("out_time", TimeValue(s.OutTime))
      .Set("worked_minutes", s.WorkedMinutes)
      .Set("session_seq", s.SessionSeq)
      .Take();
}

// The four resolution keys and the three employee display keys may be absent. id, codes, severity,
// status, work_date and created_at are always present.
Json ToJson(const AttendanceException& e) {
  return JsonObject()
      .Set("id", e.ID)
      .Set("attendance_day_id", e.AttendanceDayID)
      .Set("employee_id", e.EmployeeID)
      .Set("work_date", DateValue(e.WorkDate))
      .Set("exception_code", e.ExceptionCode)
      .Set("severity", e.Severity)
      .Set("status", e.Status)
      .OmitEmpty("resolution_type", e.ResolutionType)
      .OmitEmpty("resolution_reason", e.ResolutionReason)
      .OmitEmpty("resolved_by", TextValue(e.ResolvedBy))
      .OmitEmpty("resolved_at", TimeValue(e.ResolvedAt))
      .Set("created_at", TimeValue(e.CreatedAt))
      .OmitEmpty("employee_name", e.EmployeeName)
      .OmitEmpty("employee_code", e.EmployeeCode)
      .OmitEmpty("department_name", e.DepartmentName)
      .Take();
}

// raw_punch_id goes through IntValue and is dropped when empty, as are device_name and
// clock_user_code. is_void is always written, even when false.
Json ToJson(const DayPunchItem& p) {
  return JsonObject()
      .Set("id", p.ID)
      .Set("punch_time", TimeValue(p.PunchTime))
      .Set("direction", p.Direction)
      .Set("source", p.Source)
      .Set("is_void", p.IsVoid)
      .OmitEmpty("raw_punch_id", IntValue(p.RawPunchID))
      .OmitEmpty("device_name", p.DeviceName)
      .OmitEmpty("clock_user_code", p.ClockUserCode)
      .Take();
}

// Every key except created_by_username is always written, including adjustment_payload as stored
// on the record.
Json ToJson(const AttendanceAdjustment& a) {
  return JsonObject()
      .Set("id", a.ID)
      .Set("attendance_day_id", a.AttendanceDayID)
      .Set("employee_id", a.EmployeeID)
      .Set("work_date", DateValue(a.WorkDate))
      .Set("adjustment_type", a.AdjustmentType)
      .Set("adjustment_payload", a.AdjustmentPayload)
      .Set("reason_code", a.ReasonCode)
      .Set("reason_text", a.ReasonText)
      .Set("status", a.Status)
      .Set("created_by", a.CreatedBy)
      .Set("created_at", TimeValue(a.CreatedAt))
      .OmitEmpty("created_by_username", a.CreatedByUsername)
      .Take();
}

// Only details may be missing; the actor, action and time are always present.
Json ToJson(const DayAuditItem& a) {
  return JsonObject()
      .Set("id", a.ID)
      .Set("actor_username", a.ActorUsername)
      .Set("action", a.Action)
      .Set("created_at", TimeValue(a.CreatedAt))
      .OmitEmpty("details", a.Details)
      .Take();
}

// Minute counts and the is_absent and locked flags are always written, even as zero or false, so a
// zero stays distinct from a missing key. Optional ids, joined display names, scheduled times, the
// nested lists and the prev_day_id and next_day_id links are left out when empty.
Json ToJson(const AttendanceDay& d) {
  return JsonObject()
      .Set("id", d.ID)
      .Set("employee_id", d.EmployeeID)
      .Set("work_date", DateValue(d.WorkDate))
      .Set("day_status", d.DayStatus)
      .OmitEmpty("shift_template_id", TextValue(d.ShiftTemplateID))
      .OmitEmpty("absence_code_id", TextValue(d.AbsenceCodeID))
      .OmitEmpty("first_in", TimeValue(d.FirstIn))
      .OmitEmpty("last_out", TimeValue(d.LastOut))
      .Set("worked_minutes", d.WorkedMinutes)
      .Set("rounded_worked_minutes", d.RoundedWorkedMinutes)
      .Set("break_minutes", d.BreakMinutes)
      .Set("late_minutes", d.LateMinutes)
      .Set("early_out_minutes", d.EarlyOutMinutes)
      .Set("is_absent", d.IsAbsent)
      .Set("locked", d.Locked)
      .OmitEmpty("locked_by_period_id", TextValue(d.LockedByPeriodID))
      .Set("updated_at", TimeValue(d.UpdatedAt))
      .OmitEmpty("employee_code", d.EmployeeCode)
      .OmitEmpty("employee_name", d.EmployeeName)
      .OmitEmpty("department_name", d.DepartmentName)
      .OmitEmpty("shift_code", d.ShiftCode)
      .OmitEmpty("absence_code", d.AbsenceCode)
      .OmitEmpty("scheduled_start_time", TextValue(d.ScheduledStartTime))
      .OmitEmpty("scheduled_end_time", TextValue(d.ScheduledEndTime))
      .OmitEmpty("sessions", ToJsonList(d.Sessions))
      .OmitEmpty("exceptions", ToJsonList(d.Exceptions))
      .OmitEmpty("punches", ToJsonList(d.Punches))
      .OmitEmpty("adjustments", ToJsonList(d.Adjustments))
      .OmitEmpty("overtime_flags", ToJsonList(d.OvertimeFlags))
      .OmitEmpty("audit_events", ToJsonList(d.AuditEvents))
      .OmitEmpty("prev_day_id", TextValue(d.PrevDayID))
      .OmitEmpty("next_day_id", TextValue(d.NextDayID))
      .Take();
}

}  // namespace kestrelon::models
