// The flag queue and the supervisors' decisions. A decision and a rebuild
// that evaluates the same week both write the flag row; each holds the row
// until it commits, and the rebuild keeps a decision only while the flagged
// minutes stay the same.
#include <algorithm>

#include "audit/audit.h"
#include "common/text.h"
#include "common/uuid.h"
#include "db/scan.h"
#include "overtime/admin/audit_event.h"
#include "overtime/admin/rows.h"
#include "overtime/admin/service.h"
#include "overtime/evaluator.h"

namespace kestrelon::overtime {

namespace {

const std::string kListFlags = "SELECT " + std::string(kQueuedFlagColumns) + R"sql(
FROM overtime_flags f
JOIN employees e ON e.id = f.employee_id
LEFT JOIN overtime_rules r ON r.id = f.rule_id
WHERE ($1::uuid[] = '{}' OR e.department_id = ANY($1::uuid[]))
  AND ($2 = '' OR f.status = $2)
ORDER BY f.work_date DESC, e.employee_code, f.category_code, f.id)sql";

// The flag's minutes and date as they stand once its row lock is held (a
// rebuild that wrote the row first has committed by then).
constexpr std::string_view kLockFlag = R"sql(
SELECT flagged_minutes, work_date FROM overtime_flags WHERE id = $1::uuid FOR UPDATE)sql";

// Whether a locked or exported period covers the date. The covering period
// row is held in share mode until the decision commits: a lock of that period
// (which updates the row) either waits for the decision, or has committed
// before it and is seen here, so no decision lands in a period as it is
// being locked.
constexpr std::string_view kPeriodLocked = R"sql(
SELECT status IN ('locked', 'exported') FROM periods
WHERE start_date <= $1::date AND end_date >= $1::date
FOR SHARE)sql";

constexpr std::string_view kDecide = R"sql(
UPDATE overtime_flags
SET status = $2, approved_minutes = $3::int, decision_reason = NULLIF($4, ''), decided_by = $5::uuid,
    decided_at = now()
WHERE id = $1::uuid)sql";

struct LockedFlag {
  int flagged = 0;
  Date workDate{};
};

LockedFlag ScanLockedFlag(const pqxx::row& r) { return LockedFlag{r[0].as<int>(), db::GetDate(r[1])}; }

Result<bool> PeriodLocked(db::Tx& tx, Date date) {
  auto covering = db::ScanAll(
      tx, kPeriodLocked, [](const pqxx::row& r) { return r[0].as<bool>(); }, db::DateParam(date));
  if (!covering) return Fail(covering.error());
  return std::find(covering->begin(), covering->end(), true) != covering->end();
}

}  // namespace

Result<std::vector<models::OvertimeFlag>> Service::ListFlagsQueue(const std::vector<std::string>& scope,
                                                                  std::string_view status) const {
  auto flags = db::ScanAll(*pool_, kListFlags, ScanQueuedFlag, rbac::ScopeParam(scope), std::string(status));
  if (!flags) return Fail("failed to list overtime flags: ", flags.error());
  return flags;
}

Status Service::DecideFlag(const models::Actor& actor, const FlagDecision& d, std::string_view flagID) const {
  if (d.Decision != kApproved && d.Decision != kRejected) return PlainError("decision must be approved or rejected");
  int approved = d.ApprovedMinutes;
  if (d.Decision == kRejected) {
    if (TrimSpace(d.Reason).empty()) return PlainError("a reason is required to reject overtime");
    approved = 0;
  }
  auto id = ParseUUID(flagID);
  if (!id) return PlainError("overtime flag not found");

  constexpr std::string_view kFailure = "failed to decide overtime flag: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kFailure, tx.error());
  auto flag = db::ScanFirst(*tx, kLockFlag, ScanLockedFlag, *id);
  if (!flag) return Fail(kFailure, flag.error());
  if (!*flag) return PlainError("overtime flag not found");
  auto locked = PeriodLocked(*tx, (*flag)->workDate);
  if (!locked) return Fail(kFailure, locked.error());
  if (*locked) {
    return PlainError("the period for " + FormatDate((*flag)->workDate) + " is locked; reopen it to change overtime");
  }
  if (approved < 0 || approved > (*flag)->flagged) {
    return PlainError("approved minutes must be between 0 and the " + std::to_string((*flag)->flagged) + " flagged");
  }
  if (auto ok = tx->Exec(kDecide, *id, d.Decision, approved, d.Reason, actor.ID); !ok) {
    return Fail(kFailure, ok.error());
  }

  auto ev = Event(actor, "overtime.review", "overtime_flag", *id);
  ev.Reason = d.Reason;
  Json values = Json::object();
  values["status"] = d.Decision;
  values["approved_minutes"] = approved;
  ev.NewValues = std::move(values);
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail(kFailure, ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail(kFailure, ok.error());
  return {};
}

}  // namespace kestrelon::overtime
