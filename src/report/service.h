// Read-only views over the attendance data and the audit trail: the daily,
// period and exception reports (each limited to a department scope), the
// audit listing with its facets and single events, and the notification
// counters of a signed-in user.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "db/db.h"
#include "models/users.h"
#include "rbac/checker.h"
#include "report/records.h"

namespace kestrelon::report {

// A department scope as rbac::Checker::ScopeFor gives it: empty for
// administrators (every department), otherwise the departments to keep (just
// the nil UUID for a manager without any, so that nothing matches).
using Scope = std::vector<std::string>;

class Service {
 public:
  explicit Service(std::shared_ptr<db::Pool> pool);

  // The acting user's department scope.
  [[nodiscard]] Result<Scope> ScopeFor(const models::Actor& actor) const;

  // Per department name, the attendance days of `date`, ordered by the name;
  // departments without a counted day are left out.
  [[nodiscard]] Result<std::vector<DailySummaryReportItem>> GetDailyAttendanceSummary(const Scope& scope,
                                                                                      Date date) const;
  // Per employee, the days from `from` to `to` inclusive (no order check),
  // limited to `department` when given; ordered by department name, then
  // employee code.
  [[nodiscard]] Result<std::vector<PeriodAttendanceSummaryItem>> GetPeriodAttendanceSummary(
      const Scope& scope, Date from, Date to, const std::optional<std::string>& department) const;
  // Per exception code and severity, the exceptions with work dates inside
  // the bounds that are given; ordered by code, then severity.
  [[nodiscard]] Result<std::vector<ExceptionsSummaryItem>> GetExceptionsSummary(
      const Scope& scope, std::optional<Date> from, std::optional<Date> to,
      const std::optional<std::string>& department) const;

  // Matching events, newest first, with only the list members filled (no
  // actor id, no previous or new values).
  [[nodiscard]] Result<std::vector<models::AuditEvent>> ListAuditEvents(const AuditFilter& f) const;
  // The number of events matching the filter (its limit and offset ignored).
  [[nodiscard]] Result<int64_t> CountAuditEvents(const AuditFilter& f) const;
  // Every member of one event; none when there is no such event.
  [[nodiscard]] Result<std::optional<models::AuditEvent>> GetAuditEvent(int64_t id) const;
  [[nodiscard]] Result<AuditFacets> GetAuditFacets() const;

  // The waiting work of the acting user, in the fixed order exceptions,
  // overtime, unmapped punches (administrators only), leaving out counts of
  // 0 and counts whose read permission the user lacks.
  [[nodiscard]] Result<std::vector<Notification>> GetNotifications(const models::Actor& actor) const;

 private:
  std::shared_ptr<db::Pool> pool_;
  rbac::Checker checker_;
};

}  // namespace kestrelon::report
