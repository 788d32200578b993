/*
 * Turns a row selected with kDeviceColumns into a device model.
 */
#include "clock/device_row.h"

#include "db/db.h"

namespace kestrelon::clock {

// first is the index of the first of the 18 device columns, so the scanner also works when other
// columns come before them in the row.
models::Device ScanDevice(const pqxx::row& r, int first) {
  models::Device d;
  d.ID = r[first + 0].as<std::string>();
  d.Name = r[first + 1].as<std::string>();
  d.IPAddress = r[first + 2].as<std::string>();
  d.TCPPort = r[first + 3].as<int>();
  d.DeviceCode = r[first + 4].as<int>();
  d.SerialNumber = r[first + 5].as<std::string>();
  d.LocationLabel = r[first + 6].as<std::string>();
  d.IsActive = r[first + 7].as<bool>();
  // Only the three nullable times are read as optional. The plain as<> reads of text and counter
  // columns depend on kDeviceColumns coalescing their nulls.
  d.LastPolledAt = db::GetOptTime(r[first + 8]);
  d.LastSuccessfulPollAt = db::GetOptTime(r[first + 9]);
  d.LastError = r[first + 10].as<std::string>();
  d.ClockTime = db::GetOptTime(r[first + 11]);
  d.TimeDriftSeconds = r[first + 12].as<int>();
  d.FirmwareVersion = r[first + 13].as<std::string>();
  d.UserCount = r[first + 14].as<int>();
  d.RecordCount = r[first + 15].as<int>();
  d.CreatedAt = db::GetTime(r[first + 16]);
  d.UpdatedAt = db::GetTime(r[first + 17]);
  return d;
}

}  // namespace kestrelon::clock
