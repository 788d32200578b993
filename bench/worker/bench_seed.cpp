/*
 * Seeds the worker benchmarks' site, employees and employee-days with set-based statements through
 * MustExec, so any failure ends the run, and times the bare transaction baseline. SeedSite comes
 * first: it creates bench_pairs and bench_baseline and returns the department, shift and clock ids
 * the others take. PublishRosters, SeedPunchEvents and QueueRequests read bench_pairs by phase
 * once it has been filled. The error-line count is process-wide and is fed by the log sink that
 * CountErrorLines installs.
 */
#include "bench_seed.h"

#include <atomic>
#include <cstdio>

#include "log/log.h"

namespace kestrelon::bench {

namespace {

// Error lines logged while the benchmark runs.
std::atomic<int> g_errors{0};

}  // namespace

void CountErrorLines() {
  log::SetSink([](std::string_view line) {
    // A line counts as an error when it holds the exact text "level":"error", as a JSON log line
    // with that key and value would.
    if (line.find(R"("level":"error")") == std::string_view::npos) return;
    // fetch_add returns the count before this line, so the first five error lines (counts 0 to 4)
    // are printed and later ones are only counted.
    if (g_errors.fetch_add(1) < 5) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
}

int ErrorLines() { return g_errors.load(); }

Site SeedSite(db::Pool& pool) {
  Site s;
  s.department =
      MustExec(pool, "INSERT INTO departments (code, name) VALUES ('OPS', 'Operations') RETURNING id::text")[0][0]
          .c_str();
  s.shift = MustExec(pool,
                     "INSERT INTO shift_templates (code, name, shift_type, start_time, end_time, crosses_midnight, "
                     "unpaid_break_mins, grace_in_mins, grace_out_mins, early_in_allowance_mins, "
                     "late_out_allowance_mins, expected_work_mins) VALUES ('DAY', 'Day 08:00-16:00', 'day', '08:00', "
                     "'16:00', false, 30, 5, 5, 120, 240, 450) RETURNING id::text")[0][0]
                .c_str();
  const char* device =
      "INSERT INTO devices (name, ip_address, tcp_port, device_code) VALUES ($1, $2, 5010, $3) RETURNING id::text";
  // Both clocks use port 5010, with device codes 1 and 2. clock_b is the clock that SeedEmployees
  // gives device-specific mappings.
  s.clock_a = MustExec(pool, device, "Gate", "10.0.0.21", 1)[0][0].c_str();
  s.clock_b = MustExec(pool, device, "Canteen", "10.0.0.22", 2)[0][0].c_str();
  MustExec(pool,
           "INSERT INTO overtime_rules (name, scope_type, scope_value, rule_type, daily_threshold_mins, "
           "weekly_threshold_mins, min_block_mins, export_category_code, requires_approval, valid_from) VALUES "
           "('Daily and weekly threshold', 'global', NULL, 'both', 0, 2250, 15, 'OT150', true, '2020-01-01'), "
           "('Early start and late finish', 'global', NULL, 'pre_post_shift', 0, 0, 15, 'OTPP', true, '2020-01-01')");
  // bench_pairs has no key. seq orders the queued requests in QueueRequests.
  MustExec(pool,
           "CREATE TABLE bench_pairs (phase text NOT NULL, employee_id uuid NOT NULL, work_date date NOT NULL, "
           "ei int NOT NULL, di int NOT NULL, seq int NOT NULL)");
  MustExec(pool,
           "CREATE TABLE bench_baseline (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, note text NOT "
           "NULL, created_at timestamptz NOT NULL DEFAULT now())");
  return s;
}

void SeedEmployees(db::Pool& pool, const Site& site, const std::string& prefix, int64_t count, int first_code) {
  // Codes are the prefix, a dash and the index padded to five digits, so text order matches index
  // order up to 99999 employees.
  MustExec(pool,
           "INSERT INTO employees (employee_code, first_name, last_name, department_id, employment_type, hire_date, "
           "status) SELECT $1 || '-' || lpad(i::text, 5, '0'), 'Bench', 'Employee ' || i, $2, 'full_time', "
           "'2020-01-01', 'active' FROM generate_series(1, $3::int) AS i",
           prefix, site.department, count);
  // e ranks the prefix's employees from 0 in code order. next pairs each one with the one after
  // it, the last wrapping to the first (a single employee pairs with itself). Example with three
  // employees and first_code 1000: code 1001 is employee 1 now and employee 2 in the closed
  // window. Code 1002 was employee 0 in that window. Only code 1000 also maps, on clock_b, to
  // employee 0.
  MustExec(
      pool,
      "WITH e AS (SELECT id, (row_number() OVER (ORDER BY employee_code) - 1)::int AS ei, count(*) OVER () AS n "
      "           FROM employees WHERE employee_code LIKE $1 || '-%'), "
      "     next AS (SELECT a.ei, b.id AS next_id FROM e a JOIN e b ON b.ei = (a.ei + 1) % a.n) "
      "INSERT INTO device_user_mappings (device_id, clock_user_code, employee_id, valid_from, valid_to) "
      "SELECT NULL::uuid, ($2::int + e.ei)::text, e.id, DATE '2025-01-01', NULL FROM e "
      "UNION ALL SELECT NULL, ($2::int + e.ei)::text, next.next_id, DATE '2023-01-01', DATE '2024-12-31' "
      "  FROM e JOIN next ON next.ei = e.ei "
      "UNION ALL SELECT $3::uuid, ($2::int + e.ei)::text, e.id, DATE '2026-01-01', NULL FROM e WHERE e.ei % 10 = 0",
      prefix, first_code, site.clock_b);
}

void PublishRosters(db::Pool& pool, const Site& site, const std::string& phase) {
  // Every pair of the phase gets the day shift as a working day, published now.
  MustExec(pool,
           "INSERT INTO roster_assignments (employee_id, work_date, shift_template_id, is_day_off, published_at) "
           "SELECT employee_id, work_date, $2::uuid, false, now() FROM bench_pairs WHERE phase = $1",
           phase, site.shift);
}

void SeedPunchEvents(db::Pool& pool, const std::string& phase, const std::string& zone) {
  // Local time is work_date + base + (ei * a + di * b) % m minutes, turned into an instant by AT
  // TIME ZONE in zone. Even k are in and odd k are out. For ei 2, di 1 and punch 0: (14 + 3) % 16
  // = 1, so 07:49.
  MustExec(pool,
           "INSERT INTO punch_events (employee_id, punch_time, direction, source) "
           "SELECT p.employee_id, ((p.work_date + v.base) + make_interval(mins => (p.ei * v.a + p.di * v.b) % v.m)) "
           "  AT TIME ZONE $2::text, CASE WHEN v.k % 2 = 0 THEN 'in' ELSE 'out' END, 'clock' "
           "FROM bench_pairs p CROSS JOIN " +
               std::string(kPunchTimes) + " WHERE p.phase = $1",
           phase, zone);
}

void QueueRequests(db::Pool& pool, const std::string& phase) {
  // requested_at is one day ago plus seq thousandths of a second, so the requests' order follows
  // seq.
  MustExec(pool,
           "INSERT INTO attendance_recalc_requests (employee_id, work_date, dirty_seq, requested_at) "
           "SELECT employee_id, work_date, 1, now() - interval '1 day' + make_interval(secs => seq / 1000.0) "
           "FROM bench_pairs WHERE phase = $1",
           phase);
}

Figure BaselineTransactions(db::Pool& pool, int64_t count, std::string name) {
  // One full begin, insert and commit; any failure ends the run.
  auto one = [&pool] {
    auto tx = pool.Begin();
    if (!tx) Die("baseline begin", tx.error());
    if (auto r = tx->Exec("INSERT INTO bench_baseline (note) VALUES ($1)", "baseline"); !r)
      Die("baseline insert", r.error());
    if (auto ok = tx->Commit(); !ok) Die("baseline commit", ok.error());
  };
  // 50 unmeasured transactions before the clock starts.
  for (int i = 0; i < 50; ++i) one();
  Figure f;
  f.name = std::move(name);
  f.count = count;
  f.items.ms.reserve(static_cast<size_t>(count));
  // The processor snapshots bracket the whole measured loop. Each per-item timing lies inside
  // total_ms.
  const auto cpu0 = TakeCpu(pool);
  const auto t0 = Clock::now();
  for (int64_t i = 0; i < count; ++i) {
    const auto t = Clock::now();
    one();
    f.items.ms.push_back(MillisSince(t));
  }
  f.total_ms = MillisSince(t0);
  f.cpu = CpuBetween(cpu0, TakeCpu(pool));
  return f;
}

int64_t PendingCount(db::Pool& pool) {
  return MustExec(pool, "SELECT count(*) FROM attendance_recalc_requests WHERE dirty_seq > processed_seq")[0][0]
      .as<int64_t>();
}

bool OverBudget(Clock::time_point start, int64_t seconds) {
  // A budget of 0 or less is never spent.
  return seconds > 0 && MillisSince(start) >= static_cast<double>(seconds) * 1000.0;
}

std::string Fixed(std::optional<double> v, int decimals) {
  if (!v) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, *v);
  return buf;
}

}  // namespace kestrelon::bench
