// worker_bench: what punch compilation and the day rebuild cost on a real
// database, each figure set beside bare single-row transactions measured in
// the same run through the same pool.
//
//   DATABASE_URL=postgres://...:PORT/worker_bench worker_bench [flags]
//
// The database's name must end in _test or _bench: its public schema is
// dropped and rebuilt from the migrations (MIGRATIONS_DIR, else the source
// tree's). Flags scale every measurement; -help lists them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "attendance/worker/worker.h"
#include "bench_db.h"
#include "bench_seed.h"
#include "cli/flags.h"
#include "clock/compile/compile.h"

using namespace kestrelon;
using bench::BaselineTransactions;
using bench::Clock;
using bench::Figure;
using bench::Fixed;
using bench::kPunchTimes;
using bench::MillisSince;
using bench::MustExec;
using bench::OverBudget;
using bench::PendingCount;
using bench::PublishRosters;
using bench::QueueRequests;
using bench::Samples;
using bench::SeedEmployees;
using bench::SeedPunchEvents;
using bench::SeedSite;
using bench::Site;

namespace {

// Filled by the flags in main, which exits with status 2 unless baseline, rebuilds, employees,
// pending_days, compile_employees and punches are at least 1 and warmup and the three time budgets
// are not negative.
struct Options {
  int64_t baseline = 0;
  int64_t warmup = 0;
  int64_t rebuilds = 0;
  int64_t employees = 0;
  int64_t pending_days = 0;
  int64_t compile_employees = 0;
  int64_t punches = 0;
  int64_t drain_seconds = 0;
  int64_t shared_seconds = 0;
  int64_t compile_seconds = 0;
  std::string zone;
  bool own_date_only = false;
};

// The typical day: Wednesday of a fully rostered week with four punches.
constexpr std::string_view kTypicalWeekMonday = "2026-01-05";
// Two days after kTypicalWeekMonday, so RebuildTypicalDay builds Monday, Tuesday, Thursday and
// Friday once and measures only this date.
constexpr std::string_view kTypicalDay = "2026-01-07";
// First work dates of the drained queue and of the compiled punches.
constexpr std::string_view kPendingFrom = "2026-02-02";
// Passed to SeedPairs as the first date tried; only weekdays from here on become employee-days of
// the compile phase.
constexpr std::string_view kCompileFrom = "2026-06-01";

// Progress goes to stderr and is flushed at once, so it shows while the run is going and stays out
// of the report on stdout.
void Progress(const char* text) {
  std::fprintf(stderr, "worker_bench: %s\n", text);
  std::fflush(stderr);
}

// ---------------------------------------------------------------- seeding

// The employee-days of one phase: count days spread over the employees of
// prefix, weekdays only from `from`, day by day (seq is the order).
void SeedPairs(db::Pool& pool, const std::string& phase, const std::string& prefix, int64_t employees,
               std::string_view from, int64_t count) {
  // e numbers the prefix's employees 0.. by code and d numbers the weekdays (isodow below 6) of
  // the ten years from `from`; seq = di * employees + ei, so a day is filled for all employees
  // before the next begins. E.g. 200 employees and count 1050 give five full weekdays (seq 0..999)
  // and employees 0..49 on the sixth; a count above employees times those weekdays is silently cut
  // to that product.
  MustExec(pool,
           "INSERT INTO bench_pairs (phase, employee_id, work_date, ei, di, seq) "
           "WITH e AS (SELECT id, (row_number() OVER (ORDER BY employee_code) - 1)::int AS ei "
           "           FROM employees WHERE employee_code LIKE $2 || '-%'), "
           "     d AS (SELECT day::date AS work_date, (row_number() OVER (ORDER BY day) - 1)::int AS di "
           "           FROM generate_series($3::date, $3::date + 3650, interval '1 day') AS day "
           "           WHERE extract(isodow FROM day) < 6) "
           "SELECT $1, e.id, d.work_date, e.ei, d.di, d.di * $4::int + e.ei FROM e CROSS JOIN d "
           "WHERE d.di * $4::int + e.ei < $5::int",
           phase, prefix, std::string(from), employees, count);
}

// The same punches as raw clock records, "pending", in record-time order,
// limited to count; most on the first clock, every third on the second.
void SeedRawPunches(db::Pool& pool, const Site& site, const std::string& phase, const std::string& zone, int first_code,
                    int64_t count) {
  // For each pair and each row of kPunchTimes, the local time work_date + base plus (ei * a + di *
  // b) % m minutes is read in the site zone; the device is clock_b when (ei + k) % 3 is 0, the
  // user code is first_code + ei, and punch type and state alternate with k. The hash covers
  // device, code and time; ORDER BY time then employee before LIMIT keeps the earliest count
  // punches.
  MustExec(pool,
           "INSERT INTO clock_raw_punches (device_id, clock_user_code, record_time, punch_type, punch_state, "
           "work_type, raw_hash) "
           "SELECT x.device, x.code, x.at, x.k % 2, x.k % 2, 0, "
           "       encode(sha256(convert_to(x.device || '/' || x.code || '/' || x.at::text, 'UTF8')), 'hex') "
           "FROM (SELECT CASE WHEN (p.ei + v.k) % 3 = 0 THEN $4::uuid ELSE $3::uuid END AS device, "
           "             ($5::int + p.ei)::text AS code, v.k, p.ei, "
           "             ((p.work_date + v.base) + make_interval(mins => (p.ei * v.a + p.di * v.b) % v.m)) "
           "               AT TIME ZONE $2::text AS at "
           "      FROM bench_pairs p CROSS JOIN " +
               std::string(kPunchTimes) +
               "      WHERE p.phase = $1) AS x "
               "ORDER BY x.at, x.ei LIMIT $6::int",
           phase, zone, site.clock_a, site.clock_b, first_code, count);
  // Takes every row of clock_raw_punches, not only this phase's, so it relies on this being the
  // only raw punches seeded; each gets one 'pending' state row.
  MustExec(pool,
           "INSERT INTO clock_raw_punch_state (raw_punch_id, compilation_status) "
           "SELECT id, 'pending' FROM clock_raw_punches ORDER BY id");
}

// ---------------------------------------------------------------- measurements

struct TypicalDay {
  // Timings of the measured rebuilds only; the other fields are read back from the database after
  // the last rebuild.
  Figure figure;
  std::string status;
  int worked = 0;
  int sessions = 0;
  int week_flags = 0;
};

// One employee rostered Monday to Friday with four punches a day; the other
// days of the week are built once, then Wednesday is rebuilt again and again.
TypicalDay RebuildTypicalDay(db::Pool& pool, attendance::Worker& worker, const Site& site, const Options& opt) {
  // A single employee of its own, ONE-00001, apart from the PND and CMP employees seeded by main,
  // so its week holds only these rows.
  MustExec(pool,
           "INSERT INTO employees (employee_code, first_name, last_name, department_id, employment_type, hire_date, "
           "status) VALUES ('ONE-00001', 'Typical', 'Day', $1, 'full_time', '2020-01-01', 'active')",
           site.department);
  // Monday to Friday as five pairs, i = 0..4 used as both the day index and seq.
  MustExec(pool,
           "INSERT INTO bench_pairs (phase, employee_id, work_date, ei, di, seq) "
           "SELECT 'typical', e.id, $1::date + i, 0, i, i FROM employees e, generate_series(0, 4) AS i "
           "WHERE e.employee_code = 'ONE-00001'",
           std::string(kTypicalWeekMonday));
  PublishRosters(pool, site, "typical");
  // Four punches a day at fixed local times, turned into instants in the site zone; together the
  // sessions span 07:56 to 16:40 with a break from 12:01 to 12:29.
  MustExec(pool,
           "INSERT INTO punch_events (employee_id, punch_time, direction, source) "
           "SELECT p.employee_id, (p.work_date + v.at) AT TIME ZONE $1::text, v.dir, 'clock' "
           "FROM bench_pairs p CROSS JOIN (VALUES (time '07:56', 'in'), (time '12:01', 'out'), "
           "(time '12:29', 'in'), (time '16:40', 'out')) AS v(at, dir) WHERE p.phase = 'typical'",
           opt.zone);
  // The employee's id as text, the form RebuildDay and the later queries are given.
  const std::string employee =
      MustExec(pool, "SELECT id::text FROM employees WHERE employee_code = 'ONE-00001'")[0][0].c_str();
  // The request's dirty_seq is the last seq any rebuild below is given, e.g. 20 warmups plus 300
  // rebuilds give 320.
  const int64_t total = opt.warmup + opt.rebuilds;
  MustExec(pool,
           "INSERT INTO attendance_recalc_requests (employee_id, work_date, dirty_seq) VALUES ($1, $2, $3::bigint)",
           employee, std::string(kTypicalDay), total);

  // Both constants are valid dates, so the results are dereferenced without a check.
  const Date monday = *ParseDate(kTypicalWeekMonday);
  const Date wednesday = *ParseDate(kTypicalDay);
  // The four other weekdays are rebuilt once with seq 1 before any Wednesday rebuild, so the week
  // around Wednesday already has its days written; any failure ends the run.
  for (int i = 0; i < 5; ++i) {
    const Date d = monday + std::chrono::days(i);
    if (d == wednesday) continue;
    if (auto ok = worker.RebuildDay(employee, d, 1); !ok) bench::Die("rebuild " + FormatDate(d), ok.error());
  }
  auto rebuild = [&](int64_t seq) {
    if (auto ok = worker.RebuildDay(employee, wednesday, seq); !ok) bench::Die("rebuild the typical day", ok.error());
  };
  int64_t seq = 1;
  // Warmup rebuilds use seq 1..warmup and are not timed; seq keeps counting so each measured
  // rebuild gets a larger seq than the one before.
  for (; seq <= opt.warmup; ++seq) rebuild(seq);

  TypicalDay out;
  Figure& f = out.figure;
  f.name = "RebuildDay, typical day";
  f.count = opt.rebuilds;
  f.items.ms.reserve(static_cast<size_t>(opt.rebuilds));
  // CPU is sampled through the pool before and after the timed loop, so the figure's CPU covers
  // the measured rebuilds and not the warmups.
  const auto cpu0 = bench::TakeCpu(pool);
  const auto t0 = Clock::now();
  // Each rebuild is timed on its own for the percentiles, while total_ms spans the whole loop.
  for (; seq <= total; ++seq) {
    const auto t = Clock::now();
    rebuild(seq);
    f.items.ms.push_back(MillisSince(t));
  }
  f.total_ms = MillisSince(t0);
  f.cpu = bench::CpuBetween(cpu0, bench::TakeCpu(pool));

  // Reads back the rebuilt Wednesday: its status, worked minutes, the count of its sessions, and
  // the overtime flags of the employee from Monday through Monday + 6, the full week.
  auto day = MustExec(pool,
                      "SELECT d.day_status, d.worked_minutes, (SELECT count(*) FROM attendance_sessions s "
                      "WHERE s.attendance_day_id = d.id)::int, (SELECT count(*) FROM overtime_flags f "
                      "WHERE f.employee_id = d.employee_id AND f.work_date BETWEEN $2::date AND $2::date + 6)::int "
                      "FROM attendance_days d WHERE d.employee_id = $1 AND d.work_date = $3",
                      employee, std::string(kTypicalWeekMonday), std::string(kTypicalDay));
  if (day.empty()) bench::Die("the typical day was not written");
  out.status = day[0][0].c_str();
  out.worked = day[0][1].as<int>();
  out.sessions = day[0][2].as<int>();
  out.week_flags = day[0][3].as<int>();
  return out;
}

// queued and left are pending counts before and after the drain; calls counts
// processPendingRequests calls; flags counts every overtime flag in the database afterwards, the
// typical day's included.
struct Drain {
  Figure figure;
  int64_t queued = 0;
  int64_t left = 0;
  int64_t calls = 0;
  int64_t flags = 0;
};

// Calls processPendingRequests until the queue is empty or the time budget is
// spent; every call must rebuild a full batch without a failure.
Drain DrainQueue(db::Pool& pool, attendance::Worker& worker, int64_t days, int64_t budget_seconds) {
  Drain d;
  d.queued = PendingCount(pool);
  // The queue must hold exactly the seeded days, which also catches days left pending by an
  // earlier step.
  if (d.queued != days)
    bench::Die("expected " + std::to_string(days) + " pending days, found " + std::to_string(d.queued));
  // Error lines are compared before and after, so any error the worker logs during the drain fails
  // the run.
  const int errors_before = bench::ErrorLines();
  // Rounds up: e.g. 10 days with a batch of 4 need 3 calls.
  const int64_t calls = (days + attendance::kClaimBatch - 1) / attendance::kClaimBatch;
  const auto cpu0 = bench::TakeCpu(pool);
  const auto t0 = Clock::now();
  // Stops after the calls a full drain needs, or earlier once the budget is spent.
  while (d.calls < calls && !OverBudget(t0, budget_seconds)) {
    worker.processPendingRequests();
    ++d.calls;
  }
  d.figure.total_ms = MillisSince(t0);
  d.figure.cpu = bench::CpuBetween(cpu0, bench::TakeCpu(pool));
  // Counts each call as a full batch, capped at days; the check below holds only if each call
  // really rebuilt a full batch.
  d.figure.count = std::min(days, d.calls * attendance::kClaimBatch);
  d.left = PendingCount(pool);
  const int errors = bench::ErrorLines() - errors_before;
  // The pending count left over must match what the calls should have removed, and no error may
  // have been logged.
  if (errors != 0 || d.left != days - d.figure.count) {
    bench::Die(std::to_string(d.left) + " days still pending after rebuilding " + std::to_string(d.figure.count) +
               " of " + std::to_string(days) + " (" + std::to_string(errors) + " error lines)");
  }
  d.figure.name = "processPendingRequests, days";
  d.flags = MustExec(pool, "SELECT count(*) FROM overtime_flags")[0][0].as<int64_t>();
  return d;
}

// The pending days requested once more (each request's dirty_seq raised), in
// the order of the first drain.
int64_t RequeuePending(db::Pool& pool) {
  // Only requests already processed (processed_seq equal to dirty_seq) are raised; requested_at
  // rises with seq by one millisecond per step, e.g. seq 2500 lands 2.5 s after seq 0. The
  // returned count also holds any days the first drain left pending.
  MustExec(pool,
           "UPDATE attendance_recalc_requests r SET dirty_seq = r.dirty_seq + 1, requested_at = now() - interval "
           "'1 hour' + make_interval(secs => p.seq / 1000.0) FROM bench_pairs p WHERE p.phase = 'pending' AND "
           "p.employee_id = r.employee_id AND p.work_date = r.work_date AND r.processed_seq = r.dirty_seq");
  return PendingCount(pool);
}

// The whole queue drained by `workers` workers at once, each in its own
// thread with the worker's own drain loop (claims follow each other while
// they come back full); every day is rebuilt from existing rows.
Figure DrainShared(const std::shared_ptr<db::Pool>& shared, const Zone& zone, Instant now, int workers,
                   int64_t budget_seconds) {
  db::Pool& pool = *shared;
  const int64_t queued = RequeuePending(pool);
  const int errors_before = bench::ErrorLines();
  // One stop source shared by every thread; main requests a stop once the budget is spent.
  std::stop_source stop;
  // Threads still in their loop; main waits until it reaches zero.
  std::atomic<int> running{workers};
  const auto cpu0 = bench::TakeCpu(pool);
  const auto t0 = Clock::now();
  std::vector<std::jthread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      // Each thread builds its own Worker over the shared pool, with the same fixed clock.
      attendance::Worker w(shared, attendance::Engine(shared), zone, [now] { return now; });
      // DrainPending is called again until the queue reads empty or a stop is requested, checking
      // the pending count after each return.
      while (!stop.stop_requested()) {
        w.DrainPending(stop.get_token());
        if (PendingCount(pool) == 0) break;
      }
      running.fetch_sub(1);
    });
  }
  // Polls every 20 ms and keeps waiting after requesting the stop, so the threads end their
  // current work before the time is taken.
  while (running.load() > 0) {
    if (OverBudget(t0, budget_seconds)) stop.request_stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Destroying the jthreads joins them; all have left their loops by now, so this does not wait on
  // work.
  threads.clear();
  Figure f;
  f.name = "drain, " + std::to_string(workers) + (workers == 1 ? " worker" : " workers");
  f.total_ms = MillisSince(t0);
  f.cpu = bench::CpuBetween(cpu0, bench::TakeCpu(pool));
  // Days rebuilt by all threads together, found from the pending count rather than from the
  // workers.
  f.count = queued - PendingCount(pool);
  const int errors = bench::ErrorLines() - errors_before;
  // Fails on any logged error or when not one day was rebuilt.
  if (errors != 0 || f.count <= 0) {
    bench::Die(f.name + ": " + std::to_string(f.count) + " of " + std::to_string(queued) + " days rebuilt (" +
               std::to_string(errors) + " error lines)");
  }
  return f;
}

