// sweep_bench: the attendance worker's minutes at a site whose roster for
// today is published, on a fake clock crossing the shift start: the absence
// sweep, the rebuilds it asks for and the punch-ins of the morning, each
// simulated minute drained until the queue is empty, set beside bare
// single-row transactions measured in the same run through the same pool.
//
//   DATABASE_URL=postgres://...:PORT/sweep_bench sweep_bench [flags]
//
// The database's name must end in _test or _bench: its public schema is
// dropped and rebuilt from the migrations (MIGRATIONS_DIR, else the source
// tree's). Flags scale every measurement; -help lists them.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "attendance/schedule.h"
#include "attendance/worker/worker.h"
#include "bench_db.h"
#include "bench_seed.h"
#include "cli/flags.h"
#include "clock/compile/compile.h"

using namespace kestrelon;
using bench::Clock;
using bench::Figure;
using bench::Fixed;
using bench::MillisSince;
using bench::MustExec;
using bench::Site;

namespace {

// Filled by the flags in main. punch_share is parsed from punch_share_text, and the three clock
// times are parsed from their HH:MM text.
struct Options {
  int64_t employees = 0;
  int64_t previous_days = 0;
  int64_t minutes = 0;
  int64_t minute_budget = 0;
  int64_t baseline = 0;
  std::string zone;
  std::string date;
  std::string start;
  std::string punch_share_text;
  std::string punch_from;
  std::string punch_until;
  double punch_share = 0;
};

// Clock user codes of the site's employees: kFirstCode + index.
constexpr int kFirstCode = 1000;
// The site's employee codes are EMP-00001 and up; SeedDays selects employees by this prefix.
constexpr std::string_view kPrefix = "EMP";

void Progress(const std::string& text) {
  std::fprintf(stderr, "sweep_bench: %s\n", text.c_str());
  std::fflush(stderr);
}

// "HH:MM" as minutes after midnight.
std::optional<std::chrono::minutes> ParseClockTime(std::string_view text) {
  int h = 0;
  int m = 0;
  // Exactly five characters with a colon in the middle, so "7:56" and "07:56:00" are refused.
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  if (std::from_chars(text.data(), text.data() + 2, h).ptr != text.data() + 2) return std::nullopt;
  if (std::from_chars(text.data() + 3, text.data() + 5, m).ptr != text.data() + 5) return std::nullopt;
  // The range check refuses 24:00 and negative values such as "-1:00", which from_chars reads as
  // -1.
  if (h < 0 || h > 23 || m < 0 || m > 59) return std::nullopt;
  return std::chrono::hours(h) + std::chrono::minutes(m);
}

std::optional<double> ParseShare(std::string_view text) {
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be one number from 0 to 1, both included. "0.5x" and "1.5" are refused.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < 0 || v > 1) return std::nullopt;
  return v;
}

// The instant of a wall time on a date in the zone.
Instant LocalInstant(const Zone& zone, Date date, std::chrono::minutes at) {
  // The date becomes local midnight plus the minutes, and the zone turns that wall time into an
  // instant.
  return zone.FromLocal(LocalTime(std::chrono::local_days(date.time_since_epoch()) + at));
}

// "HH:MM" of an instant in the zone.
std::string WallClock(const Zone& zone, Instant t) {
  const LocalTime lt = zone.ToLocal(t);
  // The time since local midnight is split into hours and minutes.
  const std::chrono::hh_mm_ss hms(lt - std::chrono::floor<std::chrono::days>(lt));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()));
  return buf;
}

// ---------------------------------------------------------------- seeding

