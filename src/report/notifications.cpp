// The notification counters of a signed-in user: open exceptions and flags
// waiting for a decision in the user's scope, and, for administrators, the
// punches no clock code mapping accounts for.
#include "db/scan.h"
#include "report/service.h"

namespace kestrelon::report {

namespace {

// $1 the scope (empty: all), $2 whether to count unmapped punches (they
// belong to no department, so only administrators see them).
constexpr std::string_view kCounts = R"sql(
SELECT
  (SELECT count(*) FROM attendance_exceptions x JOIN employees e ON e.id = x.employee_id
   WHERE x.status = 'open' AND ($1::uuid[] = '{}' OR e.department_id = ANY($1::uuid[]))),
  (SELECT count(*) FROM overtime_flags f JOIN employees e ON e.id = f.employee_id
   WHERE f.status = 'flagged' AND ($1::uuid[] = '{}' OR e.department_id = ANY($1::uuid[]))),
  CASE WHEN $2::boolean
       THEN (SELECT count(*) FROM clock_raw_punch_state WHERE compilation_status = 'unmapped')
       ELSE 0 END)sql";

struct Counts {
  int64_t exceptions = 0;
  int64_t overtime = 0;
  int64_t unmapped = 0;
};

Counts ScanCounts(const pqxx::row& r) { return Counts{r[0].as<int64_t>(), r[1].as<int64_t>(), r[2].as<int64_t>()}; }

}  // namespace

Result<std::vector<Notification>> Service::GetNotifications(const models::Actor& actor) const {
  auto scope = checker_.ScopeFor(actor);
  if (!scope) return Fail("failed to resolve department scope: ", scope.error());
  const bool admin = actor.IsAdmin();
  auto counts = db::ScanOne(*pool_, kCounts, ScanCounts, rbac::ScopeParam(*scope), admin);
  if (!counts) return Fail("failed to count notifications: ", counts.error());

  if (!admin) {
    // A missing override row allows; a denied key hides its count.
    for (auto [key, count] : {std::pair<std::string, int64_t*>{"attendance.read", &counts->exceptions},
                              std::pair<std::string, int64_t*>{"overtime.read", &counts->overtime}}) {
      auto denied = checker_.FirstDenied(actor.ID, {key});
      if (!denied) return Fail("failed to read permissions: ", denied.error());
      if (denied->has_value()) *count = 0;
    }
  }

  const std::string prefix = admin ? "/admin" : "/manager";
  std::vector<Notification> out;
  if (counts->exceptions > 0) {
    out.push_back({"exceptions", std::to_string(counts->exceptions) + " attendance exceptions need review",
                   prefix + "/exceptions"});
  }
  if (counts->overtime > 0) {
    out.push_back(
        {"overtime", std::to_string(counts->overtime) + " overtime flags need review", prefix + "/overtime"});
  }
  if (admin && counts->unmapped > 0) {
    out.push_back({"unmapped", std::to_string(counts->unmapped) + " punches need mapping", "/admin/unmapped"});
  }
  return out;
}

}  // namespace kestrelon::report
