/*
 * Maps result rows to the overtime models by column position, so every index must match the column
 * lists in rows.h. Nullable text columns are COALESCEd there, except rule_id and decided_by, which
 * are read as optional.
 */
#include "overtime/admin/rows.h"

#include "db/db.h"

namespace kestrelon::overtime {

models::OvertimeRule ScanRule(const pqxx::row& row) {
  models::OvertimeRule r;
  r.ID = row[0].c_str();
  r.Name = row[1].c_str();
  r.ScopeType = row[2].c_str();
  r.ScopeValue = row[3].c_str();
  r.RuleType = row[4].c_str();
  r.DailyThresholdMins = row[5].as<int>();
  r.WeeklyThresholdMins = row[6].as<int>();
  r.MinBlockMins = row[7].as<int>();
  r.ExportCategoryCode = row[8].c_str();
  r.RequiresApproval = row[9].as<bool>();
  r.ValidFrom = db::GetDate(row[10]);
  r.IsActive = row[11].as<bool>();
  r.CreatedAt = db::GetTime(row[12]);
  return r;
}

models::OvertimeFlag ScanQueuedFlag(const pqxx::row& row) {
  models::OvertimeFlag f;
  f.ID = row[0].c_str();
  f.EmployeeID = row[1].c_str();
  f.WorkDate = db::GetDate(row[2]);
  f.CategoryCode = row[3].c_str();
  // rule_id is NULL for a flag without a rule; the rule's name then comes from the COALESCE
  // default.
  f.RuleID = db::GetOptStr(row[4]);
  f.FlaggedMinutes = row[5].as<int>();
  f.ApprovedMinutes = row[6].as<int>();
  f.Status = row[7].c_str();
  f.DecisionReason = row[8].c_str();
  f.DecidedBy = db::GetOptStr(row[9]);
  f.DecidedAt = db::GetOptTime(row[10]);
  f.CreatedAt = db::GetTime(row[11]);
  f.EmployeeName = row[12].c_str();
  f.EmployeeCode = row[13].c_str();
  f.RuleName = row[14].c_str();
  return f;
}

models::OvertimePreApproval ScanPreApproval(const pqxx::row& row) {
  models::OvertimePreApproval p;
  p.ID = row[0].c_str();
  p.EmployeeID = row[1].c_str();
  p.WorkDate = db::GetDate(row[2]);
  p.CategoryCode = row[3].c_str();
  p.PreApprovedMinutes = row[4].as<int>();
  p.Notes = row[5].c_str();
  p.CreatedBy = row[6].c_str();
  p.CreatedAt = db::GetTime(row[7]);
  return p;
}

// Columns 8 to 10 are kListedPreApprovalColumns, which follow the eight columns read by
// ScanPreApproval.
models::OvertimePreApproval ScanListedPreApproval(const pqxx::row& row) {
  models::OvertimePreApproval p = ScanPreApproval(row);
  p.EmployeeName = row[8].c_str();
  p.EmployeeCode = row[9].c_str();
  p.CreatedByUsername = row[10].c_str();
  return p;
}

}  // namespace kestrelon::overtime
