// Days per second of RebuildEmployeeDay on realistic days, each beside the
// cost of merely sorting the same punches (the baseline to read it against):
//   attendance_engine_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>

#include "attendance/engine.h"
#include "common/uuid.h"

namespace kestrelon::attendance {
namespace {

using namespace std::chrono;

// The zone is loaded once, on the first call, and the same object then serves every At() call and
// every input's Loc. Zone::Load's result is dereferenced directly.
const Zone& Site() {
  static const Zone z = *Zone::Load("America/Jamaica");
  return z;
}

const Date kDay = sys_days(year{2024} / March / 5);

// Local wall time on kDay (minutes and seconds past midnight) in the site zone.
Instant At(int h, int m, int s = 0) {
  // The local wall time is kDay's offset since the epoch plus the given hours, minutes and
  // seconds, in nanoseconds. FromLocal turns that wall time into an instant in the site zone.
  return Site().FromLocal(
      LocalTime(duration_cast<Nanos>(kDay.time_since_epoch() + hours(h) + minutes(m) + seconds(s))));
}

// Every input built here shares one policy and differs only in its punches and shift. Each punch
// gets a fresh ID and a fresh employee ID from NewUUID. RawPunchID is 1 for every punch.
RebuildInput Day(std::vector<std::pair<Instant, const char*>> punches, models::ShiftTemplate shift) {
  RebuildInput in;
  in.WorkDate = kDay;
  in.Shift = std::move(shift);
  in.Roster = models::RosterAssignment{};
  in.Policy.GraceInMins = 15;
  in.Policy.GraceOutMins = 15;
  in.Policy.RoundingRule = "nearest_15";
  in.Policy.EarlyInAllowanceMins = 120;
  in.Policy.LateOutAllowanceMins = 240;
  // A 60-second duplicate window covers the repeats in TwelvePunch. For example, 07:56:12,
  // 07:56:40 and 07:57:02 are 28 s and 22 s apart.
  in.Policy.DuplicateWindowSeconds = 60;
  in.Policy.AbsenceCutoffHours = 4;
  in.Loc = Site();
  // Now is 23:00, later than every punch in these days, so no day is judged while still in
  // progress.
  in.Now = At(23, 0);
  // The one outage runs from 02:00 to 03:00, before any punch of these days.
  in.ClockOutages.push_back({At(2, 0), At(3, 0)});
  for (const auto& [t, dir] : punches) {
    models::PunchEvent p;
    p.ID = NewUUID();
    p.RawPunchID = 1;
    p.EmployeeID = NewUUID();
    p.PunchTime = t;
    p.Direction = dir;
    p.Source = "clock";
    in.Punches.push_back(std::move(p));
  }
  // Clocks hand punches over in no particular order.
  std::reverse(in.Punches.begin(), in.Punches.end());
  return in;
}

// From 08:00 to 16:30 is 510 minutes. Taking off the 30-minute unpaid break leaves 480, which
// matches ExpectedWorkMins.
models::ShiftTemplate DayShift() {
  models::ShiftTemplate s;
  s.ShiftType = "fixed";
  s.StartTime = "08:00:00";
  s.EndTime = "16:30:00";
  s.UnpaidBreakMins = 30;
  s.ExpectedWorkMins = 480;
  s.EarlyInAllowanceMins = 60;
  s.LateOutAllowanceMins = 60;
  return s;
}

// The first in is 3 min 48 s before the 08:00 start. The last out is 4 min 51 s after the 16:30
// end. Both lie inside the 15-minute grace and the 60-minute shift allowances.
RebuildInput FourPunch() {
  return Day({{At(7, 56, 12), "in"}, {At(12, 1, 40), "out"}, {At(12, 33, 5), "in"}, {At(16, 34, 51), "out"}},
             DayShift());
}

// The twelve punches are four real ones, each with one or two repeats within the duplicate window,
// plus a short 10:00 to 10:15 absence.
RebuildInput TwelvePunch() {
  return Day({{At(7, 56, 12), "in"},
              {At(7, 56, 40), "in"},
              {At(7, 57, 2), "in"},
              {At(10, 0, 0), "out"},
              {At(10, 0, 30), "out"},
              {At(10, 15, 0), "in"},
              {At(12, 1, 40), "out"},
              {At(12, 2, 10), "out"},
              {At(12, 33, 5), "in"},
              {At(12, 33, 25), "in"},
              {At(16, 34, 51), "out"},
              {At(16, 35, 20), "out"}},
             DayShift());
}

// Two four-hour segments give 480 minutes, matching the ExpectedWorkMins kept from DayShift. With
// no unpaid break, none is deducted.
RebuildInput Split() {
  auto s = DayShift();
  s.ShiftType = "split";
  s.StartTime = "07:00";
  s.EndTime = "19:00";
  s.UnpaidBreakMins = 0;
  s.Segments = {{"07:00", "11:00"}, {"15:00", "19:00"}};
  return Day({{At(6, 58), "in"}, {At(11, 2), "out"}, {At(14, 55), "in"}, {At(19, 1), "out"}}, s);
}

// Setting items to iterations makes items_per_second read as days per second. ns_per_day counts 1
// per iteration as an inverted rate, that is, time per day.
void Report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.counters["ns_per_day"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The input is built once, outside the loop, so only RebuildEmployeeDay is timed. DoNotOptimize
// keeps the result from being discarded.
void RunEngine(benchmark::State& state, RebuildInput (*make)()) {
  const Engine engine;
  const RebuildInput in = make();
  for (auto _ : state) {
    auto out = engine.RebuildEmployeeDay(in);
    benchmark::DoNotOptimize(out);
  }
  Report(state);
}

// The baseline: gather the same punch times and sort them.
void RunSort(benchmark::State& state, RebuildInput (*make)()) {
  // Each iteration allocates and fills a fresh vector. Allocation is part of the baseline.
  const RebuildInput in = make();
  for (auto _ : state) {
    std::vector<Instant> times;
    times.reserve(in.Punches.size());
    for (const auto& p : in.Punches) times.push_back(p.PunchTime);
    std::sort(times.begin(), times.end());
    benchmark::DoNotOptimize(times.data());
    benchmark::ClobberMemory();
  }
  Report(state);
}

// Each baseline is registered just before its engine case, so the tabular output shows the pair on
// adjacent rows.
BENCHMARK_CAPTURE(RunSort, four_punch_baseline, FourPunch);
BENCHMARK_CAPTURE(RunEngine, four_punch, FourPunch);
BENCHMARK_CAPTURE(RunSort, twelve_punch_dups_baseline, TwelvePunch);
BENCHMARK_CAPTURE(RunEngine, twelve_punch_dups, TwelvePunch);
BENCHMARK_CAPTURE(RunSort, split_shift_baseline, Split);
BENCHMARK_CAPTURE(RunEngine, split_shift, Split);

}  // namespace
}  // namespace kestrelon::attendance

BENCHMARK_MAIN();
