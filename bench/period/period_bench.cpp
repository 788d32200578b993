// period_bench: what locking and reopening a pay period cost on a real
// database, and how long the worker takes to rebuild the days a reopen
// queues, each figure set beside bare statements on the same rows measured in
// the same run through the same pool.
//
//   DATABASE_URL=postgres://...:PORT/period_bench period_bench [flags]
//
// The database's name must end in _test or _bench: its public schema is
// dropped and rebuilt from the migrations (MIGRATIONS_DIR, else the source
// tree's). Flags scale every measurement; -help lists them.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "attendance/worker/worker.h"
#include "bench_db.h"
#include "cli/flags.h"
#include "log/log.h"
#include "period/service.h"

using namespace kestrelon;
using bench::Clock;
using bench::MillisSince;
using bench::MustExec;
using bench::Samples;

namespace {

// Benchmark settings filled from the flags; main stops with exit status 2 unless employees, days
// and rounds are at least 1 and drain_seconds is not negative.
struct Options {
  int64_t employees = 0;
  int64_t days = 0;
  int64_t rounds = 0;
  int64_t drain_seconds = 0;
  std::string zone;
};

// The period starts on a Monday; weekdays are rostered on the day shift,
// weekend days are published days off.
constexpr std::string_view kFirstDay = "2026-03-02";

// Counts error-level log lines over the whole run. DrainQueue compares it before and after a drain
// and aborts if any rebuild logged an error.
std::atomic<int> g_errors{0};

void CountErrorLines() {
  log::SetSink([](std::string_view line) {
    // Only lines holding the literal JSON fragment for error level are counted; every other line
    // returns here without being printed.
    if (line.find(R"("level":"error")") == std::string_view::npos) return;
    // fetch_add returns the count before this line, so only the first five error lines reach
    // stderr and later ones are just counted. This keeps stderr short when every rebuild fails.
    if (g_errors.fetch_add(1) < 5) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
}

void Progress(const std::string& text) {
  std::fprintf(stderr, "period_bench: %s\n", text.c_str());
  // Flushes so the step name appears before the long step it announces starts.
  std::fflush(stderr);
}

// ---------------------------------------------------------------- seeding

struct Site {
  // User id as text. It is the period's approver and the actor passed to LockPeriod and
  // ReopenPeriod.
  std::string admin;
  std::string period;
  Date start{};
  Date end{};
};

// One department, the day shift 08:00-16:00 (30-minute unpaid break, 450
// expected minutes), the two global overtime rules of worker_bench, employees
// x days of published roster with four punches on each weekday, every day
// queued once, and the period itself ("approved") with one current export
// batch.
Site Seed(db::Pool& pool, const Options& opt) {
  Site s;
  s.start = *ParseDate(kFirstDay);
  // The end date is inclusive: with 14 days it is the start plus 13, so 2026-03-02 through
  // 2026-03-15.
  s.end = s.start + std::chrono::days(opt.days - 1);
  const std::string dept =
      MustExec(pool, "INSERT INTO departments (code, name) VALUES ('OPS', 'Operations') RETURNING id::text")[0][0]
          .c_str();
  const std::string shift =
      MustExec(pool,
               "INSERT INTO shift_templates (code, name, shift_type, start_time, end_time, crosses_midnight, "
               "unpaid_break_mins, grace_in_mins, grace_out_mins, early_in_allowance_mins, late_out_allowance_mins, "
               "expected_work_mins) VALUES ('DAY', 'Day 08:00-16:00', 'day', '08:00', '16:00', false, 30, 5, 5, 120, "
               "240, 450) RETURNING id::text")[0][0]
          .c_str();
  MustExec(pool,
           "INSERT INTO overtime_rules (name, scope_type, scope_value, rule_type, daily_threshold_mins, "
           "weekly_threshold_mins, min_block_mins, export_category_code, requires_approval, valid_from) VALUES "
           "('Daily and weekly threshold', 'global', NULL, 'both', 0, 2250, 15, 'OT150', true, '2020-01-01'), "
           "('Early start and late finish', 'global', NULL, 'pre_post_shift', 0, 0, 15, 'OTPP', true, '2020-01-01')");
  // Codes are zero-padded to five digits, e.g. i = 42 gives E-00042. Ordering by employee_code
  // then follows the numeric order, which bench_pairs relies on for its 0-based ei index.
  MustExec(pool,
           "INSERT INTO employees (employee_code, first_name, last_name, department_id, employment_type, hire_date, "
           "status) SELECT 'E-' || lpad(i::text, 5, '0'), 'Bench', 'Employee ' || i, $1, 'full_time', "
           "'2020-01-01', 'active' FROM generate_series(1, $2::int) AS i",
           dept, opt.employees);
  // Helper table with one row per employee and date. ei is the employee's 0-based position by
  // code, di is the number of days since the start, and weekday is true for ISO days 1 to 5
  // (Mon–Fri). The roster, punch and queue inserts all read from it.
  MustExec(pool,
           "CREATE TABLE bench_pairs AS "
           "SELECT e.id AS employee_id, (row_number() OVER (ORDER BY e.employee_code) - 1)::int AS ei, "
           "       d::date AS work_date, (d::date - $1::date) AS di, extract(isodow FROM d) < 6 AS weekday "
           "FROM employees e CROSS JOIN generate_series($1::date, $2::date, interval '1 day') AS d",
           FormatDate(s.start), FormatDate(s.end));
  // The CASE has no ELSE, so weekend rows get a NULL shift and is_day_off true, while weekdays get
  // the DAY template.
  MustExec(pool,
           "INSERT INTO roster_assignments (employee_id, work_date, shift_template_id, is_day_off, published_at) "
           "SELECT employee_id, work_date, CASE WHEN weekday THEN $1::uuid END, NOT weekday, now() FROM bench_pairs",
           shift);
  // in 07:48-08:03, out 12:00-12:05, in 12:28-12:33, out 16:00-17:34 (local).
  MustExec(pool,
           "INSERT INTO punch_events (employee_id, punch_time, direction, source) "
           "SELECT p.employee_id, ((p.work_date + v.base) + make_interval(mins => (p.ei * v.a + p.di * v.b) % v.m)) "
           "  AT TIME ZONE $1::text, CASE WHEN v.k % 2 = 0 THEN 'in' ELSE 'out' END, 'clock' "
           "FROM bench_pairs p CROSS JOIN (VALUES (0, time '07:48', 7, 3, 16), (1, time '12:00', 1, 1, 6), "
           "  (2, time '12:28', 3, 1, 6), (3, time '16:00', 11, 5, 95)) AS v(k, base, a, b, m) WHERE p.weekday",
           opt.zone);
  // Every employee-day is queued, weekends included, so the first drain must build employees ×
  // days attendance days; main checks exactly that count.
  MustExec(pool,
           "INSERT INTO attendance_recalc_requests (employee_id, work_date, dirty_seq, requested_at) "
           "SELECT employee_id, work_date, 1, now() - interval '1 day' FROM bench_pairs");
  s.admin = MustExec(pool,
                     "INSERT INTO users (username, password_hash, full_name, role) VALUES ('benchadmin', 'x', "
                     "'Bench Admin', 'admin') RETURNING id::text")[0][0]
                .c_str();
  // The period is created already approved, with the admin as approver, before any lock or reopen
  // round runs.
  s.period = MustExec(pool,
                      "INSERT INTO periods (name, start_date, end_date, status, approved_by, approved_at) "
                      "VALUES ('Bench period', $1, $2, 'approved', $3, now()) RETURNING id::text",
                      FormatDate(s.start), FormatDate(s.end), s.admin)[0][0]
                 .c_str();
  const std::string profile = MustExec(pool,
                                       "INSERT INTO export_profiles (name, granularity, delimiter, quote_char, "
                                       "line_ending, encoding, date_format, time_format, duration_format) VALUES "
                                       "('Payroll', 'day', ',', '\"', 'crlf', 'utf-8', 'YYYY-MM-DD', 'HH:mm', "
                                       "'minutes') RETURNING id::text")[0][0]
                                  .c_str();
  // One export batch with status 'current'. Settle sets that status back between rounds.
  MustExec(pool,
           "INSERT INTO export_batches (period_id, export_profile_id, profile_version, batch_version, filename, "
           "row_count, sha256_checksum, stored_file_path, manifest_json, status, created_by) VALUES "
           "($1, $2, 1, 1, 'bench.csv', 0, '', '/tmp/bench.csv', '{}', 'current', $3)",
           s.period, profile, s.admin);
  return s;
}

// ---------------------------------------------------------------- measurements

struct Figure {
  std::string name;
  int64_t items = 0;    // rows or days one run covers
  Samples runs;         // ms per run
  bench::CpuSpent cpu;  // summed over the runs
  // The middle run, or the mean of the two middle ones.
  double Median() const {
    // Sorts a copy, so runs keeps its measuring order. Example: {5, 1, 3, 2} sorts to {1, 2, 3,
    // 5}; n = 4 is even, so the median is (2 + 3) / 2 = 2.5.
    std::vector<double> v = runs.ms;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    if (n == 0) return 0;
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
  }
  // Divides the summed CPU time by the number of runs. Returns nullopt when the total is unknown
  // or nothing was run.
  std::optional<double> CpuPerRun() const {
    auto t = cpu.Total();
    if (!t || runs.ms.empty()) return std::nullopt;
    return *t / static_cast<double>(runs.ms.size());
  }
};

// Client time always adds up. Server time stays known only while every added sample had it; once
// one sample lacks it, the sum is reset and stays empty from then on.
void AddCpu(bench::CpuSpent& sum, const bench::CpuSpent& one) {
  sum.client_ms += one.client_ms;
  if (sum.server_ms && one.server_ms) {
    *sum.server_ms += *one.server_ms;
  } else {
    sum.server_ms.reset();
  }
}

// Times one call and adds it to the figure.
template <class F>
void Measure(db::Pool& pool, Figure& f, F&& run) {
  // The first CPU sample is taken before the clock starts and the second after the clock is read,
  // so neither sample's cost falls inside the wall time.
  const auto cpu0 = bench::TakeCpu(pool);
  const auto t0 = Clock::now();
  run();
  f.runs.ms.push_back(MillisSince(t0));
  AddCpu(f.cpu, bench::CpuBetween(cpu0, bench::TakeCpu(pool)));
}

// One statement in a transaction of its own; returns the rows it touched.
template <class... Args>
int64_t BareTx(db::Pool& pool, std::string_view sql, Args&&... args) {
  // Any failure at begin, exec or commit ends the benchmark through Die. The affected-row count is
  // read after the commit, and callers compare it with the expected day count.
  auto tx = pool.Begin();
  if (!tx) bench::Die("begin", tx.error());
  auto r = tx->Exec(sql, std::forward<Args>(args)...);
  if (!r) bench::Die(sql, r.error());
  if (auto ok = tx->Commit(); !ok) bench::Die("commit", ok.error());
  return static_cast<int64_t>(r->affected_rows());
}

// The bare forms of what lock and reopen write.
constexpr std::string_view kBareLock = R"sql(
UPDATE attendance_days SET locked = true, locked_by_period_id = $1::uuid
WHERE work_date BETWEEN $2::date AND $3::date AND NOT locked)sql";
// Clears days by period id, so it undoes only the rows that the lock tagged with this period.
constexpr std::string_view kBareUnlock = R"sql(
UPDATE attendance_days SET locked = false, locked_by_period_id = NULL WHERE locked_by_period_id = $1::uuid)sql";
// Upserts one request per attendance day in the range. An existing request gets its dirty_seq
// raised by one, which makes it pending again; a new one starts at 1.
constexpr std::string_view kBareRequeue = R"sql(
INSERT INTO attendance_recalc_requests (employee_id, work_date, dirty_seq, requested_at)
SELECT employee_id, work_date, 1, now() FROM attendance_days WHERE work_date BETWEEN $1::date AND $2::date
ON CONFLICT (employee_id, work_date)
DO UPDATE SET dirty_seq = attendance_recalc_requests.dirty_seq + 1, requested_at = now())sql";

