/*
 * Turns the unmapped-queue records into JSON objects and reads a bulk-mapping item from JSON. It
 * also provides two ways of reading a status selector and the status text that queries compare
 * against. Each ToJson builds one object field by field and hands it back with Take.
 */
#include "clock/unmapped/records.h"

#include "common/text.h"

namespace kestrelon::clock {

using models::TimeValue;

// Trims and lower-cases before comparing, so " Ignored " selects kIgnored; an empty selector, or
// any other text, selects kUnmapped.
QueueStatus LenientQueueStatus(std::string_view selector) {
  return ToLower(TrimSpace(selector)) == "ignored" ? QueueStatus::kIgnored : QueueStatus::kUnmapped;
}

// No trimming or case folding: " Ignored " or "IGNORED" selects kUnmapped here, unlike
// LenientQueueStatus.
QueueStatus StrictQueueStatus(std::string_view selector) {
  return selector == "ignored" ? QueueStatus::kIgnored : QueueStatus::kUnmapped;
}

std::string_view StatusText(QueueStatus s) { return s == QueueStatus::kIgnored ? "ignored" : "unmapped"; }

Json ToJson(const UnmappedPunchItem& g) {
  // name_on_clock is left out when empty, while the device and time fields are always written;
  // both times go through TimeValue.
  return JsonObject()
      .Set("clock_user_code", g.ClockUserCode)
      .OmitEmpty("name_on_clock", g.NameOnClock)
      .Set("device_name", g.DeviceName)
      .Set("device_id", g.DeviceID)
      .Set("punch_count", g.PunchCount)
      .Set("first_seen", TimeValue(g.FirstSeen))
      .Set("last_seen", TimeValue(g.LastSeen))
      .Take();
}

Json ToJson(const UnmappedQueueResponse& q) {
  return JsonObject()
      .Set("groups", ListOrNull(models::ToJsonList(q.Groups)))
      .Set("unmapped_users", q.UnmappedUsers)
      .Set("unmapped_punches", q.UnmappedPunches)
      .Set("oldest_age_hours", q.OldestAgeHours)
      .Set("blocked_periods", q.BlockedPeriods)
      .Take();
}

Json ToJson(const UnmappedStats& s) {
  return JsonObject()
      .Set("unmapped_users", s.UnmappedUsers)
      .Set("unmapped_punches", s.UnmappedPunches)
      .Set("oldest_age_hours", s.OldestAgeHours)
      .Set("blocked_periods", s.BlockedPeriods)
      .Take();
}

// error_reason appears only when the punch has one, for example after an ignore stored its reason.
Json ToJson(const RawPunchDetail& p) {
  return JsonObject()
      .Set("id", p.ID)
      .Set("device_id", p.DeviceID)
      .Set("device_name", p.DeviceName)
      .Set("clock_user_code", p.ClockUserCode)
      .Set("record_time", TimeValue(p.RecordTime))
      .Set("punch_type", p.PunchType)
      .Set("punch_state", p.PunchState)
      .Set("compilation_status", p.CompilationStatus)
      .OmitEmpty("error_reason", p.ErrorReason)
      .Set("collected_at", TimeValue(p.CollectedAt))
      .Take();
}

}  // namespace kestrelon::clock

namespace kestrelon::models {

template <>
Result<clock::UnmappedMappingTarget> FromJson<clock::UnmappedMappingTarget>(const Json& j) {
  clock::UnmappedMappingTarget t;
  // Each field is read into t through the decoder, and Finish settles the result from t and
  // whatever the reads reported.
  Decoder d(j);
  d.Uuid("device_id", t.DeviceID);
  d.Text("clock_user_code", t.ClockUserCode);
  d.Time("valid_from", t.ValidFrom);
  d.Time("valid_to", t.ValidTo);
  return d.Finish(std::move(t));
}

}  // namespace kestrelon::models
