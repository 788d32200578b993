// The state changes of a period: the general transition, lock and reopen.
// Each reads the period under its row lock first, so concurrent changes of one
// period run one after the other and each sees the status the previous one
// left; each is one transaction with its audit event, so a failure at any step
// leaves the period, its days, its batches and the queue as they were.
#include <algorithm>

#include "audit/audit.h"
#include "common/text.h"
#include "common/uuid.h"
#include "db/scan.h"
#include "period/audit_event.h"
#include "period/period_row.h"
#include "period/service.h"
#include "recalc/recalc.h"

namespace kestrelon::period {

namespace {

constexpr std::string_view kSetStatus = R"sql(
UPDATE periods
SET status = $2, updated_at = now(),
    approved_by = CASE WHEN $2 = 'approved' THEN NULLIF($3, '')::uuid ELSE approved_by END,
    approved_at = CASE WHEN $2 = 'approved' THEN now() ELSE approved_at END
WHERE id = $1::uuid)sql";

constexpr std::string_view kSetLocked = R"sql(
UPDATE periods SET status = 'locked', locked_by = NULLIF($2, '')::uuid, locked_at = now(), updated_at = now()
WHERE id = $1::uuid)sql";

// The two columns that freeze a day: the rebuild reads `locked`, the export
// reads the days by `locked_by_period_id`. The rows are locked first, in id
// order, the order in which exception resolutions lock the days of their
// exceptions; an UPDATE alone would take them in whatever order its scan meets
// them, and could wait on a resolution that waits on it.
constexpr std::string_view kLockDays = R"sql(
WITH d AS MATERIALIZED (
  SELECT id FROM attendance_days
  WHERE work_date BETWEEN $2::date AND $3::date AND NOT locked
  ORDER BY id
  FOR UPDATE)
UPDATE attendance_days a SET locked = true, locked_by_period_id = $1::uuid
FROM d WHERE a.id = d.id)sql";

constexpr std::string_view kSetReopened =
    "UPDATE periods SET status = 'approved', updated_at = now() WHERE id = $1::uuid";

// The same id order as kLockDays.
constexpr std::string_view kUnlockDays = R"sql(
WITH d AS MATERIALIZED (
  SELECT id FROM attendance_days WHERE locked_by_period_id = $1::uuid
  ORDER BY id
  FOR UPDATE)
UPDATE attendance_days a SET locked = false, locked_by_period_id = NULL
FROM d WHERE a.id = d.id)sql";

constexpr std::string_view kMarkBatches = R"sql(
UPDATE export_batches SET status = 'superseded_pending'
WHERE period_id = $1::uuid AND status = 'current')sql";

// Every attendance day of the range, in one statement whatever its size; in
// key order, so that two writers queueing overlapping days take their row
// locks in the same order.
const std::string kRequeueDays = recalc::RequestEachSQL(R"sql(
SELECT employee_id, work_date FROM attendance_days
WHERE work_date BETWEEN $1::date AND $2::date
ORDER BY employee_id, work_date)sql");

Json StatusObject(std::string_view status) {
  Json j = Json::object();
  j["status"] = status;
  return j;
}

// Begins the transaction and reads the period under its row lock; an id that
// is no UUID reads as an unknown period.
struct Opened {
  db::Tx tx;
  std::string id;
  LockedPeriod period;
};
Result<Opened> Open(db::Pool& pool, std::string_view id) {
  auto canonical = ParseUUID(id);
  if (!canonical) return Fail("period not found: ", Error::NoRows());
  auto tx = pool.Begin();
  if (!tx) return Fail(tx.error());
  auto p = LockPeriodRow(*tx, *canonical);
  if (!p) return Fail("period not found: ", p.error());
  return Opened{std::move(*tx), std::move(*canonical), std::move(*p)};
}

Status CommitWithAudit(db::Tx& tx, const audit::Event& ev) {
  if (auto ok = audit::LogTx(tx, ev); !ok) return Fail("audit: ", ok.error());
  return tx.Commit();
}

}  // namespace

