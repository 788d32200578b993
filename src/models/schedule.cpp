/*
 * Converts the scheduling records to and from JSON. Each ToJson chains Set and OmitEmpty calls on
 * a JsonObject and ends with Take, while each FromJson runs a Decoder over the same member names
 * and hands the filled struct to Finish for its Result. The optional ids and the joined display
 * names go through OmitEmpty, and the other members through Set. Dates leave through DateValue and
 * instants through TimeValue, and come back through Day and Time. Holiday is only written; no
 * FromJson reads it back here.
 */
#include "models/schedule.h"

namespace kestrelon::models {

// Start and End are written as the plain strings they hold, with no time parsing.
Json ToJson(const ShiftSegment& s) { return JsonObject().Set("start", s.Start).Set("end", s.End).Take(); }

// segments comes first and goes through OmitEmpty. Every other member is always set: valid_from
// through DateValue and created_at through TimeValue.
Json ToJson(const ShiftTemplate& t) {
  return JsonObject()
      .OmitEmpty("segments", ToJsonList(t.Segments))
      .Set("id", t.ID)
      .Set("code", t.Code)
      .Set("name", t.Name)
      .Set("shift_type", t.ShiftType)
      .Set("version", t.Version)
      .Set("start_time", t.StartTime)
      .Set("end_time", t.EndTime)
      .Set("crosses_midnight", t.CrossesMidnight)
      .Set("unpaid_break_mins", t.UnpaidBreakMins)
      .Set("grace_in_mins", t.GraceInMins)
      .Set("grace_out_mins", t.GraceOutMins)
      .Set("early_in_allowance_mins", t.EarlyInAllowanceMins)
      .Set("late_out_allowance_mins", t.LateOutAllowanceMins)
      .Set("expected_work_mins", t.ExpectedWorkMins)
      .Set("color", t.Color)
      .Set("is_active", t.IsActive)
      .Set("valid_from", DateValue(t.ValidFrom))
      .Set("created_at", TimeValue(t.CreatedAt))
      .Take();
}

Json ToJson(const Holiday& h) {
  return JsonObject()
      .Set("id", h.ID)
      .Set("date", DateValue(h.Date))
      .Set("name", h.Name)
      .Set("is_observed", h.IsObserved)
      .Set("created_at", TimeValue(h.CreatedAt))
      .Take();
}

Json ToJson(const AbsenceCode& a) {
  return JsonObject()
      .Set("id", a.ID)
      .Set("code", a.Code)
      .Set("name", a.Name)
      .Set("expected_to_attend", a.ExpectedToAttend)
      .Set("export_code", a.ExportCode)
      .Set("is_active", a.IsActive)
      .Set("created_at", TimeValue(a.CreatedAt))
      .Take();
}

// shift_template_id is the optional id passed through TextValue, so a day without a template goes
// through OmitEmpty. cycle_start is the stored text, set as it is.
Json ToJson(const RosterPattern& p) {
  return JsonObject()
      .Set("week_index", p.WeekIndex)
      .Set("cycle_weeks", p.CycleWeeks)
      .Set("cycle_start", p.CycleStart)
      .Set("id", p.ID)
      .Set("employee_id", p.EmployeeID)
      .Set("day_of_week", p.DayOfWeek)
      .OmitEmpty("shift_template_id", TextValue(p.ShiftTemplateID))
      .Set("is_day_off", p.IsDayOff)
      .Set("created_at", TimeValue(p.CreatedAt))
      .OmitEmpty("shift_code", p.ShiftCode)
      .OmitEmpty("shift_name", p.ShiftName)
      .Take();
}

// published_values is set on o before the chain, so it lands on the same object that Take returns
// at the end.
Json ToJson(const RosterAssignment& a) {
  JsonObject o;
  // A raw value is left out only when there is none; a stored null or {}
  // passes through as it is.
  if (a.PublishedValues) o.Set("published_values", *a.PublishedValues);
  return o.Set("id", a.ID)
      .Set("employee_id", a.EmployeeID)
      .Set("work_date", DateValue(a.WorkDate))
      .OmitEmpty("shift_template_id", TextValue(a.ShiftTemplateID))
      .Set("is_day_off", a.IsDayOff)
      .OmitEmpty("absence_code_id", TextValue(a.AbsenceCodeID))
      .OmitEmpty("notes", a.Notes)
      .OmitEmpty("published_at", TimeValue(a.PublishedAt))
      .Set("created_at", TimeValue(a.CreatedAt))
      .OmitEmpty("employee_name", a.EmployeeName)
      .OmitEmpty("employee_code", a.EmployeeCode)
      .OmitEmpty("shift_code", a.ShiftCode)
      .OmitEmpty("shift_name", a.ShiftName)
      .OmitEmpty("absence_code", a.AbsenceCode)
      .Take();
}

template <>
Result<ShiftSegment> FromJson<ShiftSegment>(const Json& j) {
  // Each Decoder call reads one member into its field, and Finish takes the filled struct to build
  // the Result.
  ShiftSegment s;
  Decoder r(j);
  r.Text("start", s.Start);
  r.Text("end", s.End);
  return r.Finish(std::move(s));
}

template <>
Result<ShiftTemplate> FromJson<ShiftTemplate>(const Json& j) {
  ShiftTemplate t;
  Decoder r(j);
  // The members are read in the same order and under the same names that ToJson writes them.
  r.List("segments", t.Segments);
  r.Uuid("id", t.ID);
  r.Text("code", t.Code);
  r.Text("name", t.Name);
  r.Text("shift_type", t.ShiftType);
  r.Int("version", t.Version);
  r.Text("start_time", t.StartTime);
  r.Text("end_time", t.EndTime);
  r.Bool("crosses_midnight", t.CrossesMidnight);
  r.Int("unpaid_break_mins", t.UnpaidBreakMins);
  r.Int("grace_in_mins", t.GraceInMins);
  r.Int("grace_out_mins", t.GraceOutMins);
  r.Int("early_in_allowance_mins", t.EarlyInAllowanceMins);
  r.Int("late_out_allowance_mins", t.LateOutAllowanceMins);
  r.Int("expected_work_mins", t.ExpectedWorkMins);
  r.Text("color", t.Color);
  r.Bool("is_active", t.IsActive);
  r.Day("valid_from", t.ValidFrom);
  r.Time("created_at", t.CreatedAt);
  return r.Finish(std::move(t));
}

template <>
Result<AbsenceCode> FromJson<AbsenceCode>(const Json& j) {
  AbsenceCode a;
  Decoder r(j);
  r.Uuid("id", a.ID);
  r.Text("code", a.Code);
  r.Text("name", a.Name);
  r.Bool("expected_to_attend", a.ExpectedToAttend);
  r.Text("export_code", a.ExportCode);
  r.Bool("is_active", a.IsActive);
  r.Time("created_at", a.CreatedAt);
  return r.Finish(std::move(a));
}

template <>
Result<RosterPattern> FromJson<RosterPattern>(const Json& j) {
  RosterPattern p;
  Decoder r(j);
  r.Int("week_index", p.WeekIndex);
  r.Int("cycle_weeks", p.CycleWeeks);
  r.Text("cycle_start", p.CycleStart);
  r.Uuid("id", p.ID);
  r.Uuid("employee_id", p.EmployeeID);
  r.Int("day_of_week", p.DayOfWeek);
  // shift_template_id is read with Uuid into the optional field, matching the optional that ToJson
  // writes through TextValue.
  r.Uuid("shift_template_id", p.ShiftTemplateID);
  r.Bool("is_day_off", p.IsDayOff);
  r.Time("created_at", p.CreatedAt);
  r.Text("shift_code", p.ShiftCode);
  r.Text("shift_name", p.ShiftName);
  return r.Finish(std::move(p));
}

template <>
Result<RosterAssignment> FromJson<RosterAssignment>(const Json& j) {
  RosterAssignment a;
  Decoder r(j);
  // Raw fills the optional Json with the member's value as it stands, without decoding it into
  // fields.
  r.Raw("published_values", a.PublishedValues);
  r.Uuid("id", a.ID);
  r.Uuid("employee_id", a.EmployeeID);
  r.Day("work_date", a.WorkDate);
  r.Uuid("shift_template_id", a.ShiftTemplateID);
  r.Bool("is_day_off", a.IsDayOff);
  // absence_code_id is read like shift_template_id, with Uuid into an optional field.
  r.Uuid("absence_code_id", a.AbsenceCodeID);
  r.Text("notes", a.Notes);
  // published_at goes into an optional instant, matching the OmitEmpty that ToJson uses for it.
  r.Time("published_at", a.PublishedAt);
  r.Time("created_at", a.CreatedAt);
  r.Text("employee_name", a.EmployeeName);
  r.Text("employee_code", a.EmployeeCode);
  r.Text("shift_code", a.ShiftCode);
  r.Text("shift_name", a.ShiftName);
  r.Text("absence_code", a.AbsenceCode);
  return r.Finish(std::move(a));
}

}  // namespace kestrelon::models
