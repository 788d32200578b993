// report_bench: the employee import (preview and commit of a large file) and
// the period attendance report over many employees, each beside a baseline
// measured in the same run through the same pool: COPY of the same rows for
// the import, a bare per-employee aggregate of the same days for the report.
//
//   DATABASE_URL=postgres://...:PORT/report_bench report_bench [flags]
//
// The database's name must end in _test or _bench: its public schema is
// dropped and rebuilt from the migrations (MIGRATIONS_DIR, else the source
// tree's). -help lists the flags.
#include <pqxx/stream_to>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "bench_db.h"
#include "cli/flags.h"
#include "employee/import.h"
#include "log/log.h"
#include "report/service.h"

using namespace kestrelon;
using bench::Clock;
using bench::MillisSince;
using bench::MustExec;
using bench::Samples;

namespace {

// Each default matches the default given to its flag in main. The range check there caps rows at
// 5000 and needs every count to be at least 1.
struct Options {
  int64_t rows = 5000;
  int64_t importRounds = 5;
  int64_t employees = 1000;
  int64_t days = 14;
  int64_t reportRounds = 20;
};

// Progress goes to stderr, so stdout carries only the figures printed at the end.
void Progress(const char* what) { std::fprintf(stderr, "report_bench: %s\n", what); }

// The ratio divides this sample's p50 by the baseline's p50. Baseline lines pass the same samples
// twice, so they print 1.00.
void Print(const char* name, const Samples& s, const Samples& base, const char* note) {
  std::printf("%-40s p50 %9.2f ms  p95 %9.2f ms  ratio to baseline p50 %6.2f  (%s)\n", name, s.Percentile(50),
              s.Percentile(95), s.Percentile(50) / base.Percentile(50), note);
}

// Code("N", 42) gives "N42". The CSV file and the COPY baseline both build codes here, so they
// write identical employee codes.
std::string Code(const char* prefix, int64_t i) { return prefix + std::to_string(i); }

// The file of the import: n employees, the codes from `prefix`.
std::string ImportFile(const char* prefix, int64_t n, bool clockCodes) {
  // Every row leaves position_code empty, names the department code "ops" and sets clock_user_code
  // only when clockCodes is set.
  std::string csv =
      "employee_code,first_name,last_name,department_code,position_code,employment_type,hire_date,status,"
      "clock_user_code\n";
  // For i = 3 with clockCodes set, the row is
  // "N3,First3,Last,ops,,part-time,2024-01-02,active,900003". Without clockCodes the last field is
  // empty.
  for (int64_t i = 0; i < n; ++i) {
    csv += Code(prefix, i) + ",First" + std::to_string(i) + ",Last,ops,,part-time,2024-01-02,active," +
           (clockCodes ? std::to_string(900000 + i) : "") + "\n";
  }
  return csv;
}

// The baseline: the same rows written by COPY in one transaction, rolled back.
double CopyRows(db::Pool& pool, const char* prefix, int64_t n, const std::string& dept) {
  // The transaction begins before the clock starts, so the begin itself is not timed.
  auto tx = pool.Begin();
  if (!tx) bench::Die("begin", tx.error());
  const auto start = Clock::now();
  // The COPY writes the seeded department id straight into department_id, so the baseline does no
  // code lookup.
  pqxx::stream_to copy(tx->work(), "employees",
                       std::vector<std::string>{"employee_code", "first_name", "last_name", "department_id",
                                                "employment_type", "hire_date", "status"});
  for (int64_t i = 0; i < n; ++i) {
    copy << std::make_tuple(Code(prefix, i), "First" + std::to_string(i), std::string("Last"), dept,
                            std::string("part-time"), std::string("2024-01-02"), std::string("active"));
  }
  // complete() ends the COPY stream. It falls inside the timed span, but the rollback when tx goes
  // does not.
  copy.complete();
  return MillisSince(start);  // the transaction rolls back when tx goes
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  cli::FlagSet flags("report_bench");
  flags.Int("rows", &opt.rows, 5000, "rows of the imported file (at most 5000)");
  flags.Int("import-rounds", &opt.importRounds, 5, "measured rounds of each import step");
  flags.Int("employees", &opt.employees, 1000, "employees in the period report");
  flags.Int("days", &opt.days, 14, "days of the period report");
  flags.Int("report-rounds", &opt.reportRounds, 20, "measured rounds of the period report");
  cli::ParseOrExit(flags, argc, argv);
  // Any out-of-range count prints the usage and exits with status 2 before any connection is made.
  if (opt.rows < 1 || opt.rows > 5000 || opt.importRounds < 1 || opt.employees < 1 || opt.days < 1 ||
      opt.reportRounds < 1) {
    std::fprintf(stderr, "report_bench: counts out of range\n%s", flags.Usage().c_str());
    return 2;
  }
  // Without a database URL the run stops here, so no schema is dropped.
  const char* url = std::getenv("DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "report_bench: DATABASE_URL must name a scratch database (name ending in _test or _bench)\n");
    return 2;
  }
  log::SetSink([](std::string_view) {});  // no progress lines in the figures
  std::string dbname;
  // OpenScratchDatabase fills dbname, and the progress line below reports it.
  auto pool = bench::OpenScratchDatabase(url, &dbname);
  Progress(("rebuilding the schema of " + dbname).c_str());
  bench::RebuildSchema(*pool, bench::MigrationsDir(KS_MIGRATIONS_SOURCE_DIR));

  Progress("seeding");
  // The id of this admin user becomes the id of the import actor below.
  const std::string admin = MustExec(*pool,
                                     "INSERT INTO users (username, password_hash, full_name, role) "
                                     "VALUES ('bench', 'x', 'Bench', 'admin') RETURNING id::text")[0][0]
                                .c_str();
  // This department id feeds both the employee seeding and the COPY baseline.
  const std::string dept =
      MustExec(*pool, "INSERT INTO departments (code, name) VALUES ('OPS', 'Ops') RETURNING id::text")[0][0].c_str();
  // Employees of the report, with their days (a mix of statuses) and
  // approved overtime on every third day.
  MustExec(*pool,
           "INSERT INTO employees (employee_code, first_name, last_name, department_id, employment_type, hire_date, "
           "status) SELECT 'R' || g, 'Report', g::text, $1, 'full-time', '2020-01-01', 'active' "
           "FROM generate_series(1, $2) g",
           dept, opt.employees);
  // The query writes one row per employee per day, where g is the day's ordinal from 1. The status
  // index is 1 + g % 5, so g = 1 gives 'late' with 08:00, 480 worked and 7 late. g = 5 gives
  // 'present' with 480 worked, and g = 2 gives 'absent' with zeros. Every employee has the same
  // status on a given date.
  MustExec(*pool,
           "INSERT INTO attendance_days (employee_id, work_date, day_status, first_in, worked_minutes, late_minutes) "
           "SELECT e.id, d::date, (ARRAY['present', 'late', 'absent', 'day_off', 'incomplete'])[1 + (g % 5)], "
           "CASE WHEN g % 5 IN (0, 1) THEN d + time '08:00' END, CASE WHEN g % 5 IN (0, 1) THEN 480 ELSE 0 END, "
           "CASE WHEN g % 5 = 1 THEN 7 ELSE 0 END "
           "FROM employees e, generate_series('2026-03-01'::date, '2026-03-01'::date + ($1 - 1) * interval '1 day', "
           "interval '1 day') WITH ORDINALITY AS s(d, g)",
           opt.days);
  // Overtime falls on each day of the month divisible by 3. With the default 14 days from 1 March,
  // that is days 3, 6, 9 and 12 for each employee.
  MustExec(*pool,
           "INSERT INTO overtime_flags (employee_id, work_date, category_code, flagged_minutes, approved_minutes, "
           "status) SELECT employee_id, work_date, 'OT15', 60, 60, 'approved' FROM attendance_days "
           "WHERE extract(day FROM work_date)::int % 3 = 0");
  // VACUUM ANALYZE gives the planner statistics on the freshly seeded tables before anything is
  // timed.
  MustExec(*pool, "VACUUM ANALYZE");

  auto zone = Zone::Load("America/Jamaica");
  if (!zone) bench::Die("load zone", zone.error());
  const employee::Service employees(pool, *zone);
  const models::Actor actor{admin, "bench", "admin"};
  // Both files use codes N0 to N(rows-1). Only the mapped file carries clock codes.
  const std::string freshFile = ImportFile("N", opt.rows, false);
  const std::string mappedFile = ImportFile("N", opt.rows, true);
  // rowsOf previews a file outside any timing and joins ToCreate and ToUpdate into the commit
  // input. The run dies unless that union holds exactly one row per line of the file.
  auto rowsOf = [&](const std::string& file) {
    auto p = employee::ImportCSVPreview(employees, file);
    if (!p) bench::Die("preview", p.error());
    std::vector<employee::ImportRow> rows = p->ToCreate;
    rows.insert(rows.end(), p->ToUpdate.begin(), p->ToUpdate.end());
    if (static_cast<int64_t>(rows.size()) != opt.rows) bench::Die("preview row count");
    return rows;
  };
  const auto freshRows = rowsOf(freshFile);
  const auto mappedRows = rowsOf(mappedFile);
  // reset clears what the import steps write, so each step starts with no N employees, no device
  // mappings and an empty audit trail.
  auto reset = [&] {
    MustExec(*pool, "DELETE FROM device_user_mappings");
    MustExec(*pool, "DELETE FROM employees WHERE employee_code LIKE 'N%'");
    MustExec(*pool, "DELETE FROM audit_events");
  };

  Progress("import");
  Samples copy, preview, create, update, mapped;
  // The loop runs one extra round, and round 0 is dropped as warm-up.
  for (int64_t i = 0; i < opt.importRounds + 1; ++i) {
    // The COPY rolls back, so the N codes are still free when the preview and the create commit
    // run after it.
    reset();
    const double c = CopyRows(*pool, "N", opt.rows, dept);
    auto start = Clock::now();
    auto p = employee::ImportCSVPreview(employees, freshFile);
    const double pv = MillisSince(start);
    if (!p) bench::Die("preview", p.error());
    start = Clock::now();
    // The first commit must create every row. A short count dies as "count", a failure dies with
    // its own error.
    auto created = employee::ImportCSVCommit(employees, actor, freshRows);
    const double cr = MillisSince(start);
    if (!created || created->Created != opt.rows) bench::Die("commit (create)", created ? Error::Plain("count") : created.error());
    start = Clock::now();
    // The same rows run again now that they all exist, and every row must be reported as updated.
    auto updated = employee::ImportCSVCommit(employees, actor, freshRows);
    const double up = MillisSince(start);
    if (!updated || updated->Updated != opt.rows) bench::Die("commit (update)", updated ? Error::Plain("count") : updated.error());
    // The N employees are cleared again, so the clock-code commit creates every row afresh.
    reset();
    start = Clock::now();
    auto withCodes = employee::ImportCSVCommit(employees, actor, mappedRows);
    const double mp = MillisSince(start);
    if (!withCodes || withCodes->Created != opt.rows) bench::Die("commit (codes)", withCodes ? Error::Plain("count") : withCodes.error());
    if (i == 0) continue;  // warm-up
    copy.ms.push_back(c);
    preview.ms.push_back(pv);
    create.ms.push_back(cr);
    update.ms.push_back(up);
    mapped.ms.push_back(mp);
  }
  // The final reset removes the imported employees, leaving only the report's R employees.
  reset();

  Progress("period report");
  const report::Service reports(pool);
  // The window starts on the first seeded date. With days = 14, to is 2026-03-14, the last seeded
  // day.
  const Date from = *ParseDate("2026-03-01");
  const Date to = from + std::chrono::days{opt.days - 1};
  Samples bare, period;
  // Two extra rounds run, and the first two are discarded.
  for (int64_t i = 0; i < opt.reportRounds + 2; ++i) {
    auto start = Clock::now();
    // The baseline aggregates the same window per employee, with no names, departments or
    // overtime.
    auto b = MustExec(*pool,
                      "SELECT employee_id, count(*), sum(worked_minutes), sum(late_minutes) FROM attendance_days "
                      "WHERE work_date BETWEEN $1::date AND $2::date GROUP BY employee_id",
                      FormatDate(from), FormatDate(to));
    const double bb = MillisSince(start);
    start = Clock::now();
    auto items = reports.GetPeriodAttendanceSummary({}, from, to, std::nullopt);
    const double pp = MillisSince(start);
    // Both the baseline and the report must return one row per seeded employee. A wrong count from
    // either dies as "row count".
    if (!items || static_cast<int64_t>(items->size()) != opt.employees ||
        static_cast<int64_t>(b.size()) != opt.employees) {
      bench::Die("period report", items ? Error::Plain("row count") : items.error());
    }
    if (i < 2) continue;
    bare.ms.push_back(bb);
    period.ms.push_back(pp);
  }

  std::printf("report_bench: import of %lld rows, %lld rounds; period report of %lld employees x %lld days, %lld rounds\n",
              static_cast<long long>(opt.rows), static_cast<long long>(opt.importRounds),
              static_cast<long long>(opt.employees), static_cast<long long>(opt.days),
              static_cast<long long>(opt.reportRounds));
  // Import lines are compared with the COPY baseline and the report with the bare aggregate.
  Print("COPY of the same rows", copy, copy, "baseline");
  Print("ImportCSVPreview", preview, copy, "read, check, one code lookup");
  Print("ImportCSVCommit, all new", create, copy, "one transaction");
  Print("ImportCSVCommit, all existing", update, copy, "one transaction");
  Print("ImportCSVCommit, new with clock codes", mapped, copy, "mapping step per row");
  Print("bare per-employee aggregate", bare, bare, "baseline");
  Print("GetPeriodAttendanceSummary", period, bare, "with names, departments, overtime");
  return 0;
}
