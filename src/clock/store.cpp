#include "clock/store.h"

#include "clock/device_row.h"
#include "db/scan.h"

namespace kestrelon::clock {

namespace {

const std::string kListDevices = "SELECT " + std::string(kDeviceColumns) + " FROM devices d ORDER BY d.name";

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

}  // namespace

const Error& ErrNotFound() {
  static const Error e = Error::Sentinel("device not found");
  return e;
}

Result<std::vector<models::Device>> Service::List() const {
  auto rows = Exec(kListDevices);
  if (!rows) return Fail(rows.error());
  auto devices = db::ScanRows(*rows, [](const pqxx::row& r) { return ScanDevice(r); });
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
