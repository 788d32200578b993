#include "roster/service.h"

#include <map>
#include <set>

#include "common/uuid.h"
#include "db/params.h"
#include "db/scan.h"
#include "period/period_row.h"
#include "recalc/recalc.h"
#include "roster/assignment_row.h"
#include "roster/write_steps.h"

namespace kestrelon::roster {

namespace {

// $1, $2: the date range; $3: the scope (uuid[]; empty keeps every row).
const std::string kSelectGrid = "SELECT " + std::string(kAssignmentColumns) + "\nFROM roster_assignments ra " +
                                std::string(kAssignmentJoins) + R"sql(
WHERE ra.work_date BETWEEN $1::date AND $2::date
  AND ($3::uuid[] = '{}' OR e.department_id = ANY($3::uuid[]))
ORDER BY e.employee_code, ra.work_date, ra.id)sql";

// $1: the employee ids, $2: the scope. How many of them are in it.
constexpr std::string_view kCountInScope = R"sql(
SELECT count(*) FROM employees e WHERE e.id = ANY($1::uuid[]) AND e.department_id = ANY($2::uuid[]))sql";

constexpr std::string_view kInsertAssignment = R"sql(
INSERT INTO roster_assignments (employee_id, work_date, shift_template_id, is_day_off, absence_code_id, notes)
VALUES ($1::uuid, $2::date, $3::uuid, $4, $5::uuid, NULLIF($6, ''))
)sql";
// An identical resubmission leaves the row and its publication alone; a
// changed draft becomes a draft again, its published values still in force.
const std::string kUpsertAssignment =
    std::string(kInsertAssignment) + R"sql(ON CONFLICT (employee_id, work_date) DO UPDATE
SET shift_template_id = EXCLUDED.shift_template_id, is_day_off = EXCLUDED.is_day_off,
    absence_code_id = EXCLUDED.absence_code_id, notes = EXCLUDED.notes, published_at = NULL
WHERE roster_assignments.shift_template_id IS DISTINCT FROM EXCLUDED.shift_template_id
   OR roster_assignments.is_day_off IS DISTINCT FROM EXCLUDED.is_day_off
   OR roster_assignments.absence_code_id IS DISTINCT FROM EXCLUDED.absence_code_id
   OR COALESCE(roster_assignments.notes, '') <> COALESCE(EXCLUDED.notes, ''))sql";
const std::string kInsertAssignmentKeep =
    std::string(kInsertAssignment) + "ON CONFLICT (employee_id, work_date) DO NOTHING";

// The days of the rows just published that need a rebuild now: those with an
// attendance day that is not locked, and those dated today or earlier that
// have none yet. A day published late, after the absence sweep's look-back
// has passed it, would otherwise never be built.
constexpr std::string_view kPublishedDaysToQueue = R"sql(
SELECT p.employee_id, p.work_date
FROM published p
LEFT JOIN attendance_days ad ON ad.employee_id = p.employee_id AND ad.work_date = p.work_date
WHERE (ad.id IS NOT NULL AND NOT ad.locked) OR (ad.id IS NULL AND p.work_date <= $4::date))sql";

// $1, $2: the date range; $3: the scope; $4: today in the site zone. Stamping
// published_at makes the database take the published values (the draft
// columns and the template they name) in the same statement.
const std::string kPublish = R"sql(
WITH published AS (
  UPDATE roster_assignments ra SET published_at = now()
  FROM employees e
  WHERE e.id = ra.employee_id
    AND ra.published_at IS NULL
    AND ra.work_date BETWEEN $1::date AND $2::date
    AND ($3::uuid[] = '{}' OR e.department_id = ANY($3::uuid[]))
    AND NOT EXISTS (SELECT 1 FROM periods pp
                    WHERE pp.status IN ('locked', 'exported') AND ra.work_date BETWEEN pp.start_date AND pp.end_date)
  RETURNING ra.employee_id, ra.work_date
), queued AS (
)sql" + recalc::RequestEachSQL(kPublishedDaysToQueue) +
                             R"sql(
  RETURNING 1
)
SELECT (SELECT count(*) FROM published), (SELECT count(*) FROM queued))sql";

constexpr std::string_view kNilUUID = rbac::kNilUUID;

// The checks of one item that need no database, in order.
Status CheckItem(const models::RosterAssignment& a) {
  if (a.EmployeeID.empty() || a.EmployeeID == kNilUUID || a.WorkDate == models::kZeroDate) {
    return PlainError("employee and work date are required");
  }
  const int choices = (a.ShiftTemplateID ? 1 : 0) + (a.IsDayOff ? 1 : 0) + (a.AbsenceCodeID ? 1 : 0);
  if (choices > 1) return PlainError("choose only one shift, day off, or absence");
  return {};
}

}  // namespace

