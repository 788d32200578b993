// Reading the queue: the groups and their figures, one group's punches, and
// the preview of what a mapping would recalculate.
#include <set>

#include "clock/skip_rows.h"
#include "clock/unmapped/service.h"
#include "db/params.h"
#include "db/scan.h"

namespace kestrelon::clock {

namespace {

// One row per (code, device) in the status $1.
constexpr std::string_view kGroupColumns = R"sql(
SELECT r.clock_user_code, COALESCE(inv.name_on_clock, '') AS name_on_clock, d.name AS device_name,
       d.id AS device_id, count(*) AS punch_count, min(r.record_time) AS first_seen, max(r.record_time) AS last_seen)sql";
// The left join keeps codes missing from the device inventory, whose name then reads as empty
// through the COALESCE.
constexpr std::string_view kGroupFrom = R"sql(
FROM clock_raw_punch_state s
JOIN clock_raw_punches r ON r.id = s.raw_punch_id
JOIN devices d ON d.id = r.device_id
LEFT JOIN device_user_inventory inv ON inv.device_id = r.device_id AND inv.clock_user_code = r.clock_user_code
WHERE s.compilation_status = $1
GROUP BY r.clock_user_code, inv.name_on_clock, d.name, d.id)sql";

// Newest activity first; code and then device id break ties, so the order is stable between calls.
const std::string kSelectGroups = std::string(kGroupColumns) + std::string(kGroupFrom) +
                                  "\nORDER BY last_seen DESC, r.clock_user_code, d.id";

// Counted from the groups: a distinct count over (device, code) pairs would
// sort every punch.
constexpr std::string_view kSelectFigures = R"sql(
SELECT count(*), COALESCE(sum(g.n), 0), min(g.first_seen)
FROM (SELECT count(*) AS n, min(r.record_time) AS first_seen
      FROM clock_raw_punch_state s
      JOIN clock_raw_punches r ON r.id = s.raw_punch_id
      WHERE s.compilation_status = $1
      GROUP BY r.device_id, r.clock_user_code) g)sql";

// Only periods in status open or review feed the blocked-period figure.
constexpr std::string_view kSelectOpenPeriods =
    "SELECT start_date, end_date FROM periods WHERE status IN ('open', 'review') ORDER BY start_date";
// Ranges [$1[i], $2[i]) holding the record time of an unmapped punch.
constexpr std::string_view kCountRangesWithUnmapped = R"sql(
SELECT count(*) FROM unnest($1::timestamptz[], $2::timestamptz[]) AS p(f, t)
WHERE EXISTS (SELECT 1 FROM clock_raw_punch_state s
              JOIN clock_raw_punches r ON r.id = s.raw_punch_id
              WHERE s.compilation_status = 'unmapped' AND r.record_time >= p.f AND r.record_time < p.t))sql";

// The punches of one group: $1 code, $2 device or NULL, $3 status.
constexpr std::string_view kGroupPunchColumns = R"sql(
SELECT r.id, r.device_id::text AS device_id, d.name AS device_name, r.clock_user_code, r.record_time, r.punch_type,
       r.punch_state, s.compilation_status, COALESCE(s.error_reason, '') AS error_reason, r.collected_at)sql";
// A NULL device ($2) matches every device, so one code's punches are gathered across all clocks.
constexpr std::string_view kGroupPunchFrom = R"sql(
FROM clock_raw_punches r
JOIN clock_raw_punch_state s ON s.raw_punch_id = r.id
JOIN devices d ON d.id = r.device_id
WHERE r.clock_user_code = $1 AND ($2::uuid IS NULL OR r.device_id = $2::uuid) AND s.compilation_status = $3)sql";
// At most 100 punches, newest first, with the id breaking ties between equal record times.
const std::string kSelectGroupPunches = std::string(kGroupPunchColumns) + std::string(kGroupPunchFrom) +
                                        "\nORDER BY r.record_time DESC, r.id DESC LIMIT 100";

