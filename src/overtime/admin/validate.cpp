// The rule checks, in the order the users meet them, each with its sentence.
#include <algorithm>
#include <array>

#include "common/text.h"
#include "overtime/admin/service.h"

namespace kestrelon::overtime {

namespace {

// Checks and normalises an overtime rule before it is stored, returning the first failing check's
// message. ValidateRule trims the name, scope value and export category in place, clears the scope
// value of a global rule, and checks only the thresholds its rule type uses; the helpers are local
// lookups and text tweaks for those checks.
constexpr size_t kMaxRuleName = 150;
constexpr size_t kMaxExportCategory = 50;

constexpr std::array<std::string_view, 5> kRuleTypes = {"daily", "weekly", "both", "premium_day", "pre_post_shift"};
constexpr std::array<std::string_view, 3> kValuedScopes = {"employee", "department", "employment_type"};

// The match is exact and case-sensitive, so a rule type or scope written in another letter case
// fails.
bool OneOf(std::string_view v, const auto& list) { return std::find(list.begin(), list.end(), v) != list.end(); }

// "employment_type" reads "employment type" in a sentence.
std::string Spoken(std::string_view scopeType) {
  std::string out(scopeType);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

bool Between(int v, int lo, int hi) { return v >= lo && v <= hi; }

}  // namespace

// The rule is changed in place even when a later check fails, so a caller that gets an error holds
// a partly normalised rule.
Status ValidateRule(models::OvertimeRule& rule) {
  rule.Name = std::string(TrimSpace(rule.Name));
  if (rule.Name.empty()) return PlainError("Rule name is required");
  if (rule.Name.size() > kMaxRuleName) return PlainError("Rule name must be 150 characters or fewer");

  if (!OneOf(rule.RuleType, kRuleTypes)) {
    return PlainError("Rule type must be daily, weekly, both, premium_day or pre_post_shift");
  }

  rule.ScopeValue = std::string(TrimSpace(rule.ScopeValue));
  if (rule.ScopeType == "global") {
    rule.ScopeValue.clear();
  } else if (OneOf(rule.ScopeType, kValuedScopes)) {
    if (rule.ScopeValue.empty()) {
      return PlainError("A scope value is required for a " + Spoken(rule.ScopeType) + " rule");
    }
  } else {
    return PlainError("Scope must be global, department, employment_type or employee");
  }

  // A "both" rule needs both thresholds, while premium_day and pre_post_shift rules skip these two
  // checks and only get the minimum block check.
  const bool daily = rule.RuleType == "daily" || rule.RuleType == "both";
  const bool weekly = rule.RuleType == "weekly" || rule.RuleType == "both";
  if (daily && !Between(rule.DailyThresholdMins, 1, kMaxDailyThreshold)) {
    return PlainError("Daily threshold must be between 1 and " + std::to_string(kMaxDailyThreshold) + " minutes");
  }
  if (weekly && !Between(rule.WeeklyThresholdMins, 1, kMaxWeeklyThreshold)) {
    return PlainError("Weekly threshold must be between 1 and " + std::to_string(kMaxWeeklyThreshold) + " minutes");
  }
  if (!Between(rule.MinBlockMins, 0, kMaxMinBlock)) {
    return PlainError("Minimum block must be between 0 and " + std::to_string(kMaxMinBlock) + " minutes");
  }

  // The code is stored trimmed and upper-cased, and an all-space code becomes empty and fails.
  rule.ExportCategoryCode = ToUpper(TrimSpace(rule.ExportCategoryCode));
  if (rule.ExportCategoryCode.empty() || rule.ExportCategoryCode.size() > kMaxExportCategory) {
    return PlainError("Export category is required and must be 50 characters or fewer");
  }
  return {};
}

}  // namespace kestrelon::overtime