Json ToJson(const EmployeeSchedule& s) {
  Json out = Json::object();
  out["patterns"] = ListOrNull(models::ToJsonList(s.Patterns));
  out["assignments"] = ListOrNull(models::ToJsonList(s.Assignments));
  return out;
}

Service::Service(std::shared_ptr<db::Pool> pool, Zone zone, TimeSource now)
    : pool_(pool), zone_(std::move(zone)), now_(std::move(now)), checker_(std::move(pool)) {}

Date Service::Today() const { return zone_.DateOf(now_()); }

Result<std::vector<std::string>> Service::ScopeFor(const Actor& actor) const { return checker_.ScopeFor(actor); }

Result<bool> Service::IsEmployeeInScope(const Actor& actor, std::string_view employeeID) const {
  return checker_.IsEmployeeInScope(actor, employeeID);
}

Result<bool> Service::AllInScope(const Actor& actor, const std::vector<models::RosterAssignment>& items) const {
  if (actor.IsAdmin()) return true;
  std::set<std::string> ids;
  for (const auto& a : items) {
    if (!IsUUID(a.EmployeeID)) return false;
    ids.insert(a.EmployeeID);
  }
  if (ids.empty()) return true;
  auto scope = checker_.ScopeFor(actor);
  if (!scope) return Fail(scope.error());
  auto rows = pool_->Exec(kCountInScope, db::ArrayParam(ids), rbac::ScopeParam(*scope));
  if (!rows) return Fail("failed to check employee scope: ", rows.error());
  return (*rows)[0][0].as<int64_t>() == static_cast<int64_t>(ids.size());
}

Result<std::vector<models::RosterAssignment>> Service::GetRosterGrid(const std::vector<std::string>& scope, Date start,
                                                                     Date end) const {
  auto rows = db::ScanAll(*pool_, kSelectGrid, ScanAssignment, db::DateParam(start), db::DateParam(end),
                          rbac::ScopeParam(scope));
  if (!rows) return Fail("failed to read roster: ", rows.error());
  return rows;
}

Status Service::SaveAssignments(const Actor& actor, const std::vector<models::RosterAssignment>& items,
                                Existing existing) const {
  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to save assignment: ", tx.error());
  const std::string& insert = existing == Existing::kKeep ? kInsertAssignmentKeep : kUpsertAssignment;
  // Each template is read (and share-locked) and each date checked once per
  // transaction: the lock holds the template's state until the commit, and a
  // grid of many employees repeats the same few templates and dates.
  std::map<std::string, bool> templateActive;
  std::map<Date, bool> dateLocked;
  for (const auto& a : items) {
    if (auto ok = CheckItem(a); !ok) return ok;
    if (a.ShiftTemplateID) {
      auto [it, fresh] = templateActive.try_emplace(*a.ShiftTemplateID, false);
      if (fresh) {
        auto active = LockTemplateActive(*tx, *a.ShiftTemplateID);
        if (!active) return Fail(active.error());
        it->second = *active;
      }
      if (!it->second) return PlainError("cannot assign an inactive shift template");
    }
    auto [locked, fresh] = dateLocked.try_emplace(a.WorkDate, false);
    if (fresh) {
      auto locking = period::LockingPeriodOf(*tx, a.WorkDate);
      if (!locking) return Fail("failed to check period lock: ", locking.error());
      locked->second = locking->has_value();
    }
    if (locked->second) {
      return PlainError("cannot modify roster for work date " + FormatDate(a.WorkDate) + ": period is locked");
    }
    auto r = tx->Exec(insert, a.EmployeeID, db::DateParam(a.WorkDate), a.ShiftTemplateID, a.IsDayOff, a.AbsenceCodeID,
                      a.Notes);
    if (!r) return Fail("failed to save assignment: ", r.error());
  }
  auto ev = ActorEvent(actor, "roster.edit", "roster", std::to_string(items.size()) + "_assignments");
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail(ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail("failed to save assignment: ", ok.error());
  return {};
}

Result<int64_t> Service::PublishRoster(const Actor& actor, const std::vector<std::string>& scope, Date start,
                                       Date end) const {
  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to publish roster: ", tx.error());
  auto row =
      tx->ExecRow(kPublish, db::DateParam(start), db::DateParam(end), rbac::ScopeParam(scope), db::DateParam(Today()));
  if (!row) return Fail("failed to publish roster: ", row.error());
  const auto published = (*row)[0].as<int64_t>();
  auto ev = ActorEvent(actor, "roster.publish", "roster", FormatDate(start) + "_to_" + FormatDate(end));
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail(ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail("failed to publish roster: ", ok.error());
  return published;
}

}  // namespace kestrelon::roster
