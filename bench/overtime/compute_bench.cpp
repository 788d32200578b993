// Days per second of the weekly overtime rules on a realistic week (seven
// days, three rules), beside the cost of merely copying and sorting the same
// days (the baseline to read it against):
//   overtime_compute_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>

#include "common/uuid.h"
#include "overtime/evaluator.h"

namespace kestrelon::overtime {
namespace {

using namespace std::chrono;

const Date kMonday = sys_days(year{2024} / March / 4);

models::OvertimeRule Rule(std::string type, int daily, int weekly, int block, std::string scope, std::string value) {
  models::OvertimeRule r;
  r.ID = NewUUID();
  r.Name = type + " rule";
  r.ScopeType = std::move(scope);
  r.ScopeValue = std::move(value);
  r.RuleType = std::move(type);
  r.DailyThresholdMins = daily;
  r.WeeklyThresholdMins = weekly;
  r.MinBlockMins = block;
  r.ExportCategoryCode = "OT15";
  r.RequiresApproval = true;
  r.ValidFrom = kMonday - days(90);
  r.IsActive = true;
  return r;
}

std::vector<models::OvertimeRule> Rules() {
  return {Rule("pre_post_shift", 0, 0, 15, "department", "OPS"), Rule("both", 480, 2400, 15, "global", ""),
          Rule("premium_day", 0, 0, 60, "employment_type", "full_time")};
}

// Monday to Friday 07:40-17:10 with a lunch break, Saturday a day off worked
// in the morning, Sunday not worked; reversed, as rows may come in any order.
std::vector<DayFacts> Week() {
  std::vector<DayFacts> week;
  for (int i = 0; i < 7; ++i) {
    DayFacts d;
    d.Date = kMonday + days(i);
    const Instant base = Instant(d.Date) + hours(5);  // local midnight at UTC-5
    auto session = [&](int h0, int m0, int h1, int m1) {
      models::AttendanceSession s;
      s.ID = NewUUID();
      s.InTime = base + hours(h0) + minutes(m0);
      s.OutTime = base + hours(h1) + minutes(m1);
      s.WorkedMinutes = static_cast<int>(WholeMinutes(*s.OutTime - s.InTime));
      s.SessionSeq = static_cast<int>(d.Sessions.size()) + 1;
      d.Sessions.push_back(s);
      d.Worked += s.WorkedMinutes;
    };
    if (i < 5) {
      d.Expected = 480;
      d.ScheduledStart = base + hours(8);
      d.ScheduledEnd = base + hours(16) + minutes(30);
      session(7, 40, 12, 0);
      session(12, 30, 17, 10 + i * 5);
      d.Worked -= 30;
    } else if (i == 5) {
      d.DayOff = true;
      session(8, 0, 12, 15);
    }
    if (!d.Sessions.empty()) {
      d.FirstIn = d.Sessions.front().InTime;
      d.LastOut = d.Sessions.back().OutTime;
    }
    week.push_back(std::move(d));
  }
  std::reverse(week.begin(), week.end());
  return week;
}

const Subject kSubject{"E100", "OPS", "full_time"};

void Report(benchmark::State& state, int64_t daysPerIteration) {
  state.SetItemsProcessed(state.iterations() * daysPerIteration);
  state.counters["ns_per_day"] =
      benchmark::Counter(static_cast<double>(daysPerIteration),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Compute_week(benchmark::State& state) {
  const auto rules = Rules();
  const auto week = Week();
  for (auto _ : state) {
    auto findings = Compute(week, rules, kSubject);
    benchmark::DoNotOptimize(findings);
  }
  Report(state, 7);
}

// The baseline: Compute's own first step, a copy of the week sorted by date.
void BM_CopySort_week_baseline(benchmark::State& state) {
  const auto week = Week();
  for (auto _ : state) {
    auto days = week;
    std::stable_sort(days.begin(), days.end(), [](const DayFacts& a, const DayFacts& b) { return a.Date < b.Date; });
    benchmark::DoNotOptimize(days.data());
    benchmark::ClobberMemory();
  }
  Report(state, 7);
}

BENCHMARK(BM_CopySort_week_baseline);
BENCHMARK(BM_Compute_week);

}  // namespace
}  // namespace kestrelon::overtime

BENCHMARK_MAIN();
