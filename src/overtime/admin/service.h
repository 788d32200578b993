// Overtime administration: the rules the weekly evaluation applies, the queue
// of flags it raised with the supervisors' decisions, and pre-approvals. Every
// change runs in one transaction with its audit event; a pre-approval change
// queues its employee-day for the worker in that same transaction.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "db/db.h"
#include "models/overtime.h"
#include "models/users.h"
#include "rbac/checker.h"

namespace kestrelon::overtime {

// "overtime rule not found" (404 on the rule routes).
const Error& ErrRuleNotFound();
// Validation failures are plain errors carrying their sentence.

// Limits of a rule and of a pre-approval, in minutes.
inline constexpr int kMaxDailyThreshold = 1440;
inline constexpr int kMaxWeeklyThreshold = 10080;
inline constexpr int kMaxMinBlock = 1440;
inline constexpr int kMaxPreApproved = 1440;

// The rule checks in order, stopping at the first failure; normalises the rule
// as it goes (name and scope value trimmed, a global rule's scope value
// cleared, the export category trimmed and capitalised).
[[nodiscard]] Status ValidateRule(models::OvertimeRule& rule);

// A supervisor's decision on a flag.
struct FlagDecision {
  std::string Decision;  // "approved" or "rejected"
  int ApprovedMinutes = 0;
  std::string Reason;
};

class Service {
 public:
  // The zone is the site's: it decides today's date for a rule given without
  // a first date.
  Service(std::shared_ptr<db::Pool> pool, Zone zone, TimeSource now = SystemNow);

  // Active rules (all when includeInactive), active ones first, then by name.
  [[nodiscard]] Result<std::vector<models::OvertimeRule>> ListRules(bool includeInactive) const;
  // The rule is validated first; a rule without valid_from applies from today.
  [[nodiscard]] Result<models::OvertimeRule> CreateRule(const models::Actor& actor, models::OvertimeRule rule) const;
  // rule.ID names the rule; a rule without valid_from keeps the stored one. The
  // active flag is left as it is.
  [[nodiscard]] Result<models::OvertimeRule> UpdateRule(const models::Actor& actor, models::OvertimeRule rule) const;
  [[nodiscard]] Status SetRuleActive(const models::Actor& actor, bool active, std::string_view id) const;

  // Every flag of the employees in scope (empty scope: all), exact status when
  // given, newest work date first, then employee code.
  [[nodiscard]] Result<std::vector<models::OvertimeFlag>> ListFlagsQueue(const std::vector<std::string>& scope,
                                                                         std::string_view status) const;
  // Decides a flag under its row lock; refused inside a locked or exported
  // period. Any flag may be decided again.
  [[nodiscard]] Status DecideFlag(const models::Actor& actor, const FlagDecision& d, std::string_view flagID) const;

  [[nodiscard]] Result<std::vector<models::OvertimePreApproval>> ListPreApprovals(const std::vector<std::string>& scope,
                                                                                  std::optional<Date> from,
                                                                                  std::optional<Date> to) const;
  // Creates the pre-approval, or replaces minutes, notes and creator of the
  // one with the same employee, date and category; queues the day.
  [[nodiscard]] Result<models::OvertimePreApproval> CreatePreApproval(const models::Actor& actor,
                                                                      models::OvertimePreApproval p) const;
  [[nodiscard]] Status DeletePreApproval(const models::Actor& actor, std::string_view id) const;

  // The department scope of the acting user (empty for administrators), and
  // whether one employee is inside it, for the handlers' guards.
  [[nodiscard]] Result<std::vector<std::string>> ScopeFor(const models::Actor& actor) const;
  [[nodiscard]] Result<bool> IsEmployeeInScope(const models::Actor& actor, std::string_view employeeID) const;

  // Today's date in the site zone.
  Date siteToday() const;

 private:
  // The employee exists and is in the scope ("employee not found in your
  // scope"), and no locked or exported period covers the date ("period is
  // locked"); read in tx. The scope (ScopeFor, empty for administrators) is
  // resolved before tx begins, so that no request holds two connections.
  [[nodiscard]] Status checkPreApprovalAccess(db::Tx& tx, const std::vector<std::string>& scope, Date date,
                                              std::string_view employeeID) const;

  std::shared_ptr<db::Pool> pool_;
  rbac::Checker checker_;
  Zone zone_;
  TimeSource now_;
};

}  // namespace kestrelon::overtime
