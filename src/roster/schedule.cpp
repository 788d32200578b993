// The employee schedule: reading it, saving the recurring pattern and
// generating draft assignments from that pattern.
#include <set>

#include "common/uuid.h"
#include "db/scan.h"
#include "roster/assignment_row.h"
#include "roster/pattern.h"
#include "roster/service.h"
#include "roster/write_steps.h"

namespace kestrelon::roster {

namespace {

// The LEFT JOIN keeps pattern rows whose shift_template_id is null, and the trailing rp.id makes
// the order fixed even when two rows share a day and week index.
const std::string kSelectPatterns = "SELECT " + std::string(kPatternColumns) + R"sql(
FROM roster_patterns rp LEFT JOIN shift_templates st ON st.id = rp.shift_template_id
WHERE rp.employee_id = $1::uuid
ORDER BY rp.day_of_week, rp.week_index, rp.id)sql";

// "Today" here is the database's current date.
const std::string kSelectNearAssignments = "SELECT " + std::string(kAssignmentColumns) +
                                           "\nFROM roster_assignments ra " + std::string(kAssignmentJoins) + R"sql(
WHERE ra.employee_id = $1::uuid AND ra.work_date BETWEEN CURRENT_DATE AND CURRENT_DATE + 14
ORDER BY ra.work_date)sql";

// Both bounds are inclusive, and every assignment row of the employee counts, whether it is a
// draft or published.
constexpr std::string_view kAssignedDates = R"sql(
SELECT work_date FROM roster_assignments WHERE employee_id = $1::uuid AND work_date BETWEEN $2::date AND $3::date)sql";

// Saving is a full replacement: this delete removes every pattern row of the employee, and
// kInsertPattern then writes the new list in the same transaction.
constexpr std::string_view kDeletePatterns = "DELETE FROM roster_patterns WHERE employee_id = $1::uuid";
constexpr std::string_view kInsertPattern = R"sql(
INSERT INTO roster_patterns (employee_id, day_of_week, shift_template_id, is_day_off, week_index, cycle_weeks,
                             cycle_start)
VALUES ($1::uuid, $2, $3::uuid, $4, $5, $6, $7::date))sql";

}  // namespace

// An id that is not a UUID answers an empty schedule instead of an error, so the $1::uuid casts in
// the queries never see it.
Result<EmployeeSchedule> Service::GetSchedule(std::string_view employeeID) const {
  EmployeeSchedule s;
  if (!IsUUID(employeeID)) return s;
  const std::string id(employeeID);
  // Patterns and near assignments are two separate reads from the pool, not one transaction.
  auto patterns = db::ScanAll(*pool_, kSelectPatterns, ScanPattern, id);
  if (!patterns) return Fail("failed to read roster pattern: ", patterns.error());
  s.Patterns = std::move(*patterns);
  auto rows = pool_->Exec(kSelectNearAssignments, id);
  if (!rows) return Fail("failed to read roster assignments: ", rows.error());
  for (const auto& row : *rows) {
    // A row that cannot be read is left out rather than failing the schedule.
    try {
      // Only std::exception is caught, so a throw from this scan skips the row and the loop goes
      // on.
      auto a = ScanAssignment(row);
      // Published values, employee name and code belong to the roster grid.
      a.PublishedValues.reset();
      a.EmployeeName.clear();
      a.EmployeeCode.clear();
      s.Assignments.push_back(std::move(a));
    } catch (const std::exception&) {
      continue;
    }
  }
  return s;
}

// The cycle is checked before a transaction is opened, and every row is checked before anything is
// deleted, so a bad row fails the call before the old pattern is touched.
Status Service::SaveRosterPatterns(const Actor& actor, const std::vector<models::RosterPattern>& patterns,
                                   std::string_view employeeID) const {
  auto cycle = CheckPatternCycle(patterns);
  if (!cycle) return Fail(cycle.error());
  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to save roster pattern: ", tx.error());
  // seen lives across the whole loop, so CheckPatternRow judges each row against the rows before
  // it.
  std::set<std::pair<int, int>> seen;
  for (const auto& p : patterns) {
    if (auto ok = CheckPatternRow(p, *cycle, seen); !ok) return ok;
    if (p.ShiftTemplateID) {
      // The shared lock is taken before the delete and held until the commit.
      auto active = LockTemplateActive(*tx, *p.ShiftTemplateID);
      if (!active) return Fail(active.error());
      if (!*active) return PlainError("cannot assign inactive shift");
    }
  }
  const std::string id(employeeID);
  // If the list is empty and passes the cycle check, the employee is left with no pattern rows.
  if (auto r = tx->Exec(kDeletePatterns, id); !r) return Fail("failed to save roster pattern: ", r.error());
  for (const auto& p : patterns) {
    // Weeks and StartText come from the one checked cycle, so every inserted row carries the same
    // cycle values.
    auto r = tx->Exec(kInsertPattern, id, p.DayOfWeek, p.ShiftTemplateID, p.IsDayOff, p.WeekIndex, cycle->Weeks,
                      cycle->StartText);
    if (!r) return Fail("failed to save roster pattern: ", r.error());
  }
  auto ev = ActorEvent(actor, "employee.schedule_pattern.update", "employee", id);
  ev.NewValues = models::ToJsonList(patterns);
  // The audit event is written in the same transaction, so it commits only together with the new
  // rows.
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail(ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail("failed to save roster pattern: ", ok.error());
  return {};
}

Result<int> Service::ApplyRosterPattern(const Actor& actor, std::string_view employeeID, Date from, Date to) const {
  // (to - from) counts the days between the bounds: from equal to to gives 0, which is one date.
  // The range is refused once that difference reaches kMaxApplyDays.
  if (to < from || (to - from).count() >= kMaxApplyDays) return PlainError("select a range of at most 367 days");
  const std::string id(employeeID);
  auto patterns = db::ScanAll(*pool_, kSelectPatterns, ScanPattern, id);
  if (!patterns) return Fail("failed to read roster pattern: ", patterns.error());
  // Without a stored pattern nothing is generated, so this is reported before any assignment dates
  // are read.
  if (patterns->empty()) return PlainError("save a recurring pattern first");
  // Read outside the saving transaction: a row created in between is kept by
  // the save itself.
  auto dates = db::ScanAll(
      *pool_, kAssignedDates, [](const pqxx::row& row) { return db::GetDate(row[0]); }, id, db::DateParam(from),
      db::DateParam(to));
  if (!dates) return Fail("failed to read roster assignments: ", dates.error());
  const std::set<Date> taken(dates->begin(), dates->end());
  auto generated = GeneratePatternAssignments(id, *patterns, taken, from, to);
  // An empty result skips SaveAssignments, so no transaction is opened and no "0_assignments"
  // audit event is written.
  if (!generated.empty()) {
    if (auto ok = SaveAssignments(actor, generated, Existing::kKeep); !ok) return Fail(ok.error());
  }
  // This is the count of generated rows. Rows that kKeep's ON CONFLICT DO NOTHING left out are
  // still included in it.
  return static_cast<int>(generated.size());
}

}  // namespace kestrelon::roster
