// Overtime records: rules, flags raised by the weekly evaluation, and
// pre-approvals.
#pragma once

#include <optional>
#include <string>

#include "models/codec.h"

namespace kestrelon::models {

// ValidFrom defaults to kZeroDate, and the three integer settings default to 0.
struct OvertimeRule {
  std::string ID;
  std::string Name;
  std::string ScopeType;
  std::string ScopeValue;
  std::string RuleType;
  int DailyThresholdMins = 0;
  int WeeklyThresholdMins = 0;
  int MinBlockMins = 0;
  std::string ExportCategoryCode;
  bool RequiresApproval = false;
  Date ValidFrom = kZeroDate;
  bool IsActive = false;
  Instant CreatedAt = ZeroInstant();
};

// RuleID, DecidedBy and DecidedAt may be absent; FlaggedMinutes and ApprovedMinutes are plain ints
// defaulting to 0.
struct OvertimeFlag {
  std::string ID;
  std::string EmployeeID;
  Date WorkDate = kZeroDate;
  std::string CategoryCode;
  std::optional<std::string> RuleID;
  int FlaggedMinutes = 0;
  int ApprovedMinutes = 0;
  std::string Status;  // "flagged", "approved", "rejected", "auto_approved"
  std::string DecisionReason;
  std::optional<std::string> DecidedBy;
  std::optional<Instant> DecidedAt;
  Instant CreatedAt = ZeroInstant();
  std::string EmployeeName;
  std::string EmployeeCode;
  std::string RuleName;
};

// Only a writer is declared for this record; it has no FromJson specialisation.
struct OvertimePreApproval {
  std::string ID;
  std::string EmployeeID;
  Date WorkDate = kZeroDate;
  std::string CategoryCode;
  int PreApprovedMinutes = 0;
  std::string Notes;
  std::string CreatedBy;
  Instant CreatedAt = ZeroInstant();
  std::string EmployeeName;
  std::string EmployeeCode;
  std::string CreatedByUsername;
};

Json ToJson(const OvertimeRule& r);
Json ToJson(const OvertimeFlag& f);
Json ToJson(const OvertimePreApproval& p);

// Lets Decoder::List and FromJsonList read OvertimeRule; flags and pre-approvals have no reader.
template <>
Result<OvertimeRule> FromJson<OvertimeRule>(const Json& j);

}  // namespace kestrelon::models
