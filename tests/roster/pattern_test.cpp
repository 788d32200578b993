// Recurring patterns without the database: the cycle rules of a submitted
// pattern and the assignments a stored pattern generates.
#include <gtest/gtest.h>

#include "roster/pattern.h"

namespace kestrelon::roster {
namespace {

using models::RosterPattern;

Date D(std::string_view text) { return *ParseDate(text); }

RosterPattern Row(int week, int day, int cycleWeeks = 0, std::string start = "",
                  std::optional<std::string> shift = "11111111-1111-1111-1111-111111111111", bool dayOff = false) {
  RosterPattern p;
  p.WeekIndex = week;
  p.DayOfWeek = day;
  p.CycleWeeks = cycleWeeks;
  p.CycleStart = std::move(start);
  p.ShiftTemplateID = std::move(shift);
  p.IsDayOff = dayOff;
  return p;
}

// Every day of a cycle, the cycle settings on each row.
std::vector<RosterPattern> Cycle(int weeks, std::string start, int rows = -1) {
  std::vector<RosterPattern> out;
  for (int w = 0; w < weeks; ++w) {
    for (int d = 0; d < 7; ++d) out.push_back(Row(w, d, weeks, start));
  }
  if (rows >= 0) out.resize(static_cast<size_t>(rows), Row(0, 0, weeks, start));
  return out;
}

std::string CycleResult(const std::vector<RosterPattern>& rows) {
  auto c = CheckPatternCycle(rows);
  if (!c) return c.error().text();
  return std::to_string(c->Weeks) + " weeks from " + c->StartText;
}

TEST(PatternCycle, Rules) {
  const std::string incomplete = "provide a complete cycle of 1 to 16 weeks";
  const std::string bad = "provide all seven days per cycle week and a Sunday cycle start";
  struct Case {
    const char* name;
    std::vector<RosterPattern> rows;
    std::string want;
  } cases[] = {
      {"two weeks from a Sunday", Cycle(2, "2026-01-04"), "2 weeks from 2026-01-04"},
      {"two weeks from a Monday", Cycle(2, "2026-01-05"), bad},
      {"thirteen rows of two weeks", Cycle(2, "2026-01-04", 13), bad},
      {"no rows", {}, incomplete},
      {"113 rows", std::vector<RosterPattern>(113, Row(0, 0)), incomplete},
      {"sixteen weeks", Cycle(16, "2026-01-04"), "16 weeks from 2026-01-04"},
      {"no stated length: a short one-week cycle", {Row(0, 1), Row(0, 2), Row(0, 3)}, "1 weeks from 2026-01-04"},
      {"negative length", {Row(0, 1, -1)}, bad},
      {"seventeen weeks stated on seven rows", Cycle(1, "2026-01-04", 7) /* patched below */, bad},
      {"start without leading zeros", {Row(0, 1, 0, "2026-1-4")}, bad},
      {"start with a time", {Row(0, 1, 0, "2026-01-04T00:00:00Z")}, bad},
  };
  cases[8].rows[0].CycleWeeks = 17;
  for (const auto& c : cases) EXPECT_EQ(CycleResult(c.rows), c.want) << c.name;
}

TEST(PatternCycle, RowRules) {
  const PatternCycle cycle{2, D("2026-01-04"), "2026-01-04"};
  struct Case {
    const char* name;
    RosterPattern row;
    std::string want;  // empty: accepted
  } cases[] = {
      {"plain row", Row(1, 6, 2, "2026-01-04"), ""},
      {"settings left out", Row(1, 5), ""},
      {"weekday 7", Row(0, 7), "invalid or duplicate cycle day"},
      {"weekday -1", Row(0, -1), "invalid or duplicate cycle day"},
      {"week past the cycle", Row(2, 1), "invalid or duplicate cycle day"},
      {"same week and day again", Row(0, 0), "invalid or duplicate cycle day"},
      {"other cycle length", Row(0, 2, 3), "cycle settings must match on every day"},
      {"other start", Row(0, 3, 2, "2026-01-11"), "cycle settings must match on every day"},
      {"day off with a shift", Row(0, 4, 2, "", "11111111-1111-1111-1111-111111111111", true),
       "a day off cannot also have a shift"},
      {"day off alone", Row(1, 0, 0, "", std::nullopt, true), ""},
  };
  std::set<std::pair<int, int>> seen{{0, 0}};
  for (const auto& c : cases) {
    auto ok = CheckPatternRow(c.row, cycle, seen);
    EXPECT_EQ(ok ? "" : ok.error().text(), c.want) << c.name;
  }
}

// The generated assignments as "date shift-or-off" lines.
std::string Generated(const std::vector<RosterPattern>& rows, const std::set<Date>& taken, std::string_view from,
                      std::string_view to) {
  std::string out;
  for (const auto& a : GeneratePatternAssignments("e", rows, taken, D(from), D(to))) {
    EXPECT_EQ(a.Notes, "Recurring pattern");
    EXPECT_FALSE(a.AbsenceCodeID);
    out += FormatDate(a.WorkDate) + " " + (a.IsDayOff ? "off" : a.ShiftTemplateID.value_or("none")) + "\n";
  }
  return out;
}

TEST(PatternGeneration, TwoWeekCycle) {
  // Week 0: Sunday A, Monday off. Week 1: Sunday B, Tuesday A. Week 1's
  // Wednesday names nothing and generates nothing.
  const std::vector<RosterPattern> rows = {
      Row(0, 0, 2, "2026-01-04", "A"), Row(0, 1, 2, "2026-01-04", std::nullopt, true),  Row(1, 0, 2, "2026-01-04", "B"),
      Row(1, 2, 2, "2026-01-04", "A"), Row(1, 3, 2, "2026-01-04", std::nullopt, false),
  };
  EXPECT_EQ(Generated(rows, {}, "2026-01-01", "2026-01-20"),
            "2026-01-04 A\n"    // week 0
            "2026-01-05 off\n"  // week 0
            "2026-01-11 B\n"    // week 1
            "2026-01-13 A\n"    // week 1
            "2026-01-18 A\n"    // week 0 again
            "2026-01-19 off\n");
  // Dates that have an assignment are left alone; dates before the start
  // generate nothing.
  EXPECT_EQ(Generated(rows, {D("2026-01-11")}, "2025-12-01", "2026-01-12"), "2026-01-04 A\n2026-01-05 off\n");
  // A cycle seen years later keeps its phase: 2027-01-03 is 52 weeks on (week 0).
  EXPECT_EQ(Generated(rows, {}, "2027-01-03", "2027-01-03"), "2027-01-03 A\n");
}

TEST(PatternGeneration, RowsWithDifferentStartsAndAStoredZeroLength) {
  // One row whose cycle starts later than the range, one stored with length 0
  // (read as one week).
  const std::vector<RosterPattern> rows = {Row(0, 1, 1, "2026-02-01", "late"), Row(0, 2, 0, "2026-01-04", "W")};
  EXPECT_EQ(Generated(rows, {}, "2026-01-04", "2026-01-20"), "2026-01-06 W\n2026-01-13 W\n2026-01-20 W\n");
}

}  // namespace
}  // namespace kestrelon::roster
