/*
 * Writes a Device and a PunchEvent as JSON objects, and reads a Device back from a request body.
 * Optional times and ids first pass through TimeValue or IntValue, which turn an absent value into
 * JSON null before OmitEmpty receives it, while plain texts go to OmitEmpty as they are. The
 * reader asks for the same keys the writer emits, and the first malformed member fails the whole
 * record.
 */
#include "models/devices.h"

namespace kestrelon::models {

Json ToJson(const Device& d) {
  return JsonObject()
      .Set("id", d.ID)
      .Set("name", d.Name)
      .Set("ip_address", d.IPAddress)
      .Set("tcp_port", d.TCPPort)
      .Set("device_code", d.DeviceCode)
      .OmitEmpty("serial_number", d.SerialNumber)
      .OmitEmpty("location_label", d.LocationLabel)
      .Set("is_active", d.IsActive)
      .OmitEmpty("last_polled_at", TimeValue(d.LastPolledAt))
      .OmitEmpty("last_successful_poll_at", TimeValue(d.LastSuccessfulPollAt))
      .OmitEmpty("last_error", d.LastError)
      .OmitEmpty("clock_time", TimeValue(d.ClockTime))
      .Set("time_drift_seconds", d.TimeDriftSeconds)
      .OmitEmpty("firmware_version", d.FirmwareVersion)
      .Set("user_count", d.UserCount)
      .Set("record_count", d.RecordCount)
      .Set("created_at", TimeValue(d.CreatedAt))
      .Set("updated_at", TimeValue(d.UpdatedAt))
      .Take();
}

Json ToJson(const PunchEvent& p) {
  return JsonObject()
      .Set("id", p.ID)
      .OmitEmpty("raw_punch_id", IntValue(p.RawPunchID))
      .Set("employee_id", p.EmployeeID)
      .Set("punch_time", TimeValue(p.PunchTime))
      .Set("direction", p.Direction)
      .Set("is_void", p.IsVoid)
      .Set("source", p.Source)
      .Set("created_at", TimeValue(p.CreatedAt))
      .Take();
}

template <>
Result<Device> FromJson<Device>(const Json& j) {
  Device d;
  Decoder r(j);
  // A UUID in any form ParseUUID accepts; other text fails the record instead of being stored.
  r.Uuid("id", d.ID);
  r.Text("name", d.Name);
  r.Text("ip_address", d.IPAddress);
  // Decoded as int, so a port above 2147483647 is an error, but any value within int range,
  // negative values included, is kept.
  r.Int("tcp_port", d.TCPPort);
  r.Int("device_code", d.DeviceCode);
  r.Text("serial_number", d.SerialNumber);
  r.Text("location_label", d.LocationLabel);
  r.Bool("is_active", d.IsActive);
  // JSON null clears LastPolledAt, while a missing key leaves it as it was.
  r.Time("last_polled_at", d.LastPolledAt);
  r.Time("last_successful_poll_at", d.LastSuccessfulPollAt);
  r.Text("last_error", d.LastError);
  r.Time("clock_time", d.ClockTime);
  r.Int("time_drift_seconds", d.TimeDriftSeconds);
  r.Text("firmware_version", d.FirmwareVersion);
  r.Int("user_count", d.UserCount);
  r.Int("record_count", d.RecordCount);
  r.Time("created_at", d.CreatedAt);
  r.Time("updated_at", d.UpdatedAt);
  // Returns the record only if no member failed.
  return r.Finish(std::move(d));
}

}  // namespace kestrelon::models
