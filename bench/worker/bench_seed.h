// The site the attendance worker's benchmarks seed (one department, the day
// shift, two clocks, two overtime rules, employees with clock identities,
// published roster days and punches), the bare single-row transaction they
// are set beside, and the error lines they watch for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bench_db.h"

namespace kestrelon::bench {

// Counts the error lines logged while the benchmark runs (a failed rebuild is
// logged, not returned, by the worker's drain) and shows the first few on
// standard error. ErrorLines is the count so far.
void CountErrorLines();
int ErrorLines();

struct Site {
  std::string department;
  std::string shift;
  std::string clock_a;
  std::string clock_b;
};

// One department, a day shift 08:00-16:00 (30-minute unpaid break, grace 5,
// early-in 120 and late-out 240 allowances, 450 expected minutes), two clocks
// ("Gate" and "Canteen") and two global overtime rules: a threshold rule on
// both the day (above the shift's expected minutes) and the week (above
// 2250), and a rule on work before and after the shift. Threshold rules are
// chosen one per day, so a separate daily and weekly rule would leave one of
// them unused. Also the tables bench_pairs (the employee-days of each phase:
// phase, employee_id, work_date, ei, di, seq) and bench_baseline.
Site SeedSite(db::Pool& pool);

// count employees "PREFIX-00001".., each with an any-device clock identity
// (code first_code + index) from 2025 and an older one of the same code that
// belonged to the next employee until the end of 2024; every tenth code also
// has a mapping on the second clock, which takes precedence there.
void SeedEmployees(db::Pool& pool, const Site& site, const std::string& prefix, int64_t count, int first_code);

// A published roster day on the day shift for every pair of the phase.
void PublishRosters(db::Pool& pool, const Site& site, const std::string& phase);

// Four punches a day around the shift, with a few minutes' spread per
// employee and day: in 07:48-08:03, out 12:00-12:05, in 12:28-12:33, out
// 16:00-17:34 (local time). A VALUES list "v(k, base, a, b, m)": punch k at
// base plus (ei * a + di * b) % m minutes.
inline constexpr std::string_view kPunchTimes = R"sql(
(VALUES (0, time '07:48', 7, 3, 16), (1, time '12:00', 1, 1, 6),
        (2, time '12:28', 3, 1, 6), (3, time '16:00', 11, 5, 95)) AS v(k, base, a, b, m))sql";

// The four punches of every pair of the phase as punch events.
void SeedPunchEvents(db::Pool& pool, const std::string& phase, const std::string& zone);

// One queued request per pair, requested in date order.
void QueueRequests(db::Pool& pool, const std::string& phase);

// One measured figure: count items in total_ms of wall time, optionally with
// the time of each item, and the processor time spent on them.
struct Figure {
  std::string name;
  int64_t count = 0;
  double total_ms = 0;
  Samples items;  // empty when only the total is known
  CpuSpent cpu;
  double PerItem() const { return total_ms / static_cast<double>(count); }
  std::optional<double> CpuPerItem() const {
    auto t = cpu.Total();
    if (!t) return std::nullopt;
    return *t / static_cast<double>(count);
  }
};

// Bare single-row INSERT transactions into bench_baseline through the pool
// (after 50 unmeasured).
Figure BaselineTransactions(db::Pool& pool, int64_t count, std::string name);

// The requests still pending (dirty_seq > processed_seq).
int64_t PendingCount(db::Pool& pool);

// Whether a budget of `seconds` (0: none) is spent since start.
bool OverBudget(Clock::time_point start, int64_t seconds);

// v with the given decimals, "-" when unknown.
std::string Fixed(std::optional<double> v, int decimals);

}  // namespace kestrelon::bench
