// demoroster: the demo's roster, made the way a supervisor makes one. Every
// active employee without a recurring pattern gets a one-week pattern (the
// given shift Monday to Friday, the weekend off); the pattern is applied to
// the days around today, and the range is published, which queues the days
// that are due for the worker. Safe to run again: existing patterns and
// assignments are left alone.
#include <cinttypes>
#include <cstdio>

#include "cli/flags.h"
#include "config/config.h"
#include "db/connect.h"
#include "db/scan.h"
#include "log/log.h"
#include "roster/service.h"

using namespace kestrelon;

namespace {

constexpr std::string_view kSelectShift =
    "SELECT id::text FROM shift_templates WHERE code = $1 AND is_active ORDER BY created_at, id LIMIT 1";
constexpr std::string_view kSelectEmployees = R"sql(
SELECT e.id::text, EXISTS (SELECT 1 FROM roster_patterns rp WHERE rp.employee_id = e.id)
FROM employees e WHERE e.status = 'active' ORDER BY e.employee_code)sql";

std::vector<models::RosterPattern> WorkingWeek(const std::string& shiftID) {
  std::vector<models::RosterPattern> week;
  for (int day = 0; day < 7; ++day) {
    models::RosterPattern p;
    p.DayOfWeek = day;
    p.CycleWeeks = 1;
    if (day == 0 || day == 6) {
      p.IsDayOff = true;
    } else {
      p.ShiftTemplateID = shiftID;
    }
    week.push_back(std::move(p));
  }
  return week;
}

}  // namespace

int main(int argc, char** argv) {
  std::string shiftCode;
  int64_t days = 0;
  cli::FlagSet flags(argc > 0 ? argv[0] : "demoroster");
  flags.String("shift", &shiftCode, "DAY", "code of the shift template worked Monday to Friday");
  flags.Int("days", &days, 7, "days before and after today to roster and publish");
  cli::ParseOrExit(flags, argc, argv);
  if (days < 0 || days > 180) log::Fatal().Int("days", days).Msg("days must be between 0 and 180");

  const config::Config cfg = config::Load();
  auto zone = Zone::Load(cfg.SiteTimezone);
  if (!zone) log::Fatal().Err(zone.error()).Msg("invalid site timezone");
  auto pool = db::Connect(std::chrono::seconds(10), cfg.DatabaseURL);
  if (!pool) log::Fatal().Err(pool.error()).Msg("database connection");

  const roster::Service svc(*pool, *zone);
  // Audited as the demo, with no user behind it.
  const roster::Actor actor{"", "demo", "admin"};
  auto shift = db::ScanFirst(
      **pool, kSelectShift, [](const pqxx::row& r) { return std::string(r[0].c_str()); }, shiftCode);
  if (!shift) log::Fatal().Err(shift.error()).Msg("read shift template");
  if (!*shift) log::Fatal().Str("shift", shiftCode).Msg("no active shift template with that code");
  auto employees = db::ScanAll(**pool, kSelectEmployees, [](const pqxx::row& r) {
    return std::pair<std::string, bool>(r[0].c_str(), r[1].as<bool>());
  });
  if (!employees) log::Fatal().Err(employees.error()).Msg("read employees");

  const Date today = svc.Today();
  const Date from = today - std::chrono::days{days};
  const Date to = today + std::chrono::days{days};
  int64_t generated = 0;
  for (const auto& [id, hasPattern] : *employees) {
    if (!hasPattern) {
      if (auto ok = svc.SaveRosterPatterns(actor, WorkingWeek(**shift), id); !ok) {
        log::Fatal().Err(ok.error()).Str("employee_id", id).Msg("save recurring pattern");
      }
    }
    auto created = svc.ApplyRosterPattern(actor, id, from, to);
    if (!created) log::Fatal().Err(created.error()).Str("employee_id", id).Msg("apply recurring pattern");
    generated += *created;
  }
  auto published = svc.PublishRoster(actor, {}, from, to);
  if (!published) log::Fatal().Err(published.error()).Msg("publish roster");
  std::printf("demo roster %s to %s: %" PRId64 " assignments generated, %" PRId64 " published\n",
              FormatDate(from).c_str(), FormatDate(to).c_str(), generated, *published);
  (*pool)->Close();
  return 0;
}
