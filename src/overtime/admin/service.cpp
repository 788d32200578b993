// Overtime rules: listed, created, edited in place and switched on or off.
// A change takes effect when a day of an affected week is next rebuilt; it
// queues nothing itself.
#include "overtime/admin/service.h"

#include "audit/audit.h"
#include "db/scan.h"
#include "overtime/admin/audit_event.h"
#include "overtime/admin/rows.h"

namespace kestrelon::overtime {

namespace {

// With $1 true every rule is listed. is_active DESC puts active rules first, and the id breaks
// ties between equal names.
const std::string kListRules = "SELECT " + std::string(kRuleColumns) + R"sql(
FROM overtime_rules r
WHERE $1::boolean OR r.is_active
ORDER BY r.is_active DESC, r.name, r.id)sql";

// A new rule is always inserted active, and an empty scope value is stored as NULL.
const std::string kInsertRule = R"sql(
INSERT INTO overtime_rules AS r (name, scope_type, scope_value, rule_type, daily_threshold_mins,
                                 weekly_threshold_mins, min_block_mins, export_category_code, requires_approval,
                                 valid_from, is_active)
VALUES ($1, $2, NULLIF($3, ''), $4, $5::int, $6::int, $7::int, $8, $9::boolean, $10::date, true)
RETURNING )sql" + std::string(kRuleColumns);

// The row lock makes concurrent updates of one rule wait for each other, and its values are the
// audit's previous values.
const std::string kLockRule = "SELECT " + std::string(kRuleColumns) + R"sql(
FROM overtime_rules r WHERE r.id = $1::uuid FOR UPDATE)sql";

// is_active is left out, so editing a rule never switches it on or off.
const std::string kUpdateRule = R"sql(
UPDATE overtime_rules AS r
SET name = $2, scope_type = $3, scope_value = NULLIF($4, ''), rule_type = $5, daily_threshold_mins = $6::int,
    weekly_threshold_mins = $7::int, min_block_mins = $8::int, export_category_code = $9,
    requires_approval = $10::boolean, valid_from = $11::date
WHERE r.id = $1::uuid
RETURNING )sql" + std::string(kRuleColumns);

constexpr std::string_view kLockActive = "SELECT is_active FROM overtime_rules WHERE id = $1::uuid FOR UPDATE";
constexpr std::string_view kSetActive = "UPDATE overtime_rules SET is_active = $2::boolean WHERE id = $1::uuid";

// The locked rule, or ErrRuleNotFound.
Result<models::OvertimeRule> LockRule(db::Tx& tx, const std::string& id, std::string_view failure) {
  auto rule = db::ScanFirst(tx, kLockRule, ScanRule, id);
  if (!rule) return Fail(failure, rule.error());
  if (!*rule) return Fail(ErrRuleNotFound());
  return std::move(**rule);
}

Json ActiveValue(bool active) {
  Json j = Json::object();
  j["is_active"] = active;
  return j;
}

}  // namespace

// One static instance, because kRuleErrors matches on this object's address.
const Error& ErrRuleNotFound() {
  static const Error e = Error::Sentinel("overtime rule not found");
  return e;
}

Service::Service(std::shared_ptr<db::Pool> pool, Zone zone, TimeSource now)
    : pool_(pool), checker_(pool), zone_(std::move(zone)), now_(std::move(now)) {}

// The current instant as a date in the site zone; a moment just after midnight UTC can still be
// the previous date in a zone behind UTC.
Date Service::siteToday() const { return zone_.DateOf(now_()); }

Result<std::vector<std::string>> Service::ScopeFor(const models::Actor& actor) const {
  return checker_.ScopeFor(actor);
}

Result<bool> Service::IsEmployeeInScope(const models::Actor& actor, std::string_view employeeID) const {
  return checker_.IsEmployeeInScope(actor, employeeID);
}

Result<std::vector<models::OvertimeRule>> Service::ListRules(bool includeInactive) const {
  auto rules = db::ScanAll(*pool_, kListRules, ScanRule, includeInactive);
  if (!rules) return Fail("failed to list overtime rules: ", rules.error());
  return rules;
}

