/*
 * Validates a submitted recurring pattern and expands stored patterns into draft assignments, all
 * in memory. CheckPatternCycle runs once on the whole list to fix the shared cycle.
 * CheckPatternRow then runs once per row in order, with one `seen` set that catches repeated week
 * and day pairs. GeneratePatternAssignments works on stored rows, recomputing each row's cycle
 * from its own fields.
 */
#include "roster/pattern.h"

#include <chrono>

namespace kestrelon::roster {

namespace {

constexpr std::string_view kIncompleteCycle = "provide a complete cycle of 1 to 16 weeks";
constexpr std::string_view kBadCycle = "provide all seven days per cycle week and a Sunday cycle start";

// c_encoding numbers Sunday as 0 through Saturday as 6, the same numbering DayOfWeek is checked
// and matched against below.
bool IsSunday(Date d) { return std::chrono::weekday(d).c_encoding() == 0; }

}  // namespace

Result<PatternCycle> CheckPatternCycle(const std::vector<models::RosterPattern>& rows) {
  if (rows.empty() || rows.size() > static_cast<size_t>(kMaxPatternRows))
    return PlainError(std::string(kIncompleteCycle));
  const auto& first = rows.front();
  PatternCycle cycle;
  cycle.StartText = first.CycleStart.empty() ? std::string(kDefaultCycleStart) : first.CycleStart;
  // A CycleWeeks of 0 means the length is unstated and is read as one week.
  cycle.Weeks = first.CycleWeeks == 0 ? 1 : first.CycleWeeks;
  auto start = ParseDate(cycle.StartText);
  if (!start || !IsSunday(*start) || cycle.Weeks < 1 || cycle.Weeks > kMaxCycleWeeks) {
    return PlainError(std::string(kBadCycle));
  }
  // Without a stated length, a one-week cycle may leave days out.
  if (first.CycleWeeks != 0 && rows.size() != static_cast<size_t>(first.CycleWeeks) * 7) {
    return PlainError(std::string(kBadCycle));
  }
  cycle.Start = *start;
  return cycle;
}

Status CheckPatternRow(const models::RosterPattern& row, const PatternCycle& cycle,
                       std::set<std::pair<int, int>>& seen) {
  if (row.DayOfWeek < 0 || row.DayOfWeek > 6 || row.WeekIndex < 0 || row.WeekIndex >= cycle.Weeks ||
      !seen.emplace(row.WeekIndex, row.DayOfWeek).second) {
    return PlainError("invalid or duplicate cycle day");
  }
  if ((row.CycleWeeks != 0 && row.CycleWeeks != cycle.Weeks) ||
      (!row.CycleStart.empty() && row.CycleStart != cycle.StartText)) {
    return PlainError("cycle settings must match on every day");
  }
  if (row.IsDayOff && row.ShiftTemplateID) return PlainError("a day off cannot also have a shift");
  return {};
}

std::vector<models::RosterAssignment> GeneratePatternAssignments(std::string_view employeeID,
                                                                 const std::vector<models::RosterPattern>& rows,
                                                                 const std::set<Date>& taken, Date from, Date to) {
  struct Row {
    const models::RosterPattern* p;
    Date start;
    int weeks;
  };
  std::vector<Row> usable;
  for (const auto& p : rows) {
    auto start = ParseDate(p.CycleStart);
    // Rows with an unreadable start, or naming neither a template nor a day off, are dropped; a
    // cycle length below 1 counts as one week.
    if (!start || (!p.IsDayOff && !p.ShiftTemplateID)) continue;
    usable.push_back({&p, *start, p.CycleWeeks < 1 ? 1 : p.CycleWeeks});
  }
  std::vector<models::RosterAssignment> out;
  for (Date d = from; d <= to; d += std::chrono::days{1}) {
    if (taken.contains(d)) continue;
    const int weekday = static_cast<int>(std::chrono::weekday(d).c_encoding());
    for (const auto& r : usable) {
      if (r.start > d || r.p->DayOfWeek != weekday) continue;
      const auto days = (d - r.start).count();
      // Dates before the cycle start were skipped above, so days is never negative. For example,
      // in a 2-week cycle, a date 16 days after a Sunday start is in week (16 / 7) % 2 = 0 and
      // falls on a Tuesday, so only week-0 Tuesday rows match it.
      if ((days / 7) % r.weeks != r.p->WeekIndex) continue;
      models::RosterAssignment a;
      a.EmployeeID = std::string(employeeID);
      a.WorkDate = d;
      a.ShiftTemplateID = r.p->ShiftTemplateID;
      a.IsDayOff = r.p->IsDayOff;
      a.Notes = std::string(kPatternNotes);
      out.push_back(std::move(a));
    }
  }
  return out;
}

}  // namespace kestrelon::roster
