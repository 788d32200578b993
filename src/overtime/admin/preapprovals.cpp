// Pre-approvals: minutes of overtime agreed in advance for an employee, a date
// and a category ("ANY" covers every category of the date). Every change
// queues the employee-day in its own transaction, so that the worker's next
// evaluation of the week spends the new budget.
#include <algorithm>
#include <array>

#include "audit/audit.h"
#include "common/text.h"
#include "common/uuid.h"
#include "db/scan.h"
#include "overtime/admin/audit_event.h"
#include "overtime/admin/rows.h"
#include "overtime/admin/service.h"
#include "overtime/evaluator.h"
#include "recalc/recalc.h"

namespace kestrelon::overtime {

namespace {

// The codes a pre-approval may carry. CreatePreApproval compares the trimmed, upper-cased code
// against them, with kAny as the default.
constexpr std::array<std::string_view, 7> kPreApprovalCategories = {kAny,     kDaily,    kWeekly,   kDayOff,
                                                                    kHoliday, kPreShift, kPostShift};

// An empty scope array lists every department, and a null from or to leaves that side open. Both
// bounds are inclusive. The id ends the order so that rows on the same date and last name come
// back in a stable order.
const std::string kListPreApprovals =
    "SELECT " + std::string(kPreApprovalColumns) + std::string(kListedPreApprovalColumns) + R"sql(
FROM overtime_pre_approvals p
JOIN employees e ON e.id = p.employee_id
LEFT JOIN users u ON u.id = p.created_by
WHERE ($1::uuid[] = '{}' OR e.department_id = ANY($1::uuid[]))
  AND ($2::date IS NULL OR p.work_date >= $2::date)
  AND ($3::date IS NULL OR p.work_date <= $3::date)
ORDER BY p.work_date DESC, e.last_name, p.id)sql";

// $2: the scope (empty for all departments).
constexpr std::string_view kCheckAccess = R"sql(
SELECT EXISTS (SELECT 1 FROM employees e
               WHERE e.id = $1::uuid AND ($2::uuid[] = '{}' OR e.department_id = ANY($2::uuid[]))),
       EXISTS (SELECT 1 FROM periods p
               WHERE p.status IN ('locked', 'exported') AND p.start_date <= $3::date AND p.end_date >= $3::date))sql";

// On a clash of employee, date and category, the existing row keeps its id and created_at while
// minutes, notes and creator are replaced. Empty notes become NULL and so clear earlier notes. The
// RETURNING columns feed ScanPreApproval.
const std::string kUpsertPreApproval = R"sql(
INSERT INTO overtime_pre_approvals AS p (employee_id, work_date, category_code, pre_approved_minutes, notes,
                                         created_by)
VALUES ($1::uuid, $2::date, $3, $4::int, NULLIF($5, ''), $6::uuid)
ON CONFLICT (employee_id, work_date, category_code) DO UPDATE SET
  pre_approved_minutes = EXCLUDED.pre_approved_minutes, notes = EXCLUDED.notes, created_by = EXCLUDED.created_by
RETURNING )sql" + std::string(kPreApprovalColumns);

// The lock makes a concurrent delete of the same row wait. It also reads the employee and date,
// which the access check and the requeue still need once the row is gone.
constexpr std::string_view kLockPreApproval =
    "SELECT employee_id::text, work_date FROM overtime_pre_approvals WHERE id = $1::uuid FOR UPDATE";
constexpr std::string_view kDeletePreApproval = "DELETE FROM overtime_pre_approvals WHERE id = $1::uuid";

// The day is rebuilt only when the worker has built it already and it is not
// frozen; a day built later reads the pre-approval then.
const std::string kRequestDay = recalc::RequestEachSQL(R"sql(
SELECT employee_id, work_date FROM attendance_days
WHERE employee_id = $1::uuid AND work_date = $2::date AND NOT locked)sql");

// When no built, unlocked attendance day matches, nothing is queued, and this is not an error.
Status RequestDay(db::Tx& tx, const std::string& employeeID, Date workDate) {
  if (auto ok = tx.Exec(kRequestDay, employeeID, db::DateParam(workDate)); !ok) {
    return Fail("failed to queue recalculation: ", ok.error());
  }
  return {};
}

// Both an empty id and the nil UUID count as no employee given.
bool IsNilOrEmpty(std::string_view id) { return id.empty() || id == rbac::kNilUUID; }

// Holds the employee and date read under the lock, for use after the row has been deleted.
struct Held {
  std::string employeeID;
  Date workDate{};
};

}  // namespace

// Both facts come back in one query. Scope is tested first, so an out-of-scope employee gets "not
// found" even on a locked date. An id that is not a UUID gets the same sentence.
Status Service::checkPreApprovalAccess(db::Tx& tx, const std::vector<std::string>& scope, Date date,
                                       std::string_view employeeID) const {
  auto id = ParseUUID(employeeID);
  if (!id) return PlainError("employee not found in your scope");
  // The parameters follow kCheckAccess: $1 the employee, $2 the scope, $3 the date.
  auto rows = tx.ExecRow(kCheckAccess, *id, rbac::ScopeParam(scope), db::DateParam(date));
  if (!rows) return Fail(rows.error());
  if (!(*rows)[0].as<bool>()) return PlainError("employee not found in your scope");
  if ((*rows)[1].as<bool>()) return PlainError("period is locked");
  return {};
}

