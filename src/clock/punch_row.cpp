/*
 * Reads punch events and clock poll outages through prepared statements. ScanPunchEvent turns each
 * punch row into a model. LoadPunchEvents binds one employee and a half-open window. LoadOutages
 * binds only the window and returns the outages of all devices.
 */
#include "clock/punch_row.h"

#include "db/scan.h"

namespace kestrelon::clock {

namespace {

const std::string kSelectPunches = "SELECT " + std::string(kPunchEventColumns) + R"sql(
FROM punch_events pe
WHERE pe.employee_id = $1 AND pe.punch_time >= $2 AND pe.punch_time < $3
ORDER BY pe.punch_time)sql";

// An outage overlaps [from, to) when it starts before `to` and is either still open or ends after
// `from`; one ending exactly at `from` is left out.
constexpr std::string_view kSelectOutages = R"sql(
SELECT started_at, ended_at FROM device_poll_outages
WHERE started_at < $2 AND (ended_at IS NULL OR ended_at > $1))sql";

}  // namespace

// `first` is a column offset, so a caller can select kPunchEventColumns after other columns and
// scan from that position.
models::PunchEvent ScanPunchEvent(const pqxx::row& row, int first) {
  models::PunchEvent p;
  p.ID = row[first + 0].c_str();
  p.RawPunchID = db::GetOptInt(row[first + 1]);
  p.EmployeeID = row[first + 2].c_str();
  p.PunchTime = db::GetTime(row[first + 3]);
  p.Direction = row[first + 4].c_str();
  p.IsVoid = row[first + 5].as<bool>();
  p.Source = row[first + 6].c_str();
  p.CreatedAt = db::GetTime(row[first + 7]);
  return p;
}

Result<std::vector<models::PunchEvent>> LoadPunchEvents(db::Tx& tx, std::string_view employee_id, Instant from,
                                                        Instant to) {
  return db::ScanAll(
      tx, db::Prepared{"punch_events_between", kSelectPunches}, [](const pqxx::row& r) { return ScanPunchEvent(r); }, std::string(employee_id),
      db::TimeParam(from), db::TimeParam(to));
}

Result<std::vector<Outage>> LoadOutages(db::Tx& tx, Instant from, Instant to) {
  auto rows = tx.Exec(db::Prepared{"clock_outages_between", kSelectOutages}, db::TimeParam(from), db::TimeParam(to));
  if (!rows) return Fail("load clock outages: ", rows.error());
  return db::ScanRows(*rows, [](const pqxx::row& r) { return Outage{db::GetTime(r[0]), db::GetOptTime(r[1])}; });
}

}  // namespace kestrelon::clock
