// Listing and creating periods, and the readiness checklist of one.
#include "period/service.h"

#include <map>

#include "audit/audit.h"
#include "common/text.h"
#include "common/uuid.h"
#include "db/sqlstate.h"
#include "period/audit_event.h"
#include "period/period_row.h"

namespace kestrelon::period {

namespace {

const std::string kListPeriods =
    "SELECT " + std::string(kPeriodColumns) + std::string(kPeriodFrom) + "\nORDER BY p.start_date DESC, p.id";

const std::string kSelectPeriod =
    "SELECT " + std::string(kPeriodColumns) + std::string(kPeriodFrom) + "\nWHERE p.id = $1::uuid";

constexpr std::string_view kOverlaps = R"sql(
SELECT EXISTS (SELECT 1 FROM periods WHERE start_date <= $2::date AND end_date >= $1::date))sql";

// The joins of kPeriodColumns find no user: a new period has neither approver
// nor locker.
const std::string kInsertPeriod = R"sql(
WITH p AS (
  INSERT INTO periods (name, start_date, end_date, status) VALUES ($1, $2::date, $3::date, 'open')
  RETURNING *)
SELECT )sql" + std::string(kPeriodColumns) +
                                  R"sql(
FROM p
LEFT JOIN users au ON au.id = p.approved_by
LEFT JOIN users lu ON lu.id = p.locked_by)sql";

constexpr std::string_view kOverlapText = "the period overlaps an existing one";

}  // namespace

Json ToJson(const ReadinessChecklist& r) {
  Json j = Json::object();
  j["open_exceptions_count"] = r.OpenExceptionsCount;
  j["unmapped_punches_count"] = r.UnmappedPunchesCount;
  j["unapproved_ot_count"] = r.UnapprovedOTCount;
  j["is_ready"] = r.IsReady;
  return j;
}

const std::vector<std::string_view>& AllowedMoves(std::string_view from) {
  // Built once; "locked" and "exported" leave only through lock, reopen and
  // an export run.
  static const std::map<std::string_view, std::vector<std::string_view>, std::less<>> kMoves = {
      {kOpen, {kReview}},
      {kReview, {kOpen, kApproved}},
      {kApproved, {kReview}},
  };
  static const std::vector<std::string_view> kNone;
  auto it = kMoves.find(from);
  return it == kMoves.end() ? kNone : it->second;
}

Service::Service(std::shared_ptr<db::Pool> pool, Zone zone) : pool_(std::move(pool)), zone_(std::move(zone)) {}

Result<std::vector<models::Period>> Service::ListPeriods() const {
  auto periods = db::ScanAll(*pool_, kListPeriods, ScanPeriod);
  if (!periods) return Fail("failed to list periods: ", periods.error());
  return periods;
}

Result<models::Period> Service::CreatePeriod(const models::Actor& actor, const std::string& name, Date start,
                                             Date end) const {
  // 1-2. Name and dates.
  if (TrimSpace(name).empty()) return PlainError("a period name is required");
  if (end < start) return PlainError("the period must end on or after its start date");

  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to create period: ", tx.error());

  // 3. No shared date. Two creations at once both pass this test; the
  // schema's exclusion constraint then refuses the second insert, which is
  // answered the same way.
  auto overlaps = db::ScanOne(
      *tx, kOverlaps, [](const pqxx::row& r) { return r[0].as<bool>(); }, db::DateParam(start), db::DateParam(end));
  if (!overlaps) return Fail("failed to check overlapping periods: ", overlaps.error());
  if (*overlaps) return PlainError(std::string(kOverlapText));

  // 4. Insert, audit, commit.
  auto created = db::ScanOne(*tx, kInsertPeriod, ScanPeriod, name, db::DateParam(start), db::DateParam(end));
  if (!created) {
    if (created.error().sqlstate() == db::sqlstate::kExclusionViolation) return PlainError(std::string(kOverlapText));
    return Fail("failed to create period: ", created.error());
  }
  auto ev = Event(actor, "period.create", created->ID);
  ev.NewValues = models::ToJson(*created);
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail("audit: ", ok.error());
  if (auto ok = tx->Commit(); !ok) {
    if (ok.error().sqlstate() == db::sqlstate::kExclusionViolation) return PlainError(std::string(kOverlapText));
    return Fail("failed to create period: ", ok.error());
  }
  return created;
}

Result<ReadinessChecklist> Service::GetReadinessChecklist(std::string_view id) const {
  auto canonical = ParseUUID(id);
  if (!canonical) return Fail("period not found: ", Error::NoRows());
  // One connection for the period and its three counts.
  auto conn = pool_->Acquire();
  if (!conn) return Fail(conn.error());
  auto p = db::ScanOne(*conn, kSelectPeriod, ScanPeriod, *canonical);
  if (!p) return Fail("period not found: ", p.error());
  return readiness(*conn, zone_, p->StartDate, p->EndDate);
}

}  // namespace kestrelon::period