// Puts the queue, the batch and the tables back between rounds (not timed).
void Settle(db::Pool& pool, const Site& site) {
  // Marks every pending request as processed. The next round's requeue and reopen then each start
  // from an empty queue, which lets main require PendingCount == expected after the reopen.
  MustExec(pool, "UPDATE attendance_recalc_requests SET processed_seq = dirty_seq WHERE dirty_seq > processed_seq");
  MustExec(pool, "UPDATE export_batches SET status = 'current' WHERE period_id = $1", site.period);
  // Clears the dead row versions left by the round's updates, so each round meets tables in a
  // similar state.
  MustExec(pool, "VACUUM ANALYZE attendance_days, attendance_recalc_requests, periods, export_batches");
}

// Expects the query to return one row with one integer column.
int64_t Count(db::Pool& pool, std::string_view sql) { return MustExec(pool, sql)[0][0].as<int64_t>(); }

int64_t PendingCount(db::Pool& pool) {
  return Count(pool, "SELECT count(*) FROM attendance_recalc_requests WHERE dirty_seq > processed_seq");
}

struct Drain {
  Figure figure;
  int64_t left = 0;
};

// processPendingRequests until nothing is pending (or the budget is spent);
// every rebuild must succeed.
Drain DrainQueue(db::Pool& pool, attendance::Worker& worker, const std::string& name, int64_t budget_seconds) {
  Drain d;
  d.figure.name = name;
  // items starts as the pending count and later loses what is still left. Example: 14000 pending
  // with 3000 left after the budget runs out gives 11000 rebuilt.
  d.figure.items = PendingCount(pool);
  const int errors_before = g_errors.load();
  Measure(pool, d.figure, [&] {
    // The budget clock starts inside the timed call. It is checked only between
    // processPendingRequests calls, so a drain can overrun by one call. A budget of 0 means no
    // limit.
    const auto t0 = Clock::now();
    while (PendingCount(pool) > 0) {
      if (budget_seconds > 0 && MillisSince(t0) >= static_cast<double>(budget_seconds) * 1000.0) break;
      worker.processPendingRequests();
    }
  });
  d.left = PendingCount(pool);
  d.figure.items -= d.left;
  // Any error line logged during the drain aborts the benchmark, even if the queue emptied.
  if (g_errors.load() != errors_before) bench::Die(name + ": rebuilds failed");
  return d;
}

