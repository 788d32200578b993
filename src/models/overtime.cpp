/*
 * Writes overtime rules, flags and pre-approvals as JSON objects, and reads a rule back through
 * Decoder; flags and pre-approvals have writers only. ScopeValue, DecisionReason, Notes and the
 * joined display names go through OmitEmpty, while thresholds, minute counts and booleans go to
 * Set. Optional ids and times are first turned into JSON null by TextValue or TimeValue when
 * absent.
 */
#include "models/overtime.h"

namespace kestrelon::models {

Json ToJson(const OvertimeRule& r) {
  return JsonObject()
      .Set("id", r.ID)
      .Set("name", r.Name)
      .Set("scope_type", r.ScopeType)
      .OmitEmpty("scope_value", r.ScopeValue)
      .Set("rule_type", r.RuleType)
      .Set("daily_threshold_mins", r.DailyThresholdMins)
      .Set("weekly_threshold_mins", r.WeeklyThresholdMins)
      .Set("min_block_mins", r.MinBlockMins)
      .Set("export_category_code", r.ExportCategoryCode)
      .Set("requires_approval", r.RequiresApproval)
      .Set("valid_from", DateValue(r.ValidFrom))
      .Set("is_active", r.IsActive)
      .Set("created_at", TimeValue(r.CreatedAt))
      .Take();
}

Json ToJson(const OvertimeFlag& f) {
  return JsonObject()
      .Set("id", f.ID)
      .Set("employee_id", f.EmployeeID)
      .Set("work_date", DateValue(f.WorkDate))
      .Set("category_code", f.CategoryCode)
      .OmitEmpty("rule_id", TextValue(f.RuleID))
      .Set("flagged_minutes", f.FlaggedMinutes)
      .Set("approved_minutes", f.ApprovedMinutes)
      .Set("status", f.Status)
      .OmitEmpty("decision_reason", f.DecisionReason)
      .OmitEmpty("decided_by", TextValue(f.DecidedBy))
      .OmitEmpty("decided_at", TimeValue(f.DecidedAt))
      .Set("created_at", TimeValue(f.CreatedAt))
      .OmitEmpty("employee_name", f.EmployeeName)
      .OmitEmpty("employee_code", f.EmployeeCode)
      .OmitEmpty("rule_name", f.RuleName)
      .Take();
}

Json ToJson(const OvertimePreApproval& p) {
  return JsonObject()
      .Set("id", p.ID)
      .Set("employee_id", p.EmployeeID)
      .Set("work_date", DateValue(p.WorkDate))
      .Set("category_code", p.CategoryCode)
      .Set("pre_approved_minutes", p.PreApprovedMinutes)
      .OmitEmpty("notes", p.Notes)
      .Set("created_by", p.CreatedBy)
      .Set("created_at", TimeValue(p.CreatedAt))
      .OmitEmpty("employee_name", p.EmployeeName)
      .OmitEmpty("employee_code", p.EmployeeCode)
      .OmitEmpty("created_by_username", p.CreatedByUsername)
      .Take();
}

template <>
Result<OvertimeRule> FromJson<OvertimeRule>(const Json& j) {
  OvertimeRule o;
  Decoder r(j);
  r.Uuid("id", o.ID);
  r.Text("name", o.Name);
  r.Text("scope_type", o.ScopeType);
  // Plain text: null leaves ScopeValue as it was, without clearing it.
  r.Text("scope_value", o.ScopeValue);
  r.Text("rule_type", o.RuleType);
  // Each threshold is range-checked as an int; a negative number is still accepted.
  r.Int("daily_threshold_mins", o.DailyThresholdMins);
  r.Int("weekly_threshold_mins", o.WeeklyThresholdMins);
  r.Int("min_block_mins", o.MinBlockMins);
  r.Text("export_category_code", o.ExportCategoryCode);
  r.Bool("requires_approval", o.RequiresApproval);
  // A bare date text is refused; ValidFrom needs a full time, and the date part of that time is
  // kept.
  r.Day("valid_from", o.ValidFrom);
  r.Bool("is_active", o.IsActive);
  r.Time("created_at", o.CreatedAt);
  return r.Finish(std::move(o));
}

}  // namespace kestrelon::models