Result<std::vector<models::OvertimePreApproval>> Service::ListPreApprovals(const std::vector<std::string>& scope,
                                                                           std::optional<Date> from,
                                                                           std::optional<Date> to) const {
  auto list = db::ScanAll(*pool_, kListPreApprovals, ScanListedPreApproval, rbac::ScopeParam(scope),
                          db::DateParam(from), db::DateParam(to));
  if (!list) return Fail("failed to list pre-approvals: ", list.error());
  return list;
}

Result<models::OvertimePreApproval> Service::CreatePreApproval(const models::Actor& actor,
                                                               models::OvertimePreApproval p) const {
  // The checks run in this order. For example, 0 or 1441 minutes is refused, " daily " becomes
  // "DAILY", and an empty code becomes ANY. A blank code of spaces is not empty before trimming,
  // so it trims to "" and fails as an invalid category.
  if (IsNilOrEmpty(p.EmployeeID)) return PlainError("employee_id is required");
  if (p.PreApprovedMinutes <= 0) return PlainError("pre_approved_minutes must be greater than 0");
  if (p.CategoryCode.empty()) p.CategoryCode = kAny;
  p.CategoryCode = ToUpper(TrimSpace(p.CategoryCode));
  if (std::find(kPreApprovalCategories.begin(), kPreApprovalCategories.end(), p.CategoryCode) ==
      kPreApprovalCategories.end()) {
    return PlainError("invalid overtime category");
  }
  // The sentence spells out the value of kMaxPreApproved; change both together.
  if (p.PreApprovedMinutes > kMaxPreApproved) return PlainError("pre-approved minutes cannot exceed 1440");
  if (p.WorkDate == models::kZeroDate) return PlainError("work date is required");

  constexpr std::string_view kFailure = "create pre-approval: ";
  // The department tree is read before the transaction takes its connection.
  auto scope = checker_.ScopeFor(actor);
  if (!scope) return Fail(scope.error());
  auto tx = pool_->Begin();
  if (!tx) return Fail(kFailure, tx.error());
  // Access errors keep their own sentence without the kFailure prefix, so the handler's
  // clientError shows them plainly.
  if (auto ok = checkPreApprovalAccess(*tx, *scope, p.WorkDate, p.EmployeeID); !ok) return Fail(ok.error());
  auto stored = db::ScanOne(*tx, kUpsertPreApproval, ScanPreApproval, p.EmployeeID, db::DateParam(p.WorkDate),
                            p.CategoryCode, p.PreApprovedMinutes, p.Notes, actor.ID);
  if (!stored) return Fail(kFailure, stored.error());

  // The action is "create" even when the upsert replaced an existing row's values.
  auto ev = Event(actor, "overtime.pre_approval.create", "overtime_pre_approval", stored->ID);
  ev.Reason = stored->Notes;
  ev.NewValues = models::ToJson(*stored);
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail(kFailure, ok.error());
  // The request runs in the same transaction, so the queued day commits or rolls back together
  // with the pre-approval.
  if (auto ok = RequestDay(*tx, stored->EmployeeID, stored->WorkDate); !ok) return Fail(ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail(kFailure, ok.error());
  return stored;
}

Status Service::DeletePreApproval(const models::Actor& actor, std::string_view idIn) const {
  auto id = ParseUUID(idIn);
  if (!id) return PlainError("pre-approval not found");

  constexpr std::string_view kFailure = "delete pre-approval: ";
  // Resolved before Begin, as in CreatePreApproval, so that the request never holds two
  // connections at once.
  auto scope = checker_.ScopeFor(actor);
  if (!scope) return Fail(scope.error());
  auto tx = pool_->Begin();
  if (!tx) return Fail(kFailure, tx.error());
  auto held = db::ScanFirst(
      *tx, kLockPreApproval,
      [](const pqxx::row& r) {
        return Held{r[0].c_str(), db::GetDate(r[1])};
      },
      *id);
  if (!held) return Fail(kFailure, held.error());
  if (!*held) return PlainError("pre-approval not found");
  // The check uses the stored employee and date, so deleting inside a locked or exported period is
  // refused.
  if (auto ok = checkPreApprovalAccess(*tx, *scope, (*held)->workDate, (*held)->employeeID); !ok) {
    return Fail(ok.error());
  }
  auto deleted = tx->Exec(kDeletePreApproval, *id);
  if (!deleted) return Fail(kFailure, deleted.error());
  if (deleted->affected_rows() == 0) return PlainError("pre-approval not found");

  // The delete event carries no previous values, only the id.
  auto ev = Event(actor, "overtime.pre_approval.delete", "overtime_pre_approval", *id);
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail(kFailure, ok.error());
  // Requeues the day so that the worker's next evaluation no longer spends the removed budget.
  if (auto ok = RequestDay(*tx, (*held)->employeeID, (*held)->workDate); !ok) return Fail(ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail(kFailure, ok.error());
  return {};
}

}  // namespace kestrelon::overtime
