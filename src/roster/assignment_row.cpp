/*
 * Fills roster model structs from result rows by column position, in exactly the order of
 * kAssignmentColumns and kPatternColumns, so changing either list means changing its scanner too.
 */
#include "roster/assignment_row.h"

#include "db/db.h"

namespace kestrelon::roster {

models::RosterAssignment ScanAssignment(const pqxx::row& row) {
  models::RosterAssignment a;
  if (!row[0].is_null()) {
    // A NULL column is skipped, and JSON that does not parse leaves PublishedValues at its default
    // instead of failing the row.
    if (auto pv = ParseJson(row[0].c_str())) a.PublishedValues = std::move(*pv);
  }
  a.ID = row[1].c_str();
  a.EmployeeID = row[2].c_str();
  a.WorkDate = db::GetDate(row[3]);
  a.ShiftTemplateID = db::GetOptStr(row[4]);
  a.IsDayOff = row[5].as<bool>();
  a.AbsenceCodeID = db::GetOptStr(row[6]);
  a.Notes = row[7].c_str();
  a.PublishedAt = db::GetOptTime(row[8]);
  a.CreatedAt = db::GetTime(row[9]);
  a.EmployeeName = row[10].c_str();
  a.EmployeeCode = row[11].c_str();
  a.ShiftCode = row[12].c_str();
  a.ShiftName = row[13].c_str();
  a.AbsenceCode = row[14].c_str();
  return a;
}

models::RosterPattern ScanPattern(const pqxx::row& row) {
  models::RosterPattern p;
  p.WeekIndex = row[0].as<int>();
  p.CycleWeeks = row[1].as<int>();
  // CycleStart stays text, as the ::text cast gives it.
  p.CycleStart = row[2].c_str();
  p.ID = row[3].c_str();
  p.EmployeeID = row[4].c_str();
  p.DayOfWeek = row[5].as<int>();
  p.ShiftTemplateID = db::GetOptStr(row[6]);
  p.IsDayOff = row[7].as<bool>();
  p.CreatedAt = db::GetTime(row[8]);
  p.ShiftCode = row[9].c_str();
  p.ShiftName = row[10].c_str();
  return p;
}

}  // namespace kestrelon::roster
