// overtime_admin_bench: what overtime administration costs on a real
// database, each figure beside bare statements measured in the same run
// through the same pool.
//
//   DATABASE_URL=postgres://...:PORT/overtime_admin_bench overtime_admin_bench [flags]
//
// The database's name must end in _test or _bench: its public schema is
// dropped and rebuilt from the migrations (MIGRATIONS_DIR, else the source
// tree's). -help lists the flags.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_db.h"
#include "cli/flags.h"
#include "overtime/admin/service.h"

using namespace kestrelon;
using bench::Clock;
using bench::MillisSince;
using bench::MustExec;
using bench::Samples;

namespace {

// The decisions and lists counts are measured samples. Listings run two extra unmeasured rounds
// first.
struct Options {
  int64_t employees = 500;
  int64_t days = 40;  // flags per employee
  int64_t decisions = 500;
  int64_t lists = 20;
};

void Progress(const char* what) { std::fprintf(stderr, "overtime_admin_bench: %s\n", what); }

// The ratio is this figure's p50 over the baseline's p50. per labels what the figure includes.
void Print(const char* name, const Samples& s, const Samples& base, const char* per) {
  std::printf("%-36s p50 %8.3f ms  p95 %8.3f ms  (%s)  ratio to baseline p50 %.2f\n", name, s.Percentile(50),
              s.Percentile(95), per, s.Percentile(50) / base.Percentile(50));
}

// What a decision must do at the least: the update and its audit row in one
// transaction.
double BareDecision(db::Pool& pool, const std::string& flag, const std::string& admin) {
  // Timing runs from before Begin to after Commit, so the baseline pays for the transaction's
  // begin and commit too. Any failed step ends the run.
  const auto start = Clock::now();
  auto tx = pool.Begin();
  if (!tx) bench::Die("begin", tx.error());
  if (auto r = tx->Exec("UPDATE overtime_flags SET status = 'approved', approved_minutes = 30, decided_by = $2::uuid, "
                        "decided_at = now() WHERE id = $1::uuid",
                        flag, admin);
      !r)
    bench::Die("bare update", r.error());
  if (auto r = tx->Exec("INSERT INTO audit_events (actor_id, actor_username, action, entity_type, entity_id, "
                        "new_values, reason) VALUES ($1::uuid, 'bench', 'overtime.review', 'overtime_flag', $2, "
                        "'{\"status\": \"approved\", \"approved_minutes\": 30}'::jsonb, 'bench')",
                        admin, flag);
      !r)
    bench::Die("bare audit", r.error());
  if (auto ok = tx->Commit(); !ok) bench::Die("commit", ok.error());
  return MillisSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  cli::FlagSet flags("overtime_admin_bench");
  flags.Int("employees", &opt.employees, 500, "employees, spread over ten departments");
  flags.Int("days", &opt.days, 40, "days with a flag per employee");
  flags.Int("decisions", &opt.decisions, 500, "measured decisions (and bare decisions)");
  flags.Int("lists", &opt.lists, 20, "measured listings of the whole flag queue");
  cli::ParseOrExit(flags, argc, argv);
  // At least 10 employees lets every one of the ten departments receive some.
  if (opt.employees < 10 || opt.days < 1 || opt.decisions < 1 || opt.lists < 1) {
    std::fprintf(stderr, "overtime_admin_bench: counts out of range\n%s", flags.Usage().c_str());
    return 2;
  }
  const char* url = std::getenv("DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr,
                 "overtime_admin_bench: DATABASE_URL must name a scratch database (name ending in _test or _bench)\n");
    return 2;
  }
  std::string dbname;
  auto pool = bench::OpenScratchDatabase(url, &dbname);
  Progress(("rebuilding the schema of " + dbname).c_str());
  bench::RebuildSchema(*pool, bench::MigrationsDir(KS_MIGRATIONS_SOURCE_DIR));

