// unmapped_bench: what the unmapped punch queue costs on a real database,
// each figure beside a bare statement measured in the same run through the
// same pool.
//
//   DATABASE_URL=postgres://...:PORT/unmapped_bench unmapped_bench [flags]
//
// The database's name must end in _test or _bench: its public schema is
// dropped and rebuilt from the migrations (MIGRATIONS_DIR, else the source
// tree's). -help lists the flags.
#include <cstdio>
#include <string>

#include "attendance/schedule.h"
#include "bench_db.h"
#include "cli/flags.h"
#include "clock/compile/compile.h"
#include "clock/unmapped/service.h"

using namespace kestrelon;
using bench::Clock;
using bench::MillisSince;
using bench::MustExec;
using bench::Samples;

namespace {

// Defaults match those the flags register in main. Main requires groups to be at least twice maps:
// the mapping loop resolves codes u0..u(maps-1) and compiles codes u(groups-maps)..u(groups-1) as
// the baseline, and the two ranges must not overlap.
struct Options {
  int64_t compiled = 200000;
  int64_t groups = 500;
  int64_t per_group = 40;
  int64_t rounds = 30;
  int64_t maps = 20;
};

// Progress goes to standard error, so standard output holds only the result lines.
void Progress(const char* what) { std::fprintf(stderr, "unmapped_bench: %s\n", what); }

// The ratio divides this measurement's p50 by the base's p50. The baseline lines pass themselves
// as base, so they print 1.00.
void Print(const char* name, const Samples& s, const Samples& base, const char* what) {
  std::printf("%-36s p50 %8.2f ms  p95 %8.2f ms  (%s)  ratio to baseline p50 %.2f\n", name, s.Percentile(50),
              s.Percentile(95), what, s.Percentile(50) / base.Percentile(50));
}

// Runs f rounds + 3 times and keeps only the last rounds timings, discarding the first three as
// warm-up. With rounds 30, f runs 33 times and the result holds 30 samples.
template <class F>
Samples Measure(int64_t rounds, F f) {
  Samples s;
  for (int64_t i = 0; i < rounds + 3; ++i) {
    const auto start = Clock::now();
    f();
    const double ms = MillisSince(start);
    if (i >= 3) s.ms.push_back(ms);
  }
  return s;
}

// Raw punches of one code on one device, `n` of them an hour apart from
// `first_hour` hours after 2026-01-01, in `state`.
void SeedPunches(db::Pool& pool, const std::string& device, const std::string& code, int64_t first_hour, int64_t n,
                 const std::string& state) {
  // One statement inserts the raw punches and, from their RETURNING ids, one state row each, so
  // every seeded punch has exactly one state. Times step one hour from first_hour, and punch_type
  // alternates 0 and 1. raw_hash is the md5 of device, code and hour, so it differs for every
  // punch of one code on one device. With n of 0 or less, generate_series yields nothing and no
  // row is inserted.
  MustExec(pool, R"sql(
    WITH p AS (
      INSERT INTO clock_raw_punches (device_id, clock_user_code, record_time, punch_type, punch_state, raw_hash)
      SELECT $1::uuid, $2, '2026-01-01T00:00:00Z'::timestamptz + (($3 + g) * interval '1 hour'), g % 2, 0,
             md5($1 || ':' || $2 || ':' || ($3 + g))
      FROM generate_series(0, $4 - 1) g
      RETURNING id)
    INSERT INTO clock_raw_punch_state (raw_punch_id, compilation_status) SELECT id, $5 FROM p)sql",
           device, code, first_hour, n, state);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  cli::FlagSet flags("unmapped_bench");
  flags.Int("compiled", &opt.compiled, 200000, "compiled raw punches of mapped codes in the ledger");
  flags.Int("groups", &opt.groups, 500, "unmapped groups (code and device)");
  flags.Int("per-group", &opt.per_group, 40, "unmapped punches per group");
  flags.Int("rounds", &opt.rounds, 30, "measured rounds of each read");
  flags.Int("maps", &opt.maps, 20, "groups mapped (and as many compiled as the baseline)");
  cli::ParseOrExit(flags, argc, argv);
  // Checked before the database is touched. A groups value below 2 * maps would make the mapped
  // codes and the baseline's codes overlap in the loop below.
  if (opt.compiled < 0 || opt.groups < 2 * opt.maps || opt.per_group < 1 || opt.rounds < 1 || opt.maps < 1) {
    std::fprintf(stderr, "unmapped_bench: counts out of range\n%s", flags.Usage().c_str());
    return 2;
  }
  const char* url = std::getenv("DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "unmapped_bench: DATABASE_URL must name a scratch database (name ending in _test or _bench)\n");
    return 2;
  }
  std::string dbname;
  // OpenScratchDatabase ends the run unless the server reports a database name ending in _test or
  // _bench. Only after that is the schema dropped.
  auto pool = bench::OpenScratchDatabase(url, &dbname);
  Progress(("rebuilding the schema of " + dbname).c_str());
  bench::RebuildSchema(*pool, bench::MigrationsDir(KS_MIGRATIONS_SOURCE_DIR));

