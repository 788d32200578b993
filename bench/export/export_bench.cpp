// export_bench: what a payroll export run costs, set beside the database
// writing the same rows as CSV itself, measured in the same run.
//
//   DATABASE_URL=postgres://...:PORT/export_bench export_bench [flags]
//
// The database's name must end in _test or _bench: its public schema is
// dropped and rebuilt from the migrations (MIGRATIONS_DIR, else the source
// tree's). -help lists the flags.
#include <libpq-fe.h>
#include <unistd.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_db.h"
#include "cli/flags.h"
#include "export/export_rows.h"
#include "export/render.h"
#include "export/service.h"
#include "export/validate.h"
#include "log/log.h"

using namespace kestrelon;
using bench::Clock;
using bench::MillisSince;
using bench::MustExec;
using bench::Samples;

namespace {

// main registers flags with these same defaults and writes the parsed values over them.
struct Options {
  int64_t employees = 500;
  int64_t days = 20;
  int64_t rounds = 10;
};

// Progress goes to stderr, so stdout carries only the result lines.
void Progress(const char* what) { std::fprintf(stderr, "export_bench: %s\n", what); }

// The columns every measured file has, in the baseline's SELECT too.
const std::vector<std::pair<std::string, std::string>> kColumns = {
    {"Employee", "employee_code"}, {"Name", "full_name"},         {"Department", "department_code"},
    {"Date", "work_date"},         {"Day", "day_of_week"},         {"Shift", "shift_code"},
    {"Status", "day_status"},      {"Absence", "absence_code"},    {"Absent", "absent"},
    {"Worked", "worked_hours"},    {"Paid", "rounded_worked_hours"}, {"Break", "break_minutes"},
    {"Late", "late_minutes"},      {"EarlyOut", "early_out_minutes"}, {"OTDaily", "ot_daily_hours"},
    {"OTWeekly", "ot_weekly_hours"}, {"OTHoliday", "ot_holiday_hours"}, {"OTTotal", "total_overtime_hours"},
};

// The database's own CSV of the same facts: every column of the view for
// the period, in the file's order, hours as numeric(…, 2) so the server does
// the same division.
std::string BaselineSQL(const std::string& period, bool summary) {
  // Each minute column is wrapped as round(col / 60.0, 2). For example, h("f.worked_minutes")
  // yields round(f.worked_minutes / 60.0, 2), which turns 450 minutes into 7.50.
  const std::string hours = "round(%s / 60.0, 2)";
  auto h = [&](const std::string& col) {
    std::string s = hours;
    return s.replace(s.find("%s"), 2, col);
  };
  // The per-day form has one row per fact, ordered by employee and then date. is_absent is cast to
  // int so the CSV holds 0 or 1.
  if (!summary) {
    return "COPY (SELECT f.employee_code, f.full_name, f.department_code, f.work_date, f.day_of_week, f.shift_code, "
           "f.day_status, f.absence_code, f.is_absent::int, " +
           h("f.worked_minutes") + ", " + h("f.rounded_worked_minutes") +
           ", f.break_minutes, f.late_minutes, f.early_out_minutes, " + h("f.ot_daily_minutes") + ", " +
           h("f.ot_weekly_minutes") + ", " + h("f.ot_holiday_minutes") + ", " + h("f.total_overtime_minutes") +
           " FROM period_attendance_facts f WHERE f.locked_by_period_id = '" + period +
           "' ORDER BY f.employee_code, f.work_date) TO STDOUT WITH (FORMAT csv, HEADER true)";
  }
  // The summary form has one row per employee. The four empty literals stand in for Day, Shift,
  // Status and Absence, keeping 18 columns, the same as kColumns. Date is the earliest day, and
  // Absent is 1 when any day was absent.
  return "COPY (SELECT f.employee_code, f.full_name, f.department_code, min(f.work_date), '', '', '', '', "
         "bool_or(f.is_absent)::int, " +
         h("sum(f.worked_minutes)") + ", " + h("sum(f.rounded_worked_minutes)") +
         ", sum(f.break_minutes), sum(f.late_minutes), sum(f.early_out_minutes), " + h("sum(f.ot_daily_minutes)") +
         ", " + h("sum(f.ot_weekly_minutes)") + ", " + h("sum(f.ot_holiday_minutes)") + ", " +
         h("sum(f.total_overtime_minutes)") + " FROM period_attendance_facts f WHERE f.locked_by_period_id = '" +
         period +
         "' GROUP BY f.employee_code, f.full_name, f.department_code ORDER BY f.employee_code) "
         "TO STDOUT WITH (FORMAT csv, HEADER true)";
}

// Runs one COPY ... TO STDOUT on a plain libpq connection and returns the
// bytes received (kept in memory, as the export keeps its file).
size_t CopyOut(PGconn* conn, const std::string& sql, std::string* out) {
  // PQexec returns PGRES_COPY_OUT before any data arrives. Any other status ends the run.
  PGresult* res = PQexec(conn, sql.c_str());
  if (PQresultStatus(res) != PGRES_COPY_OUT) bench::Die(std::string("COPY: ") + PQerrorMessage(conn));
  PQclear(res);
  out->clear();
  for (;;) {
    char* buf = nullptr;
    // With async set to 0 this call blocks. It returns a row's length, -1 once the copy is done,
    // or -2 on error. Each buffer is freed after its bytes are appended.
    const int n = PQgetCopyData(conn, &buf, 0);
    if (n == -1) break;
    if (n < 0) bench::Die(std::string("COPY data: ") + PQerrorMessage(conn));
    out->append(buf, static_cast<size_t>(n));
    PQfreemem(buf);
  }
  // After -1, the next result carries the COPY command's own status.
  res = PQgetResult(conn);
  if (PQresultStatus(res) != PGRES_COMMAND_OK) bench::Die(std::string("COPY end: ") + PQerrorMessage(conn));
  PQclear(res);
  while ((res = PQgetResult(conn)) != nullptr) PQclear(res);
  // The count includes the header line written by HEADER true.
  return out->size();
}

// This is user plus system CPU of this process only, in milliseconds. Seconds and microseconds are
// summed separately, then scaled.
double CpuMillis() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

// bytes and rows hold the values of the last measured round, and ms holds one sample per measured
// round.
struct Figures {
  Samples ms;
  size_t bytes = 0;
  int rows = 0;
};

// Throughput is bytes over the p50 in seconds. For example, 2,000,000 bytes at a p50 of 10 ms
// gives 200.0 MB/s. The ratio divides by the baseline's p50.
void Print(const char* name, const Figures& f, const Figures& base) {
  const double p50 = f.ms.Percentile(50);
  std::printf("  %-40s p50 %8.2f ms  p95 %8.2f ms  %6d rows  %9zu bytes  %7.1f MB/s  ratio %.2f\n", name, p50,
              f.ms.Percentile(95), f.rows, f.bytes, f.bytes / (p50 / 1000.0) / 1e6, p50 / base.ms.Percentile(50));
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  cli::FlagSet flags("export_bench");
  flags.Int("employees", &opt.employees, 500, "employees in the period");
  flags.Int("days", &opt.days, 20, "locked days per employee (employee-days = employees x days)");
  flags.Int("rounds", &opt.rounds, 10, "measured rounds of each measurement (after 2 unmeasured)");
  cli::ParseOrExit(flags, argc, argv);
  // Counts out of range print the usage and exit with status 2, as a missing DATABASE_URL does.
  if (opt.employees < 1 || opt.days < 1 || opt.days > 300 || opt.rounds < 1) {
    std::fprintf(stderr, "export_bench: counts out of range\n%s", flags.Usage().c_str());
    return 2;
  }
  const char* url = std::getenv("DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "export_bench: DATABASE_URL must name a scratch database (name ending in _test or _bench)\n");
    return 2;
  }
  // Every log line is discarded, so service logging stays out of the timings and the output.
  log::SetSink([](std::string_view) {});
  std::string dbname;
  auto pool = bench::OpenScratchDatabase(url, &dbname);
  Progress(("rebuilding the schema of " + dbname).c_str());
  // The schema is rebuilt before any seeding, so each run starts from empty tables.
  bench::RebuildSchema(*pool, bench::MigrationsDir(KS_MIGRATIONS_SOURCE_DIR));

  Progress("seeding");
  // RETURNING id::text yields a one-cell result, and [0][0] is the new row's id.
  const std::string admin = MustExec(*pool,
                                     "INSERT INTO users (username, password_hash, full_name, role) "
                                     "VALUES ('bench', 'x', 'Bench', 'admin') RETURNING id::text")[0][0]
                                .c_str();
  const std::string dept =
      MustExec(*pool, "INSERT INTO departments (code, name) VALUES ('OPS', 'Operations') RETURNING id::text")[0][0]
          .c_str();
  MustExec(*pool,
           "INSERT INTO shift_templates (code, name, shift_type, start_time, end_time, crosses_midnight, "
           "unpaid_break_mins, grace_in_mins, grace_out_mins, early_in_allowance_mins, late_out_allowance_mins, "
           "expected_work_mins) VALUES ('DAY', 'Day', 'day', '08:00', '16:00', false, 30, 5, 5, 120, 240, 450)");
  // Codes run E00001, E00002 and so on. Each last name holds a comma and a double quote, so every
  // row needs CSV quoting.
  MustExec(*pool,
           "INSERT INTO employees (employee_code, first_name, last_name, department_id, employment_type, hire_date, "
           "status) SELECT 'E' || lpad(g::text, 5, '0'), 'First' || g, 'Last, \"' || g || '\"', $1, 'full_time', "
           "'2020-01-01', 'active' FROM generate_series(1, $2) g",
           dept, opt.employees);
  // Days from 2026-01-05 on, with figures that vary by employee and day; one
  // day in ten absent, one in five with approved daily overtime.
  MustExec(*pool,
           "INSERT INTO attendance_days (employee_id, work_date, day_status, shift_template_id, worked_minutes, "
           "rounded_worked_minutes, break_minutes, late_minutes, early_out_minutes, is_absent) "
           "SELECT e.id, date '2026-01-05' + d, CASE WHEN (n + d) % 10 = 0 THEN 'absent' ELSE 'present' END, "
           "(SELECT id FROM shift_templates LIMIT 1), "
           "CASE WHEN (n + d) % 10 = 0 THEN 0 ELSE 420 + (n * 7 + d * 13) % 120 END, "
           "CASE WHEN (n + d) % 10 = 0 THEN 0 ELSE 420 + ((n * 7 + d * 13) % 120) / 15 * 15 END, 30, "
           "(n + d) % 7, (n * d) % 5, (n + d) % 10 = 0 "
           "FROM (SELECT id, row_number() OVER (ORDER BY employee_code) AS n FROM employees) e, "
           "generate_series(0, $1 - 1) d",
           opt.days);
  // Worked minutes are 420 + (n*7 + d*13) % 120, which ranges from 420 to 539. Only days above 500
  // get a flag, with flagged and approved minutes both equal to worked minus 400. For example, 530
  // gives 130.
  MustExec(*pool,
           "INSERT INTO overtime_flags (employee_id, work_date, category_code, flagged_minutes, approved_minutes, "
           "status) SELECT employee_id, work_date, 'DAILY', worked_minutes - 400, worked_minutes - 400, 'approved' "
           "FROM attendance_days WHERE worked_minutes > 500");
  // The period starts on the first seeded day, ends opt.days later, and is created already locked
  // by the bench admin.
  const std::string period =
      MustExec(*pool,
               "INSERT INTO periods (name, start_date, end_date, status, locked_by, locked_at) "
               "VALUES ('Bench period', '2026-01-05', date '2026-01-05' + $1::int, 'locked', $2, now()) "
               "RETURNING id::text",
               opt.days, admin)[0][0]
          .c_str();
  // Every seeded day is tied to the one period. That column is the filter used by the COPY
  // baseline, the export and the render-only read.
  MustExec(*pool, "UPDATE attendance_days SET locked = true, locked_by_period_id = $1", period);
  // Statistics are refreshed after the bulk inserts, so every measured query is planned against
  // the real row counts.
  MustExec(*pool, "VACUUM ANALYZE");
  const int64_t employeeDays = opt.employees * opt.days;

  // Export files go under a directory named after the process id. It is removed at the end of
  // main.
  const std::string dir = (std::filesystem::temp_directory_path() / ("export_bench-" + std::to_string(getpid())))
                              .string();
  auto zone = Zone::Load("America/Jamaica");
  if (!zone) bench::Die("load zone", zone.error());
  exports::Service svc(pool, dir, *zone);
  const models::Actor actor{admin, "bench", "admin"};
  // Each profile gets the kColumns columns in order, so both export kinds write the same columns
  // as the baseline's SELECT. Any failure ends the run, and the new profile's ID is returned.
  auto profile = [&](const std::string& name, const std::string& granularity) {
    models::ExportProfile p;
    p.Name = name;
    p.Granularity = granularity;
    p.IncludeHeader = true;
    auto created = svc.CreateProfile(actor, p);
    if (!created) bench::Die("create profile", created.error());
    for (const auto& [label, source] : kColumns) {
      models::ExportProfileColumn c;
      c.ExportProfileID = created->ID;
      c.HeaderLabel = label;
      c.SourceField = source;
      if (auto ok = svc.AddColumn(actor, c); !ok) bench::Die("add column", ok.error());
    }
    return created->ID;
  };
  const std::string perDay = profile("Per day", "per_day"), summary = profile("Summary", "summary");

  // This second connection uses the pool's conninfo and serves only the COPY baseline.
  PGconn* conn = PQconnectdb(pool->conninfo().c_str());
  if (PQstatus(conn) != CONNECTION_OK) bench::Die(std::string("libpq connect: ") + PQerrorMessage(conn));

  // Each kind pairs a profile with the baseline form (per-day or summary) that writes the same
  // rows.
  struct Kind {
    const char* name;
    std::string profile;
    bool summary;
  };
  const std::vector<Kind> kinds = {{"per_day", perDay, false}, {"summary", summary, true}};
  std::printf("export_bench: %lld employees x %lld days = %lld locked employee-days, %zu columns, %lld rounds\n",
              static_cast<long long>(opt.employees), static_cast<long long>(opt.days),
              static_cast<long long>(employeeDays), kColumns.size(), static_cast<long long>(opt.rounds));
  for (const Kind& k : kinds) {
    Progress(k.name);
    Figures copy, run, render;
    double runCpu = 0;
    std::string bytes;
    // Alternating rounds, so that both meet the machine in the same states.
    for (int i = 0; i < opt.rounds + 2; ++i) {
      auto start = Clock::now();
      // The baseline and the export run once each in every round, so warm-up rounds warm both
      // before either is recorded.
      const size_t n = CopyOut(conn, BaselineSQL(period, k.summary), &bytes);
      const double copyMs = MillisSince(start);

      // CPU time covers only RunExportBatch and only this process. Work done by the database
      // server is not in it.
      const double cpu0 = CpuMillis();
      start = Clock::now();
      auto batch = svc.RunExportBatch(actor, period, k.profile);
      const double runMs = MillisSince(start);
      const double cpu = CpuMillis() - cpu0;
      if (!batch) bench::Die("RunExportBatch", batch.error());
      // The file's size and row count are read before it is removed, so the export directory does
      // not grow across rounds.
      run.bytes = std::filesystem::file_size(batch->StoredFilePath);
      run.rows = batch->RowCount;
      std::filesystem::remove(batch->StoredFilePath);
      // The first two rounds are warm-up. Their figures are dropped after both measurements have
      // run.
      if (i < 2) continue;
      copy.ms.ms.push_back(copyMs);
      copy.bytes = n;
      run.ms.ms.push_back(runMs);
      runCpu += cpu;
    }
    // The COPY output's rows are not counted. The export's row count is shown for both.
    copy.rows = run.rows;

    // Formatting alone: the facts read once, then written as CSV in memory.
    {
      auto tx = pool->Begin();
      if (!tx) bench::Die("begin", tx.error());
      // This is the same fact query as the chosen kind reads, run once. Only renderFile is timed
      // below.
      const std::string sql = std::string("SELECT ") +
                              std::string(k.summary ? exports::kSummaryFactColumns : exports::kFactColumns) +
                              " FROM period_attendance_facts f WHERE f.locked_by_period_id = $1::uuid" +
                              (k.summary ? " GROUP BY f.employee_code, f.full_name, f.department_code"
                                           " ORDER BY f.employee_code"
                                         : " ORDER BY f.employee_code, f.work_date");
      auto rows = tx->Exec(sql, period);
      if (!rows) bench::Die("facts", rows.error());
      std::vector<exports::Fact> facts;
      for (const auto& r : *rows) facts.push_back(exports::ScanFact(r));
      // renderFile gets the stored profile with its columns and code maps, checked by
      // validateProfile first. The code-map table is built once, outside the timed loop.
      models::ExportProfile p = *svc.GetProfileDetail(k.profile);
      if (auto ok = exports::validateProfile(p); !ok) bench::Die("validate", ok.error());
      const auto maps = exports::buildCodeMapTable(p.CodeMaps);
      // These are the same rounds as above: two unmeasured, then opt.rounds measured.
      for (int i = 0; i < opt.rounds + 2; ++i) {
        const auto start = Clock::now();
        auto file = exports::renderFile(p, facts, maps);
        const double ms = MillisSince(start);
        if (!file) bench::Die("render", file.error());
        if (i < 2) continue;
        render.ms.ms.push_back(ms);
        render.bytes = file->bytes.size();
        render.rows = file->rowCount;
      }
    }
    std::printf("%s (%d rows):\n", k.name, run.rows);
    // The baseline is printed against itself, so its ratio is 1.00.
    Print("COPY ... TO STDOUT WITH CSV (baseline)", copy, copy);
    Print("RunExportBatch (whole run)", run, copy);
    Print("renderFile only (facts in memory)", render, copy);
    // The CPU sum covers only measured rounds, so dividing by opt.rounds gives the average per
    // round.
    std::printf("  run CPU of this process per round %.2f ms\n", runCpu / static_cast<double>(opt.rounds));
  }
  PQfinish(conn);
  std::filesystem::remove_all(dir);
  return 0;
}
