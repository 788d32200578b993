// A device's outage history, enrolled users and latest raw punches.
#include "clock/device/service.h"
#include "clock/skip_rows.h"
#include "db/params.h"

namespace kestrelon::clock {

namespace {

// Newest first, at most 50; id breaks ties between outages that started at the same instant.
constexpr std::string_view kSelectOutages = R"sql(
SELECT o.id::text, o.device_id::text, o.started_at, o.ended_at, COALESCE(o.last_error, '')
FROM device_poll_outages o
WHERE o.device_id = $1::uuid
ORDER BY o.started_at DESC, o.id
LIMIT 50)sql";

// The CLOCK_GAP exceptions of every employee whose work date lies in each
// inclusive range, in the order of the ranges.
constexpr std::string_view kCountClockGaps = R"sql(
SELECT (SELECT count(*) FROM attendance_exceptions e
        WHERE e.exception_code = 'CLOCK_GAP' AND e.work_date BETWEEN r.f AND r.t)
FROM unnest($1::date[], $2::date[]) WITH ORDINALITY AS r(f, t, i)
ORDER BY r.i)sql";

// Each enrolled user with every mapping of its code current on $2 (this
// device's or an any-device one), so a code with both appears twice.
constexpr std::string_view kSelectUsers = R"sql(
SELECT inv.id::text, inv.device_id::text, inv.clock_user_code, COALESCE(inv.name_on_clock, ''),
       COALESCE(inv.card_no, ''), inv.privilege, inv.last_seen_at, m.id IS NOT NULL, COALESCE(m.employee_id::text, ''),
       COALESCE(e.first_name || ' ' || e.last_name, ''), COALESCE(e.employee_code, '')
FROM device_user_inventory inv
LEFT JOIN device_user_mappings m
  ON m.clock_user_code = inv.clock_user_code AND (m.device_id IS NULL OR m.device_id = inv.device_id)
 AND m.valid_from <= $2::date AND (m.valid_to IS NULL OR m.valid_to >= $2::date)
LEFT JOIN employees e ON e.id = m.employee_id
WHERE inv.device_id = $1::uuid
ORDER BY inv.clock_user_code COLLATE "C", m.device_id NULLS LAST, m.valid_from, m.id)sql";

// The columns of DevicePunchItem over one device's raw punches ($1).
constexpr std::string_view kDevicePunchesFrom = R"sql(
FROM clock_raw_punches r
JOIN clock_raw_punch_state s ON s.raw_punch_id = r.id
LEFT JOIN employees e ON e.id = s.employee_id AND s.compilation_status = 'compiled'
WHERE r.device_id = $1::uuid)sql";
// Column order matches the indexes read by ScanPunch; employee_name is empty unless the punch is
// compiled, because of the join condition in kDevicePunchesFrom.
constexpr std::string_view kDevicePunchColumns = R"sql(
SELECT r.id, r.device_id::text AS device_id, r.clock_user_code, r.record_time, r.punch_type, r.punch_state,
       s.compilation_status, COALESCE(s.error_reason, '') AS error_reason,
       COALESCE(e.first_name || ' ' || e.last_name, '') AS employee_name, r.collected_at)sql";

// The 100 latest punches by record time, with the higher id first on ties.
const std::string kSelectPunches =
    std::string(kDevicePunchColumns) + std::string(kDevicePunchesFrom) + "\nORDER BY r.record_time DESC, r.id DESC LIMIT 100";

DeviceOutageItem ScanOutage(const pqxx::row& r, Instant now) {
  DeviceOutageItem o;
  o.ID = r[0].c_str();
  o.DeviceID = r[1].c_str();
  o.StartedAt = db::GetTime(r[2]);
  o.EndedAt = db::GetOptTime(r[3]);
  o.LastError = r[4].c_str();
  o.IsOpen = !o.EndedAt.has_value();
  // An open outage is measured up to now, so its duration grows on every listing until it ends.
  o.DurationMinutes = WholeMinutes(o.EndedAt.value_or(now) - o.StartedAt);
  return o;
}