  Progress("seeding");
  // The admin user becomes the actor of ResolveUnmappedMapping. Its id is copied out of the result
  // row as text.
  const std::string admin = MustExec(*pool,
                                     "INSERT INTO users (username, password_hash, full_name, role) "
                                     "VALUES ('bench', 'x', 'Bench', 'admin') RETURNING id::text")[0][0]
                                .c_str();
  const std::string dept =
      MustExec(*pool, "INSERT INTO departments (code, name) VALUES ('OPS', 'Ops') RETURNING id::text")[0][0].c_str();
  // Three devices with device codes 0, 1 and 2. History codes and unmapped groups are spread over
  // them by index modulo 3.
  std::vector<std::string> devices;
  for (int i = 0; i < 3; ++i) {
    devices.emplace_back(MustExec(*pool,
                                  "INSERT INTO devices (name, ip_address, tcp_port, device_code) "
                                  "VALUES ('Clock ' || $1, '127.0.0.1', 5000 + $1::int, $1::int) RETURNING id::text",
                                  std::to_string(i))[0][0]
                             .c_str());
  }
  // maps * 2 + 100 employees. The mapping loop uses indexes 0..2*maps-1 of them, in employee_code
  // order.
  MustExec(*pool,
           "INSERT INTO employees (employee_code, first_name, last_name, department_id, employment_type, hire_date, "
           "status) SELECT 'B' || g, 'Bench', g::text, $1, 'full_time', '2020-01-01', 'active' "
           "FROM generate_series(1, $2) g",
           dept, opt.maps * 2 + 100);
  // History: compiled punches of 100 mapped codes.
  for (int64_t c = 0; c < 100 && opt.compiled > 0; ++c) {
    // Each of the 100 codes gets compiled / 100 punches from hour 0, with the remainder dropped:
    // 200000 gives 2000 each, and 250 gives 2 each (200 in all). These rows sit in the ledger as
    // compiled, not in the unmapped queue.
    SeedPunches(*pool, devices[c % 3], "m" + std::to_string(c), 0, opt.compiled / 100, "compiled");
  }
  for (int64_t g = 0; g < opt.groups; ++g) {
    // Group g is code u<g> on device g mod 3, with per_group punches starting at hour g. The read
    // checks below expect exactly groups groups and groups * per_group punches.
    SeedPunches(*pool, devices[g % 3], "u" + std::to_string(g), g, opt.per_group, "unmapped");
  }
  // One inventory row for each distinct device and code over all raw punches, history and unmapped
  // alike, so every code has a name on its clock.
  MustExec(*pool,
           "INSERT INTO device_user_inventory (device_id, clock_user_code, name_on_clock, last_seen_at) "
           "SELECT DISTINCT r.device_id, r.clock_user_code, 'Name ' || r.clock_user_code, now() "
           "FROM clock_raw_punches r");
  // 26 periods of 14 days each from one start. Every third one (g = 0, 3, ..., 24, nine in all) is
  // in review and the rest are open.
  MustExec(*pool,
           "INSERT INTO periods (name, start_date, end_date, status) "
           "SELECT 'P' || g, date '2026-01-01' + (g * 14), date '2026-01-01' + (g * 14 + 13), "
           "CASE WHEN g % 3 = 0 THEN 'review' ELSE 'open' END FROM generate_series(0, 25) g");
  // Refreshes statistics after the bulk inserts, so the reads run against planner statistics for
  // the seeded sizes.
  MustExec(*pool, "VACUUM ANALYZE");

  auto zone = Zone::Load("America/Jamaica");
  if (!zone) bench::Die("load zone", zone.error());
  clock::UnmappedService svc(pool, *zone);
  const models::Actor actor{admin, "bench", "admin"};