// Every employee of the site on `days` consecutive dates from `from`, as the
// pairs of phase (di counts the dates from first_di).
void SeedDays(db::Pool& pool, const std::string& phase, Date from, int64_t days, int64_t first_di) {
  // Employees are ranked from 0 by code, and seq = di * n + ei. seq stays unique over both phases
  // because today's first_di follows the past days: with n 3000 and 7 previous days, past seq runs
  // 0..20999 and today's runs 21000..23999. With days 0 nothing is inserted.
  MustExec(pool,
           "INSERT INTO bench_pairs (phase, employee_id, work_date, ei, di, seq) "
           "WITH e AS (SELECT id, (row_number() OVER (ORDER BY employee_code) - 1)::int AS ei, "
           "                  count(*) OVER ()::int AS n "
           "           FROM employees WHERE employee_code LIKE $2 || '-%') "
           "SELECT $1, e.id, $3::date + d, e.ei, $4::int + d, ($4::int + d) * e.n + e.ei "
           "FROM e CROSS JOIN generate_series(0, $5::int - 1) AS d",
           phase, std::string(kPrefix), db::DateParam(from), first_di, days);
}

// The punch-ins of the morning: a share of the employees, spread evenly over
// [from, until) in an order unrelated to their codes, one each on the gate
// clock. They reach clock_raw_punches minute by minute (DeliverPunches).
void PlanPunchIns(db::Pool& pool, const Options& opt, const Zone& zone, Date today, std::chrono::minutes from,
                  std::chrono::minutes until) {
  // delivered marks the plan rows already handed to DeliverPunches.
  MustExec(pool,
           "CREATE TABLE bench_punch_plan (code text NOT NULL, at timestamptz NOT NULL, "
           "delivered boolean NOT NULL DEFAULT false)");
  const std::string start = FormatRFC3339(LocalInstant(zone, today, from));
  // Length of the window in seconds: 07:55 to 08:05 is 600.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(until - from).count();
  // e keeps each ei where floor((ei + 1) * share) exceeds floor(ei * share), which is
  // floor(employees * share) of them, evenly spaced: share 0.5 keeps the odd ei, 1500 of 3000. k
  // ranks them by (ei * 7919) mod employees, then by ei. Punch k lands floor(k * seconds / n)
  // seconds after start, n being the kept count: with 600 s and 1500 punches, k 750 is at 300 s.
  // Codes kFirstCode + ei match SeedEmployees' clock codes.
  MustExec(pool,
           "WITH e AS (SELECT ei FROM generate_series(0, $1::int - 1) AS ei "
           "           WHERE floor((ei + 1) * $2::float8) > floor(ei * $2::float8)), "
           "     k AS (SELECT ei, row_number() OVER (ORDER BY (ei::bigint * 7919) % $1::int, ei) - 1 AS k, "
           "                  count(*) OVER () AS n FROM e) "
           "INSERT INTO bench_punch_plan (code, at) "
           "SELECT ($3::int + ei)::text, $4::timestamptz + make_interval(secs => floor(k * $5::float8 / n)) FROM k",
           opt.employees, opt.punch_share, kFirstCode, start, seconds);
}

// The planned punches due by `now` as pending raw punches, in time order, as
// the poller would have stored them; returns how many.
int64_t DeliverPunches(db::Pool& pool, const Site& site, Instant now) {
  // One statement marks the due rows delivered and inserts them, so each planned punch arrives
  // once however many minutes run. The punches land on the gate clock, hashed from device, code
  // and time, each with a pending state row. affected_rows is that of the final insert, the number
  // delivered.
  auto r = MustExec(pool,
                    "WITH due AS (UPDATE bench_punch_plan SET delivered = true WHERE NOT delivered AND at <= $1 "
                    "             RETURNING code, at), "
                    "     raw AS (INSERT INTO clock_raw_punches (device_id, clock_user_code, record_time, punch_type, "
                    "             punch_state, work_type, raw_hash) "
                    "             SELECT $2::uuid, code, at, 0, 0, 0, "
                    "                    encode(sha256(convert_to($2 || '/' || code || '/' || at::text, 'UTF8')), "
                    "                           'hex') "
                    "             FROM due ORDER BY at, code RETURNING id) "
                    "INSERT INTO clock_raw_punch_state (raw_punch_id, compilation_status) "
                    "SELECT id, 'pending' FROM raw ORDER BY id",
                    db::TimeParam(now), site.clock_a);
  return r.affected_rows();
}

// ---------------------------------------------------------------- measurement