// Pending punches count as well as unmapped ones, and DISTINCT drops repeated record times before
// the day count.
constexpr std::string_view kSelectPreviewTimes = R"sql(
SELECT DISTINCT r.record_time
FROM clock_raw_punches r
JOIN clock_raw_punch_state s ON s.raw_punch_id = r.id
WHERE r.clock_user_code = $1 AND ($2::uuid IS NULL OR r.device_id = $2::uuid)
  AND s.compilation_status IN ('unmapped', 'pending'))sql";

// Positions follow kGroupColumns; a conversion that throws here makes ScanRowsSkipping drop the
// whole group.
UnmappedPunchItem ScanGroup(const pqxx::row& r) {
  UnmappedPunchItem g;
  g.ClockUserCode = r[0].c_str();
  g.NameOnClock = r[1].c_str();
  g.DeviceName = r[2].c_str();
  g.DeviceID = r[3].c_str();
  g.PunchCount = r[4].as<int64_t>();
  g.FirstSeen = db::GetTime(r[5]);
  g.LastSeen = db::GetTime(r[6]);
  return g;
}

// Positions follow kGroupPunchColumns; error_reason is already coalesced to empty in SQL, so it
// never reads null here.
RawPunchDetail ScanDetail(const pqxx::row& r) {
  RawPunchDetail p;
  p.ID = r[0].as<int64_t>();
  p.DeviceID = r[1].c_str();
  p.DeviceName = r[2].c_str();
  p.ClockUserCode = r[3].c_str();
  p.RecordTime = db::GetTime(r[4]);
  p.PunchType = r[5].as<int>();
  p.PunchState = r[6].as<int>();
  p.CompilationStatus = r[7].c_str();
  p.ErrorReason = r[8].c_str();
  p.CollectedAt = db::GetTime(r[9]);
  return p;
}

// Whole hours from oldest to now, truncated, never below 0.
int64_t AgeHours(Instant oldest, Instant now) {
  // Example: oldest at 09:00 and now at 11:59 the next day is 26 h 59 m, which gives 26.
  if (now <= oldest) return 0;
  return std::chrono::duration_cast<std::chrono::hours>(now - oldest).count();
}

}  // namespace

// The page query adds a text id made of the code, two underscores and the device id, and carries
// no ORDER BY or LIMIT of its own.
const std::string kUnmappedGroupPageSQL =
    std::string(kGroupColumns) + ", r.clock_user_code || '__' || d.id::text AS id" + std::string(kGroupFrom);
const std::string kUnmappedPunchPageSQL = std::string(kGroupPunchColumns) + std::string(kGroupPunchFrom);

UnmappedService::UnmappedService(std::shared_ptr<db::Pool> pool, Zone zone)
    : UnmappedService(std::move(pool), std::move(zone), Options{}) {}

UnmappedService::UnmappedService(std::shared_ptr<db::Pool> pool, Zone zone, Options opts)
    : pool_(std::move(pool)), zone_(std::move(zone)), opts_(std::move(opts)) {}

// Counts the open or review periods holding at least one unmapped punch, using two queries: the
// period dates become site instants here, and then all ranges are tested in one statement through
// parallel arrays.
Result<int64_t> UnmappedService::CountBlockedPeriods() const {
  auto periods = pool_->Exec(kSelectOpenPeriods);
  if (!periods) return Fail("failed to list open periods: ", periods.error());
  // With no open periods there is nothing to test, so the second query is skipped.
  if (periods->empty()) return int64_t{0};
  // A period's dates are site dates: its first instant is local midnight of
  // its start, its end the local midnight after its last day.
  std::vector<std::string> from, to;
  // A date that cannot be read fails the whole count instead of skipping that period.
  try {
    for (const auto& p : *periods) {
      from.push_back(db::TimeParam(zone_.StartOfDay(db::GetDate(p[0]))));
      // Example: a period ending on the 31st gets an exclusive end at local midnight starting the
      // 1st, so punches on its last day still count.
      to.push_back(db::TimeParam(zone_.StartOfDay(db::GetDate(p[1]) + std::chrono::days(1))));
    }
  } catch (...) {
    return Fail("failed to read open periods: ", db::CurrentError());
  }
  auto n = pool_->Exec(kCountRangesWithUnmapped, db::ArrayParam(from), db::ArrayParam(to));
  if (!n) return Fail("failed to count blocked periods: ", n.error());
  // count(*) without GROUP BY yields exactly one row, so row 0 is present.
  return (*n)[0][0].as<int64_t>();
}

