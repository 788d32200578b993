/*
 * Turns pending raw clock punches into employee punch events. CompilePending reads one batch
 * without locks and hands each punch to CompilePunch, which opens its own transaction, takes the
 * clock user code lock, re-reads the punch's state row under a row lock and gives up unless it is
 * still pending. It then resolves the employee mapped on the punch's local work date and either
 * marks the punch unmapped, or inserts the event, marks it compiled and queues recalculation
 * through the caller's QueueDays, all in one commit. ReleaseUnmappedForMapping takes the same code
 * lock, so a new mapping and a compilation of that code run one after the other.
 */
#include "clock/compile/compile.h"

#include "db/locks.h"
#include "db/scan.h"
#include "employee/mapping.h"
#include "recalc/recalc.h"

namespace kestrelon::clock {

namespace {

// Read without locks: another compiler can decide a punch after this read, which CompilePunch
// rechecks.
constexpr std::string_view kSelectPending = R"sql(
SELECT p.id, p.device_id::text, p.clock_user_code, p.record_time, p.punch_type
FROM clock_raw_punch_state s
JOIN clock_raw_punches p ON p.id = s.raw_punch_id
WHERE s.compilation_status = 'pending'
ORDER BY p.id
LIMIT $1)sql";

// The punch's status now, its row locked until the commit.
constexpr std::string_view kLockState =
    "SELECT compilation_status FROM clock_raw_punch_state WHERE raw_punch_id = $1 FOR UPDATE";

// The status guard in WHERE makes the update hit 0 rows if the punch is no longer pending;
// ExpectOneRow turns that into a failure.
constexpr std::string_view kMarkUnmapped = R"sql(
UPDATE clock_raw_punch_state SET compilation_status = 'unmapped', processed_at = now()
WHERE raw_punch_id = $1 AND compilation_status = 'pending')sql";

// A punch that already has an event is left as it is without an error, and the state update below
// still marks it compiled.
constexpr std::string_view kInsertEvent = R"sql(
INSERT INTO punch_events (raw_punch_id, employee_id, punch_time, direction, source)
VALUES ($1, $2, $3, $4, 'clock')
ON CONFLICT (raw_punch_id) WHERE raw_punch_id IS NOT NULL DO NOTHING)sql";

constexpr std::string_view kMarkCompiled = R"sql(
UPDATE clock_raw_punch_state
SET compilation_status = 'compiled', employee_id = $2, processed_at = now(), error_reason = NULL
WHERE raw_punch_id = $1 AND compilation_status = 'pending')sql";

// A null $2 releases the code's unmapped punches on every device.
constexpr std::string_view kReleaseUnmapped = R"sql(
UPDATE clock_raw_punch_state s
SET compilation_status = 'pending', error_reason = NULL
FROM clock_raw_punches p
WHERE p.id = s.raw_punch_id
  AND s.compilation_status = 'unmapped'
  AND p.clock_user_code = $1
  AND ($2::uuid IS NULL OR p.device_id = $2::uuid))sql";

PendingPunch ScanPending(const pqxx::row& row) {
  // Column positions follow the SELECT list of kSelectPending.
  return {row[0].as<int64_t>(), row[1].c_str(), row[2].c_str(), db::GetTime(row[3]), row[4].as<int>()};
}

// The state update of a punch still "pending" under the row lock: exactly one
// row, or the guard has been broken.
Status ExpectOneRow(const Result<pqxx::result>& r) {
  if (!r) return Fail(r.error());
  if (r->affected_rows() != 1) return Fail(Error::Plain("raw punch state changed during compilation"));
  return {};
}

}  // namespace

std::string DirectionOf(int punch_type) {
  // Type 2, or any other value, gives "auto".
  switch (punch_type) {
    case 0:
      return "in";
    case 1:
      return "out";
    default:
      return "auto";
  }
}

Result<std::vector<PendingPunch>> SelectPending(db::Pool& pool, int limit) {
  return db::ScanAll(pool, kSelectPending, ScanPending, limit);
}

// The punch time is ignored; only the punch's own work date is queued.
Status QueueWorkDate(db::Tx& tx, const std::string& employee_id, Instant, Date work_date) {
  return recalc::Request(tx, employee_id, work_date);
}

Result<bool> CompilePunch(db::Pool& pool, const Zone& zone, const PendingPunch& p, const QueueDays& queue) {
  auto tx = pool.Begin();
  if (!tx) return Fail(tx.error());
  // A mapping operation on the same code waits for this commit, or this
  // waits for its commit and sees its mapping.
  if (auto ok = db::locks::LockClockUserCode(*tx, p.clock_user_code); !ok) return Fail(ok.error());
  auto status = db::ScanFirst(
      *tx, kLockState, [](const pqxx::row& r) { return std::string(r[0].c_str()); }, p.id);
  if (!status) return Fail(status.error());
  // A missing state row is treated like a decided one: false, with nothing committed.
  if (!*status || **status != "pending") return false;  // decided by another compiler since it was read

  // The work date is the punch's calendar date in the site zone, which can differ from its UTC
  // date near midnight.
  const Date work_date = zone.DateOf(p.record_time);
  auto mapping = employee::FindMappedEmployee(*tx, p.clock_user_code, p.device_id, work_date);
  if (!mapping) return Fail(mapping.error());
  // An unmapped punch gets no event and queues no recalculation.
  if (!*mapping) {
    if (auto ok = ExpectOneRow(tx->Exec(kMarkUnmapped, p.id)); !ok) return Fail(ok.error());
    if (auto ok = tx->Commit(); !ok) return Fail(ok.error());
    return true;
  }
  const std::string& employee = **mapping;
  if (auto r = tx->Exec(kInsertEvent, p.id, employee, db::TimeParam(p.record_time), DirectionOf(p.punch_type)); !r)
    return Fail(r.error());
  if (auto ok = ExpectOneRow(tx->Exec(kMarkCompiled, p.id, employee)); !ok) return Fail(ok.error());
  // Queuing runs in the same transaction, so if it fails nothing commits and the punch stays
  // pending for a later run.
  if (auto ok = queue(*tx, employee, p.record_time, work_date); !ok) return Fail(ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail(ok.error());
  return true;
}

CompileOutcome CompilePending(db::Pool& pool, const Zone& zone, int limit, const QueueDays& queue) {
  CompileOutcome out;
  auto batch = SelectPending(pool, limit);
  if (!batch) {
    out.error = batch.error();
    return out;
  }
  for (const auto& p : *batch) {
    auto decided = CompilePunch(pool, zone, p, queue);
    // Punches compiled before the failing one stay committed and are counted in decided.
    if (!decided) {
      out.error = Error::Wrap("compile raw punch " + std::to_string(p.id) + ": ", decided.error());
      return out;
    }
    // Punches found already decided count as nothing.
    if (*decided) ++out.decided;
  }
  return out;
}

Result<int64_t> ReleaseUnmappedForMapping(db::Tx& tx, std::string_view clock_user_code,
                                          std::optional<std::string_view> device_id) {
  // Locking before the update makes a concurrent CompilePunch on this code either finish first or
  // wait and then see the new mapping.
  if (auto ok = db::locks::LockClockUserCode(tx, clock_user_code); !ok) return Fail(ok.error());
  std::optional<std::string> device;
  if (device_id) device = std::string(*device_id);
  auto r = tx.Exec(kReleaseUnmapped, std::string(clock_user_code), device);
  if (!r) return Fail(r.error());
  // The number of state rows moved back to pending.
  return static_cast<int64_t>(r->affected_rows());
}

}  // namespace kestrelon::clock
