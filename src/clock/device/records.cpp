/*
 * Converts the device service's probe and time-sync results and its outage, user and punch list
 * items into JSON objects, with every instant passed through models::TimeValue. Fields written
 * with Set are always present; fields written with OmitEmpty drop out when empty.
 */
#include "clock/device/records.h"

#include "models/codec.h"

namespace kestrelon::clock {

using models::TimeValue;

Json ToJson(const ProbeResult& r) {
  // A failed probe still carries success false plus the counts and times the result holds;
  // error_message appears only when set.
  return JsonObject()
      .Set("success", r.Success)
      .Set("serial_number", r.SerialNumber)
      .Set("firmware_version", r.FirmwareVersion)
      .Set("user_count", r.UserCount)
      .Set("record_count", r.RecordCount)
      .Set("clock_time", TimeValue(r.ClockTime))
      .Set("time_drift_seconds", r.TimeDriftSeconds)
      .OmitEmpty("error_message", r.ErrorMessage)
      .Take();
}

Json ToJson(const SyncTimeResult& r) {
  return JsonObject()
      .Set("success", r.Success)
      .Set("clock_time", TimeValue(r.ClockTime))
      .Set("time_drift_seconds", r.TimeDriftSeconds)
      .OmitEmpty("error_message", r.ErrorMessage)
      .Take();
}

Json ToJson(const DeviceOutageItem& o) {
  // ended_at is left out for an open outage, which is_open also reports.
  return JsonObject()
      .Set("id", o.ID)
      .Set("device_id", o.DeviceID)
      .Set("started_at", TimeValue(o.StartedAt))
      .OmitEmpty("ended_at", TimeValue(o.EndedAt))
      .Set("duration_minutes", o.DurationMinutes)
      .Set("is_open", o.IsOpen)
      .OmitEmpty("last_error", o.LastError)
      .Set("clock_gap_exceptions", o.ClockGapExceptions)
      .Take();
}

Json ToJson(const DeviceUserItem& u) {
  // For an unmapped user the employee fields are empty and left out, and is_mapped is false.
  return JsonObject()
      .Set("id", u.ID)
      .Set("device_id", u.DeviceID)
      .Set("clock_user_code", u.ClockUserCode)
      .OmitEmpty("name_on_clock", u.NameOnClock)
      .OmitEmpty("card_no", u.CardNo)
      .Set("privilege", u.Privilege)
      .Set("last_seen_at", TimeValue(u.LastSeenAt))
      .Set("is_mapped", u.IsMapped)
      .OmitEmpty("employee_id", u.EmployeeID)
      .OmitEmpty("employee_name", u.EmployeeName)
      .OmitEmpty("employee_code", u.EmployeeCode)
      .Take();
}

Json ToJson(const DevicePunchItem& p) {
  // employee_name appears only for compiled punches, since the list query joins employees only for
  // them.
  return JsonObject()
      .Set("id", p.ID)
      .Set("device_id", p.DeviceID)
      .Set("clock_user_code", p.ClockUserCode)
      .Set("record_time", TimeValue(p.RecordTime))
      .Set("punch_type", p.PunchType)
      .Set("punch_state", p.PunchState)
      .Set("compilation_status", p.CompilationStatus)
      .OmitEmpty("error_reason", p.ErrorReason)
      .OmitEmpty("employee_name", p.EmployeeName)
      .Set("collected_at", TimeValue(p.CollectedAt))
      .Take();
}

}  // namespace kestrelon::clock
