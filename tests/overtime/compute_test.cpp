// The pure overtime rules: findings per week, rule choice, week boundaries
// and the pre-approval budget.
#include <gtest/gtest.h>

#include "overtime/evaluator.h"

namespace kestrelon::overtime {
namespace {

using namespace std::chrono;

// 2024-03-04 is a Monday. Each helper date is an offset from it, and Describe prints that offset.
const Date kMonday = sys_days(year{2024} / March / 4);

// ID is set to the name so that findings can be traced by name. By default ValidFrom is 30 days
// before the test week, so the rule is in force for the whole week.
models::OvertimeRule Rule(std::string name, std::string type, int daily, int weekly, int block,
                          std::string scope = "global", std::string value = "", Date from = kMonday - days(30)) {
  models::OvertimeRule r;
  r.ID = name;
  r.Name = std::move(name);
  r.RuleType = std::move(type);
  r.DailyThresholdMins = daily;
  r.WeeklyThresholdMins = weekly;
  r.MinBlockMins = block;
  r.ScopeType = std::move(scope);
  r.ScopeValue = std::move(value);
  r.ValidFrom = from;
  r.IsActive = true;
  return r;
}

// Only Date and Worked are set here. DayOff, Holiday, Expected and the schedule keep their
// defaults.
DayFacts Day(int index, int worked) {
  DayFacts d;
  d.Date = kMonday + days(index);
  d.Worked = worked;
  return d;
}

// Day i is the i-th value, counted from Monday.
std::vector<DayFacts> Days(std::initializer_list<int> worked) {
  std::vector<DayFacts> out;
  int i = 0;
  for (int w : worked) out.push_back(Day(i++, w));
  return out;
}

// These three values are what scopeRank compares against: employee E100, department OPS and
// employment type full_time.
const Subject kSubject{"E100", "OPS", "full_time"};

// "day CATEGORY minutes rule" per finding, day 0 = Monday.
std::vector<std::string> Describe(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) {
    // Each finding must carry its rule's approval flag.
    EXPECT_EQ(f.RequiresApproval, f.Rule.RequiresApproval);
    // Subtracting two dates gives a count of days, so 0 means Monday.
    out.push_back(std::to_string((f.Date - kMonday).count()) + " " + f.Category + " " + std::to_string(f.Minutes) +
                  " " + f.Rule.Name);
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(Compute, ThresholdsAndBlocks) {
  // Traces of the cases: with threshold 480 and block 15, 500 gives 20 but 490 gives only 10,
  // below the block. For the sixth regular day, 6×480 = 2880 minus 2400 gives 480. In the carry
  // case the running total is 2420 on day 4, 20 minutes below the block of 30, and adding day 5
  // makes 40. In the "only what is new" case the running totals 1200, 1300 and 1350 yield 200, 100
  // and 50.
  const struct {
    const char* name;
    std::vector<models::OvertimeRule> rules;
    std::vector<DayFacts> days;
    Lines want;
  } cases[] = {
      {"daily excess at the block", {Rule("d", "daily", 480, 0, 15)}, Days({500}), {"0 DAILY 20 d"}},
      {"daily excess below the block", {Rule("d", "daily", 480, 0, 15)}, Days({490}), {}},
      {"a block below 1 counts as 1", {Rule("d", "daily", 480, 0, 0)}, Days({480, 481}), {"1 DAILY 1 d"}},
      {"both: daily excess keeps the week at the threshold",
       {Rule("b", "both", 480, 2400, 1)},
       Days({540, 540, 540, 540, 540}),
       {"0 DAILY 60 b", "1 DAILY 60 b", "2 DAILY 60 b", "3 DAILY 60 b", "4 DAILY 60 b"}},
      {"both: a sixth regular day is weekly excess",
       {Rule("b", "both", 480, 2400, 1)},
       Days({480, 480, 480, 480, 480, 480}),
       {"5 WEEKLY 480 b"}},
      {"weekly excess below the block carries to the next day",
       {Rule("w", "weekly", 0, 2400, 30)},
       Days({500, 500, 500, 500, 420, 20}),
       {"5 WEEKLY 40 w"}},
      {"weekly excess flagged only for what is new",
       {Rule("w", "weekly", 0, 1000, 1)},
       Days({600, 600, 100, 0, 50}),
       {"1 WEEKLY 200 w", "2 WEEKLY 100 w", "4 WEEKLY 50 w"}},
      {"daily threshold falls back to the expected minutes",
       {Rule("d", "daily", 0, 0, 15)},
       [] {
         // Only day 0 has Expected minutes. Day 1, with threshold 0 and no Expected value, yields
         // nothing.
         auto d = Days({500, 500});
         d[0].Expected = 450;
         return d;
       }(),
       {"0 DAILY 50 d"}},
      {"no threshold rule: nothing", {Rule("p", "premium_day", 0, 0, 1)}, Days({900, 900}), {}},
      {"days come out sorted",
       {Rule("d", "daily", 480, 0, 1)},
       [] {
         // The days are handed over out of order. The findings must still come back by date.
         auto d = Days({500, 490});
         std::swap(d[0], d[1]);
         return d;
       }(),
       {"0 DAILY 20 d", "1 DAILY 10 d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(Compute(c.days, c.rules, kSubject)), c.want);
  }
}

TEST(Compute, PremiumDays) {
  const std::vector<models::OvertimeRule> rules = {Rule("p", "premium_day", 0, 0, 60), Rule("w", "weekly", 0, 480, 1)};
  auto days = Days({300, 300, 50, 480});
  // Day 0 is a day off and day 1 is both a day off and a holiday. Day 1 is reported as HOLIDAY, as
  // the expected output below shows.
  days[0].DayOff = true;
  days[1].DayOff = true;
  days[1].Holiday = true;
  // Day 2's 50 holiday minutes fall under the premium block of 60, so they give no finding and
  // still add nothing to the weekly total.
  days[2].Holiday = true;
  // Premium days count toward no threshold: day 3 alone reaches 480, no more.
  EXPECT_EQ(Describe(Compute(days, rules, kSubject)), (Lines{"0 DAY_OFF 300 p", "1 HOLIDAY 300 p"}));
  // Without a premium rule a day off is skipped entirely.
  EXPECT_EQ(Describe(Compute(days, {rules[1]}, kSubject)), Lines{});
}

// Times are "H:M" or "H:M:S" on day index. A session with a null end stays open and adds no worked
// minutes. LastOut is the end of the last closed session. s must not be empty, because front() is
// read.
DayFacts Scheduled(int index, const char* start, const char* end, std::vector<std::pair<const char*, const char*>> s) {
  auto at = [&](const char* hm) {
    int h = 0, m = 0, sec = 0;
    // Fields missing from the text stay 0.
    std::sscanf(hm, "%d:%d:%d", &h, &m, &sec);
    return Instant(kMonday + days(index)) + hours(h) + minutes(m) + seconds(sec);
  };
  DayFacts d = Day(index, 0);
  d.ScheduledStart = at(start);
  d.ScheduledEnd = at(end);
  for (const auto& [in, out] : s) {
    models::AttendanceSession x;
    x.InTime = at(in);
    if (out) {
      x.OutTime = at(out);
      // WholeMinutes truncates. The OutsideMinutes test relies on this: 07:00:30 to 08:00 counts
      // as 59.
      d.Worked += static_cast<int>(WholeMinutes(*x.OutTime - x.InTime));
    }
    d.Sessions.push_back(x);
  }
  d.FirstIn = d.Sessions.front().InTime;
  for (const auto& x : d.Sessions) {
    if (x.OutTime) d.LastOut = x.OutTime;
  }
  return d;
}

TEST(Compute, PreAndPostShift) {
  const auto prepost = Rule("pp", "pre_post_shift", 0, 0, 30);
  // In the first case, 07:00–16:30 against 08:00–16:00 gives 60 before and 30 after; what remains
  // is 480, exactly the daily threshold. In the second case, 20 before and 20 after are each below
  // the block of 30, so all 520 minutes stay regular. In the four-category case, 600 minus 120
  // outside leaves 480, which is 60 over the daily 420. The capped 420 regular minutes are then
  // 120 over the weekly 300.
  const struct {
    const char* name;
    std::vector<models::OvertimeRule> rules;
    DayFacts day;
    Lines want;
  } cases[] = {
      {"before and after the shift, the rest under the daily threshold",
       {prepost, Rule("d", "daily", 480, 0, 1)},
       Scheduled(0, "08:00", "16:00", {{"07:00", "16:30"}}),
       {"0 PRE_SHIFT 60 pp", "0 POST_SHIFT 30 pp"}},
      {"outside minutes below the block stay regular",
       {prepost, Rule("d", "daily", 480, 0, 1)},
       Scheduled(0, "08:00", "16:00", {{"07:40", "16:20"}}),
       {"0 DAILY 40 d"}},
      {"all four categories in their order",
       {Rule("pp", "pre_post_shift", 0, 0, 1), Rule("b", "both", 420, 300, 1)},
       Scheduled(0, "08:00", "16:00", {{"07:00", "17:00"}}),
       {"0 PRE_SHIFT 60 pp", "0 POST_SHIFT 60 pp", "0 DAILY 60 b", "0 WEEKLY 120 b"}},
      {"several sessions, an open one ignored",
       {prepost},
       Scheduled(0, "08:00", "16:00", {{"06:00", "07:00"}, {"07:30", "12:00"}, {"16:00", "17:00"}, {"18:00", nullptr}}),
       {"0 PRE_SHIFT 90 pp", "0 POST_SHIFT 60 pp"}},
  };
  // In the several-sessions case, 06:00–07:00 counts whole and 07:30–08:00 adds 30, giving 90
  // before. The open session from 18:00 adds nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(Compute({c.day}, c.rules, kSubject)), c.want);
  }
  // Without a schedule the pre/post rule does not apply.
  auto day = Scheduled(0, "08:00", "16:00", {{"07:00", "16:30"}});
  // A day with no scheduled start has nothing to measure the outside minutes against.
  day.ScheduledStart.reset();
  EXPECT_EQ(Describe(Compute({day}, {prepost}, kSubject)), Lines{});
}

TEST(OutsideMinutes, StandInSessionFromFirstInAndLastOut) {
  // 07:00:30 to 08:00 is 59.5 minutes, truncated to 59. 16:00 to 16:30:59 gives 30.
  auto day = Scheduled(0, "08:00", "16:00", {{"07:00:30", "16:30:59"}});
  EXPECT_EQ(outsideMinutes(day).Before, 59);
  EXPECT_EQ(outsideMinutes(day).After, 30);
  day.Sessions.clear();
  // With no sessions, FirstIn and LastOut are used as one session, giving the same result.
  EXPECT_EQ(outsideMinutes(day).Before, 59);
  EXPECT_EQ(outsideMinutes(day).After, 30);
  day.LastOut.reset();
  // Without LastOut there is no such session, so nothing is counted.
  EXPECT_EQ(outsideMinutes(day).Before, 0);
  // A session entirely before the shift counts whole toward "before".
  day = Scheduled(0, "08:00", "16:00", {{"05:00", "06:00"}});
  EXPECT_EQ(outsideMinutes(day).Before, 60);
  EXPECT_EQ(outsideMinutes(day).After, 0);
}

TEST(PickRule, ScopeRankAndValidFrom) {
  const Date later = kMonday + days(2);
  const std::vector<models::OvertimeRule> rules = {
      Rule("global", "daily", 480, 0, 1),
      Rule("dept-old", "daily", 480, 0, 1, "department", "OPS", kMonday - days(100)),
      Rule("dept-new", "daily", 480, 0, 1, "department", "OPS", kMonday - days(10)),
      Rule("dept-tie", "daily", 480, 0, 1, "department", "OPS", kMonday - days(10)),
      Rule("emp-later", "daily", 480, 0, 1, "employee", "E100", later),
      Rule("other-emp", "daily", 480, 0, 1, "employee", "E200"),
      Rule("case", "daily", 480, 0, 1, "employment_type", "Full_Time"),
      Rule("weekly-emp", "weekly", 0, 100, 1, "employee", "E100"),
  };
  // The family argument filters by rule type. isThreshold accepts daily, weekly and both, as
  // checked at the end of this test.
  auto name = [&](Date d, Family f) {
    const auto* r = pickRule(rules, kSubject, d, f);
    return r ? r->Name : std::string("none");
  };
  // weekly-emp is the only employee-scoped rule in force on Monday, and rank 4 beats every other
  // rule.
  EXPECT_EQ(name(kMonday, isThreshold), "weekly-emp");
  auto noWeekly = rules;
  noWeekly.pop_back();
  auto pick = [&](Date d) {
    const auto* r = pickRule(noWeekly, kSubject, d, isThreshold);
    return r ? r->Name : std::string("none");
  };
  // Without it, the department rules at rank 2 win over global. "case" ranks 0 because Full_Time
  // does not match full_time, and other-emp ranks 0 because it names another employee.
  EXPECT_EQ(pick(kMonday), "dept-new");  // the later ValidFrom; the first of a tie
  EXPECT_EQ(pick(later), "emp-later");   // in force from its ValidFrom only
  EXPECT_EQ(name(kMonday, isPremium), "none");

  auto inactive = noWeekly;
  for (auto& r : inactive) r.IsActive = r.Name == "global";
  // Inactive rules are skipped even when their scope ranks higher.
  EXPECT_EQ(pickRule(inactive, kSubject, later, isThreshold)->Name, "global");

  const struct {
    const char* type;
    const char* value;
    int rank;
  } ranks[] = {
      {"employee", "E100", 4},
      {"employee", "e100", 0},
      {"employment_type", "full_time", 3},
      {"employment_type", "full_time ", 0},
      {"department", "OPS", 2},
      {"global", "anything", 1},
      {"site", "E100", 0},
  };
  for (const auto& c : ranks) {
    SCOPED_TRACE(std::string(c.type) + "=" + c.value);
    // The ranks are employee 4, employment type 3, department 2 and global 1 whatever its value.
    // Matching is exact, with no case folding or trimming, and an unknown scope type ranks 0.
    EXPECT_EQ(scopeRank(Rule("r", "daily", 0, 0, 0, c.type, c.value), kSubject), c.rank);
  }
  EXPECT_TRUE(isThreshold("both"));
  EXPECT_FALSE(isThreshold("pre_post_shift"));
}

TEST(Compute, RuleInForceMayChangeWithinTheWeek) {
  const std::vector<models::OvertimeRule> rules = {
      Rule("global", "daily", 480, 0, 1),
      Rule("emp", "daily", 420, 0, 1, "employee", "E100", kMonday + days(2)),
  };
  // The rule is picked per day. Days 0 and 1 use global (500−480=20), and day 2 uses the employee
  // rule from its ValidFrom (500−420=80).
  EXPECT_EQ(Describe(Compute(Days({500, 500, 500}), rules, kSubject)),
            (Lines{"0 DAILY 20 global", "1 DAILY 20 global", "2 DAILY 80 emp"}));
}

TEST(WeekStart, FirstDayOfTheWeek) {
  const Date sunday = kMonday + days(6);
  // start counts from 0 = Sunday, so 1 is Monday and 6 is Saturday. Friday with start 6 goes back
  // to the Saturday before. An out-of-range start of 8 behaves like Monday.
  const struct {
    Date d;
    int start;
    Date want;
  } cases[] = {
      {sunday, 1, kMonday},
      {kMonday, 1, kMonday},
      {sunday, 0, sunday},
      {kMonday, 0, kMonday - days(1)},
      {kMonday + days(4), 6, kMonday - days(2)},
      {kMonday, 8, kMonday},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatDate(c.d) + " " + std::to_string(c.start));
    EXPECT_EQ(WeekStart(c.d, c.start), c.want);
  }
}

TEST(ParseWeekStart, NumbersAndNames) {
  const struct {
    const char* text;
    int want;
  } cases[] = {
      {"0", 0},   {"6", 6},      {"3", 3},         {"7", 1},        {"-1", 1},
      {" 3", 1},  {"Sunday", 0}, {"MONDAY", 1},    {"saturday", 6}, {"tuesday ", 1},
      {"sun", 1}, {"", 1},       {"wednesday", 3}, {"friday", 5},   {"xx", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseWeekStart(c.text), c.want);
  }
}

TEST(ConsumePreApproval, OwnCategoryFirstThenAnyAndNeverTwice) {
  PreApprovalBudget budget{
      {"2024-03-04/DAILY", 20}, {"2024-03-04/ANY", 30}, {"2024-03-05/ANY", -10}, {"2024-03-06/POST_SHIFT", 50}};
  // The DAILY 20 is taken first and the other 25 comes from ANY, leaving 5 there.
  EXPECT_EQ(consumePreApproval(budget, "2024-03-04", "DAILY", 45), 45);
  EXPECT_EQ(budget["2024-03-04/DAILY"], 0);
  EXPECT_EQ(budget["2024-03-04/ANY"], 5);
  EXPECT_EQ(consumePreApproval(budget, "2024-03-04", "WEEKLY", 45), 5);
  // ANY is used up by the previous call, so nothing is left for WEEKLY.
  EXPECT_EQ(consumePreApproval(budget, "2024-03-04", "WEEKLY", 45), 0);
  // A negative budget gives nothing.
  EXPECT_EQ(consumePreApproval(budget, "2024-03-05", "DAILY", 45), 0);
  EXPECT_EQ(consumePreApproval(budget, "2024-03-06", "POST_SHIFT", 30), 30);
  // Another category's budget is never borrowed, and that day has no ANY entry.
  EXPECT_EQ(consumePreApproval(budget, "2024-03-06", "PRE_SHIFT", 30), 0);
  EXPECT_EQ(budget["2024-03-06/POST_SHIFT"], 20);
  EXPECT_EQ(budgetKey(kMonday, "ANY"), "2024-03-04/ANY");
}

}  // namespace
}  // namespace kestrelon::overtime