// calls counts every CompilePending call, the last one that found nothing included; left is the
// punches still pending at the end.
struct Compile {
  Figure figure;
  int64_t calls = 0;
  int64_t left = 0;
};

// Calls CompilePending(500) until nothing is pending or the time budget is
// spent; every punch must compile.
Compile CompileAll(db::Pool& pool, const Zone& zone, int64_t expected, int64_t budget_seconds, bool own_date_only) {
  Compile c;
  Figure& f = c.figure;
  f.name = "CompilePending(500), raw punches";
  const auto cpu0 = bench::TakeCpu(pool);
  const auto t0 = Clock::now();
  while (!OverBudget(t0, budget_seconds)) {
    // The callback decides which work dates a compiled punch queues: with own_date_only only the
    // punch's own work date through clock::QueueWorkDate, otherwise attendance::QueuePunchDays
    // with the zone.
    auto out = clock::CompilePending(pool, zone, attendance::kCompileBatch,
                                     [&](db::Tx& tx, const std::string& employee_id, Instant at, Date work_date) {
                                       if (own_date_only) return clock::QueueWorkDate(tx, employee_id, at, work_date);
                                       return attendance::QueuePunchDays(tx, employee_id, at, work_date, zone);
                                     });
    ++c.calls;
    // A compile error ends the run at once.
    if (out.error) bench::Die("compile", *out.error);
    // A call that decided no punch means the pending punches are done; its figures are not added.
    if (out.decided == 0) break;
    f.count += out.decided;
  }
  f.total_ms = MillisSince(t0);
  f.cpu = bench::CpuBetween(cpu0, bench::TakeCpu(pool));
  // Counts raw punch states after the loop, for the checks below.
  auto states = MustExec(pool,
                         "SELECT count(*) FILTER (WHERE compilation_status = 'compiled'), "
                         "count(*) FILTER (WHERE compilation_status = 'pending') FROM clock_raw_punch_state");
  const int64_t compiled = states[0][0].as<int64_t>();
  c.left = states[0][1].as<int64_t>();
  // The compiled count must equal the decided punches summed above, and compiled plus pending must
  // equal expected, so no punch is left in another status.
  if (compiled != f.count || compiled + c.left != expected) {
    bench::Die("expected " + std::to_string(f.count) + " compiled punches, found " + std::to_string(compiled));
  }
  return c;
}