Result<models::OvertimeRule> Service::CreateRule(const models::Actor& actor, models::OvertimeRule in) const {
  // ValidateRule normalises in itself and runs before Begin, so an invalid rule uses no
  // connection.
  if (auto ok = ValidateRule(in); !ok) return Fail(ok.error());
  constexpr std::string_view kFailure = "failed to create overtime rule: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kFailure, tx.error());
  // Filled in after validation, so a rule without a date starts on the site's today.
  if (in.ValidFrom == models::kZeroDate) in.ValidFrom = siteToday();
  auto stored = db::ScanOne(*tx, kInsertRule, ScanRule, in.Name, in.ScopeType, in.ScopeValue, in.RuleType,
                            in.DailyThresholdMins, in.WeeklyThresholdMins, in.MinBlockMins, in.ExportCategoryCode,
                            in.RequiresApproval, db::DateParam(in.ValidFrom));
  if (!stored) return Fail(kFailure, stored.error());
  auto ev = Event(actor, "overtime_rule.create", "overtime_rule", stored->ID);
  ev.NewValues = models::ToJson(*stored);
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail(kFailure, ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail(kFailure, ok.error());
  return stored;
}

Result<models::OvertimeRule> Service::UpdateRule(const models::Actor& actor, models::OvertimeRule in) const {
  if (auto ok = ValidateRule(in); !ok) return Fail(ok.error());
  constexpr std::string_view kFailure = "failed to update overtime rule: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kFailure, tx.error());
  // Locking first means a missing rule yields ErrRuleNotFound before any update runs.
  auto before = LockRule(*tx, in.ID, kFailure);
  if (!before) return Fail(before.error());
  // A zero date keeps the stored valid_from rather than resetting it to today.
  if (in.ValidFrom == models::kZeroDate) in.ValidFrom = before->ValidFrom;
  auto after = db::ScanOne(*tx, kUpdateRule, ScanRule, in.ID, in.Name, in.ScopeType, in.ScopeValue, in.RuleType,
                           in.DailyThresholdMins, in.WeeklyThresholdMins, in.MinBlockMins, in.ExportCategoryCode,
                           in.RequiresApproval, db::DateParam(in.ValidFrom));
  if (!after) return Fail(kFailure, after.error());
  auto ev = Event(actor, "overtime_rule.update", "overtime_rule", after->ID);
  ev.PreviousValues = models::ToJson(*before);
  ev.NewValues = models::ToJson(*after);
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail(kFailure, ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail(kFailure, ok.error());
  return after;
}

Status Service::SetRuleActive(const models::Actor& actor, bool active, std::string_view idIn) const {
  constexpr std::string_view kFailure = "failed to set overtime rule active: ";
  const std::string id(idIn);
  auto tx = pool_->Begin();
  if (!tx) return Fail(kFailure, tx.error());
  // The previous value is read under the row lock, so the audit's before-value is the one this
  // update replaces.
  auto was = db::ScanFirst(
      *tx, kLockActive, [](const pqxx::row& r) { return r[0].as<bool>(); }, id);
  if (!was) return Fail(kFailure, was.error());
  // No row means the rule does not exist, which maps to 404.
  if (!*was) return Fail(ErrRuleNotFound());
  if (auto ok = tx->Exec(kSetActive, id, active); !ok) return Fail(kFailure, ok.error());
  // Deactivating a rule that is already inactive is still recorded as such.
  auto ev = Event(actor, active ? "overtime_rule.activate" : "overtime_rule.deactivate", "overtime_rule", id);
  ev.PreviousValues = ActiveValue(**was);
  ev.NewValues = ActiveValue(active);
  if (auto ok = audit::LogTx(*tx, ev); !ok) return Fail(kFailure, ok.error());
  if (auto ok = tx->Commit(); !ok) return Fail(kFailure, ok.error());
  return {};
}

}  // namespace kestrelon::overtime