// Processor time added up over several measured windows; the server's time
// stays known only while every window's is.
struct Spent {
  double client_ms = 0;
  double server_ms = 0;
  bool server_known = true;
  // Client time always adds up. A single window with unknown server time makes the total server
  // time unknown for good.
  void Add(const bench::CpuSpent& c) {
    client_ms += c.client_ms;
    if (c.server_ms) {
      server_ms += *c.server_ms;
    } else {
      server_known = false;
    }
  }
  // Merges two totals; the server time stays known only if both were known.
  void Add(const Spent& s) {
    client_ms += s.client_ms;
    server_ms += s.server_ms;
    server_known = server_known && s.server_known;
  }
  std::optional<double> Server() const {
    if (!server_known) return std::nullopt;
    return server_ms;
  }
};

// Wall and processor time of the windows run through it.
struct Meter {
  double ms = 0;
  Spent cpu;
  template <class F>
  void Run(db::Pool& pool, F&& f) {
    // The snapshots bracket f, and the wall time is taken inside them, so the snapshot queries are
    // not in ms. Run can be called many times; each call adds to ms and cpu.
    const auto c0 = bench::TakeCpu(pool);
    const auto t0 = Clock::now();
    f();
    ms += MillisSince(t0);
    cpu.Add(bench::CpuBetween(c0, bench::TakeCpu(pool)));
  }
};

struct Minute {
  Instant at{};
  int64_t delivered = 0;  // raw punches the clocks delivered for this minute
  int64_t swept = 0;   // requests the sweep made (new, or raised when already there)
  int64_t queued = 0;  // requests pending right after the sweep
  // Requests processed at or after the drain's start.
  int64_t rebuilt = 0;
  int64_t rounds = 0;  // drain rounds (compile, then DrainPending)
  int64_t left = 0;    // requests still pending at the end
  int64_t punches_left = 0;
  // Time of the sweep statement alone, taken inside the first meter.
  double sweep_ms = 0;
  Meter first;  // compile and sweep of the minute's first round
  Meter drain;  // the drain rounds until the queue is empty
  std::string today;

  double WallMs() const { return first.ms + drain.ms; }
  Spent Cpu() const {
    Spent s = first.cpu;
    s.Add(drain.cpu);
    return s;
  }
  // A minute is done only when both requests and raw punches are cleared.
  bool Empty() const { return left == 0 && punches_left == 0; }
};

// Sum of dirty_seq over all requests. RunMinute reads it before and after the sweep, and the
// difference is the swept count.
int64_t SumDirty(db::Pool& pool) {
  return MustExec(pool, "SELECT coalesce(sum(dirty_seq), 0)::bigint FROM attendance_recalc_requests")[0][0]
      .as<int64_t>();
}

// Requests still pending, and raw punches still pending.
std::pair<int64_t, int64_t> Backlog(db::Pool& pool) {
  // Both counts come from one query.
  auto r = MustExec(pool,
                    "SELECT (SELECT count(*) FROM attendance_recalc_requests WHERE dirty_seq > processed_seq), "
                    "(SELECT count(*) FROM clock_raw_punch_state WHERE compilation_status = 'pending')");
  return {r[0][0].as<int64_t>(), r[0][1].as<int64_t>()};
}

// The days of a date by status: "open 1500, scheduled 1500".
std::string StatusesOf(db::Pool& pool, Date date) {
  auto r = MustExec(pool,
                    "SELECT day_status, count(*) FROM attendance_days WHERE work_date = $1 GROUP BY 1 ORDER BY 1",
                    db::DateParam(date));
  std::string out;
  for (const auto& row : r) {
    if (!out.empty()) out += ", ";
    out += std::string(row[0].c_str()) + " " + row[1].c_str();
  }
  // "none" when the date has no days.
  return out.empty() ? "none" : out;
}