  Progress("reads");
  // The least a group list must do: group the waiting punches by code and device.
  const Samples bare = Measure(opt.rounds, [&] {
    MustExec(*pool,
             "SELECT r.clock_user_code, r.device_id, count(*), min(r.record_time), max(r.record_time) "
             "FROM clock_raw_punch_state s JOIN clock_raw_punches r ON r.id = s.raw_punch_id "
             "WHERE s.compilation_status = 'unmapped' GROUP BY 1, 2");
  });
  const Samples queue = Measure(opt.rounds, [&] {
    auto q = svc.GetUnmappedQueueWithKPIs(clock::QueueStatus::kUnmapped);
    // Every round checks the answer: a group count other than groups ends the run, so a wrong
    // result cannot be timed as a fast one.
    if (!q || q->UnmappedUsers != opt.groups) bench::Die("queue", q ? Error::Plain("group count") : q.error());
  });
  const Samples stats = Measure(opt.rounds, [&] {
    auto s = svc.GetUnmappedStats(clock::QueueStatus::kUnmapped);
    // Same check for the statistics: the unmapped punch figure must equal groups * per_group.
    if (!s || s->UnmappedPunches != opt.groups * opt.per_group) {
      bench::Die("stats", s ? Error::Plain("punch count") : s.error());
    }
  });

  // Mapping a group (mapping, release, audit, compile of its punches) against
  // compiling as many pending punches of codes that are already mapped.
  Progress("mapping");
  Samples maps, compiles;
  // Adapts the callback CompilePending takes to QueuePunchDays, with the benchmark's zone.
  const auto queue_days = [&](db::Tx& tx, const std::string& employee, Instant at, Date date) {
    return attendance::QueuePunchDays(tx, employee, at, date, *zone);
  };
  // Employee ids in employee_code order. Index i goes to ResolveUnmappedMapping and index maps + i
  // to the baseline's direct mapping, so no employee gets two codes.
  const auto employees = MustExec(*pool, "SELECT id::text FROM employees ORDER BY employee_code");
  for (int64_t i = 0; i < opt.maps; ++i) {
    // The baseline takes codes from the top down. With groups 500 and maps 20 these are
    // u499..u480, while the resolved codes are u0..u19.
    const std::string pending_code = "u" + std::to_string(opt.groups - 1 - i);
    MustExec(*pool,
             "INSERT INTO device_user_mappings (clock_user_code, employee_id, valid_from) VALUES ($1, $2, '2020-01-01')",
             pending_code, std::string(employees[static_cast<int>(opt.maps + i)][0].c_str()));
    // Setting this group's punches from unmapped to pending gives CompilePending the same amount
    // of work a mapping releases, without the mapping, release and audit steps. The insert and
    // update are not timed.
    MustExec(*pool,
             "UPDATE clock_raw_punch_state s SET compilation_status = 'pending' FROM clock_raw_punches r "
             "WHERE r.id = s.raw_punch_id AND r.clock_user_code = $1",
             pending_code);
    auto start = Clock::now();
    // Only the compile is timed. decided must equal per_group, so each sample covers exactly one
    // group's punches.
    const auto outcome = clock::CompilePending(*pool, *zone, clock::kMappingCompileBatch, queue_days);
    compiles.ms.push_back(MillisSince(start));
    if (outcome.error || outcome.decided != opt.per_group) bench::Die("compile");

    clock::UnmappedMappingTarget t;
    t.ClockUserCode = "u" + std::to_string(i);
    start = Clock::now();
    // Timed from the call to its return, covering mapping, release, audit and compile. The
    // returned count must be per_group.
    auto n = svc.ResolveUnmappedMapping(actor, t, employees[static_cast<int>(i)][0].c_str());
    maps.ms.push_back(MillisSince(start));
    if (!n || *n != opt.per_group) bench::Die("map", n ? Error::Plain("compiled count") : n.error());
  }

  std::printf("unmapped_bench: %lld groups of %lld unmapped punches, %lld compiled punches, 26 open periods\n",
              static_cast<long long>(opt.groups), static_cast<long long>(opt.per_group),
              static_cast<long long>(opt.compiled));
  // Reads are set beside the bare grouping statement, and mapping beside compiling as many punches
  // of an already mapped code.
  Print("bare grouping statement", bare, bare, "baseline");
  Print("GetUnmappedQueueWithKPIs", queue, bare, "groups, names, figures, periods");
  Print("GetUnmappedStats", stats, bare, "figures, periods");
  Print("CompilePending of one group", compiles, compiles, "baseline: code already mapped");
  Print("ResolveUnmappedMapping of one group", maps, compiles, "mapping, release, audit, compile");
  return 0;
}