// Groups, totals and oldest age all come from the one group list, so they agree with what is
// shown; rows that fail to scan drop out of every figure. BlockedPeriods always counts unmapped
// punches, whatever status is asked for.
Result<UnmappedQueueResponse> UnmappedService::GetUnmappedQueueWithKPIs(QueueStatus status) const {
  auto rows = pool_->Exec(kSelectGroups, std::string(StatusText(status)));
  if (!rows) return Fail("failed to list unmapped punches: ", rows.error());
  UnmappedQueueResponse q;
  q.Groups = ScanRowsSkipping(*rows, ScanGroup);
  // Each group row counts as one user, so a code seen on two devices counts as two.
  q.UnmappedUsers = static_cast<int64_t>(q.Groups.size());
  std::optional<Instant> oldest;
  for (const auto& g : q.Groups) {
    q.UnmappedPunches += g.PunchCount;
    if (!oldest || g.FirstSeen < *oldest) oldest = g.FirstSeen;
  }
  // With no groups, OldestAgeHours is not set here.
  if (oldest) q.OldestAgeHours = AgeHours(*oldest, opts_.now());
  // The list is still worth showing when the period count fails.
  if (auto blocked = CountBlockedPeriods()) q.BlockedPeriods = *blocked;
  return q;
}

// Unlike the queue call, these figures come from SQL over every row, and a failed blocked-period
// count fails the whole call.
Result<UnmappedStats> UnmappedService::GetUnmappedStats(QueueStatus status) const {
  auto row = pool_->Exec(kSelectFigures, std::string(StatusText(status)));
  if (!row) return Fail("failed to count unmapped punches: ", row.error());
  UnmappedStats s;
  try {
    s.UnmappedUsers = (*row)[0][0].as<int64_t>();
    s.UnmappedPunches = (*row)[0][1].as<int64_t>();
    // A NULL minimum means no punches have this status, so the age is left untouched.
    if (auto oldest = db::GetOptTime((*row)[0][2])) s.OldestAgeHours = AgeHours(*oldest, opts_.now());
  } catch (...) {
    return Fail("failed to count unmapped punches: ", db::CurrentError());
  }
  auto blocked = CountBlockedPeriods();
  if (!blocked) return Fail(blocked.error());
  s.BlockedPeriods = *blocked;
  return s;
}

Result<std::vector<RawPunchDetail>> UnmappedService::GetRawPunchesForGroup(const std::optional<std::string>& device,
                                                                            std::string_view code,
                                                                            QueueStatus status) const {
  auto rows = pool_->Exec(kSelectGroupPunches, std::string(code), device, std::string(StatusText(status)));
  if (!rows) return Fail("failed to list group punches: ", rows.error());
  return ScanRowsSkipping(*rows, ScanDetail);
}

// Counts the distinct site dates among the code's unmapped and pending punches, limited to one
// device when one is given.
Result<int64_t> UnmappedService::PreviewRecalcDays(const std::optional<std::string>& device,
                                                   std::string_view code) const {
  auto times = db::ScanAll(
      *pool_, kSelectPreviewTimes, [](const pqxx::row& r) { return db::GetTime(r[0]); }, std::string(code), device);
  if (!times) return Fail("failed to preview recalculation: ", times.error());
  // Dates are taken in the site zone, so two punches on the same UTC day can land on different
  // site days.
  std::set<Date> days;
  for (Instant t : *times) days.insert(zone_.DateOf(t));
  return static_cast<int64_t>(days.size());
}

}  // namespace kestrelon::clock