  Progress("seeding");
  const std::string admin = MustExec(*pool,
                                     "INSERT INTO users (username, password_hash, full_name, role) "
                                     "VALUES ('bench', 'x', 'Bench', 'admin') RETURNING id::text")[0][0]
                                .c_str();
  MustExec(*pool, "INSERT INTO departments (code, name) SELECT 'D' || g, 'Dept ' || g FROM generate_series(1, 10) g");
  const std::string manager = MustExec(*pool,
                                       "INSERT INTO users (username, password_hash, full_name, role) "
                                       "VALUES ('lead', 'x', 'Lead', 'manager') RETURNING id::text")[0][0]
                                  .c_str();
  // The manager is tied to D1 only, one department in ten.
  MustExec(*pool,
           "INSERT INTO user_departments (user_id, department_id) SELECT $1, id FROM departments WHERE code = 'D1'",
           manager);
  // Employee g goes to department D(g % 10 + 1). So g = 1 goes to D2 and g = 10 goes to D1.
  MustExec(*pool,
           "INSERT INTO employees (employee_code, first_name, last_name, department_id, employment_type, hire_date, "
           "status) SELECT 'B' || g, 'Bench', g::text, (SELECT id FROM departments WHERE code = 'D' || (g % 10 + 1)), "
           "'full_time', '2020-01-01', 'active' FROM generate_series(1, $1) g",
           opt.employees);
  MustExec(*pool,
           "INSERT INTO overtime_rules (name, scope_type, rule_type, daily_threshold_mins, export_category_code, "
           "requires_approval, valid_from) VALUES ('Daily', 'global', 'daily', 480, 'OT', true, '2026-01-01')");
  // Every employee gets one flag per day. Days with d % 3 == 0 are 'flagged' and the rest
  // 'auto_approved', so 40 days give 14 flagged per employee.
  MustExec(*pool,
           "INSERT INTO overtime_flags (employee_id, work_date, category_code, rule_id, flagged_minutes, status) "
           "SELECT e.id, date '2026-03-01' + d, 'DAILY', (SELECT id FROM overtime_rules), 60, "
           "CASE WHEN d % 3 = 0 THEN 'flagged' ELSE 'auto_approved' END "
           "FROM employees e CROSS JOIN generate_series(0, $1 - 1) d",
           opt.days);
  std::vector<std::string> ids;
  // Twice the decisions count is taken in id order. Even slots go to the bare decision and odd
  // slots to DecideFlag, so no flag is decided twice. Too few ids end the run.
  for (const auto& r : MustExec(*pool, "SELECT id::text FROM overtime_flags ORDER BY id LIMIT $1", opt.decisions * 2)) {
    ids.emplace_back(r[0].c_str());
  }
  if (static_cast<int64_t>(ids.size()) < opt.decisions * 2) bench::Die("too few flags for the decisions");
  // Statistics are refreshed after seeding, so both the decisions and the listings are planned on
  // the real row counts.
  MustExec(*pool, "VACUUM ANALYZE");

  auto zone = Zone::Load("America/Jamaica");
  if (!zone) bench::Die("load zone", zone.error());
  overtime::Service svc(pool, *zone);
  const models::Actor actor{admin, "bench", "admin"};
  const models::Actor lead{manager, "lead", "manager"};

  // Decisions against the bare update and audit row, alternating.
  Progress("decisions");
  Samples bare, decide;
  // Bare and service decisions alternate, so both meet the tables and caches in the same states.
  // The service's result is checked only after its time is taken.
  for (int64_t i = 0; i < opt.decisions; ++i) {
    bare.ms.push_back(BareDecision(*pool, ids[2 * i], admin));
    const auto start = Clock::now();
    // The decision uses the same status and minutes as the bare update, which approves for 30
    // minutes.
    auto ok = svc.DecideFlag(actor, {"approved", 30, "bench"}, ids[2 * i + 1]);
    decide.ms.push_back(MillisSince(start));
    if (!ok) bench::Die("decide", ok.error());
  }

  // The whole queue (no limit), for an administrator and for a manager of one
  // department in ten, against a bare read of the same flag rows.
  Progress("queue");
  Samples scan, all, scoped;
  // An empty scope and an empty status give the administrator's whole queue.
  const std::vector<std::string> none;
  // The manager's scope is resolved once, outside the timing. Each listing reuses it.
  auto scope = svc.ScopeFor(lead);
  if (!scope) bench::Die("scope", scope.error());
  size_t allCount = 0, scopedCount = 0;
  // Each round times the bare read first, then both listings. The counts are kept from every
  // round, and only rounds after the first two are recorded.
  for (int64_t i = 0; i < opt.lists + 2; ++i) {
    auto start = Clock::now();
    auto rows =
        pool->Exec("SELECT id, employee_id, work_date, category_code, flagged_minutes, status FROM overtime_flags");
    const double s = MillisSince(start);
    if (!rows) bench::Die("bare read", rows.error());
    start = Clock::now();
    auto a = svc.ListFlagsQueue(none, "");
    const double la = MillisSince(start);
    if (!a) bench::Die("list", a.error());
    start = Clock::now();
    auto m = svc.ListFlagsQueue(*scope, "flagged");
    const double lm = MillisSince(start);
    if (!m) bench::Die("list scoped", m.error());
    allCount = a->size();
    scopedCount = m->size();
    if (i < 2) continue;  // warm-up
    scan.ms.push_back(s);
    all.ms.push_back(la);
    scoped.ms.push_back(lm);
  }

  // allCount is the number of rows in the administrator's whole queue, shown as the flag count.
  std::printf(
      "overtime_admin_bench: %lld employees, %zu flags; %lld decisions; %lld listings (%zu flags for the "
      "manager's queue of one department, status flagged)\n",
      static_cast<long long>(opt.employees), allCount, static_cast<long long>(opt.decisions),
      static_cast<long long>(opt.lists), scopedCount);
  // Each baseline is printed against itself, so its ratio is 1.00.
  Print("bare update+audit per decision", bare, bare, "baseline");
  Print("DecideFlag", decide, bare, "row lock, period check, update, audit");
  Print("bare read of every flag", scan, scan, "baseline");
  Print("ListFlagsQueue, administrator", all, scan, "joined, ordered, scanned");
  Print("ListFlagsQueue, one department", scoped, scan, "scope and status filters");
  return 0;
}
