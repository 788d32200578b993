// Resolving exceptions, singly or in bulk: one transaction, all or nothing,
// under row locks on the exceptions and their days.
#include <map>
#include <set>

#include "attendance/service/service.h"
#include "audit/audit.h"
#include "common/text.h"
#include "common/uuid.h"
#include "db/params.h"

namespace kestrelon::attendance {

namespace {

// The days of the exceptions, locked in id order. A rebuild updates its day
// row before it touches the day's exceptions, and every resolution locks days
// before exceptions, always in the same order; so neither a rebuild nor an
// overlapping resolution can wait on a resolution in a cycle.
constexpr std::string_view kLockDays = R"sql(
SELECT d.id FROM attendance_days d
WHERE d.id IN (SELECT x.attendance_day_id FROM attendance_exceptions x WHERE x.id = ANY($1::uuid[]))
ORDER BY d.id
FOR UPDATE)sql";

// The exceptions, locked in id order, each with two answers: whether its
// employee is in the scope ($2, empty for all), and whether its day is locked
// or lies in a locked or exported period.
constexpr std::string_view kLockExceptions = R"sql(
SELECT x.id::text, x.status,
  ($2::uuid[] = '{}' OR e.department_id = ANY($2::uuid[])),
  (d.locked OR EXISTS (SELECT 1 FROM periods p
                       WHERE p.status IN ('locked', 'exported')
                         AND p.start_date <= d.work_date AND p.end_date >= d.work_date))
FROM attendance_exceptions x
JOIN attendance_days d ON d.id = x.attendance_day_id
JOIN employees e ON e.id = x.employee_id
WHERE x.id = ANY($1::uuid[])
ORDER BY x.id
FOR UPDATE OF x)sql";

constexpr std::string_view kResolve = R"sql(
UPDATE attendance_exceptions
SET status = 'resolved', resolution_type = $2, resolution_reason = $3, resolved_by = $4::uuid,
    resolved_at = $5::timestamptz
WHERE id = $1::uuid AND status = 'open')sql";

struct Locked {
  std::string status;
  bool inScope = false;
  bool locked = false;
};

audit::Event ResolveEvent(const models::Actor& actor, const std::string& id, std::string_view type,
                          const std::string& reason) {
  audit::Event ev;
  ev.ActorID = actor.ID;
  ev.ActorUsername = actor.Username;
  ev.Action = "exception.resolve";
  ev.EntityType = "attendance_exception";
  ev.EntityID = id;
  ev.Reason = reason;
  Json values = Json::object();
  values["resolution_type"] = type;
  values["resolution_reason"] = reason;
  values["bulk"] = true;
  ev.NewValues = std::move(values);
  return ev;
}

}  // namespace

Result<int> Service::BulkResolveExceptions(const models::Actor& actor, const std::vector<std::string>& ids,
                                           std::string_view type, std::string_view reasonIn) const {
  // 1. Validation, before anything is read.
  if (ids.empty() || ids.size() > kMaxBulkResolve) return PlainError(std::string(kBulkCountText));
  const std::string reason(TrimSpace(reasonIn));
  if (reason.empty()) return PlainError("resolution reason is required");
  if (!IsResolutionType(type)) return PlainError("invalid resolution type");

  // An id that is not a UUID names no exception; it is refused in its turn.
  std::vector<std::optional<std::string>> canonical;
  std::vector<std::string> lookup;
  for (const auto& id : ids) {
    canonical.push_back(ParseUUID(id));
    if (canonical.back()) lookup.push_back(*canonical.back());
  }
  auto scope = checker_.ScopeFor(actor);
  if (!scope) return Fail("failed to resolve department scope: ", scope.error());

  // 2. One transaction, one time for every row.
  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to resolve exceptions: ", tx.error());
  const Instant now = now_();

  // 3a. Lock the days, then the exceptions, and read the two answers.
  const std::string idsParam = db::ArrayParam(lookup);
  if (auto ok = tx->Exec(kLockDays, idsParam); !ok) return Fail("failed to resolve exceptions: ", ok.error());
  auto rows = tx->Exec(kLockExceptions, idsParam, rbac::ScopeParam(*scope));
  if (!rows) return Fail("failed to resolve exceptions: ", rows.error());
  std::map<std::string, Locked, std::less<>> found;
  for (const auto& row : *rows) {
    found[row[0].c_str()] = Locked{row[1].c_str(), row[2].as<bool>(), row[3].as<bool>()};
  }

  int resolved = 0;
  for (const auto& id : canonical) {
    // 3b. Refusals end the whole request; nothing is committed.
    auto it = id ? found.find(*id) : found.end();
    if (it == found.end()) return PlainError("exception not found");
    if (!it->second.inScope) return PlainError("exception outside department scope");
    if (it->second.locked) return PlainError("period is locked");
    // 3c-d. Only an open exception is resolved and recorded; the others
    // (a repeated id among them) are skipped.
    if (it->second.status != "open") continue;
    auto updated = tx->Exec(kResolve, *id, std::string(type), reason, actor.ID, db::TimeParam(now));
    if (!updated) return Fail("failed to resolve exception " + *id + ": ", updated.error());
    it->second.status = "resolved";
    if (updated->affected_rows() == 0) continue;
    if (auto ok = audit::LogTx(*tx, ResolveEvent(actor, *id, type, reason)); !ok) return Fail("audit: ", ok.error());
    ++resolved;
  }

  // 4.
  if (auto ok = tx->Commit(); !ok) return Fail("failed to resolve exceptions: ", ok.error());
  return resolved;
}

Status Service::ResolveException(const models::Actor& actor, std::string_view type, std::string_view reason,
                                 std::string_view id) const {
  auto n = BulkResolveExceptions(actor, {std::string(id)}, type, reason);
  if (!n) return Fail(n.error());
  if (*n == 0) return PlainError("exception not found or already resolved");
  return {};
}

}  // namespace kestrelon::attendance