DeviceUserItem ScanUser(const pqxx::row& r) {
  DeviceUserItem u;
  u.ID = r[0].c_str();
  u.DeviceID = r[1].c_str();
  u.ClockUserCode = r[2].c_str();
  u.NameOnClock = r[3].c_str();
  u.CardNo = r[4].c_str();
  u.Privilege = r[5].as<int>();
  u.LastSeenAt = db::GetTime(r[6]);
  // True when the row found a mapping current on the requested date; a code with two current
  // mappings produces two items, one per mapping.
  u.IsMapped = r[7].as<bool>();
  u.EmployeeID = r[8].c_str();
  u.EmployeeName = r[9].c_str();
  u.EmployeeCode = r[10].c_str();
  return u;
}

DevicePunchItem ScanPunch(const pqxx::row& r) {
  DevicePunchItem p;
  p.ID = r[0].as<int64_t>();
  p.DeviceID = r[1].c_str();
  p.ClockUserCode = r[2].c_str();
  p.RecordTime = db::GetTime(r[3]);
  p.PunchType = r[4].as<int>();
  p.PunchState = r[5].as<int>();
  p.CompilationStatus = r[6].c_str();
  p.ErrorReason = r[7].c_str();
  p.EmployeeName = r[8].c_str();
  p.CollectedAt = db::GetTime(r[9]);
  return p;
}

}  // namespace

// Columns and FROM without ordering or a limit, unlike kSelectPunches.
const std::string kDevicePunchPageSQL = std::string(kDevicePunchColumns) + std::string(kDevicePunchesFrom);

Result<std::vector<DeviceOutageItem>> DeviceService::ListDeviceOutages(std::string_view id) const {
  auto rows = pool_->Exec(kSelectOutages, std::string(id));
  if (!rows) return Fail("failed to list device outages: ", rows.error());
  const Instant now = opts_.now();
  auto items = ScanRowsSkipping(*rows, [now](const pqxx::row& r) { return ScanOutage(r, now); });
  // With no outages the count query is skipped.
  if (items.empty()) return items;

  // Each outage's dates in the site zone, the open ones up to today.
  const Zone& zone = store_.zone();
  std::vector<std::string> from, to;
  for (const auto& o : items) {
    // Dates are taken in the site zone; an open outage's range runs from its start date to today,
    // one pair per item in the same order as the items.
    from.push_back(FormatDate(zone.DateOf(o.StartedAt)));
    to.push_back(FormatDate(zone.DateOf(o.EndedAt.value_or(now))));
  }
  // A failed count leaves 0: the outage list is still worth showing.
  if (auto counts = pool_->Exec(kCountClockGaps, db::ArrayParam(from), db::ArrayParam(to));
      counts && counts->size() == items.size()) {
    // A null count reads as 0.
    for (size_t i = 0; i < items.size(); ++i) items[i].ClockGapExceptions = (*counts)[i][0].as<int64_t>(0);
  }
  return items;
}

Result<std::vector<DeviceUserItem>> DeviceService::ListDeviceUsers(std::string_view id) const {
  // Today in the site zone decides which mappings count as current for each user.
  const Date today = store_.zone().DateOf(opts_.now());
  auto rows = pool_->Exec(kSelectUsers, std::string(id), db::DateParam(today));
  if (!rows) return Fail("failed to list device users: ", rows.error());
  return ScanRowsSkipping(*rows, ScanUser);
}

Result<std::vector<DevicePunchItem>> DeviceService::ListDevicePunches(std::string_view id) const {
  auto rows = pool_->Exec(kSelectPunches, std::string(id));
  if (!rows) return Fail("failed to list device punches: ", rows.error());
  return ScanRowsSkipping(*rows, ScanPunch);
}

}  // namespace kestrelon::clock
