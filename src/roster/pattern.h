// Recurring roster patterns, without the database: the cycle rules a
// submitted pattern must meet, and the draft assignments a stored pattern
// generates over a range of dates.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "models/schedule.h"

namespace kestrelon::roster {

// A cycle whose first row names no start begins on this Sunday.
inline constexpr std::string_view kDefaultCycleStart = "2026-01-04";
inline constexpr int kMaxCycleWeeks = 16;
inline constexpr int kMaxPatternRows = kMaxCycleWeeks * 7;
// The notes of every generated assignment.
inline constexpr std::string_view kPatternNotes = "Recurring pattern";
// A pattern is applied to at most this many dates (a year and a leap day).
inline constexpr int kMaxApplyDays = 367;

// The cycle every row of a submitted pattern shares, taken from its first row.
struct PatternCycle {
  int Weeks = 1;
  Date Start{};
  std::string StartText;  // as stored and compared: YYYY-MM-DD
};

// The whole list: its length and the cycle of its first row. Plain errors
// "provide a complete cycle of 1 to 16 weeks" and "provide all seven days per
// cycle week and a Sunday cycle start".
[[nodiscard]] Result<PatternCycle> CheckPatternCycle(const std::vector<models::RosterPattern>& rows);

// One row, in list order (`seen` collects the cycle days met so far): "invalid
// or duplicate cycle day", "cycle settings must match on every day", "a day
// off cannot also have a shift". Whether its template is active is the
// caller's check.
[[nodiscard]] Status CheckPatternRow(const models::RosterPattern& row, const PatternCycle& cycle,
                                     std::set<std::pair<int, int>>& seen);

// The draft assignments that the stored pattern rows generate for the dates
// from..to inclusive, leaving out every date in `taken` (dates that already
// have an assignment, whatever it holds). A row generates on date D when its
// cycle has begun by D, the cycle week of D ((whole days since the start / 7)
// modulo the cycle length) is the row's week, D falls on the row's weekday and
// the row names a template or a day off.
std::vector<models::RosterAssignment> GeneratePatternAssignments(std::string_view employeeID,
                                                                 const std::vector<models::RosterPattern>& rows,
                                                                 const std::set<Date>& taken, Date from, Date to);

}  // namespace kestrelon::roster