// Requests the stop of `stop` once `deadline` has passed, unless stopped first.
class Deadline {
 public:
  // The jthread passes its own stop token as the lambda's first argument. wait_until with a
  // predicate that is never true returns only at the deadline or when that own token is stopped,
  // as it is on destruction. Only the deadline case stops the minute's source. The mutex and
  // condition variable are local; only the token or the deadline wakes the wait.
  Deadline(std::stop_source stop, Clock::time_point deadline)
      : thread_([stop, deadline](std::stop_token own) mutable {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          cv.wait_until(lock, own, deadline, [] { return false; });
          if (!own.stop_requested()) stop.request_stop();
        }) {}

 private:
  std::jthread thread_;  // joined (after a stop request) on destruction
};

// One simulated minute as the worker's rounds run it: the punches due by `at`
// delivered, then the first round (compile, sweep, drain) and further rounds
// (compile, drain) with the clock unchanged until no request or raw punch is
// pending, or the budget is spent.
Minute RunMinute(db::Pool& pool, attendance::Worker& worker, const Zone& zone, const Site& site, Instant at,
                 Date today, int64_t budget_seconds) {
  Minute m;
  m.at = at;
  // Punches due by at are delivered before the first compile, so that compile sees them.
  m.delivered = DeliverPunches(pool, site, at);
  // Error lines are counted from here; any new line fails the minute.
  const int errors_before = bench::ErrorLines();
  auto compile = [&] {
    auto out = clock::CompilePending(pool, zone, attendance::kCompileBatch,
                                     [&zone](db::Tx& tx, const std::string& employee_id, Instant t, Date work_date) {
                                       return attendance::QueuePunchDays(tx, employee_id, t, work_date, zone);
                                     });
    if (out.error) bench::Die("compile", *out.error);
  };

  const auto start = Clock::now();
  std::stop_source stop;
  std::optional<Deadline> deadline;
  // Without a budget no watcher thread starts, and the stop token never fires.
  if (budget_seconds > 0) deadline.emplace(stop, start + std::chrono::seconds(budget_seconds));

  // The first meter holds this compile and the sweep, apart from the drain rounds.
  m.first.Run(pool, compile);
  // The dirty_seq sums around the sweep are read outside any meter.
  const int64_t dirty = SumDirty(pool);
  m.first.Run(pool, [&] {
    const auto t = Clock::now();
    if (auto ok = worker.SweepAbsences(); !ok) bench::Die("absence sweep", ok.error());
    m.sweep_ms = MillisSince(t);
  });
  m.swept = SumDirty(pool) - dirty;
  m.queued = Backlog(pool).first;
  // The server's clock at the drain's start. processed_at is later compared with this text.
  const std::string drain_start = MustExec(pool, "SELECT clock_timestamp()::text")[0][0].c_str();

  m.drain.Run(pool, [&] {
    while (true) {
      // Round 0 skips the compile because the first round already compiled.
      if (m.rounds > 0) compile();
      // DrainPending gets the stop token, so the deadline can cut a round short.
      worker.DrainPending(stop.get_token());
      ++m.rounds;
      std::tie(m.left, m.punches_left) = Backlog(pool);
      // The loop stops on empty queues, a spent budget or a new error line.
      if (m.Empty() || stop.stop_requested() || bench::ErrorLines() != errors_before) break;
    }
  });
  // Destroying the Deadline stops and joins its thread without stopping the minute's source.
  deadline.reset();

  if (const int errors = bench::ErrorLines() - errors_before; errors != 0)
    bench::Die("minute " + WallClock(zone, at) + ": " + std::to_string(errors) + " error lines");
  // A request counts once however many times it was rebuilt this minute, since only its latest
  // processed_at is compared.
  m.rebuilt = MustExec(pool, "SELECT count(*) FROM attendance_recalc_requests WHERE processed_at >= $1::timestamptz",
                       drain_start)[0][0]
                  .as<int64_t>();
  m.today = StatusesOf(pool, today);
  return m;
}

// ---------------------------------------------------------------- report