Status Service::Transition(const models::Actor& actor, std::string_view to, bool acknowledge, std::string_view id,
                           std::string_view reason) const {
  // 1. The period under its row lock.
  auto opened = Open(*pool_, id);
  if (!opened) return Fail(opened.error());
  auto& [tx, periodID, period] = *opened;

  // 2. An allowed move.
  const auto& moves = AllowedMoves(period.Status);
  if (std::find(moves.begin(), moves.end(), to) == moves.end()) {
    return PlainError("cannot move a period from " + period.Status + " to " + std::string(to));
  }

  // 3. Approval: the checklist as this transaction sees it.
  std::optional<ReadinessChecklist> checklist;
  if (to == kApproved) {
    auto r = readiness(tx, zone_, period.Start, period.End);
    if (!r) return Fail(r.error());
    if (!r->IsReady && !acknowledge) {
      return PlainError("period is not ready (" + std::to_string(r->OpenExceptionsCount) +
                        " open critical exceptions, " + std::to_string(r->UnmappedPunchesCount) +
                        " unmapped punches, " + std::to_string(r->UnapprovedOTCount) +
                        " unapproved overtime flags); acknowledge to proceed");
    }
    checklist = *r;
  }

  // 4. The new status (and the approver).
  if (auto ok = tx.Exec(kSetStatus, periodID, std::string(to), actor.ID); !ok) {
    return Fail("failed to update period status: ", ok.error());
  }

  // 5. Audit and commit.
  auto ev = Event(actor, "period.transition", periodID);
  ev.PreviousValues = StatusObject(period.Status);
  Json values = StatusObject(to);
  values["acknowledged_unready"] = checklist.has_value() && !checklist->IsReady;
  values["readiness"] = checklist ? ToJson(*checklist) : Json(nullptr);
  ev.NewValues = std::move(values);
  ev.Reason = std::string(reason);
  return CommitWithAudit(tx, ev);
}

Status Service::LockPeriod(const models::Actor& actor, std::string_view id) const {
  // 1. The period under its row lock.
  auto opened = Open(*pool_, id);
  if (!opened) return Fail(opened.error());
  auto& [tx, periodID, period] = *opened;

  // 2. Only from "approved"; the checklist was looked at when it was approved.
  if (period.Status != kApproved) {
    return PlainError("only an approved period can be locked (this one is " + period.Status + ")");
  }

  // 3. The period.
  if (auto ok = tx.Exec(kSetLocked, periodID, actor.ID); !ok) {
    return Fail("failed to update period status: ", ok.error());
  }

  // 4. Its days that exist; none is created.
  auto locked = tx.Exec(kLockDays, periodID, db::DateParam(period.Start), db::DateParam(period.End));
  if (!locked) return Fail("failed to lock attendance days: ", locked.error());

  // 5. Audit and commit.
  auto ev = Event(actor, "period.lock", periodID);
  Json values = Json::object();
  values["days_locked"] = locked->affected_rows();
  ev.NewValues = std::move(values);
  return CommitWithAudit(tx, ev);
}

Status Service::ReopenPeriod(const models::Actor& actor, std::string_view reason, std::string_view id) const {
  // 1. A reason, before anything is read.
  if (TrimSpace(reason).empty()) return PlainError("a reason is required to reopen a period");

  // 2. The period under its row lock.
  auto opened = Open(*pool_, id);
  if (!opened) return Fail(opened.error());
  auto& [tx, periodID, period] = *opened;

  // 3. Only from "locked" or "exported".
  if (period.Status != kLocked && period.Status != kExported) {
    return PlainError("only a locked or exported period can be reopened (this one is " + period.Status + ")");
  }

  // 4. Back to "approved"; the last lock's locker and time stay.
  if (auto ok = tx.Exec(kSetReopened, periodID); !ok) return Fail("failed to reopen period: ", ok.error());

  // 5. The days this period locked.
  if (auto ok = tx.Exec(kUnlockDays, periodID); !ok) return Fail("failed to unlock attendance days: ", ok.error());

  // 6. Its current export needs doing again.
  if (auto ok = tx.Exec(kMarkBatches, periodID); !ok) return Fail("failed to mark batches: ", ok.error());

  // 7. Every day of the range back to the worker, in the same transaction:
  // the worker sees the days unlocked and the requests together.
  if (auto ok = tx.Exec(kRequeueDays, db::DateParam(period.Start), db::DateParam(period.End)); !ok) {
    return Fail("failed to re-queue days: ", ok.error());
  }

  // 8. Audit and commit.
  auto ev = Event(actor, "period.reopen", periodID);
  ev.PreviousValues = StatusObject(period.Status);
  ev.Reason = std::string(reason);
  return CommitWithAudit(tx, ev);
}

}  // namespace kestrelon::period
