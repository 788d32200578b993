// The pure overtime rules: rule choice, findings per day and week, week
// boundaries and the pre-approval budget.
#include <algorithm>
#include <array>

#include "common/text.h"
#include "overtime/evaluator.h"

namespace kestrelon::overtime {

using namespace std::chrono;

namespace {

// Pure overtime arithmetic over a week of DayFacts. Compute walks the days in date order and, for
// each day, asks pickRule for the best premium, pre/post-shift and threshold rule, turning the
// minutes beyond each into Findings through add. Pre/post-shift minutes are taken out of the day's
// regular minutes before the daily threshold applies, and the daily-capped minutes are what build
// up toward the weekly threshold. WeekStart fixes the week's range, and budgetKey and
// consumePreApproval share the "date/category" key of the pre-approval budget.
int64_t blockOf(const models::OvertimeRule& r) { return r.MinBlockMins < 1 ? 1 : r.MinBlockMins; }

void add(std::vector<Finding>& out, const DayFacts& day, std::string_view category, int64_t minutes,
         const models::OvertimeRule& rule) {
  Finding f;
  f.Date = day.Date;
  f.Category = category;
  f.Minutes = static_cast<int>(minutes);
  f.Rule = rule;
  f.RequiresApproval = rule.RequiresApproval;
  out.push_back(std::move(f));
}

}  // namespace

bool isThreshold(std::string_view t) { return t == "daily" || t == "weekly" || t == "both"; }
bool isPrePost(std::string_view t) { return t == "pre_post_shift"; }
bool isPremium(std::string_view t) { return t == "premium_day"; }

int scopeRank(const models::OvertimeRule& rule, const Subject& subject) {
  const auto& t = rule.ScopeType;
  if (t == "employee") return rule.ScopeValue == subject.EmployeeCode ? 4 : 0;
  if (t == "employment_type") return rule.ScopeValue == subject.EmploymentType ? 3 : 0;
  if (t == "department") return rule.ScopeValue == subject.DepartmentCode ? 2 : 0;
  if (t == "global") return 1;
  return 0;
}

const models::OvertimeRule* pickRule(const std::vector<models::OvertimeRule>& rules, const Subject& subject,
                                     kestrelon::Date date, Family family) {
  const models::OvertimeRule* best = nullptr;
  int bestRank = 0;
  for (const auto& r : rules) {
    if (!r.IsActive || !family(r.RuleType) || r.ValidFrom > date) continue;
    const int rank = scopeRank(r, subject);
    if (rank <= 0) continue;
    // The comparisons are strict, so on a full tie of rank and ValidFrom the earlier rule in
    // `rules` is kept.
    if (!best || rank > bestRank || (rank == bestRank && r.ValidFrom > best->ValidFrom)) {
      best = &r;
      bestRank = rank;
    }
  }
  return best;
}

OutsideMinutes outsideMinutes(const DayFacts& day) {
  OutsideMinutes o;
  if (!day.ScheduledStart || !day.ScheduledEnd) return o;
  std::vector<models::AttendanceSession> stand_in;
  const auto* sessions = &day.Sessions;
  // With no sessions recorded, one session from FirstIn to LastOut stands in; stand_in is declared
  // outside the if because sessions may point at it during the loop.
  if (sessions->empty() && day.FirstIn && day.LastOut) {
    models::AttendanceSession s;
    s.InTime = *day.FirstIn;
    s.OutTime = day.LastOut;
    stand_in.push_back(s);
    sessions = &stand_in;
  }
  for (const auto& s : *sessions) {
    if (!s.OutTime || *s.OutTime <= s.InTime) continue;
    // E.g. shift 09:00–17:00 and session 08:30–17:30: before is 09:00 − 08:30 = 30 and after is
    // 17:30 − 17:00 = 30. A session wholly inside the shift gives negative values, which are
    // dropped.
    const int64_t before = WholeMinutes(std::min(*s.OutTime, *day.ScheduledStart) - s.InTime);
    if (before > 0) o.Before += before;
    const int64_t after = WholeMinutes(*s.OutTime - std::max(s.InTime, *day.ScheduledEnd));
    if (after > 0) o.After += after;
  }
  return o;
}

std::vector<Finding> Compute(std::vector<DayFacts> days, const std::vector<models::OvertimeRule>& rules,
                             const Subject& subject) {
  // Dates must ascend because the weekly tally flags only how much the week's excess has grown
  // since the previous day.
  std::stable_sort(days.begin(), days.end(), [](const DayFacts& a, const DayFacts& b) { return a.Date < b.Date; });
  std::vector<Finding> out;
  int64_t weekRegular = 0, weeklyFlagged = 0;
  for (const auto& day : days) {
    if (day.Worked <= 0) continue;
    int64_t regular = day.Worked;

    if (day.DayOff || day.Holiday) {
      // A premium day counts toward no threshold.
      const auto* r = pickRule(rules, subject, day.Date, isPremium);
      if (r && day.Worked >= blockOf(*r)) add(out, day, day.Holiday ? kHoliday : kDayOff, day.Worked, *r);
      continue;
    }

    if (const auto* r = pickRule(rules, subject, day.Date, isPrePost);
        r && day.ScheduledStart && day.ScheduledEnd && day.FirstIn && day.LastOut) {
      const OutsideMinutes o = outsideMinutes(day);
      const std::array<std::pair<std::string_view, int64_t>, 2> parts{{{kPreShift, o.Before}, {kPostShift, o.After}}};
      for (const auto& [category, value] : parts) {
        // Capping by regular keeps pre plus post from exceeding the day's worked minutes. A part
        // below the minimum block is not flagged and stays regular.
        const int64_t m = std::min(regular, value);
        if (m >= blockOf(*r)) {
          add(out, day, category, m, *r);
          regular -= m;
        }
      }
      regular = std::max<int64_t>(regular, 0);
    }

    const auto* t = pickRule(rules, subject, day.Date, isThreshold);
    if (!t) {
      weekRegular += regular;
      continue;
    }
    if (t->RuleType == "daily" || t->RuleType == "both") {
      // A daily threshold under 1 falls back to the shift's expected minutes, and with no expected
      // minutes either, no daily finding is made.
      const int64_t threshold = t->DailyThresholdMins < 1 ? day.Expected : t->DailyThresholdMins;
      if (threshold > 0 && regular - threshold >= blockOf(*t)) {
        add(out, day, kDaily, regular - threshold, *t);
        regular = threshold;
      }
    }
    weekRegular += regular;
    // E.g. a threshold of 2400 and five 480-minute days: day five reaches an excess of 0. A sixth
    // 480-minute day gives an excess of 480, flagged once, and weeklyFlagged keeps it so that
    // later days flag only the increase.
    if ((t->RuleType == "weekly" || t->RuleType == "both") && t->WeeklyThresholdMins > 0) {
      const int64_t excess = weekRegular - t->WeeklyThresholdMins;
      if (excess > weeklyFlagged && excess - weeklyFlagged >= blockOf(*t)) {
        add(out, day, kWeekly, excess - weeklyFlagged, *t);
        weeklyFlagged = excess;
      }
    }
  }
  return out;
}

kestrelon::Date WeekStart(kestrelon::Date d, int startDay) {
  const int wd = static_cast<int>(weekday(d).c_encoding());  // Sunday = 0
  const int start = ((startDay % 7) + 7) % 7;
  // E.g. a Wednesday (3) with startDay 1 steps back (3 − 1 + 7) % 7 = 2 days to Monday. A negative
  // or over-6 startDay is first wrapped into 0 to 6.
  return d - days((wd - start + 7) % 7);
}

int ParseWeekStart(std::string_view text) {
  if (auto n = ParseInt(text); n && *n >= 0 && *n <= 6) return static_cast<int>(*n);
  if (text.size() >= 3) {
    static constexpr std::array<std::string_view, 7> kNames{"sunday",   "monday", "tuesday", "wednesday",
                                                            "thursday", "friday", "saturday"};
    const std::string lowered = AsciiLower(text);
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (lowered == kNames[i]) return static_cast<int>(i);
    }
  }
  return 1;
}

std::string budgetKey(kestrelon::Date d, std::string_view category) {
  std::string key = FormatDate(d);
  key += '/';
  key += category;
  return key;
}

int consumePreApproval(PreApprovalBudget& budget, std::string_view dateText, std::string_view category, int minutes) {
  int covered = 0;
  for (std::string_view cat : {category, kAny}) {
    // When the category is itself ANY, the second pass would hit the same key again, so the loop
    // breaks once something is covered.
    if (cat == kAny && category == kAny && covered > 0) break;
    std::string key(dateText);
    key += '/';
    key += cat;
    auto it = budget.find(key);
    if (it == budget.end()) continue;
    // A negative balance counts as zero. E.g. 90 minutes against a 60-minute category budget and a
    // 45-minute ANY budget takes 60, then 30, leaving 15 in ANY.
    const int take = std::min(minutes - covered, std::max(it->second, 0));
    if (take <= 0) continue;
    it->second -= take;
    covered += take;
  }
  return covered;
}

}  // namespace kestrelon::overtime