std::string Percent(std::optional<double> ms) {
  if (!ms) return "-";
  // ms / 600 equals ms / 60000 * 100, so 30000 ms gives 50.0.
  return Fixed(*ms / 600.0, 1);  // of 60,000 ms, in percent
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  cli::FlagSet flags("sweep_bench");
  flags.Int("employees", &opt.employees, 3000, "employees of the site, all on the day shift today");
  // The default is the sweep's lookback.
  flags.Int("previous-days", &opt.previous_days, attendance::sweepLookback,
            "rostered days before today, built complete (four punches) before the minutes are measured");
  flags.String("date", &opt.date, "", "today's date, YYYY-MM-DD (default: today in the site zone)");
  flags.String("start", &opt.start, "07:56", "site time of the fake clock's first minute, HH:MM");
  flags.Int("minutes", &opt.minutes, 8, "simulated minutes, the fake clock advanced one minute each");
  flags.Int("minute-budget", &opt.minute_budget, 60,
            "wall seconds a minute may spend draining before it stops (0: until the queue is empty)");
  flags.String("punch-in-share", &opt.punch_share_text, "0.5", "share of the employees who punch in, 0 to 1");
  flags.String("punch-from", &opt.punch_from, "07:55", "site time of the first punch-in, HH:MM");
  flags.String("punch-until", &opt.punch_until, "08:05", "punch-ins spread evenly up to this site time, HH:MM");
  flags.Int("baseline", &opt.baseline, 1000,
            "bare single-row INSERT transactions in each baseline round (one before the minutes, one after each)");
  flags.String("zone", &opt.zone, "America/Jamaica", "site time zone");
  cli::ParseOrExit(flags, argc, argv);

  auto usage_error = [&flags](const std::string& what) {
    std::fprintf(stderr, "sweep_bench: %s\n%s", what.c_str(), flags.Usage().c_str());
    std::exit(2);
  };
  // previous-days and minute-budget may be 0; the other counts must be at least 1.
  if (opt.employees < 1 || opt.previous_days < 0 || opt.minutes < 1 || opt.minute_budget < 0 || opt.baseline < 1)
    usage_error("counts must be positive");
  const auto share = ParseShare(opt.punch_share_text);
  if (!share) usage_error("-punch-in-share must be a number from 0 to 1");
  opt.punch_share = *share;
  const auto start_at = ParseClockTime(opt.start);
  const auto punch_from = ParseClockTime(opt.punch_from);
  const auto punch_until = ParseClockTime(opt.punch_until);
  if (!start_at || !punch_from || !punch_until) usage_error("times must be HH:MM");
  // Equal times are refused, so the plan's window is never empty.
  if (*punch_until <= *punch_from) usage_error("-punch-until must come after -punch-from");
  auto zone = Zone::Load(opt.zone);
  if (!zone) bench::Die("load zone " + opt.zone, zone.error());
  // today defaults to the zone's current date; -date overrides it.
  Date today = zone->DateOf(SystemNow());
  if (!opt.date.empty()) {
    auto d = ParseDate(opt.date);
    if (!d) usage_error("-date must be YYYY-MM-DD");
    today = *d;
  }
  const char* url = std::getenv("DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "sweep_bench: DATABASE_URL must name a scratch database (name ending in _test or _bench)\n");
    return 2;
  }

  // Installed before the pool opens, so every error line from the start is counted.
  bench::CountErrorLines();
  std::string dbname;
  auto pool = bench::OpenScratchDatabase(url, &dbname);
  Progress("rebuilding the schema of " + dbname);
  bench::RebuildSchema(*pool, bench::MigrationsDir(KS_MIGRATIONS_SOURCE_DIR));

  Progress("seeding " + std::to_string(opt.employees) + " employees, " + std::to_string(opt.previous_days) +
           " previous days and today");
  const auto seed0 = Clock::now();
  const Site site = bench::SeedSite(*pool);
  bench::SeedEmployees(*pool, site, std::string(kPrefix), opt.employees, kFirstCode);
  // The past days end the day before today.
  SeedDays(*pool, "past", today - std::chrono::days(opt.previous_days), opt.previous_days, 0);
  // Today's di follows the past days, which keeps seq unique.
  SeedDays(*pool, "today", today, 1, opt.previous_days);
  bench::PublishRosters(*pool, site, "past");
  bench::PublishRosters(*pool, site, "today");
  // Only past days get punch events. Today's punches come only from the plan, as raw punches.
  bench::SeedPunchEvents(*pool, "past", opt.zone);
  // Only past days are queued; today is left to the sweep and to the delivered punches.
  bench::QueueRequests(*pool, "past");
  PlanPunchIns(*pool, opt, *zone, today, *punch_from, *punch_until);
  const double seed_ms = MillisSince(seed0);

  // The fake clock: every component reads the worker's time source.
  Instant now = LocalInstant(*zone, today, *start_at);
  // now is captured by reference, so each assignment to now in the loop moves the clock of both
  // the Worker and its Engine.
  const TimeSource clock = [&now] { return now; };
  attendance::Worker worker(pool, attendance::Engine(pool, clock), *zone, clock);

  // The previous days built once, as the worker would have done on those days.
  Progress("building the previous days");
  const auto prep0 = Clock::now();
  // The count of requests before the build, for the report.
  const int64_t previous = bench::PendingCount(*pool);
  // Drains without a stop token until nothing is pending. Any error line ends the run.
  while (bench::PendingCount(*pool) > 0) {
    worker.DrainPending();
    if (bench::ErrorLines() != 0) bench::Die("building the previous days failed");
  }
  const double prep_ms = MillisSince(prep0);
  const std::string previous_statuses =
      MustExec(*pool,
               "SELECT coalesce(string_agg(day_status || ' ' || n, ', ' ORDER BY day_status), 'none') FROM "
               "(SELECT day_status, count(*) AS n FROM attendance_days WHERE work_date < $1 GROUP BY 1) AS s",
               db::DateParam(today))[0][0]
          .c_str();
  const int64_t sweepable =
      MustExec(*pool,
               "SELECT count(*) FROM attendance_days WHERE work_date < $1 AND day_status IN ('scheduled', 'open')",
               db::DateParam(today))[0][0]
          .as<int64_t>();
  // A previous day still scheduled or open would be swept during the measured minutes, so the run
  // stops.
  if (sweepable != 0) bench::Die(std::to_string(sweepable) + " previous days are still scheduled or open");
  MustExec(*pool, "VACUUM ANALYZE");
  // A refused CHECKPOINT only gets a progress note; the run goes on.
  if (auto r = pool->Exec("CHECKPOINT"); !r) Progress("CHECKPOINT refused; the first minutes may pay for it");

  // The baseline runs in rounds between the minutes, so that it meets the
  // machine in the same states they do; the rounds together are the
  // reference.
  std::vector<Figure> rounds;
  Progress("baseline transactions");
  // One round before the minutes and one after each, minutes + 1 rounds in all.
  rounds.push_back(bench::BaselineTransactions(*pool, opt.baseline, "baseline tx"));

  std::vector<Minute> minutes;
  for (int64_t i = 0; i < opt.minutes; ++i) {
    // Minute i sits at start plus i minutes, site time.
    now = LocalInstant(*zone, today, *start_at + std::chrono::minutes(i));
    Minute m = RunMinute(*pool, worker, *zone, site, now, today, opt.minute_budget);
    Progress("minute " + WallClock(*zone, m.at) + ": " + std::to_string(m.queued) + " queued, " +
             std::to_string(m.rebuilt) + " rebuilt in " + Fixed(m.WallMs() / 1000.0, 1) + " s, " +
             std::to_string(m.left) + " left");
    minutes.push_back(std::move(m));
    rounds.push_back(bench::BaselineTransactions(*pool, opt.baseline, "baseline tx"));
  }
  Figure base;
  base.name = "baseline tx";
  // server_ms starts known at 0. Any round with unknown server time resets it, and the condition
  // keeps it unknown from then on.
  base.cpu.server_ms = 0.0;
  for (const Figure& r : rounds) {
    base.count += r.count;
    base.total_ms += r.total_ms;
    // All per-transaction timings are pooled for the p50.
    base.items.ms.insert(base.items.ms.end(), r.items.ms.begin(), r.items.ms.end());
    base.cpu.client_ms += r.cpu.client_ms;
    if (base.cpu.server_ms && r.cpu.server_ms) {
      *base.cpu.server_ms += *r.cpu.server_ms;
    } else {
      base.cpu.server_ms.reset();
    }
  }

  // Every delivered punch must have been compiled onto its employee.
  const int64_t uncompiled =
      MustExec(*pool, "SELECT count(*) FROM clock_raw_punch_state WHERE compilation_status <> 'compiled'")[0][0]
          .as<int64_t>();
  // Every raw punch in the table was delivered by the plan, so any that is not compiled ends the
  // run before the report.
  if (uncompiled != 0) bench::Die(std::to_string(uncompiled) + " delivered punches were not compiled");

  auto settings = MustExec(*pool,
                           "SELECT current_setting('server_version'), current_setting('fsync'), "
                           "current_setting('synchronous_commit')");
  // Planned punch-ins, including any not yet due when the last minute ended.
  const int64_t planned = MustExec(*pool, "SELECT count(*) FROM bench_punch_plan")[0][0].as<int64_t>();
  std::printf(
      "sweep_bench: database %s, PostgreSQL %s, fsync %s, synchronous_commit %s, zone %s; seeding took %.1f s\n",
      dbname.c_str(), settings[0][0].c_str(), settings[0][1].c_str(), settings[0][2].c_str(), opt.zone.c_str(),
      seed_ms / 1000.0);
  std::printf(
      "site: %lld employees on the day shift 08:00-16:00 on %s; %lld previous days built in %.1f s before the "
      "minutes (%s); %lld punch-ins planned %s-%s\n",
      static_cast<long long>(opt.employees), FormatDate(today).c_str(), static_cast<long long>(previous),
      prep_ms / 1000.0, previous_statuses.c_str(), static_cast<long long>(planned), opt.punch_from.c_str(),
      opt.punch_until.c_str());
  std::printf("%-5s %6s %6s %6s %7s %6s %8s %7s %6s %6s %6s %6s %5s %3s  %s\n", "time", "punch", "swept", "queued",
              "rebuilt", "rounds", "sweep ms", "wall s", "cli s", "srv s", "cli %", "srv %", "left", "ok",
              "today's days after");
  Spent drain_cpu;
  double drain_ms = 0;
  int64_t rebuilt = 0;
  int64_t swept = 0;
  int64_t max_queued = 0;
  int64_t max_left = 0;
  int in_time = 0;
  bench::Samples cli_share;  // percent of one core, per minute
  bench::Samples srv_share;
  bench::Samples sweep_ms;
  bool srv_known = true;
  for (const Minute& m : minutes) {
    const Spent cpu = m.Cpu();
    std::optional<double> srv_s;
    if (cpu.Server()) srv_s = *cpu.Server() / 1000.0;
    // A minute is ok when both queues are empty and its wall time is within the 60000 ms it
    // simulates.
    const bool ok = m.Empty() && m.WallMs() <= 60'000.0;
    in_time += ok ? 1 : 0;
    std::printf("%-5s %6lld %6lld %6lld %7lld %6lld %8.1f %7.2f %6.2f %6s %6s %6s %5lld %3s  %s\n",
                WallClock(*zone, m.at).c_str(), static_cast<long long>(m.delivered), static_cast<long long>(m.swept),
                static_cast<long long>(m.queued), static_cast<long long>(m.rebuilt), static_cast<long long>(m.rounds),
                m.sweep_ms, m.WallMs() / 1000.0, cpu.client_ms / 1000.0, Fixed(srv_s, 2).c_str(),
                Percent(cpu.client_ms).c_str(), Percent(cpu.Server()).c_str(), static_cast<long long>(m.left),
                ok ? "yes" : "no", m.today.c_str());
    // The totals use the drain meter only, leaving out each first round's compile and sweep.
    drain_cpu.Add(m.drain.cpu);
    drain_ms += m.drain.ms;
    rebuilt += m.rebuilt;
    swept += m.swept;
    max_queued = std::max(max_queued, m.queued);
    max_left = std::max(max_left, m.left);
    // Percent of one core: ms / 600.
    cli_share.ms.push_back(cpu.client_ms / 600.0);
    if (cpu.Server()) {
      srv_share.ms.push_back(*cpu.Server() / 600.0);
    } else {
      srv_known = false;
    }
    sweep_ms.ms.push_back(m.sweep_ms);
  }
  // Percentile(100) is the largest sample; with no samples it gives 0.
  auto max_of = [](const bench::Samples& s) { return s.Percentile(100); };
  std::printf(
      "time: the fake clock (site time); punch: raw punches delivered that minute; swept: requests the sweep made\n"
      "(new, or raised when already queued); queued: requests pending right after the sweep; rebuilt: days\n"
      "rebuilt by the minute's rounds; rounds: compile and drain rounds until the queue was empty (or the\n"
      "budget spent); wall s: all of them, the sweep included; cli/srv s: processor seconds of this program and\n"
      "of the database backends; cli/srv %%: those over the minute, in percent of one core; left: requests\n"
      "pending at the end; ok: the queue was empty again within the minute.\n");
  std::printf("worker's share of one core: mean %.1f%%, max %.1f%%; database backends: %s\n", cli_share.Mean(),
              max_of(cli_share),
              srv_known ? (Fixed(srv_share.Mean(), 1) + "% mean, " + Fixed(max_of(srv_share), 1) + "% max").c_str()
                        : "unknown (server processes not readable)");
  std::printf("queue: at most %lld pending after a sweep, at most %lld left at a minute's end; empty within the minute "
              "in %d of %zu minutes\n",
              static_cast<long long>(max_queued), static_cast<long long>(max_left), in_time, minutes.size());
  std::printf("sweep statement: mean %.1f ms, max %.1f ms; %lld requests made by the sweeps (%.0f a minute)\n",
              sweep_ms.Mean(), max_of(sweep_ms), static_cast<long long>(swept),
              static_cast<double>(swept) / static_cast<double>(minutes.size()));
  // Per-day figures are printed only when some day was rebuilt, so n is never zero.
  if (rebuilt > 0) {
    const double n = static_cast<double>(rebuilt);
    const double per = drain_ms / n;
    std::optional<double> srv_per;
    std::optional<double> cpu_ratio;
    if (drain_cpu.Server()) {
      srv_per = *drain_cpu.Server() / n;
      // The ratio is printed only when the drains' server time is known and the baseline's
      // processor time per transaction is known and positive. It divides program plus backend time
      // per rebuilt day by that baseline time.
      if (auto b = base.CpuPerItem(); b && *b > 0) cpu_ratio = (drain_cpu.client_ms / n + *srv_per) / *b;
    }
    std::printf(
        "per rebuilt day (the drains): %.3f ms wall, %.2f baseline transactions; processor %.3f ms program + %s ms "
        "backends, %s times a baseline transaction's; %.1f days/s\n",
        per, per / base.PerItem(), drain_cpu.client_ms / n, Fixed(srv_per, 3).c_str(), Fixed(cpu_ratio, 2).c_str(),
        1000.0 / per);
  }
  std::optional<double> base_srv;
  // Backend time per baseline transaction, only when known.
  if (base.cpu.server_ms) base_srv = *base.cpu.server_ms / static_cast<double>(base.count);
  std::printf("baseline: %lld bare single-row INSERT transactions in %zu rounds, %.3f ms each (p50 %.3f), processor "
              "%.3f ms program + %s ms backends\n",
              static_cast<long long>(base.count), rounds.size(), base.PerItem(), base.items.Percentile(50),
              base.cpu.client_ms / static_cast<double>(base.count), Fixed(base_srv, 3).c_str());
  std::printf("baseline rounds, ms/tx (before the first minute, then after each):");
  // One figure per round: the first before the minutes, then one after each.
  for (const Figure& r : rounds) std::printf(" %.3f", r.PerItem());
  std::printf("\n");
  std::fflush(stdout);
  pool->Close();
  return 0;
}
