// The overtime records as administration reads them: for each, the column
// list (with the tables it joins) and its Scan function.
#pragma once

#include <pqxx/pqxx>
#include <string_view>

#include "models/overtime.h"

namespace kestrelon::overtime {

// Joins: overtime_rules r.
inline constexpr std::string_view kRuleColumns = R"sql(
  r.id::text, r.name, r.scope_type, COALESCE(r.scope_value, ''), r.rule_type, COALESCE(r.daily_threshold_mins, 0),
  COALESCE(r.weekly_threshold_mins, 0), COALESCE(r.min_block_mins, 0), r.export_category_code, r.requires_approval,
  r.valid_from, r.is_active, r.created_at)sql";
models::OvertimeRule ScanRule(const pqxx::row& row);

// A flag with its employee's name (first name, a blank, last name) and code and
// its rule's name ("Default OT Rule" without a rule).
// Joins: overtime_flags f, employees e, overtime_rules r (left).
inline constexpr std::string_view kQueuedFlagColumns = R"sql(
  f.id::text, f.employee_id::text, f.work_date, f.category_code, f.rule_id::text, f.flagged_minutes,
  COALESCE(f.approved_minutes, 0), f.status, COALESCE(f.decision_reason, ''), f.decided_by::text, f.decided_at,
  f.created_at, e.first_name || ' ' || e.last_name, e.employee_code, COALESCE(r.name, 'Default OT Rule'))sql";
models::OvertimeFlag ScanQueuedFlag(const pqxx::row& row);

// A pre-approval without names. Joins: overtime_pre_approvals p.
inline constexpr std::string_view kPreApprovalColumns = R"sql(
  p.id::text, p.employee_id::text, p.work_date, p.category_code, p.pre_approved_minutes, COALESCE(p.notes, ''),
  p.created_by::text, p.created_at)sql";
models::OvertimePreApproval ScanPreApproval(const pqxx::row& row);

// The same with its employee's name and code and its creator's user name
// (empty when the user is gone). Joins: employees e, users u (left).
inline constexpr std::string_view kListedPreApprovalColumns =
    ", e.first_name || ' ' || e.last_name, e.employee_code, COALESCE(u.username, '')";
models::OvertimePreApproval ScanListedPreApproval(const pqxx::row& row);

}  // namespace kestrelon::overtime
