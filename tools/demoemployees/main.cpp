// demoemployees: the demo's employees, created the way an administrator
// creates them (POST /api/v1/employees runs the same service operation):
// E001..E0NN in one department, each with its clock user code 1..NN mapped on
// every device, so the simulated clocks' punches compile to them. Safe to run
// again: an employee whose code exists is left as it is.
#include <cinttypes>
#include <cstdio>

#include "cli/flags.h"
#include "config/config.h"
#include "db/connect.h"
#include "db/scan.h"
#include "employee/service.h"
#include "log/log.h"

using namespace kestrelon;

namespace {

constexpr std::string_view kSelectDepartment =
    "SELECT id::text FROM departments WHERE code = $1 AND is_active ORDER BY created_at, id LIMIT 1";

}  // namespace

int main(int argc, char** argv) {
  std::string departmentCode;
  int64_t count = 0;
  cli::FlagSet flags(argc > 0 ? argv[0] : "demoemployees");
  flags.String("department", &departmentCode, "OPS", "code of the department the employees work in");
  flags.Int("count", &count, 10, "number of employees (codes E001 up, clock user codes 1 up)");
  cli::ParseOrExit(flags, argc, argv);
  if (count < 1 || count > 999) log::Fatal().Int("count", count).Msg("count must be between 1 and 999");

  const config::Config cfg = config::Load();
  auto zone = Zone::Load(cfg.SiteTimezone);
  if (!zone) log::Fatal().Err(zone.error()).Msg("invalid site timezone");
  auto pool = db::Connect(std::chrono::seconds(10), cfg.DatabaseURL);
  if (!pool) log::Fatal().Err(pool.error()).Msg("database connection");

  const employee::Service svc(*pool, *zone);
  // Audited as the demo, with no user behind it.
  const employee::Actor actor{"", "demo", "admin"};
  auto dept = db::ScanFirst(
      **pool, kSelectDepartment, [](const pqxx::row& r) { return std::string(r[0].c_str()); }, departmentCode);
  if (!dept) log::Fatal().Err(dept.error()).Msg("read department");
  if (!*dept) log::Fatal().Str("department", departmentCode).Msg("no active department with that code");

  int64_t created = 0;
  for (int64_t n = 1; n <= count; ++n) {
    char code[32];
    std::snprintf(code, sizeof code, "E%03" PRId64, n);
    models::Employee e;
    e.EmployeeCode = code;
    e.FirstName = "Employee";
    e.LastName = std::to_string(n);
    e.DepartmentID = **dept;
    e.EmploymentType = "full-time";
    e.HireDate = Date(std::chrono::year{2024} / std::chrono::January / 1);
    auto r = svc.Create(actor, std::to_string(n), std::move(e));
    if (r) {
      ++created;
    } else if (!Is(r.error(), employee::ErrCodeTaken())) {
      log::Fatal().Err(r.error()).Str("employee_code", code).Msg("create employee");
    }
  }
  std::printf("demo employees: %" PRId64 " created with clock user codes 1-%" PRId64 ", %" PRId64 " there already\n",
              created, count, count - created);
  (*pool)->Close();
  return 0;
}
