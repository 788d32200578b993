/*
 * Turns the employee record types into JSON objects for responses, each built with JsonObject's
 * chained setters. Optional members go through OmitEmpty, so a mapping with no device id, an
 * open-ended mapping or a punch without a raw punch id leaves the matching member out instead of
 * writing an empty value.
 */
#include "employee/records.h"

namespace kestrelon::employee {

using models::DateValue;
using models::IntValue;
using models::TextValue;
using models::TimeValue;

Json ToJson(const DepartmentManager& m) {
  return JsonObject().Set("id", m.ID).Set("full_name", m.FullName).Set("email", m.Email).Take();
}

Json ToJson(const EmployeeProfile& p) {
  Json j = models::ToJson(p.Employee);
  // managers is null rather than an empty list when the employee has none.
  j["managers"] = ListOrNull(models::ToJsonList(p.Managers));
  return j;
}

Json ToJson(const EmployeeStats& s) {
  return JsonObject()
      .Set("worked_minutes", s.WorkedMinutes)
      .Set("worked_hours", NumberJson(static_cast<double>(s.WorkedMinutes) / 60.0))
      .Set("late_count", s.LateCount)
      .Set("absent_count", s.AbsentCount)
      .Set("open_exceptions_count", s.OpenExceptionsCount)
      .Take();
}

Json ToJson(const EmployeeMappingItem& m) {
  return JsonObject()
      .Set("id", m.ID)
      .OmitEmpty("device_id", TextValue(m.DeviceID))
      .OmitEmpty("device_name", m.DeviceName)
      .Set("clock_user_code", m.ClockUserCode)
      .Set("employee_id", m.EmployeeID)
      .Set("valid_from", DateValue(m.ValidFrom))
      .OmitEmpty("valid_to", DateValue(m.ValidTo))
      .OmitEmpty("name_on_clock", m.NameOnClock)
      .Set("is_current", m.IsCurrent)
      .Set("created_at", TimeValue(m.CreatedAt))
      .Take();
}

Json ToJson(const EmployeePunchItem& p) {
  return JsonObject()
      .Set("id", p.Punch.ID)
      .Set("punch_time", TimeValue(p.Punch.PunchTime))
      .Set("direction", p.Punch.Direction)
      .Set("is_void", p.Punch.IsVoid)
      .Set("source", p.Punch.Source)
      .OmitEmpty("device_name", p.DeviceName)
      .OmitEmpty("raw_id", IntValue(p.Punch.RawPunchID))
      .Set("created_at", TimeValue(p.Punch.CreatedAt))
      .Take();
}

}  // namespace kestrelon::employee