// One single-row UPDATE transaction per day of the period: the least a
// per-day rebuild transaction costs.
Figure DayTransactions(db::Pool& pool, const std::vector<std::string>& days, std::string name) {
  // Each call adds a single run. main calls it before and after the drain and merges the two runs.
  Figure f;
  f.name = std::move(name);
  f.items = static_cast<int64_t>(days.size());
  Measure(pool, f, [&] {
    for (const auto& id : days) BareTx(pool, "UPDATE attendance_days SET updated_at = now() WHERE id = $1::uuid", id);
  });
  return f;
}

// ---------------------------------------------------------------- report

std::string Fixed(std::optional<double> v, int decimals) {
  // Absent values print as "-" in the table.
  if (!v) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, *v);
  return buf;
}

void Header() {
  std::printf("%-36s %6s %5s %9s %9s %9s %8s %9s %7s\n", "benchmark", "rows", "runs", "median ms", "min ms", "max ms",
              "ratio", "cpu ms", "cpu rt");
}

void Row(const Figure& f, const Figure* base) {
  std::optional<double> ratio, cpu_ratio;
  if (base) {
    // Per row or day, so that a drain cut short by its budget still compares.
    ratio = (f.Median() / static_cast<double>(f.items)) / (base->Median() / static_cast<double>(base->items));
    auto a = f.CpuPerRun(), b = base->CpuPerRun();
    // The CPU ratio is printed only when both figures are known and the baseline spent some CPU
    // time.
    if (a && b && *b > 0 && f.items > 0) {
      cpu_ratio = (*a / static_cast<double>(f.items)) / (*b / static_cast<double>(base->items));
    }
  }
  // Min and max come from the 0th and 100th percentiles of the run times.
  std::printf("%-36s %6lld %5zu %9.1f %9.1f %9.1f %8s %9s %7s\n", f.name.c_str(), static_cast<long long>(f.items),
              f.runs.ms.size(), f.Median(), f.runs.Percentile(0), f.runs.Percentile(100), Fixed(ratio, 2).c_str(),
              Fixed(f.CpuPerRun(), 1).c_str(), Fixed(cpu_ratio, 2).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  cli::FlagSet flags("period_bench");
  flags.Int("employees", &opt.employees, 1000, "employees with a day on every date of the period");
  flags.Int("days", &opt.days, 14, "days in the period, from Monday 2026-03-02");
  flags.Int("rounds", &opt.rounds, 5, "lock and reopen rounds (each beside its bare statements)");
  flags.Int("drain-seconds", &opt.drain_seconds, 0,
            "stop the measured drain after this long (0: drain it all; the first build always runs to the end)");
  flags.String("zone", &opt.zone, "America/Jamaica", "site time zone");
  cli::ParseOrExit(flags, argc, argv);
  if (opt.employees < 1 || opt.days < 1 || opt.rounds < 1 || opt.drain_seconds < 0) {
    std::fprintf(stderr, "period_bench: counts must be positive\n%s", flags.Usage().c_str());
    return 2;
  }
  const char* url = std::getenv("DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "period_bench: DATABASE_URL must name a scratch database (name ending in _test or _bench)\n");
    return 2;
  }
  // The zone is loaded before connecting, so a bad -zone fails before the schema is dropped.
  auto zone = Zone::Load(opt.zone);
  if (!zone) bench::Die("load zone " + opt.zone, zone.error());

  // The error sink is installed before setup, so errors logged during schema rebuild and seeding
  // are counted too.
  CountErrorLines();
  std::string dbname;
  auto pool = bench::OpenScratchDatabase(url, &dbname);
  Progress("rebuilding the schema of " + dbname);
  // Drops and recreates the public schema of the scratch database from the migrations.
  bench::RebuildSchema(*pool, bench::MigrationsDir(KS_MIGRATIONS_SOURCE_DIR));

  Progress("seeding");
  const Site site = Seed(*pool, opt);
  MustExec(*pool, "VACUUM ANALYZE");
  // Every later check compares against this count. With the defaults it is 1000 × 14 = 14000 days.
  const int64_t expected = opt.employees * opt.days;

  // Days are complete long before this "now", so none is still open.
  const Instant now = *ParseRFC3339("2030-01-01T12:00:00Z");
  // The worker's clock always returns that fixed instant, so every run treats the days as
  // complete.
  attendance::Worker worker(pool, attendance::Engine(pool), *zone, [now] { return now; });
  Progress("building the " + std::to_string(expected) + " days of the period (first drain)");
  // A budget of 0 makes the first build run to the end; the check after it requires every day to
  // be built.
  const Drain first = DrainQueue(*pool, worker, "first build of the days (drain)", 0);
  if (first.left != 0 || Count(*pool, "SELECT count(*) FROM attendance_days") != expected) {
    bench::Die("the first drain did not build every day");
  }
  MustExec(*pool, "VACUUM ANALYZE");
  // A refused CHECKPOINT is only reported and the benchmark carries on.
  if (auto r = pool->Exec("CHECKPOINT"); !r) Progress("CHECKPOINT refused; the first round may pay for it");

  const period::Service svc(pool, *zone);
  const models::Actor admin{site.admin, "benchadmin", "admin"};
  const std::string from = FormatDate(site.start), to = FormatDate(site.end);
  // Fields in order: name, items per run, then empty run samples and empty CPU totals.
  Figure bareLock{"bare UPDATE locking the days", expected, {}, {}};
  Figure lock{"LockPeriod", expected, {}, {}};
  Figure bareUnlock{"bare UPDATE unlocking the days", expected, {}, {}};
  Figure bareRequeue{"bare upsert queueing the days", expected, {}, {}};
  Figure reopen{"ReopenPeriod", expected, {}, {}};
  for (int64_t round = 1; round <= opt.rounds; ++round) {
    Progress("round " + std::to_string(round) + " of " + std::to_string(opt.rounds));
    // The bare statements first, on the same rows in the same state, then
    // put back.
    int64_t rows = 0;
    // Each round expects every day to be unlocked at this point; the row check aborts if any was
    // left locked.
    Measure(*pool, bareLock, [&] { rows = BareTx(*pool, kBareLock, site.period, from, to); });
    if (rows != expected) bench::Die("the bare lock touched " + std::to_string(rows) + " rows");
    Measure(*pool, bareUnlock, [&] { rows = BareTx(*pool, kBareUnlock, site.period); });
    if (rows != expected) bench::Die("the bare unlock touched " + std::to_string(rows) + " rows");
    Measure(*pool, bareRequeue, [&] { rows = BareTx(*pool, kBareRequeue, from, to); });
    if (rows != expected) bench::Die("the bare requeue touched " + std::to_string(rows) + " rows");
    // Clears the bare requeue's pending requests and restores the batch before the timed service
    // calls run.
    Settle(*pool, site);

    Measure(*pool, lock, [&] {
      if (auto ok = svc.LockPeriod(admin, site.period); !ok) bench::Die("LockPeriod", ok.error());
    });
    // Verifies LockPeriod's effect by counting locked days rather than trusting its result.
    if (Count(*pool, "SELECT count(*) FROM attendance_days WHERE locked") != expected) {
      bench::Die("LockPeriod did not lock every day");
    }
    Measure(*pool, reopen, [&] {
      if (auto ok = svc.ReopenPeriod(admin, "benchmark round", site.period); !ok)
        bench::Die("ReopenPeriod", ok.error());
    });
    // After the reopen, every day must be pending again.
    if (PendingCount(*pool) != expected) bench::Die("ReopenPeriod did not queue every day");
    // The last round is not settled, so its pending requests are the ones the measured drain
    // rebuilds.
    if (round < opt.rounds) Settle(*pool, site);
  }

  // The last reopen's requests, drained by the worker, beside one bare
  // transaction per day before and after it.
  std::vector<std::string> dayIDs;
  // Ids are taken in employee and date order, so both baseline passes visit the days in the same
  // order.
  for (const auto& row : MustExec(*pool, "SELECT id::text FROM attendance_days ORDER BY employee_id, work_date")) {
    dayIDs.push_back(row[0].c_str());
  }
  MustExec(*pool, "VACUUM ANALYZE attendance_days, attendance_recalc_requests");
  Progress("bare day transactions");
  Figure bareDays = DayTransactions(*pool, dayIDs, "bare single-row UPDATE tx per day");
  Progress("draining the reopen's " + std::to_string(PendingCount(*pool)) + " requests");
  const Drain drain = DrainQueue(*pool, worker, "worker drain of the reopen's requests", opt.drain_seconds);
  MustExec(*pool, "VACUUM ANALYZE attendance_days");
  Progress("bare day transactions, again");
  Figure bareDaysAfter = DayTransactions(*pool, dayIDs, "bare single-row UPDATE tx per day");
  // Both baseline runs together are the drain's reference.
  bareDays.runs.ms.push_back(bareDaysAfter.runs.ms[0]);
  AddCpu(bareDays.cpu, bareDaysAfter.cpu);

  auto settings = MustExec(*pool,
                           "SELECT current_setting('server_version'), current_setting('fsync'), "
                           "current_setting('synchronous_commit')");
  // Prints the server version and durability settings beside the figures, since fsync and
  // synchronous_commit change commit costs.
  std::printf("period_bench: database %s, PostgreSQL %s, fsync %s, synchronous_commit %s, zone %s\n", dbname.c_str(),
              settings[0][0].c_str(), settings[0][1].c_str(), settings[0][2].c_str(), opt.zone.c_str());
  std::printf("period of %lld employees x %lld days = %lld attendance days; %lld rounds\n",
              static_cast<long long>(opt.employees), static_cast<long long>(opt.days), static_cast<long long>(expected),
              static_cast<long long>(opt.rounds));
  Header();
  Row(bareLock, nullptr);
  // Each row with a baseline divides its per-row time by that baseline's per-row time.
  Row(lock, &bareLock);
  Row(bareUnlock, nullptr);
  Row(bareRequeue, &bareUnlock);
  Row(reopen, &bareUnlock);
  Row(bareDays, nullptr);
  Row(drain.figure, &bareDays);
  Row(first.figure, &bareDays);
  // The max with 1 keeps the division defined when the drain rebuilt nothing.
  const double perDay = drain.figure.Median() / static_cast<double>(std::max<int64_t>(drain.figure.items, 1));
  const double perBareDay = bareDays.Median() / static_cast<double>(bareDays.items);
  std::printf(
      "ratio: median wall time per row or day over the baseline's (LockPeriod over the bare lock UPDATE; ReopenPeriod "
      "and the bare\n"
      "upsert over the bare unlock UPDATE; the drains over one bare single-row UPDATE transaction per day, run before\n"
      "and after the drain). cpu ms: processor time per run of this program and the database backends (\"-\" when\n"
      "the server's processes cannot be read); cpu rt: its ratio to the baseline's.\n");
  // Compares the reopen's median with the sum of the medians of the two bare statements it is set
  // against.
  std::printf("reopen over the bare unlock plus the bare upsert: %.2f\n",
              reopen.Median() / (bareUnlock.Median() + bareRequeue.Median()));
  std::printf(
      "drain: %lld requests rebuilt, %lld left%s, %.3f ms per day (%.0f days/s) against %.3f ms per bare day tx\n",
      static_cast<long long>(drain.figure.items), static_cast<long long>(drain.left),
      drain.left > 0 ? " (time budget spent)" : "", perDay, 1000.0 / perDay, perBareDay);
  std::printf("round medians, ms: bare lock %.1f, lock %.1f, bare unlock %.1f, bare upsert %.1f, reopen %.1f\n",
              bareLock.Median(), lock.Median(), bareUnlock.Median(), bareRequeue.Median(), reopen.Median());
  std::fflush(stdout);
  pool->Close();
  return 0;
}
