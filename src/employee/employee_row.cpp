/*
 * Turns employee rows into models::Employee records and builds the SQL joins that the display
 * columns read from. ScanEmployee and ScanEmployeeDisplay each take a starting column offset. A
 * query can therefore select kEmployeeColumns followed by kEmployeeDisplayColumns, then scan them
 * in turn with first = 0 and first = kEmployeeColumnCount.
 */
#include "employee/employee_row.h"

#include "db/scan.h"

namespace kestrelon::employee {

// Indexes follow kEmployeeColumns exactly, so adding or reordering a column there means shifting
// every offset here and kEmployeeColumnCount. Position and termination date go through the
// optional readers because those columns are not wrapped in COALESCE.
models::Employee ScanEmployee(const pqxx::row& row, int first) {
  models::Employee e;
  e.ID = row[first + 0].c_str();
  e.EmployeeCode = row[first + 1].c_str();
  e.FirstName = row[first + 2].c_str();
  e.LastName = row[first + 3].c_str();
  e.PreferredName = row[first + 4].c_str();
  e.DepartmentID = row[first + 5].c_str();
  e.PositionID = db::GetOptStr(row[first + 6]);
  e.EmploymentType = row[first + 7].c_str();
  e.HireDate = db::GetDate(row[first + 8]);
  e.TerminationDate = db::GetOptDate(row[first + 9]);
  e.Status = row[first + 10].c_str();
  e.WorkEmail = row[first + 11].c_str();
  e.WorkPhone = row[first + 12].c_str();
  e.Notes = row[first + 13].c_str();
  e.CreatedAt = db::GetTime(row[first + 14]);
  e.UpdatedAt = db::GetTime(row[first + 15]);
  return e;
}

// todayParam is pasted into the SQL twice, so it must be a placeholder such as "$2". DISTINCT ON
// keeps the first covering row per employee in ORDER BY order. That is the latest valid_from, then
// the newest created_at, then the highest id. Example: two mappings open today with valid_from day
// 10 and day 40 give the day-40 code.
std::string EmployeeDisplayJoins(std::string_view todayParam) {
  const std::string t(todayParam);
  return "LEFT JOIN departments d ON d.id = e.department_id LEFT JOIN positions p ON p.id = e.position_id "
         "LEFT JOIN (SELECT DISTINCT ON (m.employee_id) m.employee_id, m.clock_user_code AS code "
         "FROM device_user_mappings m WHERE m.valid_from <= " +
         t + "::date AND (m.valid_to IS NULL OR m.valid_to >= " + t +
         "::date) ORDER BY m.employee_id, m.valid_from DESC, m.created_at DESC, m.id DESC) cc "
         "ON cc.employee_id = e.id";
}

// The four columns come in kEmployeeDisplayColumns order, and their COALESCE turns a failed join
// into empty texts rather than nulls.
void ScanEmployeeDisplay(const pqxx::row& row, int first, models::Employee& e) {
  e.DepartmentName = row[first + 0].c_str();
  e.DepartmentCode = row[first + 1].c_str();
  e.PositionName = row[first + 2].c_str();
  e.ClockUserCode = row[first + 3].c_str();
}

}  // namespace kestrelon::employee