// ---------------------------------------------------------------- report

void Row(const Figure& f, const Figure& base) {
  // Milliseconds per item; the items/s column is its inverse times 1000 and the ratio column is it
  // over the baseline's.
  const double per = f.PerItem();
  const double n = static_cast<double>(f.count);
  // Only figures that timed each item have percentiles; the drain and compile figures print "-".
  auto pct = [&f](double p) { return f.items.ms.empty() ? std::string("-") : Fixed(f.items.Percentile(p), 3); };
  std::optional<double> server;
  // Server CPU per item only when the server's processes could be read.
  if (f.cpu.server_ms) server = *f.cpu.server_ms / n;
  const auto cpu = f.CpuPerItem();
  const auto base_cpu = base.CpuPerItem();
  std::optional<double> cpu_ratio;
  // CPU ratio against the baseline, only when both are known and the baseline's is above zero.
  if (cpu && base_cpu && *base_cpu > 0) cpu_ratio = *cpu / *base_cpu;
  std::printf("%-34s %6lld %7.2f %8.3f %7s %7s %8.1f %7.2f %7.3f %7s %7s\n", f.name.c_str(),
              static_cast<long long>(f.count), f.total_ms / 1000.0, per, pct(50).c_str(), pct(95).c_str(), 1000.0 / per,
              per / base.PerItem(), f.cpu.client_ms / n, Fixed(server, 3).c_str(), Fixed(cpu_ratio, 2).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  cli::FlagSet flags("worker_bench");
  flags.Int("baseline", &opt.baseline, 1000, "bare single-row INSERT transactions in each of the 4 baseline rounds");
  flags.Int("warmup", &opt.warmup, 20, "rebuilds of the typical day before the measured ones");
  flags.Int("rebuilds", &opt.rebuilds, 300, "measured rebuilds of the typical day");
  flags.Int("employees", &opt.employees, 200, "employees sharing the pending days");
  flags.Int("pending-days", &opt.pending_days, 10000, "pending days queued for processPendingRequests");
  flags.Int("drain-seconds", &opt.drain_seconds, 75, "stop draining the queue after this long (0: drain it all)");
  flags.Int("shared-seconds", &opt.shared_seconds, 60,
            "stop each drain by one and by two workers after this long (0: drain it all)");
  flags.Int("compile-employees", &opt.compile_employees, 100, "employees whose punches are compiled");
  flags.Int("punches", &opt.punches, 10000, "pending raw punches for CompilePending(500)");
  flags.Int("compile-seconds", &opt.compile_seconds, 30, "stop compiling after this long (0: compile them all)");
  flags.String("zone", &opt.zone, "America/Jamaica", "site time zone");
  flags.Bool("own-date-only", &opt.own_date_only, false,
             "compile queueing only the punch's own date (the rule before overnight shifts), for comparison");
  cli::ParseOrExit(flags, argc, argv);
  // Any count out of range prints the usage and exits with status 2 before the database is
  // touched.
  if (opt.baseline < 1 || opt.warmup < 0 || opt.rebuilds < 1 || opt.employees < 1 || opt.pending_days < 1 ||
      opt.compile_employees < 1 || opt.punches < 1 || opt.drain_seconds < 0 || opt.shared_seconds < 0 || opt.compile_seconds < 0) {
    std::fprintf(stderr, "worker_bench: counts must be positive\n%s", flags.Usage().c_str());
    return 2;
  }
  const char* url = std::getenv("DATABASE_URL");
  // An unset or empty DATABASE_URL also exits with status 2.
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "worker_bench: DATABASE_URL must name a scratch database (name ending in _test or _bench)\n");
    return 2;
  }
  auto zone = Zone::Load(opt.zone);
  if (!zone) bench::Die("load zone " + opt.zone, zone.error());

  // Called before any work, so each later ErrorLines difference counts only the lines logged
  // during one measurement.
  bench::CountErrorLines();
  std::string dbname;
  // Opens the database named by the URL and writes its name to dbname for the progress line and
  // the report.
  auto pool = bench::OpenScratchDatabase(url, &dbname);
  Progress(("rebuilding the schema of " + dbname).c_str());
  bench::RebuildSchema(*pool, bench::MigrationsDir(KS_MIGRATIONS_SOURCE_DIR));

  Progress("seeding");
  const auto seed0 = Clock::now();
  // Seeds the pending phase in full (employees, their days, rosters, punch events, queued
  // requests) before the compile phase's employees, days, rosters and raw punches.
  const Site site = SeedSite(*pool);
  SeedEmployees(*pool, site, "PND", opt.employees, 5000);
  SeedPairs(*pool, "pending", "PND", opt.employees, kPendingFrom, opt.pending_days);
  PublishRosters(*pool, site, "pending");
  SeedPunchEvents(*pool, "pending", opt.zone);
  QueueRequests(*pool, "pending");
  SeedEmployees(*pool, site, "CMP", opt.compile_employees, 1000);
  // (punches + 3) / 4 rounds up: 10000 punches give 2500 employee-days and 10001 give 2501;
  // SeedRawPunches then keeps exactly punches of them.
  SeedPairs(*pool, "compile", "CMP", opt.compile_employees, kCompileFrom, (opt.punches + 3) / 4);
  PublishRosters(*pool, site, "compile");
  SeedRawPunches(*pool, site, "compile", opt.zone, 1000, opt.punches);
  // Refreshes planner statistics and cleans the freshly seeded tables so the measurements run on
  // analyzed tables.
  MustExec(*pool, "VACUUM ANALYZE");
  // Write the seeded pages out now rather than during the measurements (a
  // role without the right to checkpoint measures without).
  if (auto r = pool->Exec("CHECKPOINT"); !r) Progress("CHECKPOINT refused; the first measurements may pay for it");
  // Seeding time includes the VACUUM ANALYZE and the checkpoint.
  const double seed_ms = MillisSince(seed0);

  // Days are complete long before this "now", so none is still open.
  const Instant now = *ParseRFC3339("2030-01-01T12:00:00Z");
  // The worker for the typical day and the first drain; the clock always returns the fixed now.
  attendance::Worker worker(pool, attendance::Engine(pool), *zone, [now] { return now; });

  // The baseline runs in rounds between the other measurements, so that it
  // meets the machine in the same states they do; the rounds together are
  // the reference.
  std::vector<Figure> rounds;
  // Each round adds one figure to rounds; five rounds run in all, one before each measured step
  // and one at the end.
  auto baseline_round = [&] {
    Progress("baseline transactions");
    rounds.push_back(BaselineTransactions(*pool, opt.baseline, "baseline tx"));
  };
  baseline_round();
  Progress("rebuilding the typical day");
  const TypicalDay typical = RebuildTypicalDay(*pool, worker, site, opt);
  baseline_round();
  Progress("draining the pending days");
  const Drain drain = DrainQueue(*pool, worker, opt.pending_days, opt.drain_seconds);
  baseline_round();
  Progress("draining the queue again with one worker, then with two");
  // Each DrainShared call requeues the days again, so the two-worker drain works through the same
  // queue as the one-worker drain.
  const Figure one = DrainShared(pool, *zone, now, 1, opt.shared_seconds);
  const Figure two = DrainShared(pool, *zone, now, 2, opt.shared_seconds);
  baseline_round();
  Progress("compiling raw punches");
  const Compile compile = CompileAll(*pool, *zone, opt.punches, opt.compile_seconds, opt.own_date_only);
  baseline_round();

  // The reference figure merges all rounds: counts, times, CPU and per-transaction timings are
  // summed or concatenated.
  Figure base;
  base.name = "baseline tx (reference, " + std::to_string(rounds.size()) + " rounds)";
  // Starts at zero and is reset for good once any round lacks server CPU, since the sum then
  // requires base to still hold a value.
  base.cpu.server_ms = 0.0;
  for (const Figure& r : rounds) {
    base.count += r.count;
    base.total_ms += r.total_ms;
    // Appending every round's timings makes the baseline percentiles cover all rounds together.
    base.items.ms.insert(base.items.ms.end(), r.items.ms.begin(), r.items.ms.end());
    base.cpu.client_ms += r.cpu.client_ms;
    if (base.cpu.server_ms && r.cpu.server_ms) {
      *base.cpu.server_ms += *r.cpu.server_ms;
    } else {
      base.cpu.server_ms.reset();
    }
  }

  auto settings = MustExec(*pool,
                           "SELECT current_setting('server_version'), current_setting('fsync'), "
                           "current_setting('synchronous_commit')");
  std::printf(
      "worker_bench: database %s, PostgreSQL %s, fsync %s, synchronous_commit %s, zone %s; seeding took %.1f s\n",
      dbname.c_str(), settings[0][0].c_str(), settings[0][1].c_str(), settings[0][2].c_str(), opt.zone.c_str(),
      seed_ms / 1000.0);
  std::printf("%-34s %6s %7s %8s %7s %7s %8s %7s %7s %7s %7s\n", "benchmark", "count", "total s", "ms/item", "p50 ms",
              "p95 ms", "items/s", "ratio", "cli cpu", "srv cpu", "cpu rt");
  // The baseline is printed first, so its own ratio column reads 1.
  for (const Figure* f :
       std::initializer_list<const Figure*>{&base, &typical.figure, &drain.figure, &one, &two, &compile.figure})
    Row(*f, base);
  std::printf("baseline rounds, ms/tx:");
  for (const Figure& r : rounds) std::printf(" %.3f", r.PerItem());
  std::printf(" (before the typical day, the drain, the shared drains, the compilation, and at the end)\n");
  // Baseline transactions per second, e.g. 0.500 ms per transaction gives 2000 tx/s.
  const double base_rate = 1000.0 / base.PerItem();
  // Each inverse is the baseline's ms per item over the step's, so a step twice as slow per item
  // shows 0.5.
  std::printf(
      "ratio: wall time of one item over one baseline transaction (%.3f ms, %.0f tx/s); the rates relative to the\n"
      "baseline's are the inverses: rebuild %.4f, drain %.4f, compile %.4f. cli/srv cpu: processor ms per item of\n"
      "this program and of the database backends (\"-\" when the server's processes cannot be read); cpu rt: their\n"
      "sum over the baseline's, which holds better than wall time on a busy machine. Medians: a typical rebuild\n"
      "takes %.2f baseline transactions (p50 over p50).\n",
      base.PerItem(), base_rate, base.PerItem() / typical.figure.PerItem(), base.PerItem() / drain.figure.PerItem(),
      base.PerItem() / compile.figure.PerItem(), typical.figure.items.Percentile(50) / base.items.Percentile(50));
  std::printf("typical day: %s, %d worked minutes, %d sessions, %d overtime flags in its week\n",
              typical.status.c_str(), typical.worked, typical.sessions, typical.week_flags);
  std::printf("drain: %lld queued, %lld rebuilt in %lld calls (batch %d), %lld left%s; %lld overtime flags in all\n",
              static_cast<long long>(drain.queued), static_cast<long long>(drain.figure.count),
              static_cast<long long>(drain.calls), attendance::kClaimBatch, static_cast<long long>(drain.left),
              drain.left > 0 ? " (time budget spent)" : "", static_cast<long long>(drain.flags));
  // One worker's ms per day over two workers' is two's rate over one's; 0 is printed when two's
  // per-day time is zero.
  std::printf("drain by two workers over one: %.2fx the days per second (%.1f vs %.1f)\n",
              two.PerItem() > 0 ? one.PerItem() / two.PerItem() : 0.0, 1000.0 / two.PerItem(), 1000.0 / one.PerItem());
  std::printf("compile: %lld pending, %lld compiled in %lld calls (batch %d), %lld left%s\n",
              static_cast<long long>(opt.punches), static_cast<long long>(compile.figure.count),
              static_cast<long long>(compile.calls), attendance::kCompileBatch, static_cast<long long>(compile.left),
              compile.left > 0 ? " (time budget spent)" : "");
  std::fflush(stdout);
  // The report is flushed before the pool is closed and the program returns 0.
  pool->Close();
  return 0;
}
