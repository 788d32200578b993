// review_bench: what the attendance review costs on a real database, each
// figure set beside bare statements measured in the same run through the same
// pool.
//
//   DATABASE_URL=postgres://...:PORT/review_bench review_bench [flags]
//
// The database's name must end in _test or _bench: its public schema is
// dropped and rebuilt from the migrations (MIGRATIONS_DIR, else the source
// tree's). -help lists the flags.
#include <cstdio>
#include <string>
#include <vector>

#include "attendance/service/service.h"
#include "bench_db.h"
#include "cli/flags.h"

using namespace kestrelon;
using bench::Clock;
using bench::MillisSince;
using bench::MustExec;
using bench::Samples;

namespace {

// exceptions is capped at 500 by the check in main, and audit may be 0 for an otherwise empty
// trail.
struct Options {
  int64_t exceptions = 500;
  int64_t rounds = 20;
  int64_t audit = 300000;
  int64_t details = 200;
};

// Progress goes to stderr, so stdout holds only the results.
void Progress(const char* what) { std::fprintf(stderr, "review_bench: %s\n", what); }

// What a bulk resolution must do at the least: the guarded update and the
// audit row of each exception, in one transaction.
double BareResolve(db::Pool& pool, const std::vector<std::string>& ids, const std::string& admin) {
  auto tx = pool.Begin();
  if (!tx) bench::Die("begin", tx.error());
  const auto start = Clock::now();
  for (const auto& id : ids) {
    if (auto r = tx->Exec("UPDATE attendance_exceptions SET status = 'resolved', resolution_type = 'accepted', "
                          "resolution_reason = 'bench', resolved_by = $2::uuid, resolved_at = now() "
                          "WHERE id = $1::uuid AND status = 'open'",
                          id, admin);
        !r)
      bench::Die("bare update", r.error());
    if (auto r = tx->Exec("INSERT INTO audit_events (actor_id, actor_username, action, entity_type, entity_id, "
                          "new_values, reason) VALUES ($1::uuid, 'bench', 'exception.resolve', "
                          "'attendance_exception', $2, '{\"bulk\": true}'::jsonb, 'bench')",
                          admin, id);
        !r)
      bench::Die("bare audit", r.error());
  }
  // The commit is timed too, just as the bulk resolution includes its own commit.
  if (auto ok = tx->Commit(); !ok) bench::Die("commit", ok.error());
  return MillisSince(start);
}

// Reopen reopens every exception and deletes only the resolve audit rows. The seeded login and
// correction events stay, so the trail keeps its size across rounds.
void Reopen(db::Pool& pool) {
  MustExec(pool,
           "UPDATE attendance_exceptions SET status = 'open', resolution_type = NULL, resolution_reason = NULL, "
           "resolved_by = NULL, resolved_at = NULL");
  MustExec(pool, "DELETE FROM audit_events WHERE action = 'exception.resolve'");
}

// The ratio is this sample's p50 over the baseline's p50, so baseline lines print 1.00.
void Print(const char* name, const Samples& s, const Samples& base, const char* per) {
  std::printf("%-34s p50 %8.2f ms  p95 %8.2f ms  (%s)  ratio to baseline p50 %.2f\n", name, s.Percentile(50),
              s.Percentile(95), per, s.Percentile(50) / base.Percentile(50));
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  cli::FlagSet flags("review_bench");
  flags.Int("exceptions", &opt.exceptions, 500, "open exceptions resolved by one bulk request (at most 500)");
  flags.Int("rounds", &opt.rounds, 20, "measured rounds of each bulk resolution");
  flags.Int("audit", &opt.audit, 300000, "audit events about other things in the trail");
  flags.Int("details", &opt.details, 200, "measured day detail reads");
  cli::ParseOrExit(flags, argc, argv);
  // Out-of-range counts print the usage and exit with status 2.
  if (opt.exceptions < 1 || opt.exceptions > 500 || opt.rounds < 1 || opt.audit < 0 || opt.details < 1) {
    std::fprintf(stderr, "review_bench: counts out of range\n%s", flags.Usage().c_str());
    return 2;
  }
  const char* url = std::getenv("DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "review_bench: DATABASE_URL must name a scratch database (name ending in _test or _bench)\n");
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
  const std::string dept =
      MustExec(*pool, "INSERT INTO departments (code, name) VALUES ('OPS', 'Ops') RETURNING id::text")[0][0].c_str();
  // One employee is seeded per requested exception.
  MustExec(*pool,
           "INSERT INTO employees (employee_code, first_name, last_name, department_id, employment_type, hire_date, "
           "status) SELECT 'B' || g, 'Bench', g::text, $1, 'full_time', '2020-01-01', 'active' "
           "FROM generate_series(1, $2) g",
           dept, opt.exceptions);
  // Each employee gets a single incomplete day on the same date.
  MustExec(*pool,
           "INSERT INTO attendance_days (employee_id, work_date, day_status, worked_minutes) "
           "SELECT id, '2026-05-04', 'incomplete', 240 FROM employees");
  // One exception per day makes the exception count equal opt.exceptions, which the bulk
  // resolution's result is checked against.
  MustExec(*pool,
           "INSERT INTO attendance_exceptions (attendance_day_id, employee_id, work_date, exception_code, severity) "
           "SELECT id, employee_id, work_date, 'MISSED_OUT', 'critical' FROM attendance_days");
  std::vector<std::string> ids;
  // The ids are collected in descending order and passed unchanged to both the baseline and the
  // service.
  for (const auto& r : MustExec(*pool, "SELECT id::text FROM attendance_exceptions ORDER BY id DESC")) {
    ids.emplace_back(r[0].c_str());
  }
  // LIMIT 1 without ORDER BY takes whichever day the server returns first. Any of them serves,
  // since each has the same shape.
  const std::string day = MustExec(*pool, "SELECT id::text FROM attendance_days LIMIT 1")[0][0].c_str();
  // The filler events have entity type 'user' and md5 entity ids, so none names the chosen day.
  // Their created_at values run back one second apart from now.
  MustExec(*pool,
           "INSERT INTO audit_events (actor_username, action, entity_type, entity_id, created_at) "
           "SELECT 'bench', 'user.login_success', 'user', md5(g::text), now() - g * interval '1 second' "
           "FROM generate_series(1, $1) g",
           opt.audit);
  // Exactly 20 events name the chosen day, and every day detail read is checked for that count.
  MustExec(*pool,
           "INSERT INTO audit_events (actor_username, action, entity_type, entity_id) "
           "SELECT 'bench', 'attendance.correct', 'attendance_adjustment', $1 FROM generate_series(1, 20)",
           day);
  MustExec(*pool, "VACUUM ANALYZE");

  auto zone = Zone::Load("America/Jamaica");
  if (!zone) bench::Die("load zone", zone.error());
  attendance::Service svc(pool, *zone);
  const models::Actor actor{admin, "bench", "admin"};

  // Bulk resolution against the bare statements, in alternating rounds.
  Progress("bulk resolution");
  Samples bare, bulk;
  // Each round reopens before both the baseline and the service call, so both resolve the same
  // open rows. The first two rounds are warm-up.
  for (int i = 0; i < opt.rounds + 2; ++i) {
    Reopen(*pool);
    const double b = BareResolve(*pool, ids, admin);
    Reopen(*pool);
    const auto start = Clock::now();
    auto n = svc.BulkResolveExceptions(actor, ids, "accepted", "bench");
    const double s = MillisSince(start);
    // The service must report every exception as resolved.
    if (!n || *n != static_cast<int>(opt.exceptions)) bench::Die("bulk resolve", n ? Error::Plain("count") : n.error());
    if (i < 2) continue;  // warm-up
    bare.ms.push_back(b);
    bulk.ms.push_back(s);
  }

  // The day detail, with and without the audit trail's entity id index.
  Progress("day detail");
  // Each batch makes 10 warm-up reads and keeps the rest. Every read must return exactly the 20
  // seeded events.
  auto details = [&] {
    Samples s;
    for (int i = 0; i < opt.details + 10; ++i) {
      const auto start = Clock::now();
      auto d = svc.GetDayDetail(day);
      const double ms = MillisSince(start);
      if (!d || d->AuditEvents.size() != 20) bench::Die("day detail", d ? Error::Plain("history") : d.error());
      if (i >= 10) s.ms.push_back(ms);
    }
    return s;
  };
  // A primary-key select of the same day sets the floor for one round trip.
  Samples pk;
  for (int i = 0; i < opt.details; ++i) {
    const auto start = Clock::now();
    MustExec(*pool, "SELECT id FROM attendance_days WHERE id = $1::uuid", day);
    pk.ms.push_back(MillisSince(start));
  }
  // The indexed batch must run before the index is dropped, since the drop is not undone in this
  // run.
  const Samples indexed = details();
  MustExec(*pool, "DROP INDEX audit_events_entity_id_idx");
  const Samples unindexed = details();

  std::printf("review_bench: %lld exceptions per bulk request, %lld rounds; %lld audit events in the trail\n",
              static_cast<long long>(opt.exceptions), static_cast<long long>(opt.rounds),
              static_cast<long long>(opt.audit));
  // Bulk resolution is compared with the bare statements, and both day detail batches with the
  // primary-key select.
  Print("bare update+audit per request", bare, bare, "baseline");
  Print("BulkResolveExceptions per request", bulk, bare, "same rows, locks and checks");
  Print("bare primary-key select", pk, pk, "baseline");
  Print("GetDayDetail (entity_id index)", indexed, pk, "9 statements");
  Print("GetDayDetail (no entity_id index)", unindexed, pk, "9 statements");
  return 0;
}
