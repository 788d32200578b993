#include "clock/store.h"

#include "db/scan.h"

namespace kestrelon::clock {

namespace {

constexpr std::string_view kListDevices = R"sql(
SELECT id, name, ip_address, tcp_port, device_code,
       COALESCE(serial_number, ''), COALESCE(location_label, ''), is_active,
       last_polled_at, last_successful_poll_at, COALESCE(last_error, ''), clock_time,
       COALESCE(time_drift_seconds, 0), COALESCE(firmware_version, ''),
       COALESCE(user_count, 0), COALESCE(record_count, 0), created_at, updated_at
FROM devices
ORDER BY name)sql";

// Both rows in one statement, so one transaction and one round trip: the
// state row is written exactly when the ledger row is, and a duplicate
// (conflict on raw_hash) writes neither and returns no row.
constexpr std::string_view kInsertRawPunch = R"sql(
WITH punch AS (
  INSERT INTO clock_raw_punches
    (device_id, clock_user_code, record_time, punch_type, punch_state, work_type, raw_hash)
  VALUES ($1, $2, $3, $4, $5, $6, $7)
  ON CONFLICT (raw_hash) DO NOTHING
  RETURNING id
), state AS (
  INSERT INTO clock_raw_punch_state (raw_punch_id, compilation_status)
  SELECT id, 'pending' FROM punch
)
SELECT id FROM punch)sql";

models::Device ScanDevice(const pqxx::row& r) {
  models::Device d;
  d.ID = r[0].as<std::string>();
  d.Name = r[1].as<std::string>();
  d.IPAddress = r[2].as<std::string>();
  d.TCPPort = r[3].as<int>();
  d.DeviceCode = r[4].as<int>();
  d.SerialNumber = r[5].as<std::string>();
  d.LocationLabel = r[6].as<std::string>();
  d.IsActive = r[7].as<bool>();
  d.LastPolledAt = db::GetOptTime(r[8]);
  d.LastSuccessfulPollAt = db::GetOptTime(r[9]);
  d.LastError = r[10].as<std::string>();
  d.ClockTime = db::GetOptTime(r[11]);
  d.TimeDriftSeconds = r[12].as<int>();
  d.FirmwareVersion = r[13].as<std::string>();
  d.UserCount = r[14].as<int>();
  d.RecordCount = r[15].as<int>();
  d.CreatedAt = db::GetTime(r[16]);
  d.UpdatedAt = db::GetTime(r[17]);
  return d;
}

}  // namespace

const Error& ErrNotFound() {
  static const Error e = Error::Sentinel("device not found");
  return e;
}

Result<std::vector<models::Device>> Service::List() const {
  auto rows = Exec(kListDevices);
  if (!rows) return Fail(rows.error());
  auto devices = db::ScanRows(*rows, ScanDevice);
  if (!devices) return Fail("scan device: ", devices.error());
  return devices;
}

Result<InsertedPunch> Service::InsertRawPunch(std::string_view device_id, std::string_view clock_user_code,
                                              Instant record_time, int punch_type, int punch_state,
                                              int work_type) const {
  const std::string hash = CalculatePunchHash(clock_user_code, record_time, device_id);
  auto row = Exec(kInsertRawPunch, std::string(device_id), std::string(clock_user_code), db::TimeParam(record_time),
                  punch_type, punch_state, work_type, hash);
  if (!row) return Fail(row.error());
  if (row->empty()) return InsertedPunch{};  // already in the ledger
  return InsertedPunch{(*row)[0][0].as<int64_t>(), true};
}

}  // namespace kestrelon::clock
