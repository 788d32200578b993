// roster_bench: what saving and publishing a month's roster cost on a real
// database, each beside bare statements on the same rows measured in the same
// run through the same pool.
//
//   DATABASE_URL=postgres://...:PORT/roster_bench roster_bench [flags]
//
// The database's name must end in _test or _bench: its public schema is
// dropped and rebuilt from the migrations (MIGRATIONS_DIR, else the source
// tree's). Rounds alternate baseline and measured work, each on a month of
// its own: a save is one transaction per employee holding a month of shift
// days (baseline: bare single-row INSERTs in one transaction per employee);
// a publication is one month for every employee, all its days in the past so
// every one is queued (baseline: the bare UPDATE that stamps published_at,
// which takes the same snapshot through the same trigger).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../worker/bench_db.h"
#include "cli/flags.h"
#include "db/scan.h"
#include "roster/service.h"

using namespace kestrelon;
using bench::Clock;
using bench::MillisSince;
using bench::MustExec;

namespace {

constexpr std::string_view kBareInsert = R"sql(
INSERT INTO roster_assignments (employee_id, work_date, shift_template_id, is_day_off, absence_code_id, notes)
VALUES ($1::uuid, $2::date, $3::uuid, false, NULL, NULL))sql";
constexpr std::string_view kBarePublish = R"sql(
UPDATE roster_assignments SET published_at = now()
WHERE published_at IS NULL AND work_date BETWEEN $1::date AND $2::date)sql";

std::vector<Date> MonthDays(int year, int month) {
  using namespace std::chrono;
  std::vector<Date> days;
  const year_month ym{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)}};
  for (Date d = sys_days(ym / 1); d <= sys_days(ym / last); d += std::chrono::days{1}) days.push_back(d);
  return days;
}

struct Totals {
  double baseline_ms = 0;
  double measured_ms = 0;
  int64_t baseline_items = 0;
  int64_t measured_items = 0;
  void Print(const char* what, const char* item) const {
    const double b = baseline_ms / static_cast<double>(baseline_items);
    const double m = measured_ms / static_cast<double>(measured_items);
    std::printf("%-8s baseline %8.4f ms/%s (%lld)   measured %8.4f ms/%s (%lld)   ratio %.2f\n", what, b, item,
                static_cast<long long>(baseline_items), m, item, static_cast<long long>(measured_items), m / b);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int64_t employees = 0;
  int64_t rounds = 0;
  cli::FlagSet flags(argc > 0 ? argv[0] : "roster_bench");
  flags.Int("employees", &employees, 100, "employees rostered every month");
  flags.Int("rounds", &rounds, 4, "rounds of baseline and measured work (two months each, at most 6)");
  cli::ParseOrExit(flags, argc, argv);
  if (employees < 1 || rounds < 1 || rounds > 6) {
    std::fprintf(stderr, "roster_bench: employees must be positive and rounds 1 to 6\n%s", flags.Usage().c_str());
    return 2;
  }
  const char* url = std::getenv("DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "roster_bench: DATABASE_URL must name a scratch database (name ending in _test or _bench)\n");
    return 2;
  }
  std::string dbname;
  auto pool = bench::OpenScratchDatabase(url, &dbname);
  bench::RebuildSchema(*pool, bench::MigrationsDir(KS_MIGRATIONS_SOURCE_DIR));

  const std::string dept =
      MustExec(*pool, "INSERT INTO departments (code, name) VALUES ('OPS', 'Ops') RETURNING id")[0][0].c_str();
  MustExec(*pool,
           "INSERT INTO employees (employee_code, first_name, last_name, department_id, employment_type, hire_date, "
           "status) SELECT 'B' || lpad(n::text, 5, '0'), 'Bench', n::text, $1, 'full_time', '2020-01-01', 'active' "
           "FROM generate_series(1, $2::int) AS n",
           dept, employees);
  const std::string shift = MustExec(*pool,
                                     "INSERT INTO shift_templates (code, name, start_time, end_time) VALUES ('DAY', "
                                     "'Day', '08:00', '16:00') RETURNING id")[0][0]
                                .c_str();
  auto ids = db::ScanAll(*pool, "SELECT id::text FROM employees ORDER BY employee_code",
                         [](const pqxx::row& r) { return std::string(r[0].c_str()); });
  if (!ids) bench::Die("read employees", ids.error());
  MustExec(*pool, "VACUUM ANALYZE");

  const roster::Service svc(pool, Zone::UTC());
  const roster::Actor actor{"", "bench", "admin"};
  Totals save, publish;
  for (int r = 0; r < rounds; ++r) {
    const auto baseMonth = MonthDays(2025, 2 * r + 1);
    const auto svcMonth = MonthDays(2025, 2 * r + 2);
    std::fprintf(stderr, "roster_bench: round %d\n", r + 1);

    auto t0 = Clock::now();
    for (const auto& emp : *ids) {
      auto tx = pool->Begin();
      if (!tx) bench::Die("begin", tx.error());
      for (Date d : baseMonth) {
        if (auto ok = tx->Exec(kBareInsert, emp, db::DateParam(d), shift); !ok) bench::Die("bare insert", ok.error());
      }
      if (auto ok = tx->Commit(); !ok) bench::Die("commit", ok.error());
    }
    save.baseline_ms += MillisSince(t0);
    save.baseline_items += static_cast<int64_t>(ids->size() * baseMonth.size());

    t0 = Clock::now();
    for (const auto& emp : *ids) {
      std::vector<models::RosterAssignment> items;
      for (Date d : svcMonth) {
        models::RosterAssignment a;
        a.EmployeeID = emp;
        a.WorkDate = d;
        a.ShiftTemplateID = shift;
        items.push_back(std::move(a));
      }
      if (auto ok = svc.SaveAssignments(actor, items); !ok) bench::Die("SaveAssignments", ok.error());
    }
    save.measured_ms += MillisSince(t0);
    save.measured_items += static_cast<int64_t>(ids->size() * svcMonth.size());

    t0 = Clock::now();
    auto bare = MustExec(*pool, kBarePublish, db::DateParam(baseMonth.front()), db::DateParam(baseMonth.back()));
    publish.baseline_ms += MillisSince(t0);
    publish.baseline_items += bare.affected_rows();

    t0 = Clock::now();
    auto n = svc.PublishRoster(actor, {}, svcMonth.front(), svcMonth.back());
    if (!n) bench::Die("PublishRoster", n.error());
    publish.measured_ms += MillisSince(t0);
    publish.measured_items += *n;
  }
  std::printf("roster_bench: %lld employees, %lld rounds\n", static_cast<long long>(employees),
              static_cast<long long>(rounds));
  save.Print("save", "day");
  publish.Print("publish", "day");
  const auto queued = MustExec(*pool, "SELECT count(*) FROM attendance_recalc_requests")[0][0].as<int64_t>();
  std::printf("publish queued %lld days (every published day lies in the past)\n", static_cast<long long>(queued));
  pool->Close();
  return 0;
}
