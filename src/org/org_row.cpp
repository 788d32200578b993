/*
 * Builds Department and Position records from a query row, reading seven columns from index first
 * in the order of kDepartmentColumns and kPositionColumns. The optional link column is read with
 * GetOptStr, the flag with as<bool> and both instants with GetTime.
 */
#include "org/org_row.h"

#include "db/db.h"

namespace kestrelon::org {

models::Department ScanDepartment(const pqxx::row& row, int first) {
  models::Department d;
  d.ID = row[first + 0].c_str();
  d.Code = row[first + 1].c_str();
  d.Name = row[first + 2].c_str();
  d.ParentID = db::GetOptStr(row[first + 3]);
  d.IsActive = row[first + 4].as<bool>();
  d.CreatedAt = db::GetTime(row[first + 5]);
  d.UpdatedAt = db::GetTime(row[first + 6]);
  return d;
}

models::Position ScanPosition(const pqxx::row& row, int first) {
  models::Position p;
  p.ID = row[first + 0].c_str();
  p.Code = row[first + 1].c_str();
  p.Name = row[first + 2].c_str();
  p.DepartmentID = db::GetOptStr(row[first + 3]);
  p.IsActive = row[first + 4].as<bool>();
  p.CreatedAt = db::GetTime(row[first + 5]);
  p.UpdatedAt = db::GetTime(row[first + 6]);
  return p;
}

}  // namespace kestrelon::org
